/*
 * Runs one session in which a browser on the local network receives this device's microphone, and
 * its camera if asked. reserveBrowserMonitor() checks the conditions and assembles the runtime;
 * open() starts the LAN host, whose requests pass through the inbox to respond(). Join and answer
 * bring the session to the comparison stage, and after a first poll startCompared() may start
 * capture. current() is the shared gate, tested again after waits, and withdraws the session
 * itself when a condition fails. Withdrawal, failure and stop() share retire(), which ends use of
 * the session at once, and a single drain(), which releases the resources.
 */
#include "ulvoxen_app/monitor/browser_monitor_runtime.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/browser_monitor_requests.h"
#include "ulvoxen_app/monitor/leased_local_monitor_input.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcBrowserMonitor, "ulvox.monitor.browser")

using namespace std::chrono_literals;

void wipe(std::optional<std::string>& secret) {
    if (!secret) return;
    std::fill(secret->begin(), secret->end(), '\0');
    secret.reset();
}

// The host and port of the address a LAN host reported ("ws://h:p/...").
std::optional<std::pair<std::string, std::string>> hostAndPort(const std::string& address) {
    const auto scheme = address.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto end = address.find('/', start);
    const std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == authority.size()) return std::nullopt;
    return std::make_pair(authority.substr(0, colon), authority.substr(colon + 1));
}

// The input's hooks for a browser: the indicator's steps, and the
// runtime's failure handling; offers, events and noise go nowhere.
class BrowserMonitorInputHost final : public LocalMonitorInputHost {
public:
    BrowserMonitorInputHost(std::shared_ptr<BrowserMonitorRuntimeHost> host,
                            std::shared_ptr<LocalMediaIndicator> indicator, BabyMonitorIndicatorCopy copy, bool video,
                            std::function<void(std::exception_ptr)> onFailure)
        : m_host(std::move(host)),
          m_indicator(std::move(indicator)),
          m_copy(std::move(copy)),
          m_video(video),
          m_onFailure(std::move(onFailure)) {}

    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check check) override {
        co_await m_indicator->present(m_video ? m_copy.camera : m_copy.microphone, m_video, std::move(check),
                                      m_host->allowed(), m_copy.rtl, m_copy.stop, m_copy.stopping, m_copy.title);
    }
    QCoro::Task<void> hideIndicator() override { co_await m_indicator->releaseAfterMediaStopped(); }
    QCoro::Task<void> beforeCapture(Check check) override { co_await m_indicator->beforeCapture(std::move(check)); }
    QCoro::Task<void> active(Check check) override { co_await m_indicator->active(std::move(check)); }
    // The offer reaches the browser as the reply to its join in respond(), and the peer's events
    // reach the runtime through the connection made in setPeer().
    QCoro::Task<void> offer(std::string, Check) override { co_return; }
    void localAudioEvent(const LocalAudioEvent&) override {}
    void noise(const BabyMonitorNoise::Result&) override {}
    void failure(std::exception_ptr error) override { m_onFailure(std::move(error)); }

private:
    std::shared_ptr<BrowserMonitorRuntimeHost> m_host;
    std::shared_ptr<LocalMediaIndicator> m_indicator;
    BabyMonitorIndicatorCopy m_copy;
    bool m_video;
    std::function<void(std::exception_ptr)> m_onFailure;
};

// Collects failures so that a teardown can go on: the first error stays in `first`, later ones are
// dropped, and cancellation alone is thrown on. `first` is a reference, so it must live until the
// wait ends.
QCoro::Task<void> quietly(SharedResult<void> result, CancellationToken token, std::exception_ptr& first) {
    try {
        co_await result.wait(token);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (!first) first = std::current_exception();
    }
}

}  // namespace

QCoro::Task<std::vector<std::string>> BrowserMonitorRuntimeHost::addresses(LanHost& host) {
    co_return co_await host.addresses();
}

