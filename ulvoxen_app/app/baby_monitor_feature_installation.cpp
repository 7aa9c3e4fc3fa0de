/*
 * Assembles a baby monitor session for one of two roles: the monitor, which captures, and the
 * listener, which receives. The installation removes an older session, probes what the device can
 * do, checks the conditions again and reserves the media indicator, then builds the components and
 * the runtime. Components and hooks live in one shared record; the hooks reach their neighbours
 * through it, and the runtime keeps it alive. Because many steps wait, conditions are asked again
 * afterwards, and a failure after the reservation gives the indicator back. A registry-backed
 * graph supplies the services, and an installer offers the whole to the rest of the application.
 */
#include "ulvoxen_app/app/baby_monitor_feature_installation.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/device_state/battery/battery_source.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_outputs.h"
#include "ulvoxen_app/monitor/baby_monitor_port_host.h"
#include "ulvoxen_app/monitor/baby_monitor_recording_handshake.h"
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"
#include "ulvoxen_app/monitor/baby_monitor_video.h"
#include "ulvoxen_app/monitor/leased_local_monitor_input.h"
#include "ulvoxen_app/monitor/local_baby_monitor_sound_output.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/monitor/monitor_recording_session.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

namespace cap = babyMonitorCapability;

// Empty text counts as blank, since all_of holds for an empty range. The unsigned char parameter
// matters: isspace is undefined for negative char values.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Works byte by byte, which is enough for the ASCII codec names it is used on.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Declared ahead because the hooks hold a reference to the record while the record holds the hooks
// by value. Their bodies follow the full definition.
struct Wiring;

// The session's hooks, each a small decision that ties one component's need
// to another component's state. They reach the components through the one
// record below, which the routine fills as it builds them; none is called
// before the runtime is registered.
class PresentHooks final {
public:
    explicit PresentHooks(Wiring& w) : m_w(w) {}
    QCoro::Task<void> present(std::function<bool()> check);
    QCoro::Task<void> presentListening(std::function<bool()> check);

private:
    Wiring& m_w;
};

class RuntimeHooks final : public BabyMonitorRuntimeHooks {
public:
    explicit RuntimeHooks(Wiring& w) : m_w(w) {}
    bool foreground() override;
    QCoro::Task<void> preparePermissions(AsyncCheck valid) override;
    QCoro::Task<bool> showAlarm(BabyMonitorAlarm alarm, Check current) override;
    QCoro::Task<void> clearAlarms(std::optional<BabyMonitorAlarm> alarm) override;

private:
    Wiring& m_w;
};

// One object serves two interfaces. The controller gets it as its host in both roles, but as
// BabyMonitorListening only on the listener's side.
class ControllerHooks final : public BabyMonitorControllerHooks, public BabyMonitorListening {
public:
    explicit ControllerHooks(Wiring& w) : m_w(w) {}
    bool foreground() override;
    void receivedNoise() override;
    bool noiseCalibrated() override;
    QCoro::Task<void> closeRecordingCapture() override;
    void receivedTrack(const LocalAudioTrack& track, Check current) override;
    QCoro::Task<void> presentListening(Check current) override;
    QCoro::Task<void> releaseListening() override;
    QCoro::Task<void> closeVideoOutput() override;

private:
    Wiring& m_w;
};

// Used on the monitor's side only, where the leased input is built.
class InputHooks final : public LocalMonitorInputHost {
public:
    explicit InputHooks(Wiring& w) : m_w(w) {}
    QCoro::Task<void> showIndicator(BabyMonitorDelivery delivery, Check check) override;
    QCoro::Task<void> hideIndicator() override;
    QCoro::Task<void> beforeCapture(Check check) override;
    QCoro::Task<void> active(Check check) override;
    QCoro::Task<void> offer(std::string description, Check check) override;
    void localAudioEvent(const LocalAudioEvent& event) override;
    void noise(const BabyMonitorNoise::Result& sample) override;
    void failure(std::exception_ptr error) override;
    bool videoWanted() override;
    QCoro::Task<void> closeOutputs() override;
    bool suppressLocalNoise() override;

private:
    Wiring& m_w;
};

// Serves both roles; the methods that concern one side test the role themselves.
class OutputsHooks final : public BabyMonitorOutputsHost {
public:
    explicit OutputsHooks(Wiring& w) : m_w(w) {}
    std::optional<transport::BabyMonitorOutputPort> reserveOutput() override;
    bool sessionCurrent() override;
    bool foreground() override;
    LocalAudioPeer* monitorPeer() override;
    QCoro::Task<void> observeOriginalAudio() override;
    std::unique_ptr<LocalBabyMonitorSoundOutput> createSoundOutput() override;

private:
    Wiring& m_w;
};

// Handed to the recording handshake on the monitor's side; the listener's handshake gets null
// instead.
class RecordingIndicatorHooks final : public BabyMonitorRecordingIndicator {
public:
    explicit RecordingIndicatorHooks(Wiring& w) : m_w(w) {}
    QCoro::Task<void> showRecording(std::string token, bool video, std::function<bool()> current) override;
    QCoro::Task<void> hideRecording(std::string token) override;

private:
    Wiring& m_w;
};

// Used by the listener's MonitorRecordingSession, which joins the handshake, the indicator and the
// peer's recording targets through these methods.
class RecordingSessionHooks final : public MonitorRecordingSessionHost {
public:
    explicit RecordingSessionHooks(Wiring& w) : m_w(w) {}
    bool foreground() override;
    bool permitted() override;
    bool videoPermitted() override;
    std::shared_ptr<LocalRecordingIndication> indication() override;
    std::shared_ptr<LocalAudioRecordingTarget> recordingTarget(MonitorRecordingKind kind) override;
    SharedResult<bool> requestRecording(const std::string& token, MonitorRecordingKind kind,
                                        Check mayContinue) override;
    void releaseRecording(const std::string& token) override;
    QCoro::Task<void> showIndicator(const std::string& token, MonitorRecordingKind kind, Check mayContinue) override;
    QCoro::Task<void> hideIndicator(const std::string& token) override;

private:
    Wiring& m_w;
};

class VideoSenderHooks final : public BabyMonitorVideoSender {
public:
    explicit VideoSenderHooks(Wiring& w) : m_w(w) {}
    QCoro::Task<void> setSending(bool on) override;

private:
    Wiring& m_w;
};

