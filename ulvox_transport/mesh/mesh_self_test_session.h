// MeshSelfTestSession: one run of the mesh self-test between two devices that
// both have it open. Every 30 seconds it floods a signed probe per medium
// through the mesh router, answers the other device's probes and measures
// the round trip of the replies. A medium passes when a reply came back
// directly (one hop each way) over that same medium; the relay test passes
// when a reply came back relayed while the peer is no longer directly
// linked. The probe frames, their checks and rate limits belong to the
// router: MeshSelfTestRouter is what the run needs of it.
//
// SelfTestPort is what the transport service offers the self-test screen:
// the device's capability bits (the local network always, Bluetooth when the
// last check found it) and runs made over its router.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>

#include "ulvox_protocol/mesh_self_test_policy.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

class Timer;
class TimerFactory;

// Capability bits: 1 this device can use Bluetooth, 2 the local network.
inline constexpr int kSelfTestBluetoothCapability = 1;
inline constexpr int kSelfTestLocalNetworkCapability = 2;

// An accepted self-test frame: a probe, or a reply addressed to this device.
struct MeshSelfTestEvent {
    std::string origin{};
    std::string token{};
    std::uint32_t sequence = 0;
    // Hops the frame travelled to reach this device (at least 1).
    int hops = 1;
    // The hop limit the sender gave the probe (1 or 2).
    int testHops = 1;
    int capabilities = 0;
    SelfTestMedium medium = SelfTestMedium::bluetooth;
    bool reply = false;
    // The media the frame's hops used, when every hop was tracked.
    std::optional<SelfTestMedium> testPath{};
    // Replies only: the hops and path of the probe replied to.
    std::optional<int> probeHops{};
    std::optional<SelfTestMedium> probePath{};
};

struct SelfTestResult {
    std::optional<SelfTestMedium> probePath;
    std::optional<SelfTestMedium> testPath{};
    std::chrono::microseconds roundTrip{0};
    bool relayed = false;
    int capabilities = 0;
};

// What the self-test needs of the mesh router.
class MeshSelfTestRouter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MeshSelfTestRouter() override;

    // Floods a probe (or, responding to an event, a reply). False when
    // nothing was sent; ArgumentError "Invalid self-test probe" or "Invalid
    // self-test response" for a bad request.
    virtual QCoro::Task<bool> sendSelfTest(int capabilities, SelfTestMedium medium, bool relay, std::uint32_t sequence,
                                           std::string token, std::optional<MeshSelfTestEvent> respondingTo) = 0;
    // sendSelfTest with the event's medium, sequence and token, responding to it.
    virtual QCoro::Task<bool> replyToSelfTest(MeshSelfTestEvent event, int capabilities) = 0;
    // Identifiers of the current direct links to that peer.
    virtual std::vector<std::string> directLinkIds(const std::string& peer) const = 0;
    // The router's protocol clock.
    virtual ProtocolTime now() const = 0;
    // The identifier of the router's mesh identity.
    virtual std::string identityId() const = 0;

Q_SIGNALS:
    void selfTestEvent(const ulvox::MeshSelfTestEvent& event);
    // The event stream failed.
    void selfTestStreamFailed(const QString& message);
};

class MeshSelfTestSession : public QObject {
    Q_OBJECT
public:
    using Capabilities = std::function<int()>;
    using Usable = std::function<bool()>;
    using TokenSource = std::function<std::string()>;

    static constexpr std::chrono::seconds kRoundInterval{30};
    static constexpr std::chrono::seconds kReplyWindow{30};
    static constexpr std::chrono::hours kRunLifetime{8};
    static constexpr std::uint32_t kLastRound = 4294967295u;

    // ArgumentError "Invalid test token" when the token source gives a text
    // that fails MeshSelfTestPolicy::validToken.
    MeshSelfTestSession(MeshSelfTestRouter& mesh, TimerFactory& timers, Capabilities capabilities, Usable usable,
                        TokenSource tokens = &MeshSelfTestSession::newToken, QObject* parent = nullptr);
    ~MeshSelfTestSession() override;