std::string browserMonitorStageText(BrowserMonitorStage stage) {
    switch (stage) {
        case BrowserMonitorStage::opening:
            return "BrowserMonitorStage.opening";
        case BrowserMonitorStage::invitation:
            return "BrowserMonitorStage.invitation";
        case BrowserMonitorStage::comparison:
            return "BrowserMonitorStage.comparison";
        case BrowserMonitorStage::starting:
            return "BrowserMonitorStage.starting";
        case BrowserMonitorStage::active:
            return "BrowserMonitorStage.active";
        case BrowserMonitorStage::stopping:
            return "BrowserMonitorStage.stopping";
        case BrowserMonitorStage::closed:
            return "BrowserMonitorStage.closed";
    }
    return "BrowserMonitorStage.closed";
}

// Members are initialised in declaration order, so m_wire has to come before m_sessionId, which
// reads it, and before m_invitationSecret, which moves the secret away.
BrowserMonitorRuntime::BrowserMonitorRuntime(std::shared_ptr<BrowserMonitorRuntimeHost> host,
                                             std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers,
                                             std::string invitationSecret, bool video)
    : m_host(std::move(host)),
      m_sdk(std::move(sdk)),
      m_timers(timers),
      m_wire(std::make_shared<BrowserMonitorWire>(invitationSecret)),
      m_sessionId(m_wire->sessionId()),
      m_video(video),
      m_openedAt(m_host->now()),
      m_invitationSecret(std::move(invitationSecret)) {}

BrowserMonitorRuntime::~BrowserMonitorRuntime() {
    // Foreground waits end before the members they read go.
    m_retired = true;
    m_retiredSignal.cancel();
    QObject::disconnect(m_audioEvents);
    wipe(m_invitationSecret);
}

// Each setter takes its resource once: a null or second one throws StateError and the first stays
// in place.
void BrowserMonitorRuntime::setIndicator(std::shared_ptr<LocalMediaIndicator> indicator) {
    if (m_indicator || !indicator) throw StateError("Browser monitor resource already set");
    m_indicator = std::move(indicator);
}

void BrowserMonitorRuntime::setPeer(std::shared_ptr<LocalAudioPeer> peer) {
    if (m_peer || !peer) throw StateError("Browser monitor resource already set");
    m_peer = std::move(peer);
    m_audioEvents = connect(m_peer.get(), &LocalAudioPeer::published, this,
                            [this](const LocalAudioEvent& event) { audioEvent(event); });
}

void BrowserMonitorRuntime::setInput(std::unique_ptr<LeasedLocalMonitorInput> input,
                                     std::unique_ptr<LocalMonitorInputHost> inputHost) {
    if (m_input || !input) throw StateError("Browser monitor resource already set");
    // The input was built on this host object, so both are kept together; moving the pointer
    // leaves the host's address unchanged.
    m_inputHost = std::move(inputHost);
    m_input = std::move(input);
}

void BrowserMonitorRuntime::setCapture(std::unique_ptr<BabyMonitorCapture> capture) {
    if (m_capture || !capture) throw StateError("Browser monitor resource already set");
    m_capture = std::move(capture);
}

// --- currency and codes ------------------------------------------------------------

bool BrowserMonitorRuntime::current() {
    if (m_retired || isClosed()) return false;
    const auto now = m_host->now();
    // Until the first poll the limit runs from the opening; after it, from the latest poll. Join
    // and answer do not count as contact.
    const bool recent = m_lastBrowserContact ? now - *m_lastBrowserContact < kPollWithin
                                             : now - m_openedAt < kFirstPollWithin;
    const bool ok = recent && m_host->allowed() && m_host->routeCurrent();
    // Asking has a side effect: the first failed check retires the session, and from then on the
    // test at the top returns false without withdrawing again.
    if (!ok) withdraw();
    return ok;
}

std::optional<std::string> BrowserMonitorRuntime::invitationCode() {
    // No code once a browser has joined: the secret serves a single join and is wiped there.
    if (!current() || !m_hostAddress || !m_invitationSecret || m_joined) return std::nullopt;
    const auto address = hostAndPort(*m_hostAddress);
    if (!address) return std::nullopt;
    std::string code = address->first + ":" + address->second;
    // 18 random bytes make 24 base64url characters, so the code is host:port followed by six
    // groups of four, each after a space.
    for (std::size_t at = 0; at < m_invitationSecret->size(); at += 4) {
        code += " " + m_invitationSecret->substr(at, 4);
    }
    return code;
}