// The installation's probe recorder: asked only whether this device can
// record, never shown.
class ProbeRecordingHost final : public LocalMonitorRecordingHost {
public:
    explicit ProbeRecordingHost(std::function<bool()> permitted) : m_permitted(std::move(permitted)) {}
    bool current() override { return m_permitted(); }
    QCoro::Task<void> show(Check) override {
        // The co_return after the throw is not reached, but it makes the function a coroutine, so
        // the error is stored in the task and appears where the task is awaited.
        throw StateError("Recording capability probe only");
        co_return;
    }
    QCoro::Task<void> hide() override { co_return; }

private:
    std::function<bool()> m_permitted;
};

// The one record the hooks share. Hooks come first and components after, in
// the order they are built, so that every component is destroyed before
// what it refers to.
struct Wiring {
    std::shared_ptr<BabyMonitorFeatureGraph> graph;
    std::shared_ptr<BabyMonitorScreenHooks> screen;
    BabyMonitorIndicatorCopy copy;
    BabyMonitorRole role = BabyMonitorRole::monitor;
    std::string contact;
    std::string session;
    // The account at installation time. The permission check compares the current account with it,
    // so another login ends the permission.
    std::string account;
    // The capabilities start as false and are raised by the probes before the components are
    // built; capabilityBits turns them into what this side announces.
    bool videoCapable = false;
    bool soundCapable = false;
    bool recordingCapable = false;
    bool videoRecordingCapable = false;
    // Set before the probes start, and asked again by later steps and hooks. It holds the graph
    // weakly.
    std::function<bool()> permitted;
    // Empty until the contact's port is obtained, so the helpers below test it first. The
    // components are built only after it is set.
    std::optional<transport::BabyMonitorPort> port;
    std::shared_ptr<LocalMediaIndicators> indicators;
    std::shared_ptr<LocalAudioSdk> sdk;
    std::shared_ptr<BatterySource> battery;
    std::shared_ptr<AudioRecordingService> microphones;
    std::shared_ptr<MonitorRecordingStore> store;
    std::shared_ptr<LocalMediaIndicator> indicator;

    // Each hook stores a reference to this record, so the record must stay where it was created
    // and can't be copied or moved to another address.
    PresentHooks presentHooks{*this};
    RuntimeHooks runtimeHooks{*this};
    ControllerHooks controllerHooks{*this};
    InputHooks inputHooks{*this};
    OutputsHooks outputsHooks{*this};
    RecordingIndicatorHooks recordingIndicatorHooks{*this};
    RecordingSessionHooks recordingSessionHooks{*this};
    VideoSenderHooks videoSenderHooks{*this};

    // Members are destroyed in reverse order of declaration, so the video goes before the
    // controller and the control it uses. A new component belongs after those it refers to.
    std::unique_ptr<BabyMonitorPortHost> controlHost;
    std::unique_ptr<BabyMonitorControl> control;
    std::unique_ptr<TransportBabyMonitorSessionPort> sessionPort;
    std::unique_ptr<BabyMonitorRecordingHandshake> handshake;
    std::unique_ptr<MonitorRecordingSession> recording;
    std::unique_ptr<LeasedLocalMonitorInput> input;
    std::unique_ptr<BabyMonitorCapture> capture;
    std::unique_ptr<LocalAudioPeer> peer;
    std::unique_ptr<BabyMonitorController> controller;
    std::unique_ptr<BabyMonitorOutputs> outputs;
    std::unique_ptr<BabyMonitorVideo> video;
    // Null once the runtime is gone.
    QPointer<BabyMonitorRuntime> runtime;
    // Weak, because a strong pointer to itself would keep the record alive for good. It must be
    // set before a hook calls hold().
    std::weak_ptr<Wiring> self;

    // A hook that waits keeps the record, and so every component, until it
    // resumes: the runtime may go meanwhile, its components may not.
    std::shared_ptr<Wiring> hold() const { return self.lock(); }

    bool isMonitor() const { return role == BabyMonitorRole::monitor; }
    bool foreground() const { return screen->foreground(); }
    // False before the controller is built as well as after it has ended, so the callbacks can ask
    // at either time.
    bool controllerCurrent() const { return controller && controller->current(); }
    bool portAllowed() const { return port && port->allowed(); }
    bool directOutput() const { return port && port->directOutputAvailable(); }
    // Being true implies that the runtime exists; callers rely on this and use the runtime without
    // another test.
    bool videoChosen() const { return runtime && runtime->videoChosen(); }
};

// --- present and presentListening

QCoro::Task<void> PresentHooks::present(std::function<bool()> check) {
    // The record stays alive until this coroutine ends, even if the runtime is destroyed during
    // one of the waits.
    const auto held = m_w.hold();
    const auto graph = m_w.graph;
    if (!co_await graph->prepareNotifications()) throw BabyMonitorNotificationRequired();
    // The listener needs alerts as well as notifications; the monitor stops at the first question.
    if (!m_w.isMonitor() && !co_await graph->prepareAlerts()) throw BabyMonitorNotificationRequired();
    // Both preparations may wait, and meanwhile the session can end or the application leave the
    // foreground, so the conditions are asked only now, just before something is shown.
    if (!check() || !m_w.foreground()) throw StateError("Visible monitor notification retired");
    const bool videoShown = m_w.isMonitor() && m_w.videoChosen();
    // Camera use needs a runtime able to send video and live audio delivery. With the camera
    // chosen and any other delivery this throws instead of showing a microphone text.
    if (videoShown && (!m_w.runtime->canSendVideo() || !m_w.control ||
                       m_w.control->delivery() != BabyMonitorDelivery::liveAudio)) {
        throw BabyMonitorVideoUnavailable();
    }
    // The role decides first: a listener gets the listening text whatever was chosen. A monitor
    // gets the camera text with video chosen and the microphone text without.
    const std::string body = !m_w.isMonitor() ? m_w.copy.listening : videoShown ? m_w.copy.camera : m_w.copy.microphone;
    co_await m_w.indicator->present(body, videoShown, check, m_w.permitted(), m_w.copy.rtl, m_w.copy.stop,
                                    m_w.copy.stopping, m_w.copy.title);
}