    // Starts the rounds once.
    QCoro::Task<void> start();
    // Starts the current test (direct or relay) again after it ended.
    QCoro::Task<void> restart();
    // One step of the rounds.
    QCoro::Task<void> tick();
    // Switches to the relay test once a medium passed directly.
    QCoro::Task<void> tryRelay();
    void leaveRelay();
    // Ends the run; nothing happens after it.
    void close();

    bool passed() const { return !m_results.empty(); }
    bool timedOut() const;
    std::map<SelfTestMedium, SelfTestResult> directResults() const { return m_results; }
    bool stillDirect() const;

    const std::string& token() const { return m_token; }
    std::uint32_t round() const { return m_round; }
    const std::optional<SelfTestResult>& relayResult() const { return m_relayResult; }
    const std::optional<std::string>& peer() const { return m_peer; }
    std::optional<ProtocolTime> startedAt() const { return m_startedAt; }
    std::size_t pendingCount() const { return m_pending.size(); }
    bool isClosed() const { return m_closed; }
    bool roundsStopped() const { return m_roundsStopped; }
    bool relayMode() const { return m_relayMode; }
    bool peerSeen() const { return m_peerSeen; }
    bool failed() const { return m_failed; }
    bool expired() const { return m_expired; }

    // 16 secure random bytes as unpadded base64url (22 characters).
    static std::string newToken();

Q_SIGNALS:
    // The state changed; carries nothing.
    void changed();

private:
    struct Pending {
        int limit = 1;
        ProtocolTime sent;
    };
    using PendingKey = std::tuple<std::string, std::uint32_t, SelfTestMedium>;

    bool active();
    void armRounds();
    void stopRounds();
    void emitChange();
    void takeToken();
    void onEvent(const MeshSelfTestEvent& event);
    QCoro::Task<void> answerProbe(MeshSelfTestEvent event);
    void receiveReply(const MeshSelfTestEvent& event);

    MeshSelfTestRouter& m_mesh;
    TimerFactory& m_timers;
    Capabilities m_capabilities;
    Usable m_usable;
    TokenSource m_tokens;
    std::string m_token;
    std::string m_tokenAlias;
    ProtocolTime m_opened;
    std::vector<QMetaObject::Connection> m_subscription;
    std::map<SelfTestMedium, SelfTestResult> m_results;
    std::map<PendingKey, Pending> m_pending;
    std::optional<SelfTestResult> m_relayResult;
    std::optional<std::string> m_peer;
    std::optional<ProtocolTime> m_lastRound;
    std::optional<ProtocolTime> m_startedAt;
    std::unique_ptr<Timer> m_timer;
    std::uint32_t m_round = 0;
    bool m_closed = false;
    bool m_sending = false;
    bool m_roundsStopped = false;
    bool m_relayMode = false;
    bool m_peerSeen = false;
    bool m_failed = false;
    bool m_expired = false;
    TaskOwner m_tasks;
};

// The transport service's port for the self-test screen.
class SelfTestPort {
public:
    // Answers whether the Bluetooth transport is supported and available;
    // empty when there is no Bluetooth transport.
    using BluetoothCheck = std::function<QCoro::Task<bool>()>;

    SelfTestPort(MeshSelfTestRouter& mesh, TimerFactory& timers, std::function<bool()> transportOpen,
                 std::function<bool()> mayCommunicate, BluetoothCheck bluetooth = {});

    // Asks the Bluetooth transport and records whether Bluetooth is supported.
    QCoro::Task<void> selfTestBluetoothCheck();
    bool bluetoothSupported() const { return *m_bluetoothSupported; }
    // 2, plus 1 when the last check found Bluetooth supported.
    int capabilities() const;

    // A run over the router, usable while the transport service is open, the
    // user may communicate and the screen is visible.
    std::unique_ptr<MeshSelfTestSession> openSelfTest(std::function<bool()> visible);

private:
    MeshSelfTestRouter& m_mesh;
    TimerFactory& m_timers;
    std::function<bool()> m_transportOpen;
    std::function<bool()> m_mayCommunicate;
    BluetoothCheck m_bluetooth;
    // Shared with the runs, which read it at every round.
    std::shared_ptr<bool> m_bluetoothSupported = std::make_shared<bool>(false);
};

}  // namespace ulvox
