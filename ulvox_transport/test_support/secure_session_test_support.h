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
inline void PrintTo(SessionState state, std::ostream* out) { *out << sessionStateName(state); }

}  // namespace ulvox

namespace ulvox::test {

struct SessionLog {
    explicit SessionLog(SecureSession& session) {
        QObject::connect(&session, &SecureSession::stateChanged, [this](SessionState state) { states.push_back(state); });
        QObject::connect(&session, &SecureSession::packetReceived, [this](const Bytes& packet) { packets.push_back(packet); });
        QObject::connect(&session, &SecureSession::finished, [this] { ++finished; });
    }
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
    CategoryRefusalLog(std::string category, std::vector<std::string> prefixes, bool prefixedOnly)
        : m_category(std::move(category)), m_prefixes(std::move(prefixes)), m_prefixedOnly(prefixedOnly) {
        m_previousSink = std::exchange(sink(), this);
        m_previous = qInstallMessageHandler(&CategoryRefusalLog::handle);
    }
    ~CategoryRefusalLog() {
        qInstallMessageHandler(m_previous);
        sink() = m_previousSink;
    }
    CategoryRefusalLog(const CategoryRefusalLog&) = delete;
    CategoryRefusalLog& operator=(const CategoryRefusalLog&) = delete;

    bool contains(const std::string& message) const {
        return std::find(refusals.begin(), refusals.end(), message) != refusals.end();
    }

    std::vector<std::string> refusals;

private:
    static CategoryRefusalLog*& sink() {
        static CategoryRefusalLog* current = nullptr;
        return current;
    }
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
        auto* log = sink();
        if (!log || !context.category || context.category != log->m_category) return;
        std::string text = message.toStdString();
        bool prefixed = false;
        for (const auto& prefix : log->m_prefixes) {
            if (text.rfind(prefix, 0) != 0) continue;
            text = text.substr(prefix.size());
            prefixed = true;
        }
        if (prefixed || !log->m_prefixedOnly) log->refusals.push_back(text);
    }

    std::string m_category;
    std::vector<std::string> m_prefixes;
    bool m_prefixedOnly;
    CategoryRefusalLog* m_previousSink = nullptr;
    QtMessageHandler m_previous = nullptr;
};

// Why sessions refused their peers' frames.
class RefusalLog : public CategoryRefusalLog {
public:
    RefusalLog() : CategoryRefusalLog("ulvox.session", {"session frame refused: ", "session frame failed: "}, false) {}
};

// The first item of each frame the hook sees, by frame type (0 for texts).
inline int frameType(const FrameLinkItem& item) {
    const auto* bytes = std::get_if<Bytes>(&item);
    if (!bytes || !BinaryCodec::isBinary(*bytes) || bytes->size() < BinaryCodec::kHeaderSize) return 0;
    return (*bytes)[3];
}

class SessionTest : public AsyncTest {
protected:
    ProtocolClockFunction clockFunction() {
        return [this] { return clock.now(); };
    }

    std::unique_ptr<SecureSession> makeSession(const TestDevice& device, FrameLink& link, bool initiator,
                                               SecureSessionOptions options = {}) {
        return std::make_unique<SecureSession>(timers, clockFunction(), link, device.device, initiator,
                                               device.privateProfile, device.discovery, device.publicProfile,
                                               std::move(options));
    }

    ProtocolClock clock = makeProtocolClock(timers);
};

// Alice (initiator) and Bob over one in-memory link pair.
class SessionPairTest : public SessionTest {
protected:
    SessionPairTest() : links(InMemoryFrameLink::createPair()) {}

    void build(SecureSessionOptions aliceOptions = {}, SecureSessionOptions bobOptions = {}) {
        a = makeSession(alice, *links.first, true, std::move(aliceOptions));
        b = makeSession(bob, *links.second, false, std::move(bobOptions));
        aLog = std::make_unique<SessionLog>(*a);
        bLog = std::make_unique<SessionLog>(*b);
    }

    // Both started and their handshake run: ready for consent unless refused.
    void startBoth() {
        run(a->start());
        run(b->start());
        settle();
    }

    void connectBoth() {
        startBoth();
        ASSERT_TRUE(a->readyCode().has_value());
        ASSERT_TRUE(b->readyCode().has_value());
        run(a->consent());
        run(b->consent());
        settle();
        ASSERT_EQ(a->state(), SessionState::connected);
        ASSERT_EQ(b->state(), SessionState::connected);
    }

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
    ScriptedPeer(FrameLink& link, const TestDevice& device, bool initiator)
        : m_link(link), m_device(device), m_initiator(initiator) {
        QObject::connect(&link, &FrameLink::received, [this](const FrameLinkItem& item) { onItem(item); });
    }

    // Entries written over the default hello (a null value removes one).
    ValueMap helloOverrides;
    std::int64_t commitVersion = 4;
    // The key that signs the reveal, when not the announced discovery key.
    std::shared_ptr<const MeshIdentity> revealSigner;
    // Records received from the session, decrypted.
    std::vector<ValueMap> contents;
    std::string code;
    bool complete = false;

    void start() {
        m_handshake.prepareReveal(revealSigner ? *revealSigner : *m_device.discovery, [this](const Bytes& key) { return hello(key); });
        writeControl(ValueMap{{"type", "commit"}, {"version", commitVersion}, {"hash", m_handshake.localCommitment()}});
    }

    std::string transcript() const { return m_handshake.transcript().value_or(std::string()); }