QCoro::Task<void> PresentHooks::presentListening(std::function<bool()> check) {
    const auto held = m_w.hold();
    // The indicator is presented first and marked active only if that succeeded; an exception from
    // the first step skips the second.
    co_await present(check);
    co_await m_w.indicator->active(check);
}

// --- the runtime's hooks

bool RuntimeHooks::foreground() { return m_w.foreground(); }

QCoro::Task<void> RuntimeHooks::preparePermissions(AsyncCheck valid) {
    const auto held = m_w.hold();
    // Builds the exception without throwing it, so the throw stays visible at each place of use.
    const auto retired = [] { return StateError("Monitor purpose retired"); };
    if (!m_w.portAllowed() || !m_w.foreground()) throw retired();
    const auto graph = m_w.graph;
    if (!co_await graph->prepareNotifications()) throw BabyMonitorNotificationRequired();
    // Asked after each wait, since the purpose may have ended while the user or the platform was
    // answering.
    if (!co_await valid()) throw retired();
    if (!m_w.isMonitor()) {
        if (!co_await graph->prepareAlerts()) throw BabyMonitorNotificationRequired();
        if (!co_await valid()) throw retired();
        // A listener needs neither microphone nor camera permission at this point, so its
        // preparation ends here.
        co_return;
    }
    const auto microphones = m_w.microphones;
    // A missing recording service is treated like a refused permission.
    if (!microphones || !co_await microphones->hasPermission()) throw BabyMonitorMicrophoneRequired();
    if (!co_await valid()) throw retired();
    // The conditions run from left to right, so the camera permission is touched only when video
    // was chosen, this device supports it and a direct output is available. An audio-only session
    // doesn't reach it.
    if (m_w.videoChosen() && m_w.videoCapable && m_w.directOutput() && !prepareMonitorCameraPermission()) {
        throw BabyMonitorCameraRequired();
    }
}

QCoro::Task<bool> RuntimeHooks::showAlarm(BabyMonitorAlarm alarm, Check current) {
    const auto held = m_w.hold();
    const auto graph = m_w.graph;
    // The session id goes along with the alarm, and clearAlarms passes the same id, so both calls
    // name the same session.
    co_return co_await graph->showAlarm(alarm, std::move(current), m_w.session);
}

QCoro::Task<void> RuntimeHooks::clearAlarms(std::optional<BabyMonitorAlarm> alarm) {
    const auto held = m_w.hold();
    const auto graph = m_w.graph;
    co_await graph->clearAlarms(alarm, m_w.session);
}

// --- the controller's hooks

bool ControllerHooks::foreground() { return m_w.foreground(); }

void ControllerHooks::receivedNoise() {
    // The runtime pointer turns null when the runtime is destroyed; a late event is then dropped.
    if (m_w.runtime) m_w.runtime->receivedNoise();
}

// The listener has no input, so there the answer is false.
bool ControllerHooks::noiseCalibrated() { return m_w.input && m_w.input->noiseCalibrated(); }

QCoro::Task<void> ControllerHooks::closeRecordingCapture() {
    const auto held = m_w.hold();
    // Present only on a listener that can record; otherwise there is nothing to close.
    if (m_w.recording) co_await m_w.recording->closeCapture();
}

void ControllerHooks::receivedTrack(const LocalAudioTrack& track, Check current) {
    m_w.screen->receivedTrack(track, std::move(current));
}

QCoro::Task<void> ControllerHooks::presentListening(Check current) {
    const auto held = m_w.hold();
    co_await m_w.presentHooks.presentListening(std::move(current));
}

QCoro::Task<void> ControllerHooks::releaseListening() {
    const auto held = m_w.hold();
    // The handshake is closed before the indicator is released. An exception from the close would
    // leave the release undone, so the order also decides what still holds after a failure.
    if (m_w.handshake) co_await m_w.handshake->close();
    co_await m_w.indicator->releaseAfterMediaStopped();
}

QCoro::Task<void> ControllerHooks::closeVideoOutput() {
    const auto held = m_w.hold();
    // The local copy keeps the screen's hooks alive through the wait.
    const auto screen = m_w.screen;
    co_await screen->closeVideoOutput();
}

// --- the monitor's input

QCoro::Task<void> InputHooks::showIndicator(BabyMonitorDelivery, Check check) {
    const auto held = m_w.hold();
    co_await m_w.presentHooks.present(std::move(check));
}

QCoro::Task<void> InputHooks::hideIndicator() {
    const auto held = m_w.hold();
    // The monitor's handshake shows and hides its recording mark through this same indicator, so
    // it has to finish before the indicator is released.
    if (m_w.handshake) co_await m_w.handshake->close();
    co_await m_w.indicator->releaseAfterMediaStopped();
}

QCoro::Task<void> InputHooks::beforeCapture(Check check) { co_await m_w.indicator->beforeCapture(std::move(check)); }

QCoro::Task<void> InputHooks::active(Check check) { co_await m_w.indicator->active(std::move(check)); }

QCoro::Task<void> InputHooks::offer(std::string description, Check check) {
    const auto held = m_w.hold();
    // An offer that arrives after its purpose ended, or before the controller exists, is dropped
    // without an error.
    if (!check() || !m_w.controller || !m_w.input) co_return;
    LocalAudioPeer* peer = m_w.input->audioPeer();
    // The input exists but has no peer, so the offer can't be tied to a connection; this is an
    // error, unlike the quiet return above.
    if (peer == nullptr) throw StateError("Another monitor resource owner");
    // Binding happens only when the peer differs from the one the controller knows. A second offer
    // from the same peer goes straight to localOffer.
    if (m_w.controller->monitorPeer() != peer) m_w.controller->bindMonitorPeer(*peer);
    m_w.controller->localOffer(description);
}

void InputHooks::localAudioEvent(const LocalAudioEvent& event) {
    if (m_w.controller) m_w.controller->localAudioEvent(event);
}

void InputHooks::noise(const BabyMonitorNoise::Result& sample) {
    if (m_w.runtime) m_w.runtime->noiseChanged(sample);
}

void InputHooks::failure(std::exception_ptr error) {
    // A capture failure is wrapped as an audio event, so the controller receives it the same way
    // as the events the input forwards.
    if (m_w.controller) m_w.controller->localAudioEvent(LocalAudioFailure{std::move(error)});
}

