/*
 * Runs the sending end of one live video, from taking the microphone to giving it back. start()
 * takes the leases and sets m_live; watches then reach admitWatcher(), from the surface or from
 * the listener inviteContact() sets on an invited port, and an accepted one becomes a sender call
 * on the shared capture. The checks handed to capture, calls and invitations all read active(), so
 * retiring the broadcast refuses them together. runClose() ends calls, capture and invitations
 * before it releases the microphone.
 */
#include "ulvoxen_app/live_video/live_video_broadcast.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/live_video/live_video_settled.h"
#include "ulvoxen_app/live_video/live_video_call.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_live_video_capture.h"

namespace ulvox {

namespace {


// An exception_ptr must be rethrown to learn its type, so this throws and catches on the spot. It
// picks out the timeout LiveVideoCall::onTimeout() raises for a sender that has not described its
// offer; null and other errors give false.
bool isNativeTimeout(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const LocalOfferError& error) {
        return error.failure() == LocalOfferFailure::nativeTimeout;
    } catch (...) {
        return false;
    }
}

}  // namespace

LiveVideoBroadcast::LiveVideoBroadcast(AudioRecordingService& recording, Check wanted,
                                       std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers)
    : m_sessionId(SocialProfileControl::newToken()), m_recording(recording), m_wanted(std::move(wanted)),
      m_timers(timers) {
    // Tested before `this` is touched, since the capture may ask after the broadcast is gone.
    // m_lifetime is declared after m_calls and m_capture, so it has expired by the time those are
    // destroyed.
    std::weak_ptr<char> alive = m_lifetime;
    m_capture = std::make_unique<LocalLiveVideoCapture>(
        [this, alive] { return !alive.expired() && active(); }, std::move(sdk), timers);
}

// Silences the broadcast first, then drops the port listeners and the call signals, so nothing
// calls back while the members are being destroyed.
LiveVideoBroadcast::~LiveVideoBroadcast() {
    m_disposed = true;
    for (auto& invited : m_invitations) invited->input.reset();
    for (auto& held : m_calls) QObject::disconnect(held.call.get(), nullptr, this, nullptr);
}

void LiveVideoBroadcast::notify() {
    if (!m_disposed) Q_EMIT changed();
}

// Retirement is one way: the first refusal sets m_retired, and a check that turns true again later
// does not revive the broadcast. An empty m_wanted counts as a refusal; the live lease counts only
// once start() has borrowed it.
bool LiveVideoBroadcast::current() {
    if (m_retired) return false;
    if (!m_wanted || !m_wanted() || (m_liveLease && !m_liveLease->current())) m_retired = true;
    return !m_retired;
}

std::size_t LiveVideoBroadcast::viewerCount() {
    std::size_t connected = 0;
    for (auto& held : m_calls) connected += held.call->connected() ? 1 : 0;
    return connected;
}

// Keeps the first failure and ignores those that come after retirement, when closing calls may
// well fail. Recording does not retire the broadcast: one viewer's failed start leaves the others
// watching.
void LiveVideoBroadcast::record(std::exception_ptr failure) {
    if (m_retired || m_failure || !failure) return;
    m_failure = std::move(failure);
    notify();
}

// Keeps unfinished work for runClose() to wait on; finished entries are dropped here, so the list
// does not grow with each invitation.
void LiveVideoBroadcast::watch(SharedResult<void> work) {
    std::erase_if(m_pending, [](const SharedResult<void>& task) { return task.isFinished(); });
    if (!work.isFinished()) m_pending.push_back(std::move(work));
}

SharedResult<void> LiveVideoBroadcast::start() {
    // A repeated start gets the first one's result, a failure included; a broadcast that failed to
    // start is not started again.
    if (m_startWork) return *m_startWork;
    m_startWork = m_tasks.run([this] { return runStart(); }, "live video broadcast start");
    return *m_startWork;
}

