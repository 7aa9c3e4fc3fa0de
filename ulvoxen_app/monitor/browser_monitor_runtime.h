// BrowserMonitorRuntime: this device as a baby monitor that a parent
// watches from a web browser on the same local network. It serves one
// endpoint on one private address of this device, shows the invitation
// code the parent types into the parent page, lets both screens show the
// same six-digit comparison code once the browser joined and answered, and
// on the user's confirmation captures the microphone (and the camera) and
// sends them to the browser over WebRTC.
//
// A browser stays current for 30 seconds after its last poll (120 seconds
// before the first); a frame out of order, a lost address, a closed link, a
// lapsed permission or any failure withdraws the session at once, and its
// stop runs in a later turn. The invitation secret and the wire's keys are
// wiped when the session retires; neither is ever logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/media/live/local_audio_events.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"

namespace ulvox {

class AppServices;
class AudioRecordingService;
class BabyMonitorCapture;
class BrowserMonitorHttpEndpoint;
class BrowserMonitorRequests;
class LanHost;
class LeasedLocalMonitorInput;
class LocalAudioPeer;
class LocalAudioSdk;
class LocalMonitorInputHost;
class Timer;
class TimerFactory;

// The stages in the order a session passes them.
enum class BrowserMonitorStage : std::uint8_t { opening, invitation, comparison, starting, active, stopping, closed };

// "BrowserMonitorStage." and the stage's name.
std::string browserMonitorStageText(BrowserMonitorStage stage);

// What the browser monitor asks of the application around it.
class BrowserMonitorRuntimeHost {
public:
    virtual ~BrowserMonitorRuntimeHost() = default;
    // The account that reserved it may still use the monitor.
    virtual bool allowed() = 0;
    // The browser monitor screen is in the foreground.
    virtual bool foreground() = 0;
    // The screen's route is still shown.
    virtual bool routeCurrent() = 0;
    // The protocol clock.
    virtual std::chrono::microseconds now() = 0;
    // The notification permission the visible indicator needs.
    virtual QCoro::Task<bool> prepareNotifications() = 0;
    // The LAN host serving `endpoint` on one private address.
    virtual QCoro::Task<std::shared_ptr<LanHost>> openHost(std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint) = 0;
    // The host's present addresses; by default the host's own reading.
    virtual QCoro::Task<std::vector<std::string>> addresses(LanHost& host);
};

class BrowserMonitorRuntime final : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kFirstPollWithin{120};
    static constexpr std::chrono::seconds kPollWithin{30};
    static constexpr std::chrono::seconds kOwnerCheck{5};
    static constexpr std::chrono::seconds kStartWait{30};

    // FormatError of the wire for a secret that is no invitation token.
    BrowserMonitorRuntime(std::shared_ptr<BrowserMonitorRuntimeHost> host, std::shared_ptr<LocalAudioSdk> sdk,
                          TimerFactory& timers, std::string invitationSecret, bool video);
    ~BrowserMonitorRuntime() override;

    // Set once each by the reservation; StateError "Browser monitor
    // resource already set" for a second one.
    void setIndicator(std::shared_ptr<LocalMediaIndicator> indicator);
    void setPeer(std::shared_ptr<LocalAudioPeer> peer);
    // `inputHost` is what the input reports to; it lives as long as the input.
    void setInput(std::unique_ptr<LeasedLocalMonitorInput> input, std::unique_ptr<LocalMonitorInputHost> inputHost = {});
    void setCapture(std::unique_ptr<BabyMonitorCapture> capture);

    // Withdraws a session that is no longer current.
    bool current();
    std::optional<std::string> invitationCode();
    std::optional<std::string> comparisonCode();
    bool canStart();

    SharedResult<void> open();
    SharedResult<void> startCompared();
    void withdraw();
    SharedResult<void> stop();
    QCoro::Task<void> onClose() override;
    // The owner's permission changed: withdraws unless still allowed.
    void permissionChanged();
    // Keeps the first failure, then withdraws.
    void fail(std::exception_ptr error);

    // The endpoint's handler: one request body, its reply or none.
    QCoro::Task<std::optional<Bytes>> receiveRequest(Bytes body);
    // The answer to one decoded frame.
    QCoro::Task<std::optional<Bytes>> respond(BrowserMonitorFrame frame);
    // The next reply frame: sequence 1, 2, 3...
    Bytes reply(BrowserMonitorKind kind, ByteView payload);
    // The 5-second check of the host's address and the indicator.
    QCoro::Task<void> checkOwners();
    void audioEvent(const LocalAudioEvent& event);