std::optional<std::string> BrowserMonitorRuntime::comparisonCode() {
    if (!current()) return std::nullopt;
    return m_comparisonCode;
}

bool BrowserMonitorRuntime::canStart() {
    return m_stage == BrowserMonitorStage::comparison && m_lastBrowserContact && current() && m_host->foreground();
}

void BrowserMonitorRuntime::permissionChanged() {
    if (!m_retired && !m_host->allowed()) withdraw();
}

// --- opening -----------------------------------------------------------------------

SharedResult<void> BrowserMonitorRuntime::open() {
    if (m_openTask) return *m_openTask;
    m_openTask = m_tasks.run([this] { return runOpen(); }, "browser monitor opening");
    return *m_openTask;
}

QCoro::Task<void> BrowserMonitorRuntime::runOpen() {
    // Gives open() the chance to store m_openTask first; closeHostAndInbox() waits on it.
    co_await yieldToEventLoop();
    const auto token = m_tasks.token();
    try {
        if (!current() || m_stage != BrowserMonitorStage::opening) co_return;
        if (m_video) {
            const auto codecs = co_await SharedResult<std::vector<RtpCodecCapability>>::fromTask(
                                    m_sdk->videoCapabilities(true))
                                    .wait(token);
            const bool vp8 = std::any_of(codecs.begin(), codecs.end(), [](const RtpCodecCapability& codec) {
                std::string mime = codec.mimeType;
                std::transform(mime.begin(), mime.end(), mime.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                return mime == "video/vp8" && codec.clockRate == 90000;
            });
            if (!vp8) throw BabyMonitorVideoUnavailable();
        }
        if (!current()) co_return;
        // These callbacks hold a bare `this`, so the runtime must outlive the host's use of them;
        // closeHostAndInbox() closes the host during the drain.
        auto endpoint = std::make_shared<const BrowserMonitorHttpEndpoint>(
            [this] { return current(); }, [this](Bytes body) { return receiveRequest(std::move(body)); },
            m_sessionId);
        // Stored before the check below: if the session was withdrawn meanwhile, this returns
        // early and the drain, which waits for the opening, still finds the host to close.
        m_lanHost = co_await SharedResult<std::shared_ptr<LanHost>>::fromTask(m_host->openHost(endpoint)).wait(token);
        if (!current() || !m_lanHost) co_return;
        auto host = m_lanHost;
        const auto addresses =
            co_await SharedResult<std::vector<std::string>>::fromTask(m_host->addresses(*host)).wait(token);
        if (!current()) co_return;
        // Exactly one address is required, because the invitation code names one and checkOwners()
        // looks for that same one later. Zero or two both fail the session.
        if (addresses.size() != 1) throw StateError("Browser monitor cannot bind its local address");
        m_hostAddress = addresses.front();
        m_stage = BrowserMonitorStage::invitation;
        m_checkTimer = m_timers.createPeriodic(std::chrono::duration_cast<std::chrono::milliseconds>(kOwnerCheck));
        connect(m_checkTimer.get(), &Timer::fired, this, [this] { ownerTick(); });
        m_checkTimer->start();
        update();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        fail(std::current_exception());
    }
}

void BrowserMonitorRuntime::ownerTick() {
    // A tick that finds the previous check still running does nothing, so two checks do not
    // overlap.
    if (!current() || m_checkTask) return;
    auto checking = m_tasks.run([this] { return checkOwners(); }, "browser monitor owner check");
    // A check that finished inside run() has already reset m_checkTask; storing it now would block
    // every later tick.
    if (!checking.isFinished()) m_checkTask = checking;
}

QCoro::Task<void> BrowserMonitorRuntime::checkOwners() {
    const auto token = m_tasks.token();
    try {
        if (m_lanHost && m_hostAddress && current()) {
            auto host = m_lanHost;
            const auto addresses =
                co_await SharedResult<std::vector<std::string>>::fromTask(m_host->addresses(*host)).wait(token);
            // The address given in the invitation is no longer reported by the host, so the
            // session ends; it is not moved to a new one.
            if (std::find(addresses.begin(), addresses.end(), *m_hostAddress) == addresses.end()) {
                withdraw();
            } else if (current() && m_stage == BrowserMonitorStage::active && m_indicator) {
                auto indicator = m_indicator;
                // The indicator is refreshed only while media is active; capture must not go on
                // without one, so false ends the session.
                const bool shown = co_await SharedResult<bool>::fromTask(indicator->refresh()).wait(token);
                if (!shown) withdraw();
            }
        }
    } catch (const OperationCancelled&) {
        m_checkTask.reset();
        throw;
    } catch (...) {
        fail(std::current_exception());
    }
    m_checkTask.reset();
}

// --- answers -----------------------------------------------------------------------

BrowserMonitorRequests& BrowserMonitorRuntime::inbox() {
    if (!m_inbox) m_inbox = std::make_unique<BrowserMonitorRequests>(m_wire, [this] { return current(); });
    return *m_inbox;
}

QCoro::Task<std::optional<Bytes>> BrowserMonitorRuntime::receiveRequest(Bytes body) {
    // Tested before inbox(), which would otherwise build a new inbox on a wire that retire() has
    // already retired.
    if (m_retired) co_return std::nullopt;
    co_return co_await inbox().receive(std::move(body),
                                       [this](BrowserMonitorFrame frame) { return respond(std::move(frame)); });
}

Bytes BrowserMonitorRuntime::reply(BrowserMonitorKind kind, ByteView payload) {
    // Counted up before use, so each new reply has its own number. A repeated request gets the
    // answer kept by the inbox and uses up none.
    ++m_replyCounter;
    return m_wire->encode(kind, payload, m_host->now() - m_openedAt, m_replyCounter);
}

// Tells expected messages from those out of turn: an accepted case returns its reply, while one
// that breaks out of the switch reaches withdraw() and ends the session. Requests that come before
// the host address is known get no answer.
QCoro::Task<std::optional<Bytes>> BrowserMonitorRuntime::respond(BrowserMonitorFrame frame) {
    if (!current() || !m_hostAddress || m_stage == BrowserMonitorStage::opening) co_return std::nullopt;
    const auto token = m_tasks.token();
    try {
        switch (frame.kind) {
            case BrowserMonitorKind::join: {
                if (m_joined || m_stage != BrowserMonitorStage::invitation || !m_peer) break;
                // Set before the wait on the peer, so that the invitation code disappears at once
                // and a second join is out of turn.
                m_joined = true;
                wipe(m_invitationSecret);
                update();
                auto peer = m_peer;
                const BrowserMonitorOffer offer = co_await peer->prepareBrowserMonitor(m_video).wait(token);
                if (!current()) co_return std::nullopt;
                m_localFingerprint = offer.fingerprint;
                co_return reply(BrowserMonitorKind::offer, asBytes(offer.sdp));
            }
            case BrowserMonitorKind::answer: {
                // m_localFingerprint exists only between the offer and its answer, so an answer
                // without a join, or a second one, ends the session.
                if (!m_localFingerprint || m_stage != BrowserMonitorStage::invitation) break;
                auto peer = m_peer;
                const std::string answer(frame.payload.begin(), frame.payload.end());
                const Bytes browserFingerprint = co_await peer->reserveBrowserMonitorAnswer(answer).wait(token);
                if (!current()) co_return std::nullopt;
                m_comparisonCode = m_wire->compareCode(*m_localFingerprint, browserFingerprint);
                m_localFingerprint.reset();
                m_stage = BrowserMonitorStage::comparison;
                update();
                const Bytes status{0};
                co_return reply(BrowserMonitorKind::status, status);
            }
            case BrowserMonitorKind::poll: {
                if (m_stage != BrowserMonitorStage::comparison && m_stage != BrowserMonitorStage::starting &&
                    m_stage != BrowserMonitorStage::active) {
                    break;
                }
                // The first contact can make canStart() true, so update() is called for it; later
                // polls only move the time limit forward.
                const bool first = !m_lastBrowserContact;
                m_lastBrowserContact = m_host->now();
                if (first) update();
                // 1 while media is active, 0 while comparing or starting.
                const Bytes status{static_cast<std::uint8_t>(m_stage == BrowserMonitorStage::active ? 1 : 0)};
                co_return reply(BrowserMonitorKind::status, status);
            }
            case BrowserMonitorKind::stop:
                // A browser that never joined has nothing to stop.
                if (!m_joined) co_return std::nullopt;
                break;
            // These kinds are replies of this side, so receiving one counts as out of turn.
            case BrowserMonitorKind::offer:
            case BrowserMonitorKind::status:
                break;
        }
        withdraw();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        fail(std::current_exception());
    }
    co_return std::nullopt;
}

void BrowserMonitorRuntime::audioEvent(const LocalAudioEvent& event) {
    if (!current()) return;
    if (const auto* connection = std::get_if<LocalAudioConnection>(&event)) {
        switch (connection->state) {
            case NativeConnectionState::connected:
                m_connected = true;
                // Releases the wait in runStart(). A reconnection finds it finished and skips
                // this.
                if (!m_linkReady.isFinished()) m_linkReady.complete(true);
                return;
            case NativeConnectionState::fresh:
            case NativeConnectionState::connecting:
                return;
            case NativeConnectionState::disconnected:
                // Before the link has been up this is ignored; after that it ends the session
                // without a grace time.
                if (m_connected) withdraw();
                return;
            case NativeConnectionState::failed:
            case NativeConnectionState::closed:
                withdraw();
                return;
        }
        return;
    }
    // The browser sends no media, and a failing peer ends the session.
    if (std::holds_alternative<LocalAudioFailure>(event) || std::holds_alternative<LocalAudioTrack>(event)) withdraw();
}

// --- start -------------------------------------------------------------------------

bool BrowserMonitorRuntime::wanted() { return current() && m_lastBrowserContact.has_value(); }

// Stricter than wanted(), which still holds in the background. The microphone step uses wanted()
// and asks for the foreground again afterwards.
bool BrowserMonitorRuntime::valid() { return wanted() && m_host->foreground(); }

SharedResult<void> BrowserMonitorRuntime::startCompared() {
    // Returns a finished result for a refused or repeated call, so the caller cannot tell from it
    // that media started; the stage shows that.
    if (!canStart() || m_startTask) return SharedResult<void>::completed();
    m_startTask = m_tasks.run([this] { return runStart(); }, "browser monitor start");
    m_stage = BrowserMonitorStage::starting;
    update();
    return *m_startTask;
}

QCoro::Task<void> BrowserMonitorRuntime::waitForeground() {
    const bool focused = co_await waitForAppForeground(
        m_retiredSignal.token(), [this] { return wanted(); },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait), m_timers,
        [this] { return std::optional<bool>(m_host->foreground()); });
    if (!focused || !valid()) throw StateError("Browser monitor start retired");
}

