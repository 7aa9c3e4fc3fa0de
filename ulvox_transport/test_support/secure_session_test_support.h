// Helpers for the secure session tests (their devices are TestDevice): a
// log of what a session reports, fixtures that build sessions on virtual
// time over an in-memory link, and a scripted peer that speaks the session
// protocol frame by frame so tests can send what a well-behaved session
// never would.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "test_support/async_test.h"

namespace ulvox {

// Readable states in test failure messages.
void PrintTo(SessionState state, std::ostream* out);

}  // namespace ulvox

namespace ulvox::test {

struct SessionLog {
    explicit SessionLog(SecureSession& session);
    std::vector<SessionState> states;
    std::vector<Bytes> packets;
    int finished = 0;
};

// Collects, while it lives, the refusals one log category reports (a refusal
// is only logged; the peer learns nothing but the close): its lines without
// their `prefixes`; with `prefixedOnly`, lines without one are passed over.
// The one created last collects; the one before it resumes when it goes.
class CategoryRefusalLog {
public:
    CategoryRefusalLog(std::string category, std::vector<std::string> prefixes, bool prefixedOnly);
    ~CategoryRefusalLog();
    CategoryRefusalLog(const CategoryRefusalLog&) = delete;
    CategoryRefusalLog& operator=(const CategoryRefusalLog&) = delete;

    bool contains(const std::string& message) const;

    std::vector<std::string> refusals;

private:
    static CategoryRefusalLog*& sink();
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message);

    std::string m_category;
    std::vector<std::string> m_prefixes;
    bool m_prefixedOnly;
    CategoryRefusalLog* m_previousSink = nullptr;
    QtMessageHandler m_previous = nullptr;
};

// Why sessions refused their peers' frames.
class RefusalLog : public CategoryRefusalLog {
public:
    RefusalLog();
};

// The first item of each frame the hook sees, by frame type (0 for texts).
int frameType(const FrameLinkItem& item);

class SessionTest : public AsyncTest {
protected:
    SessionTest();
    ~SessionTest() override;

    ProtocolClockFunction clockFunction();

    std::unique_ptr<SecureSession> makeSession(const TestDevice& device, FrameLink& link, bool initiator,
                                               SecureSessionOptions options = {});

    ProtocolClock clock = makeProtocolClock(timers);
};

// Alice (initiator) and Bob over one in-memory link pair.
class SessionPairTest : public SessionTest {
protected:
    SessionPairTest();
    ~SessionPairTest() override;

    void build(SecureSessionOptions aliceOptions = {}, SecureSessionOptions bobOptions = {});

    // Both started and their handshake run: ready for consent unless refused.
    void startBoth();

    void connectBoth();

    TestDevice alice{"Alice"};
    TestDevice bob{"Bob"};
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links;
    std::unique_ptr<SecureSession> a;
    std::unique_ptr<SecureSession> b;
    std::unique_ptr<SessionLog> aLog;
    std::unique_ptr<SessionLog> bLog;
};

// A peer that speaks the session protocol from the test: it answers the
// commit, reveal and Noise messages on its own, decrypts the records it
// receives, and sends whatever content the test gives it.
class ScriptedPeer {
public:
    ScriptedPeer(FrameLink& link, const TestDevice& device, bool initiator);
    ~ScriptedPeer();

    // Entries written over the default hello (a null value removes one).
    ValueMap helloOverrides;
    std::int64_t commitVersion = 4;
    // The key that signs the reveal, when not the announced discovery key.
    std::shared_ptr<const MeshIdentity> revealSigner;
    // Records received from the session, decrypted.
    std::vector<ValueMap> contents;
    std::string code;
    bool complete = false;

    void start();

    std::string transcript() const;

    void sendContent(const ValueMap& content);
    void sendPolicy(bool requireCodeApproval = false);
    void sendApproved(bool verified = false, bool automatic = false);

    // The identity message of this peer, signed over `forTranscript`.
    ValueMap identityMessage(const std::string& forTranscript, std::int64_t generation = 0,
                             std::optional<PeerProfile> privateProfile = {}) const;

    void sendIdentity();
    void writeRaw(Bytes frame);
    void writeControl(const ValueMap& control);
    bool receivedKind(const std::string& kind) const;

private:
    ValueMap hello(const Bytes& key) const;
    void onItem(const FrameLinkItem& item);

    FrameLink& m_link;
    const TestDevice& m_device;
    bool m_initiator;
    SessionHandshake m_handshake;
    std::string m_peerRecipient;
};

// Alice's session against a scripted Bob over one in-memory link pair.
class ScriptedSessionTest : public SessionTest {
protected:
    ScriptedSessionTest();
    ~ScriptedSessionTest() override;

    void build(SecureSessionOptions options = {});
    // Handshake done, Alice's policy sent.
    void open();
    // Both policies exchanged: Alice is ready for consent.
    void ready(bool peerRequiresCodeApproval = false);
    // Consents and identities exchanged: connected.
    void connect();

    TestDevice alice{"Alice"};
    TestDevice bob{"Bob"};
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links;
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<SecureSession> session;
    std::unique_ptr<SessionLog> log;
};

}  // namespace ulvox::test
