/*
 * Drives one native recorder over a method channel, for one output file and one borrowed target.
 * The order is initialize, showRecordingIndicator, openRecording, refresh while it runs,
 * closeRecording, hideRecordingIndicator; closedFile answers once the close has succeeded. Showing
 * fixes the kind, file id, target and indication, and later steps compare the present state and
 * the native replies with them. m_owned is set when runOpen claims the path and cleared only by
 * confirmClosed, after a native release proof or when no start was sent. m_failed is never reset,
 * so a failed recording yields no file.
 */
#include "ulvoxen_app/monitor/recordings/selected_local_monitor_recording.h"

#include <utility>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/media/live/local_recording_targets.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"

namespace ulvox {
namespace {

// Uniform in 0 to 2,147,483,646: 31 random bits, the one value above
// drawn again.
std::int64_t drawRecorderId() {
    for (;;) {
        const Bytes bytes = crypto::randomBytes(4);
        // The mask clears the top bit: bytes 80 00 00 05 give 5. FF FF FF FF gives 2,147,483,647,
        // which is drawn again; a modulo would make some ids likelier than others.
        const std::uint32_t bits = (static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                                    static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3])) &
                                   0x7FFFFFFFU;
        if (bits < SelectedLocalMonitorRecording::kRecorderIdBound) return static_cast<std::int64_t>(bits);
    }
}

// A value that is no boolean is not false, so a reply must say "false" outright to pass.
bool isFalse(const Value& value) { return value.boolean() && !*value.boolean(); }

}  // namespace

// The recorder id and token are drawn once and stay for the object's life, so replies to different
// calls can be matched to this recorder.
SelectedLocalMonitorRecording::SelectedLocalMonitorRecording(PlatformChannels& channels,
                                                             LocalMonitorRecordingHost& host,
                                                             std::shared_ptr<MonitorRecordingOutput> output,
                                                             SelectedRecordingMethods methods)
    : m_channel(channels, kChannel),
      m_host(host),
      m_output(std::move(output)),
      m_methods(std::move(methods)),
      m_recorderId(drawRecorderId()),
      m_token(newToken()) {}

SelectedLocalMonitorRecording::~SelectedLocalMonitorRecording() = default;

// Builds the fields that name this recording in each call and that a reply must repeat. What
// showing fixes can no longer change once the path is claimed, because available() then refuses
// another show; start, state and stop therefore carry equal bindings.
ValueMap SelectedLocalMonitorRecording::binding() const {
    // Depends on the fixed kind, not on the output's, so a binding built before showing carries
    // the ordinary version even for a video recording.
    const bool videoTyped = m_methods.videoCapabilities && m_kind == MonitorRecordingKind::audioVideo;
    ValueMap map;
    map.append("version", videoTyped ? m_methods.videoVersion : m_methods.version);
    map.append("recorderId", m_recorderId);
    map.append("ulvoxToken", m_token);
    map.append("fileId", m_fileId ? *m_fileId : (m_output ? m_output->recording().id() : std::string()));
    if (m_methods.typed || videoTyped) {
        std::string kind;
        if (m_kind) {
            kind = monitorRecordingKindName(*m_kind);
        } else if (m_output) {
            kind = monitorRecordingKindName(m_output->recording().kind());
        }
        map.append("recordingKind", kind);
    }
    if (m_indication) {
        for (const auto& [key, value] : m_indication->fields()) map.append(key, value);
    }
    return map;
}

// Turns false for good once closing begins, which makes the checks still held by a running open
// fail too.
bool SelectedLocalMonitorRecording::isCurrent() {
    if (m_closing || !m_host.current()) return false;
    if (m_indication) return m_indication->current();
    return true;
}

// False until showing has fixed a kind and id; afterwards it detects an output that now stands for
// another recording.
bool SelectedLocalMonitorRecording::sameOutput() const {
    return m_kind && m_output && m_output->recording().kind() == *m_kind && m_fileId &&
           m_output->recording().id() == *m_fileId;
}

// Compares object identity, so a new target object counts as a different target even if it carries
// the same ids.
bool SelectedLocalMonitorRecording::sameTarget(const std::shared_ptr<LocalAudioRecordingTarget>& target) {
    return target && target->current() && m_host.target().get() == target.get();
}

// Audio can be taken from any target; video needs native support and a target that also carries a
// video track.
bool SelectedLocalMonitorRecording::acceptsTarget(const std::shared_ptr<LocalAudioRecordingTarget>& target,
                                                  MonitorRecordingKind kind) {
    if (kind == MonitorRecordingKind::audio) return true;
    return supportsVideoRecording() && dynamic_cast<const BorrowedAudioVideoTarget*>(target.get()) != nullptr;
}