bool InputHooks::videoWanted() {
    // A true answer proves that the runtime exists, so the next line may use it. Chosen video that
    // can't be sent throws rather than falling back to audio unnoticed.
    const bool chosen = m_w.videoChosen();
    if (chosen && !m_w.runtime->canSendVideo()) throw BabyMonitorVideoUnavailable();
    return chosen;
}

QCoro::Task<void> InputHooks::closeOutputs() {
    const auto held = m_w.hold();
    // The input is built before the outputs, so it may ask for this while there are none yet.
    if (m_w.outputs) co_await m_w.outputs->close();
}

bool InputHooks::suppressLocalNoise() { return m_w.outputs && m_w.outputs->suppressLocalNoise(); }

// --- the outputs

std::optional<transport::BabyMonitorOutputPort> OutputsHooks::reserveOutput() {
    return m_w.port ? m_w.port->reserveOutput() : std::nullopt;
}

// Both must hold: a running controller is not enough once the login, the contact or the consent no
// longer allows the session.
bool OutputsHooks::sessionCurrent() { return m_w.controllerCurrent() && m_w.permitted(); }

bool OutputsHooks::foreground() { return m_w.foreground(); }

// On the listener's side there is no input, and null tells the outputs that no monitor peer
// exists.
LocalAudioPeer* OutputsHooks::monitorPeer() { return m_w.input ? m_w.input->audioPeer() : nullptr; }

QCoro::Task<void> OutputsHooks::observeOriginalAudio() {
    const auto held = m_w.hold();
    // Only the listener observes the original audio; on the monitor's side the call completes at
    // once.
    if (m_w.isMonitor() || !m_w.controller) co_return;
    co_await m_w.controller->observeOriginalAudio();
}

std::unique_ptr<LocalBabyMonitorSoundOutput> OutputsHooks::createSoundOutput() {
    // The role is tested too, because soundCapable is true on a listener, which can ask for sounds
    // but doesn't play them itself.
    if (!m_w.isMonitor() || !m_w.soundCapable) return nullptr;
    return m_w.graph->createSoundOutput();
}

// --- the monitor's recording mark

QCoro::Task<void> RecordingIndicatorHooks::showRecording(std::string token, bool video,
                                                         std::function<bool()> current) {
    const auto held = m_w.hold();
    // The recording text is optional; without one the mark gets an empty text.
    co_await m_w.indicator->showRecording(m_w.copy.recording.value_or(std::string()), std::move(current),
                                          video ? MonitorRecordingKind::audioVideo : MonitorRecordingKind::audio,
                                          std::move(token));
}

QCoro::Task<void> RecordingIndicatorHooks::hideRecording(std::string token) {
    const auto held = m_w.hold();
    co_await m_w.indicator->hideRecording(std::move(token));
}

// --- the listener's recording session

bool RecordingSessionHooks::foreground() { return m_w.foreground(); }

bool RecordingSessionHooks::permitted() {
    // The listener may record only while the whole chain holds: current controller, active stage,
    // live audio, a monitor announcing the record capability, and a handshake the monitor has not
    // stopped. An active session that delivers something other than live audio gives false.
    if (!m_w.controllerCurrent() || !m_w.control) return false;
    const BabyMonitorControl& control = *m_w.control;
    return control.stage() == BabyMonitorStage::active && control.delivery() == BabyMonitorDelivery::liveAudio &&
           babyMonitorSupports(control.remoteCapabilities(), cap::record) && m_w.handshake &&
           !m_w.handshake->monitorStopped();
}

bool RecordingSessionHooks::videoPermitted() {
    // This device's own ability comes first, then what the control allows for the session.
    return m_w.videoRecordingCapable && m_w.control && m_w.control->canRecordVideo();
}

std::shared_ptr<LocalRecordingIndication> RecordingSessionHooks::indication() {
    return m_w.indicator ? m_w.indicator->recordingIndication() : nullptr;
}

std::shared_ptr<LocalAudioRecordingTarget> RecordingSessionHooks::recordingTarget(MonitorRecordingKind kind) {
    // The peer member is filled on the listener's side only; the monitor's peer belongs to its
    // input.
    if (!m_w.peer) return nullptr;
    return kind == MonitorRecordingKind::audioVideo ? m_w.peer->videoRecordingTarget() : m_w.peer->recordingTarget();
}

SharedResult<bool> RecordingSessionHooks::requestRecording(const std::string& token, MonitorRecordingKind kind,
                                                           Check mayContinue) {
    // An already completed refusal lets the caller await the result in the same way whether or not
    // a handshake exists.
    if (!m_w.handshake) return SharedResult<bool>::completed(false);
    return m_w.handshake->request(token, std::move(mayContinue), kind == MonitorRecordingKind::audioVideo);
}

void RecordingSessionHooks::releaseRecording(const std::string& token) {
    // Without a handshake no request was passed on, so there is nothing to release.
    if (m_w.handshake) m_w.handshake->release(token);
}

QCoro::Task<void> RecordingSessionHooks::showIndicator(const std::string& token, MonitorRecordingKind kind,
                                                       Check mayContinue) {
    const auto held = m_w.hold();
    co_await m_w.indicator->showRecording(m_w.copy.recording.value_or(std::string()), std::move(mayContinue), kind,
                                          token);
}

QCoro::Task<void> RecordingSessionHooks::hideIndicator(const std::string& token) {
    const auto held = m_w.hold();
    co_await m_w.indicator->hideRecording(token);
}

// --- the monitor's video sending

QCoro::Task<void> VideoSenderHooks::setSending(bool on) {
    const auto held = m_w.hold();
    LocalAudioPeer* peer = m_w.input ? m_w.input->audioPeer() : nullptr;
    // The peer may exist without a video track, as in an audio-only capture; switching video is
    // refused in that case too.
    if (peer == nullptr || !peer->hasVideo()) throw StateError("Selected camera unavailable");
    co_await peer->setVideoSending(on);
}

// --- the installation

bool indicatorsReady(const std::shared_ptr<LocalMediaIndicators>& indicators) {
    // The service must be supported, initialized and not disposed, and no indicator may be
    // current: one that is in use makes the installation refuse.
    return indicators && indicators->supported() && indicators->initialized() && !indicators->disposed() &&
           !indicators->current();
}