    // Published state.
    BrowserMonitorStage stage() const { return m_stage; }
    std::exception_ptr error() const { return m_error; }
    bool joined() const { return m_joined; }
    bool connected() const { return m_connected; }
    bool retired() const { return m_retired; }
    bool video() const { return m_video; }
    const std::optional<std::string>& hostAddress() const { return m_hostAddress; }
    std::optional<std::chrono::microseconds> lastBrowserContact() const { return m_lastBrowserContact; }
    bool holdsInvitationSecret() const { return m_invitationSecret.has_value(); }
    const BrowserMonitorWire& wire() const { return *m_wire; }
    std::string sessionId() const { return m_sessionId; }
    LocalMediaIndicator* indicator() const { return m_indicator.get(); }
    LocalAudioPeer* peer() const { return m_peer.get(); }
    LeasedLocalMonitorInput* input() const { return m_input.get(); }
    BabyMonitorCapture* capture() const { return m_capture.get(); }
    LanHost* lanHost() const { return m_lanHost.get(); }

private:
    void retire();
    void ownerTick();
    bool wanted();
    bool valid();
    QCoro::Task<void> runOpen();
    QCoro::Task<void> runStart();
    QCoro::Task<void> waitForeground();
    QCoro::Task<void> drain();
    QCoro::Task<void> closeHostAndInbox();
    BrowserMonitorRequests& inbox();

    std::shared_ptr<BrowserMonitorRuntimeHost> m_host;
    std::shared_ptr<LocalAudioSdk> m_sdk;
    TimerFactory& m_timers;
    std::shared_ptr<BrowserMonitorWire> m_wire;
    std::string m_sessionId;
    bool m_video;
    std::chrono::microseconds m_openedAt;
    std::optional<std::string> m_invitationSecret;
    std::unique_ptr<BrowserMonitorRequests> m_inbox;
    std::shared_ptr<LocalMediaIndicator> m_indicator;
    std::shared_ptr<LocalAudioPeer> m_peer;
    std::unique_ptr<LocalMonitorInputHost> m_inputHost;
    std::unique_ptr<LeasedLocalMonitorInput> m_input;
    std::unique_ptr<BabyMonitorCapture> m_capture;
    QMetaObject::Connection m_audioEvents;
    std::unique_ptr<Timer> m_checkTimer;
    std::shared_ptr<LanHost> m_lanHost;
    std::optional<std::string> m_hostAddress;
    std::optional<SharedResult<void>> m_openTask;
    std::optional<SharedResult<void>> m_startTask;
    std::optional<SharedResult<void>> m_stopTask;
    std::optional<SharedResult<void>> m_checkTask;
    std::optional<SharedResult<void>> m_closeTask;
    std::optional<Bytes> m_localFingerprint;
    std::optional<std::string> m_comparisonCode;
    std::optional<std::chrono::microseconds> m_lastBrowserContact;
    SharedResult<bool> m_linkReady;
    CancellationSource m_retiredSignal;
    std::int64_t m_replyCounter = 0;
    bool m_retired = false;
    bool m_joined = false;
    bool m_connected = false;
    std::exception_ptr m_error;
    BrowserMonitorStage m_stage = BrowserMonitorStage::opening;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

// What a reservation needs besides the runtime's host.
struct BrowserMonitorReservation {
    AppServices& services;
    std::shared_ptr<BrowserMonitorRuntimeHost> host;
    LocalMediaIndicators& indicators;
    AudioRecordingService& audio;
    std::shared_ptr<LocalAudioSdk> sdk;
    TimerFactory& timers;
    BabyMonitorIndicatorCopy copy;
    // The logged-in account the indicator is bound to.
    std::string account;
    bool video = false;
};

// Makes the one browser monitor with its indicator, peer, microphone input
// and capture, and registers it. StateError "Browser monitor unavailable"
// unless allowed, in the foreground, on its route, the indicators ready and
// no browser monitor registered; "Another local media owner" when the
// indicator is taken.
std::shared_ptr<BrowserMonitorRuntime> reserveBrowserMonitor(BrowserMonitorReservation reservation);

}  // namespace ulvox