SelectedLocalMonitorRecording::Check SelectedLocalMonitorRecording::permittedCheck(
    Check permitted, std::shared_ptr<LocalAudioRecordingTarget> target) {
    // Holds the recorder weakly, so a stored check does not keep it alive; once the recorder is
    // gone, the check answers false.
    std::weak_ptr<SelectedLocalMonitorRecording> weak = weak_from_this();
    return [weak, permitted = std::move(permitted), target = std::move(target)] {
        const auto self = weak.lock();
        // isCurrent is asked again at the end because the calls between run code outside this
        // class; a close begun there also gives false.
        return self && self->isCurrent() && permitted && permitted() && self->sameTarget(target) &&
               self->sameOutput() && self->isCurrent();
    };
}

// Call only when the native side can no longer hold the file. Ownership is cleared before the
// signal fires, so whoever it wakes already sees the file as released.
void SelectedLocalMonitorRecording::confirmClosed() {
    if (m_output && m_output->isNativeOwned()) m_output->confirmNativeClosed();
    m_owned = false;
    m_nativeClosed.fire();
}

bool SelectedLocalMonitorRecording::supportsVideoRecording() {
    return m_supported && isCurrent() && (m_methods.typed || m_videoSupported);
}

SharedResult<bool> SelectedLocalMonitorRecording::initialize() {
    if (!isCurrent()) return SharedResult<bool>::completed(false);
    auto self = shared_from_this();
    return m_initialization.run([self] { return self->runInitialize(); });
}

QCoro::Task<bool> SelectedLocalMonitorRecording::runInitialize() {
    m_videoSupported = false;
    try {
        const Value answer = co_await m_channel.invokeMethod(m_methods.capabilities);
        const auto* version = answer.integer();
        // The version must match exactly. isCurrent is asked after each reply because the recorder
        // may have been closed during the wait.
        m_supported = version && *version == m_methods.version && isCurrent();
        if (m_methods.videoCapabilities && m_supported) {
            try {
                const Value video = co_await m_channel.invokeMethod(*m_methods.videoCapabilities);
                const auto* videoVersion = video.integer();
                m_videoSupported = videoVersion && *videoVersion == m_methods.videoVersion && isCurrent();
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                // A failed video query switches off video alone; audio support found above stays.
                m_videoSupported = false;
            }
        }
        m_supported = m_supported && isCurrent();
        co_return m_supported;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        m_supported = false;
        // Failures other than cancellation become the answer false, with the exception kept in
        // m_lastError.
        m_lastError = std::current_exception();
        co_return false;
    }
}

// Tells whether a new recording can be shown or opened. m_path stays set after a claim, so one
// object records at most once.
bool SelectedLocalMonitorRecording::available() {
    if (!m_supported || m_failed) return false;
    if (!isCurrent() || m_open.isRunning() || m_owned || m_path) return false;
    if ((m_methods.nativeLoan || m_methods.indication) && !m_host.providesIndication()) return false;
    const auto target = m_host.target();
    if (!target || !m_output) return false;
    if (!m_output->canAcquireNative()) return false;
    if (!acceptsTarget(target, m_output->recording().kind()) || !sameTarget(target)) return false;
    // Before the first show there is no kind to compare; after it the output must still be the
    // same recording.
    if (m_kind && !sameOutput()) return false;
    return true;
}

QCoro::Task<void> SelectedLocalMonitorRecording::showRecordingIndicator(Check permitted) {
    auto self = shared_from_this();
    if (!available() || !permitted || !permitted()) throw StateError("Recording purpose unavailable");
    auto target = m_host.target();
    if (!target) throw StateError("Recording target unavailable");
    // Kind and id must be set before the check is first used: it includes sameOutput, which is
    // false without them.
    m_kind = m_output->recording().kind();
    m_fileId = m_output->recording().id();
    const Check check = permittedCheck(permitted, target);
    co_await m_host.show(check);
    if (!check()) throw StateError("Recording target retired");
    if (m_host.providesIndication()) {
        auto indication = m_host.indication();
        // The host's indication has to be for the same kind: one shown for audio does not cover a
        // video recording.
        if (!indication || !indication->current() || indication->kind() != *m_kind) {
            throw StateError("Native recording indication unavailable");
        }
        m_indication = std::move(indication);
    }
    // Set only after the tests above have passed; openRecording needs m_shown and runOpen needs
    // the target.
    m_target = std::move(target);
    m_shown = true;
}