QCoro::Task<void> BrowserMonitorRuntime::runStart() {
    // startCompared() sets the starting stage after creating this task; running on at once could
    // have that overwrite a later stage.
    co_await yieldToEventLoop();
    const auto token = m_tasks.token();
    try {
        if (!valid() || !m_input || !m_capture) throw StateError("Browser monitor start retired");
        if (!co_await SharedResult<bool>::fromTask(m_host->prepareNotifications()).wait(token)) {
            throw BabyMonitorNotificationRequired();
        }
        co_await waitForeground();
        const bool microphone = co_await m_input->prepareBrowserMicrophone([this] { return wanted(); }).wait(token);
        // Tested before `microphone`, so a session that ended during this step is not reported as
        // a missing permission.
        if (!wanted()) co_return;
        if (!microphone) throw BabyMonitorMicrophoneRequired();
        co_await waitForeground();
        if (m_video) {
            if (!prepareMonitorCameraPermission()) throw BabyMonitorCameraRequired();
            co_await waitForeground();
        }
        if (valid()) {
            const bool started = co_await m_capture->start().wait(token);
            if (started) {
                bool linked = false;
                try {
                    // The wait ends with true on the connected event, with false when retire()
                    // completes m_linkReady, or by timeout, which counts as false.
                    linked = co_await withTimeout(m_timers, std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait),
                                                  m_linkReady, "Browser monitor link unavailable", token);
                } catch (const TimeoutError&) {
                    linked = false;
                }
                if (!linked) throw StateError("Browser monitor link unavailable");
                if (valid()) {
                    m_comparisonCode.reset();
                    m_stage = BrowserMonitorStage::active;
                    update();
                } else {
                    // Linked, but the app has left the foreground or the session has lapsed: this
                    // ends it without recording an error.
                    withdraw();
                }
                co_return;
            }
        }
        // Reached when the session was no longer valid or capture reported no start; an error kept
        // by the capture takes precedence over the general one.
        if (const auto error = m_capture->lastError()) std::rethrow_exception(error);
        throw StateError("Browser monitor start retired");
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // After retirement the session is already ending, so a failure of the start is not
        // recorded.
        if (!m_retired) fail(std::current_exception());
    }
}

