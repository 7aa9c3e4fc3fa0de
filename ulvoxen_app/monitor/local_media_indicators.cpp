/*
 * Lends a media indicator, shown by the platform's shell over a method channel, to one monitor or
 * listener session. The service keeps the lent indicator in m_current, and the indicator points
 * back weakly and tests that slot before it acts. Its flags build on each other: present() leads
 * to m_confirmed, active() needs that and sets m_purposeActive, and showRecording() needs both.
 * Conditions are tested before a channel call and again after it, because they can change during
 * the wait. At the end a stop retires the indicator and runs the session's hook, and a release
 * frees the slot once no recording token is held.
 */
#include "ulvoxen_app/monitor/local_media_indicators.h"

#include <algorithm>
#include <utility>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"

namespace ulvox {
namespace {

// Empty text is blank too, since all_of holds for an empty range. Only ASCII whitespace counts;
// the cast keeps bytes from 0x80 up from turning negative, so they count as text.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Code points of UTF-8 text: continuation bytes do not count.
std::size_t characterCount(const std::string& text) {
    // For example "é" is the bytes C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not,
    // which gives one character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// The pair that names a session to the shell; handleNative() expects the same two keys back in a
// stop.
void putBinding(ValueMap& map, const std::string& token, const std::string& account) {
    map.append("token", token);
    map.append("account", account);
}

}  // namespace

// Both a missing text and one of nothing but whitespace mean that no recording is offered.
bool BabyMonitorIndicatorCopy::recordingOffered() const { return recording && !blank(*recording); }

bool BabyMonitorIndicatorCopy::videoOffered() const { return !blank(camera); }

// --- LocalMediaIndicators ---------------------------------------------------

LocalMediaIndicators::LocalMediaIndicators(PlatformChannels& channels, bool supported)
    : m_channel(channels, kChannel), m_supported(supported) {}

LocalMediaIndicators::~LocalMediaIndicators() = default;

void LocalMediaIndicators::initialize() {
    if (m_initialized || m_disposed) return;
    m_initialized = true;
    if (!m_supported) return;
    // Held weakly, because a strong pointer in the registered handler would keep the service alive
    // for as long as the handler is set. weak_from_this() works only once a shared_ptr owns the
    // service, so this cannot move into the constructor.
    std::weak_ptr<LocalMediaIndicators> weak = weak_from_this();
    m_channel.setMethodCallHandler([weak](std::string method, Value arguments) -> QCoro::Task<Value> {
        if (auto self = weak.lock()) return self->handleNative(std::move(method), std::move(arguments));
        return []() -> QCoro::Task<Value> { co_return Value(); }();
    });
}

// Has no suspension point, so it finishes while the handler's own shared_ptr still holds the
// service. An await added here would need a shared_ptr of its own.
QCoro::Task<Value> LocalMediaIndicators::handleNative(std::string method, Value arguments) {
    // The shell's stop names the session it shows; a stop for any other
    // binding (an older session, another account) is not ours to act on.
    if (method == "stop" && m_current && !m_disposed) {
        const std::string* token = arguments["token"].text();
        const std::string* account = arguments["account"].text();
        // The stop is started but not awaited, so the shell gets its empty answer without waiting
        // for the media to end.
        if (token && account && *token == m_current->token() && *account == m_current->account()) {
            (void)m_current->requestStop();
        }
    }
    co_return Value();
}

std::shared_ptr<LocalMediaIndicator> LocalMediaIndicators::reserve(std::string account, bool monitor, StopHook stop,
                                                                   std::string token) {
    // A null result means the slot is taken or not to be had; bad arguments throw instead. Both
    // validations come before m_current is set, so a throw leaves the slot as it was.
    if (!free()) return nullptr;
    // The session identifier must be one a monitor session can join with.
    (void)BabyMonitorSignal(BabyMonitorMethod::join, 0, token);
    const std::size_t length = characterCount(account);
    if (length < 1 || length > kMaxAccountLength) throw ArgumentError("Invalid local media account binding");
    m_current = std::make_shared<LocalMediaIndicator>(weak_from_this(), m_channel, std::move(token),
                                                      std::move(account), monitor, std::move(stop));
    return m_current;
}

QCoro::Task<bool> LocalMediaIndicators::supportsTypedRecordingIndication() {
    if (!free()) co_return false;
    auto self = shared_from_this();
    try {
        const Value answer = co_await m_channel.invokeMethod("recordingCapabilities");
        const auto* capabilities = answer.integer();
        // Only this exact integer counts as support. free() is asked again because the slot may
        // have been lent or the service disposed during the call.
        co_return capabilities && *capabilities == kTypedRecordingCapabilities && free();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        co_return false;
    }
}

SharedResult<void> LocalMediaIndicators::dispose() {
    // Set at once, before the task runs: from here on usable() is false for the lent indicator and
    // stops from the shell are ignored.
    m_disposed = true;
    auto self = shared_from_this();
    return m_dispose.run([self]() -> QCoro::Task<void> { return self->runDispose(); });
}

QCoro::Task<void> LocalMediaIndicators::runDispose() {
    // After the caller's own state change.
    co_await yieldToEventLoop();
    // The local copy keeps the indicator alive, because its release clears m_current while this
    // coroutine still uses it.
    if (auto lent = m_current) {
        // The handler goes whatever the session's stop or release does: a
        // disposed service must not act on the shell's calls any more.
        try {
            co_await lent->requestStop();
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            qCWarning(lcMonitor) << "local media stop failed at disposal:"
                                 << describeException(std::current_exception()).c_str();
        }
        try {
            // The stop comes first so that its hook can end the media and hide a recording. If a
            // recording token is still held, the release throws, which is logged here, and the
            // slot stays taken.
            co_await lent->releaseAfterMediaStopped();
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            qCWarning(lcMonitor) << "local media release failed at disposal:"
                                 << describeException(std::current_exception()).c_str();
        }
    }
    if (m_initialized && m_supported) m_channel.setMethodCallHandler({});
}

// --- LocalMediaIndicator ----------------------------------------------------

LocalMediaIndicator::LocalMediaIndicator(std::weak_ptr<LocalMediaIndicators> indicators, MethodChannel channel,
                                         std::string token, std::string account, bool monitor,
                                         LocalMediaIndicators::StopHook stop)
    : m_indicators(std::move(indicators)),
      m_channel(std::move(channel)),
      m_token(std::move(token)),
      m_account(std::move(account)),
      m_monitor(monitor),
      m_stop(std::move(stop)) {}

LocalMediaIndicator::~LocalMediaIndicator() = default;

// True as long as the slot still holds this indicator, even when it is retired or the service is
// disposed: the clean-up in hideRecording() and runRelease() must still work then.
bool LocalMediaIndicator::owns() const {
    const auto owner = m_indicators.lock();
    return owner && owner->m_current.get() == this;
}

// The stricter test, for steps that show or start something: a retired indicator or a disposed
// service fails it.
bool LocalMediaIndicator::usable() const {
    const auto owner = m_indicators.lock();
    return owner && owner->m_current.get() == this && !m_retired && !owner->m_disposed;
}

ValueMap LocalMediaIndicator::binding() const {
    ValueMap map;
    putBinding(map, m_token, m_account);
    return map;
}

// Closes the way to present(), active(), beforeCapture() and showRecording(), which ask usable(),
// and leaves the clean-up open, which asks owns().
void LocalMediaIndicator::retire() {
    m_retired = true;
    if (m_recordingIndication) m_recordingIndication->retire();
}

QCoro::Task<void> LocalMediaIndicator::present(std::string body, bool camera, Check check, bool normalMode, bool rtl,
                                               std::string stop, std::string stopping, std::string title) {
    // Keeps the indicator alive across the await even if the service lets go of it meanwhile.
    auto self = shared_from_this();
    if (!usable() || m_presented || !normalMode || !check || !check() || (camera && !m_monitor)) {
        throw StateError("Local media indicator unavailable");
    }
    // Set before the call, not after its answer: if the call fails, the shell may show the
    // indicator all the same, so runRelease() must still send its release. It also means that
    // present() cannot be repeated after a failure.
    m_presented = true;
    ValueMap arguments = binding();
    arguments.append("role", m_monitor ? "monitor" : "listener");
    arguments.append("normalMode", true);
    arguments.append("title", std::move(title));
    arguments.append("body", std::move(body));
    arguments.append("stop", std::move(stop));
    arguments.append("stopping", std::move(stopping));
    arguments.append("rtl", rtl);
    if (camera) arguments.append("camera", true);
    const bool shown = co_await m_channel.invokeFlag("present", Value(std::move(arguments)));
    if (!shown || !usable() || !check()) throw StateError("Local media presentation retired");
    m_confirmed = true;
}

// Not limited to the monitor role: a listener's indicator can become active too.
QCoro::Task<void> LocalMediaIndicator::active(Check check) {
    auto self = shared_from_this();
    if (!m_confirmed || !usable() || !check || !check()) throw StateError("Local media purpose unavailable");
    const bool accepted = co_await m_channel.invokeFlag("active", Value(binding()));
    if (!accepted || !usable() || !check()) throw StateError("Local media purpose retired");
    m_purposeActive = true;
}

QCoro::Task<void> LocalMediaIndicator::beforeCapture(Check check) {
    auto self = shared_from_this();
    if (!m_monitor || !m_confirmed || !usable() || !check || !check()) {
        throw StateError("Local microphone purpose unavailable");
    }
    // The permission is not stored in a flag, so each capture has to ask for it anew.
    const bool allowed = co_await m_channel.invokeFlag("capture", Value(binding()));
    if (!allowed || !usable() || !check()) throw StateError("Local microphone purpose retired");
}

QCoro::Task<void> LocalMediaIndicator::showRecording(std::string body, Check check, MonitorRecordingKind kind,
                                                     std::string recordingToken) {
    auto self = shared_from_this();
    // Showing the same token and kind again passes, for instance with a new body. Another token,
    // or the same one with another kind, is refused until hideRecording() has cleared the first.
    // The reference captures are sound because the lambda stays within this coroutine.
    const auto holds = [this, &check, kind, &recordingToken] {
        return m_purposeActive && m_confirmed && usable() && check && check() &&
               (!m_recordingToken || (*m_recordingToken == recordingToken && m_recordingKind == kind));
    };
    if (!holds()) throw StateError("Recording indicator unavailable");
    BabyMonitorSignalFields request;
    request.recording = recordingToken;
    (void)BabyMonitorSignal(BabyMonitorMethod::recordRequest, 0, m_token, std::move(request));
    // Only this kind sends the recordingKind key, so only it asks first whether the shell knows
    // typed recordings. A failed call or another number counts as no.
    if (kind == MonitorRecordingKind::audioVideo) {
        bool typed = false;
        try {
            const Value answer = co_await m_channel.invokeMethod("recordingCapabilities");
            const auto* capabilities = answer.integer();
            typed = capabilities && *capabilities == LocalMediaIndicators::kTypedRecordingCapabilities;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            typed = false;
        }
        if (!typed || !holds()) throw StateError("Typed recording indication unavailable");
    }
    // Nothing is awaited between the last holds() and these two lines, so of two overlapping calls
    // with different tokens only one can claim the recording. The claim comes before the call: if
    // the answer is lost, the token stays and blocks the release until hideRecording() succeeds.
    m_recordingKind = kind;
    m_recordingToken = recordingToken;
    ValueMap arguments = binding();
    arguments.append("recordingToken", recordingToken);
    if (kind == MonitorRecordingKind::audioVideo) arguments.append("recordingKind", "audioVideo");
    arguments.append("body", std::move(body));
    arguments.append("on", true);
    const bool shown = co_await m_channel.invokeFlag("recording", Value(std::move(arguments)));
    // The token is compared again because a hideRecording() may have cleared it during the call.
    if (!shown || !usable() || !check() || m_recordingToken != recordingToken) {
        throw StateError("Recording indicator not confirmed");
    }
    if (!m_recordingIndication) {
        // The indicator owns the indication, so a strong pointer in its callback would be a cycle
        // that frees neither.
        std::weak_ptr<LocalMediaIndicator> weak = weak_from_this();
        m_recordingIndication = std::make_shared<LocalRecordingIndication>(
            m_token, m_account, recordingToken, kind, [weak, recordingToken] {
                const auto indicator = weak.lock();
                return indicator && indicator->usable() && indicator->m_purposeActive && indicator->m_confirmed &&
                       indicator->m_recordingToken == recordingToken;
            });
    }
}

std::shared_ptr<LocalRecordingIndication> LocalMediaIndicator::recordingIndication() {
    if (m_recordingIndication && m_recordingIndication->current()) return m_recordingIndication;
    return nullptr;
}

SharedResult<void> LocalMediaIndicator::hideRecording(std::string recordingToken) {
    auto self = shared_from_this();
    // The coroutine lambda captures nothing and takes its values as parameters, which are copied
    // into the coroutine's frame. Captures would live in the temporary lambda, which is gone after
    // the first suspension.
    return SharedResult<void>::fromTask([](std::shared_ptr<LocalMediaIndicator> self,
                                           std::string token) -> QCoro::Task<void> {
        // A token that is not the one shown ends without error, so hiding the same recording twice
        // does no harm.
        if (!self->owns() || self->m_recordingToken != token) co_return;
        ValueMap arguments = self->binding();
        arguments.append("recordingToken", token);
        if (self->m_recordingKind == MonitorRecordingKind::audioVideo) arguments.append("recordingKind", "audioVideo");
        arguments.append("on", false);
        const bool hidden = co_await self->m_channel.invokeFlag("recording", Value(std::move(arguments)));
        // The token is kept when the shell does not confirm, so the release stays blocked and the
        // hiding can be tried again.
        if (!hidden) throw StateError("Recording indicator release uncertain");
        if (self->m_recordingToken == token) {
            if (auto indication = std::exchange(self->m_recordingIndication, nullptr)) indication->retire();
            self->m_recordingToken.reset();
            self->m_recordingKind.reset();
        }
    }(self, std::move(recordingToken)));
}

QCoro::Task<bool> LocalMediaIndicator::refresh() {
    auto self = shared_from_this();
    if (!m_confirmed || !usable()) co_return false;
    bool shown = false;
    try {
        shown = co_await m_channel.invokeFlag("state", Value(binding()));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // A shell that cannot say it shows the indicator does not show it.
        qCWarning(lcMonitor) << "local media state failed:" << describeException(std::current_exception()).c_str();
        shown = false;
    }
    // Started but not awaited, so the caller hears false before the media has ended. If the
    // indicator was retired during the call, no further stop is asked for.
    if (!shown && usable()) (void)requestStop();
    co_return shown && usable();
}

// Retires at once, before the hook has run, so no new step begins while the media ends. After a
// completed stop the answer is immediate; after a hook that threw, m_stopDone is still false and
// the call goes to m_stopTask again.
SharedResult<void> LocalMediaIndicator::requestStop() {
    retire();
    if (m_stopDone) return SharedResult<void>::completed();
    auto self = shared_from_this();
    return m_stopTask.run([self]() -> QCoro::Task<void> { return self->runStop(); });
}

QCoro::Task<void> LocalMediaIndicator::runStop() {
    co_await yieldToEventLoop();
    if (m_stop) co_await m_stop();
    m_stopDone = true;
}

// Neither waits for the stop nor tests that it happened: the caller must have ended the media
// before.
SharedResult<void> LocalMediaIndicator::releaseAfterMediaStopped() {
    retire();
    auto self = shared_from_this();
    return m_releaseTask.run([self]() -> QCoro::Task<void> { return self->runRelease(); });
}

QCoro::Task<void> LocalMediaIndicator::runRelease() {
    co_await yieldToEventLoop();
    if (!owns()) co_return;
    // The shell may still show the recording, so the slot is not given up until hideRecording()
    // has been confirmed.
    if (m_recordingToken) throw StateError("Recording still owned");
    if (m_presented) {
        // If this call throws, m_presented and the slot stay as they are, and a later release
        // sends it again.
        co_await m_channel.invokeMethod("release", Value(binding()));
        m_presented = false;
    }
    // Tested again after the wait, so that only this indicator's own reservation is cleared and
    // never a newer one.
    if (const auto owner = m_indicators.lock(); owner && owner->m_current.get() == this) owner->m_current.reset();
}

std::function<SharedResult<void>()> LocalMediaIndicator::releaseHook() {
    // The hooks here hold the indicator strongly, so whoever keeps one keeps it alive. One kept
    // inside the indicator's own stop hook would be a cycle.
    return [self = shared_from_this()] { return self->releaseAfterMediaStopped(); };
}

std::function<QCoro::Task<void>(LocalMediaIndicator::Check)> LocalMediaIndicator::beforeCaptureHook() {
    return [self = shared_from_this()](Check check) { return self->beforeCapture(std::move(check)); };
}

std::function<QCoro::Task<void>(LocalMediaIndicator::Check)> LocalMediaIndicator::activeHook() {
    return [self = shared_from_this()](Check check) { return self->active(std::move(check)); };
}

std::function<SharedResult<void>(std::string)> LocalMediaIndicator::hideRecordingHook() {
    return [self = shared_from_this()](std::string token) { return self->hideRecording(std::move(token)); };
}

}  // namespace ulvox