SharedResult<void> SelectedLocalMonitorRecording::openRecording(Check permitted) {
    if (!available() || !m_shown || !permitted || !permitted()) {
        // A refusal here leaves m_failed alone, so a later attempt is possible; a failure inside
        // runOpen marks the recorder as failed for good.
        return SharedResult<void>::failed(StateError("Recording purpose unavailable"));
    }
    auto self = shared_from_this();
    return m_open.run([self, permitted = std::move(permitted)]() -> QCoro::Task<void> {
        try {
            co_await self->runOpen(permitted);
        } catch (...) {
            self->m_lastError = std::current_exception();
            self->m_failed = true;
            throw;
        }
    });
}

QCoro::Task<void> SelectedLocalMonitorRecording::runOpen(Check permitted) {
    const auto target = m_target;
    if (!target) throw StateError("Recording target unavailable");
    const Check check = permittedCheck(std::move(permitted), target);
    if (!check()) throw StateError("Recording target retired");
    if (!m_output || !m_output->canAcquireNative() || !check()) throw StateError("Recording file unavailable");
    std::optional<std::int64_t> budget;
    if (m_methods.fileBudget) {
        const auto& reserved = m_output->recording().reservedBytes();
        // Tested before the claim, so a missing or out-of-range budget leaves no owned file
        // behind.
        if (!reserved || *reserved < 1 || *reserved > kMonitorRecordingBudget) {
            throw StateError("Native recording file budget unavailable");
        }
        budget = *reserved;
    }
    // From here the file counts as natively owned, and each way out must either confirm the
    // closure or leave it to closeRecording.
    m_path = m_output->claimNativeOutput();
    m_owned = true;
    std::optional<Value> loan;
    if (m_methods.nativeLoan) loan = m_output->nativeRecordingLoan().nativeFields();
    // The start has not been sent yet, so the native side cannot be writing and ownership ends
    // without a proof.
    if (!check()) {
        confirmClosed();
        throw StateError("Recording target retired");
    }
    // Set before the call: even if the reply is lost, recording may have begun, so closing must
    // then send a stop.
    m_startSent = true;
    const ValueMap bound = binding();
    // The call gets an extended copy; bound stays unchanged as the set of fields the reply must
    // echo.
    ValueMap arguments = bound;
    if (loan && loan->isMap()) {
        for (const auto& [key, value] : loan->asMap()) arguments.set(key, value);
    }
    if (budget) arguments.append("fileBudget", *budget);
    arguments.append("path", *m_path);
    arguments.append("peerConnectionId", target->peerConnectionId());
    arguments.append("receiverId", target->receiverId());
    arguments.append("trackId", target->trackId());
    if (*m_kind == MonitorRecordingKind::audioVideo) {
        if (const auto* both = dynamic_cast<const BorrowedAudioVideoTarget*>(target.get())) {
            arguments.append("videoReceiverId", both->videoReceiverId());
            arguments.append("videoTrackId", both->videoTrackId());
        }
    }
    auto wait = detail::raceNativeCall(m_tasks, m_channel, m_methods.start, Value(std::move(arguments)), {});
    m_nativeClosed.attach(wait);
    std::optional<Value> reply;
    try {
        reply = co_await wait;
    } catch (const PlatformException& refusal) {
        // A refusal ends ownership only if its details prove the release for this binding.
        // Otherwise the file stays owned until closeRecording obtains a proof.
        if (isNativeReleaseProof(refusal.details(), bound)) confirmClosed();
        throw;
    }
    if (!reply) throw StateError("Recording retired");
    if (!echoesNativeBinding(*reply, bound) || !(*reply)["started"].isTrue()) {
        throw StateError("Recording start proof unavailable");
    }
    // The native recorder is already running here; the throw marks the recorder failed and leaves
    // it owned, so closeRecording still sends the stop.
    if (!check()) throw StateError("Recording target retired");
}

void SelectedLocalMonitorRecording::failRefresh(std::exception_ptr error) {
    m_failed = true;
    m_lastError = error;
    std::rethrow_exception(error);
}