// --- withdrawal, stop and close ---------------------------------------------------

void BrowserMonitorRuntime::retire() {
    // Set first, so that anything the following calls trigger sees current() as false and does not
    // withdraw again. Running this twice is expected: withdraw() calls it now and stop() again
    // later.
    m_retired = true;
    m_retiredSignal.cancel();
    if (!m_linkReady.isFinished()) m_linkReady.complete(false);
    if (m_checkTimer) m_checkTimer->stop();
    // Retiring the inbox wipes the wire's keys too.
    if (m_inbox) {
        m_inbox->retire();
    } else {
        m_wire->retire();
    }
    m_comparisonCode.reset();
    wipe(m_invitationSecret);
    m_localFingerprint.reset();
}

void BrowserMonitorRuntime::fail(std::exception_ptr error) {
    // The errors carry fixed texts, never the secret or a key.
    qCWarning(lcBrowserMonitor) << "browser monitor session failed:" << describeException(error).c_str();
    // Only the first error is kept. withdraw() returns early on a retired session, so update() is
    // called here to make the error known.
    if (!m_error) m_error = std::move(error);
    withdraw();
    update();
}

void BrowserMonitorRuntime::withdraw() {
    if (m_retired) return;
    retire();
    // current() can withdraw in the middle of its caller's work, so stopping is left to a task of
    // its own that goes on after a yield.
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            co_await yieldToEventLoop();
            try {
                co_await stop().wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                if (!m_error) m_error = std::current_exception();
                update();
            }
        },
        "browser monitor withdrawal");
}