QCoro::Task<void> LiveVideoBroadcast::runStart() {
    try {
        if (!current()) throw StateError(kLiveVideoBroadcastRetired);
        m_lease = m_recording.acquireLease();
        if (m_lease) m_liveLease = m_lease->borrowForLive();
        if (!m_lease || !m_liveLease) throw StateError(kLiveVideoMicrophoneUnavailable);
        // The local copy keeps the lease alive through the permission question, whatever happens
        // to the member meanwhile.
        const auto liveLease = m_liveLease;
        const bool permitted =
            co_await SharedResult<bool>::fromTask(liveLease->hasPermission()).wait(m_tasks.token());
        if (!permitted) throw StateError(kLiveVideoMicrophoneUnavailable);
        // The answer may take a while, and the broadcast can retire during it; without this second
        // check a retired one would be marked live.
        if (!current()) throw StateError(kLiveVideoBroadcastRetired);
        m_live = true;
        notify();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // Recorded before the close retires the broadcast.
        record(std::current_exception());
        // Starts the close without awaiting it: runClose() waits for this very start to settle, so
        // awaiting it here would block both.
        end();
        throw;
    }
}

// Turns a watch into a sender call, or refuses it without side effects on the calls held. The
// limit counts calls not yet removed, closing ones included: with 16 held, a 17th watch is refused
// until removeCall() has run. One link has at most one call.
bool LiveVideoBroadcast::admitWatcher(const transport::LiveVideoPort& port, const LiveVideoSignal& watchSignal,
                                      Check wanted) {
    if (watchSignal.method() != LiveVideoMethod::watch || watchSignal.session() != m_sessionId) return false;
    if (!active() || !port.current || !port.current() || !wanted || !wanted()) return false;
    if (m_calls.size() >= kMaxViewers) return false;
    if (std::any_of(m_calls.begin(), m_calls.end(), [&](const Held& held) { return held.port.sameLink(port); })) {
        return false;
    }
    std::weak_ptr<char> alive = m_lifetime;
    const auto portCurrent = port.current;
    // The call asks this again and again, so it ends as soon as the broadcast retires, its port
    // goes or whoever admitted it changes its mind.
    Check callWanted = [this, alive, portCurrent, wanted] {
        return !alive.expired() && active() && portCurrent() && wanted();
    };
    std::shared_ptr<LiveVideoCall> call;
    try {
        call = LiveVideoCall::sender(m_sessionId, *m_capture, port, std::move(callWanted), watchSignal, m_timers);
    } catch (const StateError&) {
        // No capture slot: "Live video viewer capacity reached" or "Live
        // video viewer retired".
        record(std::current_exception());
        return false;
    }
    // Held and connected before it starts, because start() may fail at once and its change signal
    // must find the entry to remove.
    m_calls.push_back(Held{port, call});
    std::weak_ptr<LiveVideoCall> weak = call;
    QObject::connect(call.get(), &LiveVideoCall::changed, this, [this, weak] { onCallChanged(weak); });
    SharedResult<void> started = call->start();
    // A start that is already over is read directly; otherwise a task waits for it. Either way the
    // watch counts as admitted, and a failure arrives through record().
    if (started.isFinished()) {
        if (started.isFailed()) record(started.error());
    } else {
        m_tasks.start([this, started]() -> QCoro::Task<void> {
            try {
                co_await started.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                record(std::current_exception());
            }
        }, "live video viewer start");
    }
    notify();
    return true;
}

void LiveVideoBroadcast::onCallChanged(const std::weak_ptr<LiveVideoCall>& weak) {
    const auto call = weak.lock();
    if (!call) return;
    // Of the failures a call reports here, the native timeout alone is taken over as the
    // broadcast's own.
    if (!m_retired && isNativeTimeout(call->failure())) record(call->failure());
    if (call->closed()) {
        // On a later turn: the call is still inside its own notification.
        QMetaObject::invokeMethod(this, [this, weak] {
            if (const auto held = weak.lock()) removeCall(held);
        }, Qt::QueuedConnection);
    }
    notify();
}

// Does nothing when the call is already gone, so several queued removals of one call are harmless.
// The signal is cut before dispose(), and the caller's pointer keeps the call alive past the
// erase.
void LiveVideoBroadcast::removeCall(const std::shared_ptr<LiveVideoCall>& call) {
    const auto found =
        std::find_if(m_calls.begin(), m_calls.end(), [&](const Held& held) { return held.call == call; });
    if (found == m_calls.end()) return;
    QObject::disconnect(call.get(), nullptr, this, nullptr);
    m_calls.erase(found);
    call->dispose();
    notify();
}