QCoro::Task<void> SelectedLocalMonitorRecording::refresh() {
    auto self = shared_from_this();
    if (!m_owned || m_closing) co_return;
    if (!m_target || !isCurrent() || !sameTarget(m_target) || !sameOutput()) {
        failRefresh(std::make_exception_ptr(StateError("Recording target retired")));
    }
    std::exception_ptr failure;
    try {
        const ValueMap bound = binding();
        const Value reply = co_await m_channel.invokeMethod(m_methods.state, Value(bound));
        // A close that began during the wait makes this reply irrelevant, so it is neither stored
        // nor treated as a failure.
        if (!m_owned || m_closing) co_return;
        if (!isCurrent() || !sameTarget(m_target) || !sameOutput() || !echoesNativeBinding(reply, bound) ||
            !isFalse(reply["failed"])) {
            throw StateError("Local received audio recording failed");
        }
        if (m_methods.strictClosing && reply["closing"].isTrue()) {
            // The one accepted picture while closing is started, not active, not released, not
            // finalized and without a completion. It returns normally, and a later refresh can see
            // the result.
            if (reply["started"].isTrue() && isFalse(reply["active"]) && isFalse(reply["released"]) &&
                isFalse(reply["finalized"]) && !reply.asMap().contains("completion")) {
                co_return;
            }
            throw StateError("Contradictory received recording closure");
        }
        const auto completion = readLocalMonitorRecordingCompletion(reply);
        const bool active = reply["active"].isTrue();
        const bool finalized = reply["finalized"].isTrue();
        // Two states pass from here: ended, with finalized true and a readable completion, which
        // is stored; or still active, not finalized and without a completion. Inactive and not
        // finalized, for example, throws.
        if (!active && finalized && completion) {
            m_completion = completion;
            co_return;
        }
        const Value* named = reply.asMap().find("completion");
        if (active && (named == nullptr || named->isNull()) && !finalized) co_return;
        throw StateError("Local received audio recording failed");
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // An error that arrives after closing began or ownership ended does not fail the recorder;
    // closing judges the outcome itself.
    if (m_closing || !m_owned) co_return;
    failRefresh(failure);
}

SharedResult<void> SelectedLocalMonitorRecording::closeRecording() {
    // Set outside the coroutine, so isCurrent and the checks built on it fail as soon as this is
    // called.
    m_closing = true;
    auto self = shared_from_this();
    return m_close.run([self]() -> QCoro::Task<void> {
        try {
            co_await self->runClose();
        } catch (...) {
            self->m_lastError = std::current_exception();
            throw;
        }
    });
}

QCoro::Task<void> SelectedLocalMonitorRecording::runClose() {
    // An open found here means that the recording was closed before its start was settled, so it
    // cannot count as complete; it is awaited at the end.
    const auto open = m_open.current();
    if (open) m_failed = true;
    if (m_owned && m_startSent) {
        const ValueMap bound = binding();
        try {
            auto wait = detail::raceNativeCall(m_tasks, m_channel, m_methods.stop, Value(bound), {});
            m_nativeClosed.attach(wait);
            const std::optional<Value> reply = co_await wait;
            // A refused start may have proved the release during this wait; then the stop's reply,
            // or its error, no longer matters.
            if (m_owned) {
                if (!reply || !isNativeReleaseProof(*reply, bound)) {
                    throw StateError("Recording closure proof unavailable");
                }
                // Released but not finalized gives the file back without making it usable. A
                // completion already read by refresh is kept.
                m_failed = m_failed || !sameOutput() || !(*reply)["finalized"].isTrue();
                if (!m_failed && !m_completion) m_completion = readLocalMonitorRecordingCompletion(*reply);
                confirmClosed();
            }
        } catch (const PlatformException& refusal) {
            m_lastError = std::current_exception();
            if (m_owned) {
                // A refusal with proof releases the file but fails the recording; without proof
                // the error goes on and the file stays owned.
                if (!isNativeReleaseProof(refusal.details(), bound)) throw;
                m_failed = true;
                confirmClosed();
            }
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            m_lastError = std::current_exception();
            if (m_owned) throw;
        }
    } else if (m_owned) {
        // No start was sent, so there is nothing to stop and no proof to wait for.
        confirmClosed();
    }
    // Fires before the wait below, so an open still waiting for its start reply can end first.
    if (!m_owned) m_nativeClosed.fire();
    if (open) {
        try {
            co_await *open;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // Its failure is already the recorder's own.
        }
    }
    // m_failed is read only now because the awaited open may have set it. A clean close also
    // clears an earlier error.
    if (!m_owned && !m_failed && m_path) {
        m_closedFile = *m_path;
        m_lastError = nullptr;
    }
}

QCoro::Task<void> SelectedLocalMonitorRecording::hideRecordingIndicator() {
    auto self = shared_from_this();
    // The indicator must stay while the native side may still hold the file, so hiding comes after
    // a confirmed closure.
    if (m_owned) throw StateError("Recording output still owned");
    co_await m_host.hide();
    m_shown = false;
}

std::optional<std::string> SelectedLocalMonitorRecording::closedFile() {
    // Tested on each call: even after a clean close the file is withheld once the output stands
    // for another recording.
    if (m_owned || m_failed || !sameOutput() || !m_closedFile || !m_output) return std::nullopt;
    try {
        return m_output->closedFile();
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace ulvox