    void sendContent(const ValueMap& content) {
        const Bytes ciphertext = m_handshake.noise()->sendCipher()->encrypt(BinaryCodec::encodeMap(content));
        writeRaw(BinaryCodec::frame(BinaryFrameType::sessionRecord, ciphertext));
    }

    void sendPolicy(bool requireCodeApproval = false) {
        sendContent(ValueMap{{"kind", "sessionPolicy"}, {"requireCodeApproval", requireCodeApproval}});
    }

    void sendApproved(bool verified = false, bool automatic = false) {
        sendContent(ValueMap{{"kind", "approved"}, {"automatic", automatic}, {"verified", verified}});
    }

    // The identity message of this peer, signed over `forTranscript`.
    ValueMap identityMessage(const std::string& forTranscript, std::int64_t generation = 0,
                             std::optional<PeerProfile> privateProfile = {}) const {
        const std::string profile = toJsonText(Value(privateProfile.value_or(m_device.privateProfile).toJson()));
        const std::string discovery = toJsonText(Value(m_device.publicProfile.toJson()));
        const std::string assertion = SessionProof::identityAssertion(forTranscript, profile, discovery, generation);
        return ValueMap{{"kind", "identity"},
                        {"profile", profile},
                        {"proof", m_device.device->sign(assertion)},
                        {"discovery", discovery},
                        {"generation", generation},
                        {"wireProof", m_device.discovery->sign(assertion)}};
    }

    void sendIdentity() { sendContent(identityMessage(transcript())); }

    void writeRaw(Bytes frame) { (void)m_link.write(std::move(frame)); }

    void writeControl(const ValueMap& control) {
        writeRaw(BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(control)));
    }

    bool receivedKind(const std::string& kind) const {
        for (const auto& content : contents) {
            if (const auto* text = content.get("kind").text(); text && *text == kind) return true;
        }
        return false;
    }

private:
    ValueMap hello(const Bytes& key) const {
        ValueMap map{{"version", 4},
                     {"initiator", m_initiator},
                     {"verificationOnly", false},
                     {"supportsSessionPolicy", true},
                     {"supportsConsent", true},
                     {"supportsGroups", true},
                     {"supportsGroupMedia", true},
                     {"supportsBinary", true},
                     {"supportsNoiseXX", true},
                     {"wireVersion", 4},
                     {"requestedConversation", false},
                     {"profile", m_device.publicProfile.toJson()},
                     {"key", base64Encode(key)},
                     {"nonce", base64Encode(crypto::randomBytes(32))}};
        for (const auto& [name, value] : helloOverrides) {
            if (value.isNull()) {
                map.erase(*name.text());
            } else {
                map.set(name, value);
            }
        }
        return map;
    }

    void onItem(const FrameLinkItem& item) {
        const auto* bytes = std::get_if<Bytes>(&item);
        if (!bytes) return;
        const auto parsed = BinaryCodec::parse(*bytes);
        const Bytes payload(parsed.payload.begin(), parsed.payload.end());
        if (parsed.type == 1) {
            const ValueMap control = BinaryCodec::decodeMap(payload);
            if (control.get("type").asText() == "commit") {
                m_handshake.acceptCommitment(control.get("hash"));
                const auto reveal = m_handshake.localReveal();
                writeControl(ValueMap{{"type", "reveal"}, {"hello", Bytes(reveal.begin(), reveal.end())}});
            } else {
                const auto reveal = m_handshake.acceptReveal(control.get("hello"));
                m_peerRecipient = reveal.hello().get("profile").asMap().get("identity").asMap().get("recipient").asText();
                if (auto first = m_handshake.connect(m_initiator, *m_device.discovery, reveal)) writeRaw(*first);
            }
        } else if (parsed.type == 2) {
            auto step = m_handshake.receive(payload, [this] { return std::optional<std::string>(m_peerRecipient); });
            if (step.reply) writeRaw(*step.reply);
            if (step.complete) {
                complete = true;
                code = step.verificationCode;
            }
        } else if (parsed.type == 3) {
            contents.push_back(BinaryCodec::decodeMap(m_handshake.noise()->receiveCipher()->decrypt(payload)));
        }
    }

    FrameLink& m_link;
    const TestDevice& m_device;
    bool m_initiator;
    SessionHandshake m_handshake;
    std::string m_peerRecipient;
};

// Alice's session against a scripted Bob over one in-memory link pair.
class ScriptedSessionTest : public SessionTest {
protected:
    ScriptedSessionTest() : links(InMemoryFrameLink::createPair()) {}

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

inline void ScriptedSessionTest::build(SecureSessionOptions options) {
    peer = std::make_unique<ScriptedPeer>(*links.second, bob, false);
    session = makeSession(alice, *links.first, true, std::move(options));
    log = std::make_unique<SessionLog>(*session);
}

inline void ScriptedSessionTest::open() {
    if (!session) build();
    run(session->start());
    peer->start();
    settle();
    ASSERT_TRUE(peer->complete);
}

inline void ScriptedSessionTest::ready(bool peerRequiresCodeApproval) {
    open();
    peer->sendPolicy(peerRequiresCodeApproval);
    settle();
    ASSERT_TRUE(session->readyCode().has_value());
    ASSERT_EQ(session->readyCode(), peer->code);
}

inline void ScriptedSessionTest::connect() {
    ready();
    run(session->consent());
    peer->sendApproved();
    settle();
    peer->sendIdentity();
    settle();
    ASSERT_EQ(session->state(), SessionState::connected);
}

}  // namespace ulvox::test