bool LiveVideoBroadcast::holds(const std::shared_ptr<Invited>& invited) const {
    return std::find(m_invitations.begin(), m_invitations.end(), invited) != m_invitations.end();
}

SharedResult<void> LiveVideoBroadcast::inviteContact(transport::LiveVideoContact contact) {
    const auto& port = contact.port;
    const bool invitedAlready = std::any_of(m_invitations.begin(), m_invitations.end(), [&](const auto& invited) {
        return invited->invitee.port.sameLink(port);
    });
    if (!active() || !port.current || !port.current() || invitedAlready ||
        m_invitations.size() >= kMaxInvitations) {
        return SharedResult<void>::failed(StateError(kLiveVideoInvitationUnavailable));
    }
    auto invited = std::make_shared<Invited>(Invited{std::move(contact), nullptr, false, false, std::nullopt});
    // Listed before listening and sending, since invitationCurrent() demands that holds() finds
    // the entry. It stays until the close, so a link is invited once per broadcast.
    m_invitations.push_back(invited);
    std::weak_ptr<char> alive = m_lifetime;
    // The entry owns the subscription whose callback refers back to it; a strong pointer here
    // would keep both alive for good.
    std::weak_ptr<Invited> weakInvited = invited;
    Check invitationCurrent = [this, alive, weakInvited] {
        if (alive.expired()) return false;
        const auto held = weakInvited.lock();
        return held && active() && held->invitee.port.current() && holds(held);
    };
    invited->input = invited->invitee.port.signals.listen(
        [this, alive, weakInvited, invitationCurrent](const LiveVideoSignal& signal) {
            if (alive.expired()) return;
            const auto held = weakInvited.lock();
            // Answers one watch, and only after the invitation went out. A watch with a group
            // proof is left alone on this route. A refused watch leaves `admitted` false, so the
            // invitee may try again.
            if (!held || held->admitted || !held->sent || signal.groupProof()) return;
            if (admitWatcher(held->invitee.port, signal, invitationCurrent)) held->admitted = true;
        },
        {});
    auto sending = m_tasks.run([this, invited, invitationCurrent] { return sendInvitation(invited, invitationCurrent); },
                               "live video invitation");
    watch(sending);
    return sending;
}

QCoro::Task<void> LiveVideoBroadcast::sendInvitation(std::shared_ptr<Invited> invited, Check invitationCurrent) {
    if (!invitationCurrent()) throw StateError(kLiveVideoInvitationRetired);
    // Set before the send is awaited: the invitee's watch may arrive while it is still running,
    // and the listener ignores watches until this is true.
    invited->sent = true;
    const LiveVideoInvitation invitation(m_sessionId, false);
    co_await SharedResult<void>::fromTask(invited->invitee.open(invitation, invitationCurrent)).wait(m_tasks.token());
    if (!invitationCurrent()) throw StateError(kLiveVideoInvitationRetired);
}

SharedResult<void> LiveVideoBroadcast::exclude(const transport::LiveVideoPort& port) {
    const auto found =
        std::find_if(m_calls.begin(), m_calls.end(), [&](const Held& held) { return held.port.sameLink(port); });
    if (found == m_calls.end()) return SharedResult<void>::completed();
    return found->call->close();
}

// Rechecks the conditions, as nothing here polls them. After a failed close m_closeWork is empty
// and the broadcast still retired, so this call also tries the close again.
void LiveVideoBroadcast::synchronize() {
    if (m_closed || m_closeWork) return;
    if (!current()) {
        end();
        return;
    }
    // Works on a copy, which keeps the list steady and the calls alive while their synchronizing
    // sends out notifications.
    const auto calls = m_calls;
    for (const auto& held : calls) {
        if (held.call->started()) held.call->synchronize();
    }
}