SharedResult<void> BrowserMonitorRuntime::stop() {
    if (m_stage == BrowserMonitorStage::closed) return SharedResult<void>::completed();
    if (m_stopTask) return *m_stopTask;
    retire();
    m_stopTask = m_tasks.run([this] { return drain(); }, "browser monitor drain");
    m_stage = BrowserMonitorStage::stopping;
    update();
    return *m_stopTask;
}

QCoro::Task<void> BrowserMonitorRuntime::closeHostAndInbox() {
    const auto token = m_tasks.token();
    std::exception_ptr ignored;
    // The opening's own failure is already the runtime's.
    if (m_openTask) co_await quietly(*m_openTask, token, ignored);
    std::exception_ptr first;
    // The opening is over, so m_lanHost no longer changes. The host closes before the inbox, so it
    // brings in no new request while the inbox waits for its running responder.
    if (auto host = m_lanHost) co_await quietly(host->close(), token, first);
    if (m_inbox) co_await quietly(SharedResult<void>::fromTask(m_inbox->close()), token, first);
    if (first) std::rethrow_exception(first);
}

QCoro::Task<void> BrowserMonitorRuntime::drain() {
    // stop() stores m_stopTask and sets the stopping stage after creating this task; without the
    // yield a quick drain could set closed and have it overwritten.
    co_await yieldToEventLoop();
    const auto token = m_tasks.token();
    std::exception_ptr first;
    // Every step runs even when one before it failed: nothing stays held.
    auto peerClosing = m_peer ? m_peer->close() : SharedResult<void>::completed();
    auto captureStopping = m_capture ? m_capture->stop() : SharedResult<void>::completed();
    auto ordered = SharedResult<void>::fromTask(closeHostAndInbox());
    co_await quietly(peerClosing, token, first);
    co_await quietly(captureStopping, token, first);
    co_await quietly(ordered, token, first);
    std::exception_ptr startFailure;
    // The start has to be over before stopCapture(), or it could bring capture up again
    // afterwards. runStart() records its own failures, so this one is dropped.
    if (m_startTask) co_await quietly(*m_startTask, token, startFailure);
    if (m_input) co_await quietly(SharedResult<void>::fromTask(m_input->stopCapture()), token, first);
    QObject::disconnect(m_audioEvents);
    // The indicator goes after capture has been stopped, so it is not released while media may
    // still run.
    if (m_indicator) co_await quietly(m_indicator->releaseAfterMediaStopped(), token, first);
    m_stage = BrowserMonitorStage::closed;
    update();
    if (first) std::rethrow_exception(first);
}

