// BabyMonitorControl: the state machine of one baby-monitor session on one
// device, as monitor or as listener, over the control signals (join to
// video). It negotiates join and capabilities, the choice between live
// audio and noise alerts, gates the WebRTC offer, answer and candidates,
// runs heartbeat challenges and the RTP watchdog, and ends the session with
// a reason. It holds no media: the controller drives the peer and the
// capture and calls the operations here; accepted media, video and record
// signals come out of `signalAccepted`, every state change out of
// `changed`.
//
// A session must be active within 120 seconds of creation. At most 16
// sends run at once; a 17th, a failed send or an exhausted sequence space
// ends the session as unavailable without telling the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLoggingCategory>
#include <QObject>
#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/monitor/baby_monitor_health.h"

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcMonitor)

enum class BabyMonitorRole : std::uint8_t { monitor, listener };
enum class BabyMonitorStage : std::uint8_t { waiting, ready, starting, active, closed };
enum class BabyMonitorDelivery : std::uint8_t { liveAudio, noiseAlerts };
enum class BabyMonitorEnd : std::uint8_t { local, remote, expired, revoked, routeLost, unavailable };

// Capability bits of a session.
namespace babyMonitorCapability {
inline constexpr std::uint32_t listen = 1;
inline constexpr std::uint32_t liveAudio = 2;
inline constexpr std::uint32_t noiseAlerts = 4;
inline constexpr std::uint32_t record = 8;
inline constexpr std::uint32_t video = 16;
inline constexpr std::uint32_t recordVideo = 32;
inline constexpr std::uint32_t returnVoice = 64;
inline constexpr std::uint32_t calmingSound = 128;
}  // namespace babyMonitorCapability

// Whether a capability set holds `bit` (a non-zero mask within 8 bits).
bool babyMonitorSupports(std::optional<std::int64_t> set, std::uint32_t bit);

// What the session needs of the device and of the transport: the send
// route of the baby-monitor port, its permission, the direct LAN route,
// the screen's foreground state, the battery and the clock.
class BabyMonitorControlHost {
public:
    virtual ~BabyMonitorControlHost() = default;
    // Completes when sent; fails when refused. `current` holds while the
    // sender still wants the signal to go.
    virtual QCoro::Task<void> send(BabyMonitorSignal signal, std::function<bool()> current) = 0;
    // Monitoring with this contact is still permitted.
    virtual bool allowed() = 0;
    // The monitor screen is current and the application in the foreground.
    virtual bool foreground() = 0;
    // A connected direct local-network session with the contact exists.
    virtual bool directRoute() = 0;
    // The own battery percent, or none; may fail.
    virtual std::optional<int> battery() = 0;
    // A monotonic clock reading.
    virtual std::chrono::microseconds now() = 0;
};

class BabyMonitorControl final : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxSendsInFlight = 16;
    static constexpr std::size_t kMaxEarlyCandidates = 16;
    static constexpr std::chrono::seconds kStartWithin{120};

    // ArgumentError "Invalid local media capabilities" outside 0 to
    // 4294967295; the replay window's errors for the peer and session.
    BabyMonitorControl(BabyMonitorRole role, std::string session, std::string peer, std::int64_t capabilities,
                       BabyMonitorControlHost& host, std::function<std::string()> newToken = {},
                       std::int64_t firstSequence = 0, QObject* parent = nullptr);
    ~BabyMonitorControl() override;

    BabyMonitorRole role() const { return m_role; }
    const std::string& session() const { return m_session; }
    const std::string& peer() const { return m_peer; }
    std::chrono::microseconds now() const { return m_host.now(); }
    std::int64_t capabilities() const { return m_capabilities; }
    std::optional<std::int64_t> remoteCapabilities() const { return m_remoteCapabilities; }
    BabyMonitorStage stage() const { return m_stage; }
    std::optional<BabyMonitorDelivery> delivery() const { return m_delivery; }
    std::optional<BabyMonitorEnd> end() const { return m_end; }
    std::optional<int> remoteBattery() const { return m_remoteBattery; }
    std::size_t sendsInFlight() const { return m_sendsInFlight; }
    bool offered() const { return m_offered; }
    bool answered() const { return m_answered; }

    bool current() const;
    bool liveAudio() const;
    bool canStart() const;
    bool videoNegotiated() const;
    bool canRecordVideo() const;
    bool returnVoiceRtpReady() const;

    bool requestLocally();
    bool startLocally();
    bool confirmedLocalCapture();
    bool offer(const std::string& description);
    bool answer(const std::string& description);
    bool candidate(const std::string& text, std::optional<std::string> mid, std::int64_t mediaLine = 0);
    bool noise();
    bool video(bool state, const std::string& challenge, bool reply);
    bool recording(BabyMonitorMethod method, const std::string& token, bool video, std::optional<bool> accepted = {});

    void receive(const std::string& peer, const BabyMonitorSignal& signal);
    void refresh();
    void tick();

    bool observeRtp(std::int64_t bytes, const std::string& streamId);
    bool pauseRtpForReturnVoice(const std::shared_ptr<const void>& output);
    bool resumeRtpAfterReturnVoice(const std::shared_ptr<const void>& output);

    void stop(BabyMonitorEnd end, bool notifyPeer = true);
    // Stops as local (telling the peer), ends the change events and waits
    // for every send still running.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();
    void signalAccepted(const ulvox::BabyMonitorSignal& signal);

private:
    bool supports(std::uint32_t bit) const;
    bool remoteSupports(std::uint32_t bit) const;
    bool bothSupport(std::uint32_t bit) const { return supports(bit) && remoteSupports(bit); }
    bool dispatch(BabyMonitorMethod method, BabyMonitorSignalFields fields = {});
    std::int64_t nextSequence();
    bool send(BabyMonitorSignal signal);
    void announce();
    void forward(const BabyMonitorSignal& signal);
    void activate();
    void refreshReady();
    void receiveReady(const BabyMonitorSignal& signal);
    void flushEarlyMedia();
    bool acceptRecordingMutation(const BabyMonitorSignal& signal);
    int ownBattery();

    BabyMonitorRole m_role;
    std::string m_session;
    std::string m_peer;
    std::int64_t m_capabilities;
    BabyMonitorControlHost& m_host;
    std::function<std::string()> m_newToken;
    std::chrono::microseconds m_createdAt;
    BabyMonitorStage m_stage = BabyMonitorStage::waiting;
    std::optional<BabyMonitorEnd> m_end;
    std::optional<BabyMonitorDelivery> m_delivery;
    std::optional<std::int64_t> m_remoteCapabilities;
    std::optional<int> m_remoteBattery;
    bool m_joined = false;
    bool m_requested = false;
    std::int64_t m_nextSequence = 0;
    std::size_t m_sendsInFlight = 0;
    std::int64_t m_lastRecordingSequence = -1;
    std::unique_ptr<BabyMonitorChallenges> m_challenges;
    std::unique_ptr<BabyMonitorRtpHealth> m_rtpHealth;
    std::optional<BabyMonitorSignal> m_earlyOffer;
    std::optional<BabyMonitorSignal> m_earlyReady;
    std::vector<BabyMonitorSignal> m_earlyCandidates;
    bool m_offered = false;
    bool m_answered = false;
    bool m_videoOffered = false;
    std::int64_t m_lastVideoSequence = -1;
    bool m_disposed = false;
    BabyMonitorSignalWindow m_window;
    TaskOwner m_tasks;
};

}  // namespace ulvox