void LiveVideoBroadcast::end() {
    SharedResult<void> closing = close();
    if (closing.isFinished()) {
        // Written straight to m_failure because record() refuses once close() has retired the
        // broadcast. An earlier failure stays.
        if (closing.isFailed() && !m_failure) {
            m_failure = closing.error();
            notify();
        }
        return;
    }
    m_tasks.start([this, closing]() -> QCoro::Task<void> {
        try {
            co_await closing.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            if (!m_failure) m_failure = std::current_exception();
            notify();
        }
    }, "live video broadcast end");
}

SharedResult<void> LiveVideoBroadcast::close() {
    if (m_closed) return SharedResult<void>::completed();
    if (m_closeWork) return *m_closeWork;
    m_retired = true;
    notify();
    auto work = m_tasks.run([this] { return runClose(); }, "live video broadcast close");
    // The close can finish inside run(), after runClose() has cleared m_closeWork; storing it then
    // would make a later retry return the old result.
    if (!work.isFinished()) m_closeWork = work;
    return work;
}

SharedResult<void> LiveVideoBroadcast::withdraw(const std::shared_ptr<Invited>& invited) {
    if (invited->withdrawal) return *invited->withdrawal;
    invited->input.reset();
    const auto port = invited->invitee.port;
    // Nothing to take back if the invitation was never sent, and nobody to tell if the port is
    // gone.
    if (!invited->sent || !port.current || !port.current()) {
        invited->withdrawal = SharedResult<void>::completed();
        return *invited->withdrawal;
    }
    std::weak_ptr<Invited> weak = invited;
    auto work = m_tasks.run([this, weak, port]() -> QCoro::Task<void> {
        const auto held = weak.lock();
        if (!held) co_return;
        try {
            // Checks the port alone: the broadcast is already retired here, so invitationCurrent()
            // would refuse the withdrawal.
            co_await SharedResult<void>::fromTask(held->invitee.open(LiveVideoInvitation(m_sessionId, true), port.current))
                .wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // A failure counts only while the contact can still be told.
            if (port.current()) {
                held->withdrawal.reset();
                throw;
            }
        }
    }, "live video withdrawal");
    // A failure that came at once is not stored, so the next close sends the withdrawal again; a
    // successful one is not repeated.
    if (!work.isFinished() || !work.isFailed()) invited->withdrawal = work;
    return work;
}

QCoro::Task<void> LiveVideoBroadcast::runClose() {
    std::vector<SharedResult<void>> steps;
    // Closing a call signals a change, but removal is queued for a later turn, so m_calls does not
    // shift under this loop.
    for (const auto& held : m_calls) steps.push_back(held.call->close());
    steps.push_back(m_capture->close());
    for (const auto& invited : m_invitations) steps.push_back(withdraw(invited));
    std::exception_ptr failure;
    // All steps are already under way; each is awaited even after one fails, and the first failure
    // is reported at the end.
    for (auto& step : steps) {
        try {
            co_await step.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    // Copied because watch() may prune the list during the waits.
    for (const auto& task : std::vector<SharedResult<void>>(m_pending)) co_await liveVideoSettled(task, m_tasks.token());
    if (m_startWork) co_await liveVideoSettled(*m_startWork, m_tasks.token());
    // Leaves leases and invitations in place and clears m_closeWork, so another close() repeats
    // the release; calls already closed complete at once.
    if (failure) {
        m_closeWork.reset();
        std::rethrow_exception(failure);
    }
    for (auto& invited : m_invitations) invited->input.reset();
    m_invitations.clear();
    if (m_liveLease) m_liveLease->close();
    m_liveLease.reset();
    if (m_lease) {
        // m_lease is dropped only after its close succeeds, which lets a retry close it again.
        // Until then live() stays true, though active() is false.
        const auto lease = m_lease;
        try {
            co_await lease->close().wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            m_closeWork.reset();
            throw;
        }
    }
    m_lease.reset();
    m_live = false;
    m_closed = true;
    m_closeWork.reset();
    notify();
}

// Ends before silencing, so the change made by the close still reaches listeners; later ones do
// not.
void LiveVideoBroadcast::dispose() {
    if (!m_closed) end();
    m_disposed = true;
}

}  // namespace ulvox