QCoro::Task<void> BrowserMonitorRuntime::onClose() {
    if (isClosed()) co_return;
    // drain() is itself a task of m_tasks, so stop() has to finish before m_tasks is closed.
    try {
        co_await stop();
    } catch (...) {
        if (!m_error) m_error = std::current_exception();
    }
    // The drain ended every wait: what is left completes by itself.
    co_await m_tasks.close();
    closeLifecycle();
}

// --- reservation -------------------------------------------------------------------

std::shared_ptr<BrowserMonitorRuntime> reserveBrowserMonitor(BrowserMonitorReservation r) {
    auto& host = *r.host;
    auto& indicators = r.indicators;
    const bool ready = indicators.supported() && indicators.initialized() && !indicators.disposed() &&
                       !indicators.current();
    // Tested before a secret is made or the indicator reserved, so a refusal here leaves nothing
    // to undo. A runtime still registered with the services also refuses the new one.
    if (!host.allowed() || !host.foreground() || !host.routeCurrent() || !ready ||
        r.services.contains<BrowserMonitorRuntime>()) {
        throw StateError("Browser monitor unavailable");
    }
    const std::string secret = base64UrlEncode(crypto::randomBytes(18));
    auto runtime = std::make_shared<BrowserMonitorRuntime>(r.host, r.sdk, r.timers, secret, r.video);
    // The runtime holds the indicator, so a strong pointer in the indicator's stop callback would
    // keep both alive. The callback locks this one for the time of the stop.
    std::weak_ptr<BrowserMonitorRuntime> weak = runtime;
    auto indicator = indicators.reserve(
        r.account, true,
        [weak]() -> QCoro::Task<void> {
            if (auto owner = weak.lock()) co_await owner->stop();
        },
        runtime->sessionId());
    // Outside the try block, since there is no reservation to release yet.
    if (!indicator) throw StateError("Another local media owner");
    try {
        runtime->setIndicator(indicator);

        LocalAudioPeerOptions options;
        options.allowVideo = r.video;
        // Peer, input and capture belong to the runtime; a shared pointer in their callbacks would
        // form a cycle, so they use a bare one and must not outlive it.
        auto* raw = runtime.get();
        auto peer = std::make_shared<LocalAudioPeer>([raw] { return raw->current(); }, LocalAudioRole::monitor, r.sdk,
                                                     r.timers, options);
        runtime->setPeer(peer);

        auto inputHost = std::make_unique<BrowserMonitorInputHost>(
            r.host, indicator, r.copy, r.video, [raw](std::exception_ptr error) { raw->fail(std::move(error)); });
        auto clockHost = r.host;
        auto input = std::make_unique<LeasedLocalMonitorInput>(
            r.audio, [clockHost] { return clockHost->now(); }, *inputHost, r.sdk, r.timers, false);
        input->prepareForBrowser(peer);
        auto capture = std::make_unique<BabyMonitorCapture>(
            *input, [raw] { return raw->current(); }, [clockHost] { return clockHost->foreground(); },
            // A start always asks for live audio once the browser was seen.
            [raw] { return raw->lastBrowserContact().has_value(); });
        runtime->setInput(std::move(input), std::move(inputHost));
        runtime->setCapture(std::move(capture));
        // Registered last, so the services get a runtime that already has all its resources, and a
        // failure above leaves none registered.
        r.services.registerService(runtime);
    } catch (...) {
        // A reservation that did not complete leaves the indicator free.
        indicator->releaseAfterMediaStopped();
        throw;
    }
    return runtime;
}

}  // namespace ulvox