QCoro::Task<bool> probeVideo(const std::shared_ptr<LocalAudioSdk>& sdk, bool senderSide) {
    // No SDK means no video, not a failed installation.
    if (!sdk) co_return false;
    try {
        const std::vector<RtpCodecCapability> codecs = co_await sdk->videoCapabilities(senderSide);
        co_return std::any_of(codecs.begin(), codecs.end(), [](const RtpCodecCapability& codec) {
            // The name is compared in lower case, so "video/VP8" at 90000 matches, while the same
            // name at another clock rate or another codec at 90000 does not.
            return lower(codec.mimeType) == "video/vp8" && codec.clockRate == 90000;
        });
    } catch (const OperationCancelled&) {
        // Cancellation must reach the caller, so it is separated from the failures below, which
        // only mean that video is not offered.
        throw;
    } catch (...) {
        co_return false;
    }
}

// The listener's probe: can this device record the received media, and
// with video? The probe is closed whatever its initialization answered,
// and a failure passes on only after the close.
QCoro::Task<std::pair<bool, bool>> probeListenerRecording(Wiring& w) {
    // Declared before the probe, which refers to it, so the probe's local reference is dropped
    // first when the function ends.
    ProbeRecordingHost host(w.permitted);
    auto probe = std::make_shared<SelectedLocalMonitorRecording>(w.graph->channels(), host, nullptr,
                                                                 w.graph->recordingMethods());
    bool initialized = false;
    bool video = false;
    std::exception_ptr failure;
    try {
        initialized = co_await probe->initialize();
        // Video support is asked only after a successful initialization, and only when this side
        // has video at all.
        if (w.videoCapable && initialized) video = probe->supportsVideoRecording();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // The failure is stored because co_await is not allowed inside a handler, and the close
        // below has to wait.
        failure = std::current_exception();
    }
    try {
        co_await probe->closeRecording();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // The first failure wins: an error from closing is kept only when the initialization
        // raised none.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    // First whether recording works at all, then whether it works with video. The caller unpacks
    // the pair in this order.
    co_return std::pair{initialized, video};
}

// Combines the probe results with what the role implies. A monitor with video and nothing else
// gives returnVoice, liveAudio, noiseAlerts and video; a listener has listen in place of liveAudio
// and noiseAlerts.
std::int64_t capabilityBits(const Wiring& w) {
    std::int64_t bits = cap::returnVoice;
    bits |= w.isMonitor() ? (cap::liveAudio | cap::noiseAlerts) : cap::listen;
    if (w.recordingCapable) bits |= cap::record;
    if (w.videoCapable) bits |= cap::video;
    if (w.videoRecordingCapable) bits |= cap::recordVideo;
    if (w.soundCapable) bits |= cap::calmingSound;
    return bits;
}

std::function<bool()> permittedCheck(const std::shared_ptr<BabyMonitorFeatureGraph>& graph, std::string account,
                                     std::string contact) {
    // The check is stored in the record, which owns the graph. Holding the graph weakly keeps the
    // check from extending its life; once the graph is gone the answer is false.
    const std::weak_ptr<BabyMonitorFeatureGraph> weak = graph;
    return [weak, account = std::move(account), contact = std::move(contact)] {
        const auto g = weak.lock();
        // The account must still be the one captured at installation: started as "a" and now
        // logged in as "b", the session is no longer permitted.
        if (!g || g->loginClosed() || g->account() != account || !g->canCommunicate()) return false;
        if (g->contactsRestricted() || g->transportClosed()) return false;
        // A verified identity alone is not enough; the conversation consent is read as well, so
        // withdrawing either ends the permission at the next question.
        if (!g->hasVerifiedIdentity(contact)) return false;
        return g->hasConversationConsent(contact);
    };
}

// Builds every component in the order the session needs them; the
// indicator is reserved by the caller and released there on a failure.
void buildComponents(const std::shared_ptr<Wiring>& shared, std::optional<BabyMonitorInvitation> invitation) {
    Wiring& w = *shared;
    TimerFactory& timers = w.graph->timers();
    // The closures below end up inside components the record owns. A strong pointer in them would
    // form a cycle and the record would not be freed.
    const std::weak_ptr<Wiring> weak = shared;
    const auto foreground = [weak] {
        const auto w = weak.lock();
        return w && w->foreground();
    };
    const auto controllerCurrent = [weak] {
        const auto w = weak.lock();
        return w && w->controllerCurrent();
    };
    const auto directOutput = [weak] {
        const auto w = weak.lock();
        return w && w->directOutput();
    };
    // Reads the graph's clock while the graph exists and gives zero afterwards, so late callers
    // get a value rather than a dead reference.
    BabyMonitorClock clock = [graph = std::weak_ptr<BabyMonitorFeatureGraph>(w.graph)] {
        const auto g = graph.lock();
        return g ? g->now() : std::chrono::microseconds{0};
    };

    w.controlHost = std::make_unique<BabyMonitorPortHost>(
        *w.port, foreground,
        [weak]() -> std::optional<int> {
            const auto w = weak.lock();
            // The runtime is set only after all components are built, so until then the battery
            // level is unknown, not zero.
            return w && w->runtime ? w->runtime->battery().percent : std::nullopt;
        },
        clock);
    // The control takes the host by reference, so the host has to be built first; the members are
    // declared in the same order.
    w.control = std::make_unique<BabyMonitorControl>(w.role, w.session, w.contact, capabilityBits(w), *w.controlHost);
    w.sessionPort = std::make_unique<TransportBabyMonitorSessionPort>(*w.port);

    // Without recording there is no handshake, and the hooks that use it treat the null pointer as
    // a refusal or as nothing to do.
    if (w.recordingCapable) {
        w.handshake = std::make_unique<BabyMonitorRecordingHandshake>(
            *w.control, w.isMonitor() ? &w.recordingIndicatorHooks : nullptr, [weak] {
                const auto w = weak.lock();
                if (w && w->runtime) w->runtime->recordingChanged();
            });
        if (!w.isMonitor()) {
            // The store may be dereferenced here: a listener becomes recordingCapable only if the
            // store exists and initialized. The monitor records nothing itself and may have no
            // store.
            w.recording = std::make_unique<MonitorRecordingSession>(*w.store, w.store->historyGuards(), w.contact,
                                                                    w.recordingSessionHooks, w.graph->channels(),
                                                                    timers, w.graph->recordingMethods());
        }
    }

    if (w.isMonitor()) {
        // Capture can't work without the recording service. A listener is not refused for lacking
        // it, so the test belongs to this branch.
        if (!w.microphones) throw StateError(kBabyMonitorUnavailable);
        // The monitor's connection peer comes from this input, which is why the peer member stays
        // null in this role.
        w.input = std::make_unique<LeasedLocalMonitorInput>(*w.microphones, clock, w.inputHooks, w.sdk, timers, true);
        w.capture = std::make_unique<BabyMonitorCapture>(*w.input, controllerCurrent, foreground, directOutput);
    } else {
        LocalAudioPeerOptions options;
        options.allowVideo = w.videoCapable;
        // Whatever still uses the received media is shut down before the peer lets go of it: the
        // outputs, then the recording, then the screen's video. The steps are awaited in turn, and
        // the locked pointer keeps the record alive meanwhile.
        options.beforeRelease = [weak]() -> QCoro::Task<void> {
            const auto w = weak.lock();
            if (!w) co_return;
            if (w->outputs) co_await w->outputs->close();
            if (w->recording) co_await w->recording->closeCapture();
            co_await w->controllerHooks.closeVideoOutput();
        };
        // The listener's peer is made here at once, whereas the monitor gets one through its
        // input.
        w.peer = std::make_unique<LocalAudioPeer>(controllerCurrent, LocalAudioRole::listener, w.sdk, timers,
                                                  std::move(options));
    }

    BabyMonitorController::Resources resources;
    // One of the two pointers is null by role: a monitor has a capture and no peer, a listener a
    // peer and no capture. The listening hooks are likewise given to a listener only.
    resources.capture = w.capture.get();
    resources.invitation = std::move(invitation);
    resources.peer = w.peer.get();
    resources.listening = w.isMonitor() ? nullptr : &w.controllerHooks;
    w.controller = std::make_unique<BabyMonitorController>(*w.control, *w.sessionPort, w.controllerHooks, resources);

    // The microphones are passed to a listener's outputs only; on the monitor the input already
    // uses them.
    w.outputs = std::make_unique<BabyMonitorOutputs>(*w.control, w.outputsHooks,
                                                     w.isMonitor() ? nullptr : w.microphones.get(), w.sdk, timers);

    if (w.videoCapable) {
        // Only the monitor has a camera to switch, so the listener passes no sender.
        w.video = std::make_unique<BabyMonitorVideo>(*w.control, w.isMonitor() ? &w.videoSenderHooks : nullptr,
                                                     foreground, [weak] {
                                                         const auto w = weak.lock();
                                                         // Changes before the runtime is set are not
                                                         // announced.
                                                         if (w && w->runtime) Q_EMIT w->runtime->changed();
                                                     });
    }
}

}  // namespace

QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> installBabyMonitorFeature(
    AppServices& services, std::shared_ptr<BabyMonitorFeatureGraph> graph, BabyMonitorRequest request,
    std::shared_ptr<BabyMonitorScreenHooks> screen) {
    // 1. The older session goes before anything is read.
    if (services.contains<BabyMonitorRuntime>()) co_await services.remove<BabyMonitorRuntime>();
    // Tested after the removal above, so a refused call has still ended the older session.
    if (!graph || !screen) throw StateError(kBabyMonitorUnavailable);

    auto shared = std::make_shared<Wiring>();
    Wiring& w = *shared;
    // Set first, so that hold() works for a hook called from here on.
    w.self = shared;
    w.graph = graph;
    w.screen = screen;
    w.copy = std::move(request.copy);
    w.role = request.role;
    w.contact = request.contact;

    // 2, 3. The account of this moment, and whether a session may exist.
    w.account = graph->loginClosed() ? std::string() : graph->account();
    // A closed login leaves the account empty, and the test below then refuses; the check is
    // therefore not used with an account that was never valid.
    w.permitted = permittedCheck(graph, w.account, w.contact);
    w.indicators = graph->indicators();
    if (w.account.empty() || !w.foreground() || !w.permitted() || !indicatorsReady(w.indicators)) {
        throw StateError(kBabyMonitorUnavailable);
    }
    w.sdk = graph->audioSdk();

    // 4. Video: a camera text and VP8 at 90000 on this side.
    if (!blank(w.copy.camera)) w.videoCapable = co_await probeVideo(w.sdk, w.isMonitor());

    // 5. Notifications, battery, microphone and calming sounds.
    w.battery = graph->battery();
    // May be null here. Only the monitor needs it to exist, and buildComponents refuses there.
    w.microphones = graph->microphones();
    if (!w.battery) throw StateError(kBabyMonitorUnavailable);
    // The monitor plays the sounds and so depends on its platform; the listener only controls
    // them, so its side is set to true.
    w.soundCapable = w.isMonitor() ? LocalBabyMonitorSoundOutput::platformSupported : true;

    // 6. The invitation belongs to the listener, and to this contact.
    if (w.isMonitor()) {
        // An invitation passed to a monitor is an error and is not ignored: this side creates its
        // own below.
        if (request.invitation) throw ArgumentError(kBabyMonitorInvitationMismatch);
    } else {
        // The invitation names its sender by discovery id, so it is resolved to a contact first.
        // If "d1" resolves to "c1", only a request for contact "c1" passes; a missing invitation
        // or an unknown sender fails the same way.
        const std::optional<std::string> sender =
            request.invitation ? graph->resolveDiscovery(request.invitation->from()) : std::nullopt;
        if (!sender || *sender != w.contact) throw ArgumentError(kBabyMonitorInvitationMismatch);
    }

    // 7. The monitor's invitation, and the session identifier.
    std::optional<BabyMonitorInvitation> invitation;
    if (w.isMonitor()) {
        // Copies for the closures: the invitation ends up in the controller, which the record
        // owns, so they must not hold the record itself.
        const std::function<bool()> permitted = w.permitted;
        const std::string contact = w.contact;
        invitation.emplace(
            graph->ownIdentity(),
            [permitted, contact](const std::string& offered) { return offered == contact && permitted(); },
            permitted,
            [weak = std::weak_ptr<BabyMonitorFeatureGraph>(graph)] {
                const auto g = weak.lock();
                return g ? g->now() : std::chrono::microseconds{0};
            });
        // Both sides must use the same id: the monitor takes it from the invitation it has just
        // made, the listener from the one it received.
        w.session = invitation->qr().id();
    } else {
        // The listener's branch above has already thrown if there was no invitation, so it can be
        // read here.
        w.session = request.invitation->id();
    }

    // 8. The contact's port.
    w.port = graph->babyMonitorPort(w.contact, w.session);
    // The port's check is tested for being set before it is called, since calling an empty
    // std::function throws.
    if (!w.port->allowed || !w.port->allowed()) throw StateError(kVerifiedMonitorContactUnavailable);

    // 9, 10. Recording.
    w.store = graph->recordingStore();
    if (w.copy.recordingOffered()) {
        if (w.isMonitor()) {
            // The monitor only has to show that it is being recorded, so working indicators are
            // enough and no recorder is probed.
            w.recordingCapable = w.indicators->initialized() && !w.indicators->disposed();
            if (w.recordingCapable && w.videoCapable) {
                const auto indicators = w.indicators;
                // A video recording also needs an indicator that can tell the two kinds apart;
                // otherwise the monitor offers audio recording only.
                w.videoRecordingCapable = co_await indicators->supportsTypedRecordingIndication();
            }
        } else {
            const auto [initialized, video] = co_await probeListenerRecording(w);
            const auto store = w.store;
            // The store is initialized only after the probe succeeded. If the probe answers true
            // for both and the store then fails, neither audio nor video recording is offered.
            w.recordingCapable = initialized && store && co_await store->initialize();
            w.videoRecordingCapable = w.recordingCapable && video;
        }
    }

    // 11. The conditions again, after the probes.
    if (!w.foreground() || !w.permitted() || !w.portAllowed()) throw StateError(kBabyMonitorPreparationRetired);

    // 12. The indicator, whose stop ends the session.
    w.indicator = w.indicators->reserve(
        w.account, w.isMonitor(),
        [weak = std::weak_ptr<Wiring>(shared)]() -> QCoro::Task<void> {
            // Weak again, because the record owns the indicator that keeps this callback. A stop
            // that comes before the runtime is set finds none and does nothing.
            const auto w = weak.lock();
            if (w && w->runtime) co_await w->runtime->stop();
        },
        w.session);
    // No indicator means that other local media took the place since the first test; nothing has
    // been built yet, so there is nothing to undo.
    if (!w.indicator) throw StateError(kAnotherLocalMediaOwner);

    // 13 to 19. The components, then the runtime.
    std::exception_ptr failure;
    std::shared_ptr<BabyMonitorRuntime> runtime;
    try {
        buildComponents(shared, std::move(invitation));
        BabyMonitorRuntime::Parts parts;
        parts.battery = w.battery.get();
        parts.controller = w.controller.get();
        parts.port = w.sessionPort.get();
        parts.indicator = w.indicator;
        parts.input = w.input.get();
        parts.outputs = w.outputs.get();
        parts.recordingSession = w.recording.get();
        parts.handshake = w.handshake.get();
        parts.video = w.video.get();
        parts.videoSupported = w.videoCapable;
        // The runtime owns the record, while the record sees the runtime through a QPointer, so
        // there is no cycle. The components live as long as the runtime or a waiting hook needs
        // them.
        parts.keep = shared;
        // The runtime hooks are part of the record, which stays valid through the keep pointer
        // passed in the parts.
        runtime = std::make_shared<BabyMonitorRuntime>(std::move(parts), w.runtimeHooks, w.graph->timers());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // Stored for later, because giving back the indicator has to wait and a handler may not
        // contain co_await.
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing was registered: the indicator goes back to the owner.
        const auto indicator = w.indicator;
        // An error from the release is swallowed so that the caller sees the original failure;
        // only cancellation takes precedence.
        try {
            co_await indicator->releaseAfterMediaStopped();
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    // Set before registration: from here the hooks find the runtime, and whoever gets it from the
    // registry finds them working.
    w.runtime = runtime.get();
    services.registerService<BabyMonitorRuntime>(runtime);
    co_return runtime;
}

namespace {

// The graph over the registry: every call reads the service of the moment.
class AppBabyMonitorGraph final : public BabyMonitorFeatureGraph {
public:
    AppBabyMonitorGraph(AppServices& services, PlatformChannels& channels, TimerFactory& timers)
        : m_services(services), m_channels(channels), m_timers(timers), m_clock(makeProtocolClock(timers)) {}

    bool loginClosed() override {
        const auto login = optional<LoginController>();
        // A missing login counts as closed, so nothing is permitted without one.
        return !login || login->isClosed();
    }
    std::string account() override {
        const auto login = optional<LoginController>();
        return login ? login->userId.value().toStdString() : std::string();
    }
    bool canCommunicate() override {
        const auto login = optional<LoginController>();
        return login && login->canCommunicate();
    }
    bool contactsRestricted() override {
        const auto access = optional<ContactAccessService>();
        // A missing access service counts as unrestricted here, whereas the transport's variant
        // below treats the same absence as restricted.
        return access && access->restricted.value();
    }
    bool transportClosed() override {
        const auto transport = optional<transport::TransportService>();
        return !transport || transport->closed();
    }
    bool transportContactsRestricted() override {
        const auto transport = optional<transport::TransportService>();
        // Without a transport, or without its access service, the answer is restricted.
        if (!transport) return true;
        const auto& access = transport->dependencies().contactAccess;
        return !access || access->restricted.value();
    }
    bool hasConversationConsent(const std::string& peer) override {
        const auto transport = optional<transport::TransportService>();
        // False without a transport, so consent is not assumed; the identity check below works the
        // same way.
        return transport && transport->contactBook().hasConversationConsent(peer);
    }
    bool hasVerifiedIdentity(const std::string& peer) override {
        const auto transport = optional<transport::TransportService>();
        return transport && transport->contactBook().hasVerifiedIdentity(peer);
    }

    std::shared_ptr<LocalMediaIndicators> indicators() override { return optional<LocalMediaIndicators>(); }
    std::shared_ptr<LocalAudioSdk> audioSdk() override { return optional<LocalAudioSdk>(); }
    std::shared_ptr<BatterySource> battery() override { return optional<BatterySource>(); }
    std::shared_ptr<AudioRecordingService> microphones() override { return optional<AudioRecordingService>(); }
    std::shared_ptr<MonitorRecordingStore> recordingStore() override { return optional<MonitorRecordingStore>(); }

    // Uses transport(), which throws when the service is absent, because there is no identity to
    // answer with.
    std::string ownIdentity() override { return transport()->publicDiscoveryId(); }
    std::optional<std::string> resolveDiscovery(const std::string& from) override {
        const auto transport = optional<transport::TransportService>();
        if (!transport) return std::nullopt;
        // Nearby sessions are tried first and give the contact id behind a discovery id. Only if
        // they know none is the text itself tested as a contact id.
        const std::optional<PeerProfile> profile = transport->nearbySessions().resolveDiscovery(from);
        if (profile) return profile->id;
        // A contact's own identity names itself.
        if (transport->contactBook().hasVerifiedIdentity(from)) return from;
        return std::nullopt;
    }
    transport::BabyMonitorPort babyMonitorPort(const std::string& contact, const std::string& session) override {
        auto* monitor = transport()->features().find<transport::TransportBabyMonitor>();
        // The transport can be present without this feature, in which case there is no port to
        // hand out.
        if (monitor == nullptr) throw StateError(kVerifiedMonitorContactUnavailable);
        return monitor->babyMonitorPort(contact, session);
    }

    QCoro::Task<bool> prepareNotifications() override {
        const auto notifications = optional<NotificationController>();
        // Without a notification controller the answer is false, which the hooks above turn into
        // BabyMonitorNotificationRequired.
        if (!notifications) co_return false;
        co_return co_await notifications->prepareBabyMonitorNotifications();
    }
    QCoro::Task<bool> prepareAlerts() override {
        const auto notifications = optional<NotificationController>();
        if (!notifications) co_return false;
        co_return co_await notifications->prepareBabyMonitorAlerts();
    }
    QCoro::Task<bool> showAlarm(BabyMonitorAlarm alarm, std::function<bool()> current, std::string session) override {
        const auto notifications = optional<NotificationController>();
        // False tells the runtime that the alarm was not shown.
        if (!notifications) co_return false;
        co_return co_await notifications->showBabyMonitorAlarm(alarm, std::move(current), std::move(session));
    }
    QCoro::Task<void> clearAlarms(std::optional<BabyMonitorAlarm> alarm, std::string session) override {
        const auto notifications = optional<NotificationController>();
        if (!notifications) co_return;
        co_await notifications->clearBabyMonitorAlarms(alarm, std::move(session));
    }
    std::unique_ptr<LocalBabyMonitorSoundOutput> createSoundOutput() override {
        const auto players = optional<AudioPlayerFactory>();
        // No player factory means no sound output, answered as null like the refusal in
        // OutputsHooks.
        if (!players) return nullptr;
        // The output keeps the factory only while it plays; the registry
        // keeps it longer than any session.
        return std::make_unique<LocalBabyMonitorSoundOutput>(
            LocalBabyMonitorSoundOutput::platformPlayers(*players, m_timers));
    }
    PlatformChannels& channels() override { return m_channels; }
    TimerFactory& timers() override { return m_timers; }
    std::chrono::microseconds now() override {
        // Counted in microseconds from the clock's epoch, the form that BabyMonitorClock closures
        // return.
        return std::chrono::duration_cast<std::chrono::microseconds>(m_clock.now().time_since_epoch());
    }

private:
    // Turns absence into null, so the methods above can choose their own fallback. The registry is
    // asked on each call, so a service replaced later is picked up.
    template <typename T>
    std::shared_ptr<T> optional() const {
        return m_services.contains<T>() ? m_services.read<T>() : nullptr;
    }
    std::shared_ptr<transport::TransportService> transport() const {
        const auto service = optional<transport::TransportService>();
        if (!service) throw StateError(kBabyMonitorUnavailable);
        return service;
    }

    // The registry, channels and timers are references and must outlive the graph, which sessions
    // share and may keep for as long as they run.
    AppServices& m_services;
    PlatformChannels& m_channels;
    TimerFactory& m_timers;
    // Made once from the timers, so successive readings within a session come from the same clock.
    ProtocolClock m_clock;
};

// Offers the installation through an interface in the registry, so callers need neither the
// channels nor the timers.
class AppBabyMonitorInstaller final : public BabyMonitorInstaller {
public:
    AppBabyMonitorInstaller(PlatformChannels& channels, TimerFactory& timers) : m_channels(channels), m_timers(timers) {}

    QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> installBabyMonitorFeature(
        AppServices& services, BabyMonitorRequest request, std::shared_ptr<BabyMonitorScreenHooks> screen) override {
        // The full qualification picks the free function; the plain name would find this method
        // itself. A new graph is made for each installation and shared with its session.
        co_return co_await ::ulvox::installBabyMonitorFeature(
            services, appBabyMonitorGraph(services, m_channels, m_timers), std::move(request), std::move(screen));
    }
    bool babyMonitorEntryAvailable(AppServices& services, const std::string& contact) override {
        // The question is answered without waiting, so a graph on the stack is enough.
        AppBabyMonitorGraph graph(services, m_channels, m_timers);
        return ::ulvox::babyMonitorEntryAvailable(graph, contact);
    }

private:
    PlatformChannels& m_channels;
    TimerFactory& m_timers;
};

}  // namespace

std::shared_ptr<BabyMonitorFeatureGraph> appBabyMonitorGraph(AppServices& services, PlatformChannels& channels,
                                                             TimerFactory& timers) {
    // Shared ownership is needed because closures in the session hold the graph weakly and lock it
    // when they are called.
    return std::make_shared<AppBabyMonitorGraph>(services, channels, timers);
}

void registerBabyMonitorFeature(AppServices& services, PlatformChannels& channels, TimerFactory& timers) {
    // Registers only the installer; a runtime appears in the registry once
    // installBabyMonitorFeature has succeeded.
    services.registerService<BabyMonitorInstaller>(std::make_shared<AppBabyMonitorInstaller>(channels, timers));
}

}  // namespace ulvox
