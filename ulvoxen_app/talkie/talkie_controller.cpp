/*
 * Runs a push-to-talk room by joining a recorder, a playback queue, a floor of current speakers
 * and up to two live modes. Context changes, floor signals, room inputs and callbacks from the
 * parts lead to changed(), which recomputes what each part may do and passes it on. Received clips
 * go to the queue, which calls back through PlaybackRoom to claim, load and play them. An erasure
 * that affects the room first quiets the parts, then proceeds. onInit() subscribes; onClose()
 * shuts the parts one by one and can be repeated after a failure.
 */
#include "ulvoxen_app/talkie/talkie_controller.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/history/talkie_scopes.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcTalkieRoom, "ulvox.talkie.room")

TalkieController::Kind kindOf(const TalkieScope* scope) {
    // A scope that is neither public nor group counts as private, the kind with the strictest test
    // in matches().
    if (dynamic_cast<const PublicTalkieScope*>(scope)) return TalkieController::Kind::publicRoom;
    if (dynamic_cast<const GroupTalkieScope*>(scope)) return TalkieController::Kind::group;
    return TalkieController::Kind::privateRoom;
}

// Throws before anything is moved out of the parts. The input and both live modes may be absent;
// the code below tests them before use.
TalkieControllerParts& checked(TalkieControllerParts& parts) {
    if (!parts.room || !parts.guards || !parts.output || !parts.scope || !parts.timers) {
        throw StateError(TalkieController::kIncomplete);
    }
    return parts;
}

// Both -5 and 0 give 0, while 8 gives 8.
std::size_t floorBound(std::int64_t bound) {
    // A bound the floor refuses stays refused: a negative one must not wrap
    // round into a valid size.
    return bound < 1 ? 0 : static_cast<std::size_t>(bound);
}

// Rounds up so that the expiry timer does not fire early: 1500 microseconds become 2 ms. Rounded
// down, 400 microseconds would become 0 ms, and the timer would fire again and again before the
// claim had expired. A time already past gives 0.
std::chrono::milliseconds ceilMilliseconds(std::chrono::microseconds duration) {
    if (duration <= std::chrono::microseconds(0)) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

}  // namespace

// Lets the recorder reach the controller's input, output and room. Without an input, starting
// answers false and finishing answers no clip, so a room that can only listen needs no special
// case in the recorder.
class TalkieController::CaptureRoom final : public TalkieCaptureRoom {
public:
    explicit CaptureRoom(TalkieController& owner) : m_owner(owner) {}

    QCoro::Task<bool> startInput() override {
        if (!m_owner.m_input) co_return false;
        co_return co_await m_owner.m_input->start();
    }
    QCoro::Task<std::optional<LocalAacClip>> finishInput() override {
        if (!m_owner.m_input) co_return std::nullopt;
        co_return co_await m_owner.m_input->finish();
    }
    QCoro::Task<void> cancelInput() override {
        if (!m_owner.m_input) co_return;
        co_await m_owner.m_input->cancel();
    }
    QCoro::Task<void> stopPlayback() override { co_await m_owner.m_output->stop(); }
    QCoro::Task<bool> send(LocalAacClip clip, std::function<bool()> current) override {
        TalkieController& owner = m_owner;
        // Adds the room's own permission to the recorder's condition, so a send still waiting is
        // given up when the room is hidden, loses permission or begins an erasure.
        std::function<bool()> wanted = [&owner, current = std::move(current)] {
            return current() && owner.mayRecord();
        };
        co_return co_await owner.m_room->send(std::move(clip), std::move(wanted));
    }
    std::chrono::microseconds clock() override { return m_owner.m_room->clock(); }
    void changed() override { m_owner.changed(); }
    // Someone else's claim on the floor holds back a new recording, except in a public room.
    std::optional<bool> mayStart() override { return !m_owner.waitingForSpeaker(); }

private:
    TalkieController& m_owner;
};

// Lets the queue reach the controller. Permission can change during any wait, so the methods test
// it again after reading or loading instead of relying on the test made when the clip arrived.
class TalkieController::PlaybackRoom final : public TalkiePlaybackRoom {
public:
    explicit PlaybackRoom(TalkieController& owner) : m_owner(owner) {}

    void changed() override { m_owner.changed(); }
    QCoro::Task<bool> claim(std::string clipId) override {
        TalkieController& owner = m_owner;
        const auto message = co_await owner.m_room->readMessage(clipId);
        if (!owner.mayHear() || !owner.matches(message) || owner.excluded(clipId)) co_return false;
        co_return co_await owner.m_room->claimPlayback(clipId);
    }
    QCoro::Task<std::optional<LocalAacClip>> load(std::string clipId) override {
        TalkieController& owner = m_owner;
        const auto stillHeard = [&owner, &clipId](const std::optional<Message>& message) {
            return owner.mayHear() && owner.matches(message) && !owner.excluded(clipId);
        };
        const auto message = co_await owner.m_room->readMessage(clipId);
        if (!stillHeard(message)) co_return std::nullopt;
        auto clip = co_await owner.m_room->loadClip(*message);
        // Loading may take long enough for the user to stop listening or for the clip to be
        // excluded; the loaded clip is then dropped.
        if (!stillHeard(message)) co_return std::nullopt;
        co_return clip;
    }
    QCoro::Task<void> play(LocalAacClip clip) override {
        TalkieController& owner = m_owner;
        std::optional<std::string> author;
        if (const auto& current = owner.m_playback->current()) {
            const auto found = owner.m_clipAuthors.find(*current);
            if (found != owner.m_clipAuthors.end()) author = found->second;
        }
        if (!owner.mayHear() || owner.capturing()) co_return;
        // With a list of allowed authors, a clip whose author is not known is not played. Without
        // a list, the author does not matter.
        if (const auto allowed = owner.m_room->allowedAuthors()) {
            if (!author || !allowed->contains(*author)) co_return;
        }
        co_await owner.m_output->play(clip);
    }
    QCoro::Task<void> stop() override { co_await m_owner.m_output->stop(); }

private:
    TalkieController& m_owner;
};

// checked() runs inside the initializer of m_room, so m_room has to be initialized before the
// members that use the other parts. Likewise m_scope must come before m_kind, and m_port before
// m_floor.
TalkieController::TalkieController(TalkieControllerParts parts)
    : m_room(std::move(checked(parts).room)),
      m_port(std::move(parts.port)),
      m_guards(std::move(parts.guards)),
      m_input(std::move(parts.input)),
      m_output(std::move(parts.output)),
      m_scope(std::move(parts.scope)),
      m_timers(*parts.timers),
      m_live(std::move(parts.live)),
      m_bluetoothLive(std::move(parts.bluetoothLive)),
      m_kind(kindOf(m_scope.get())),
      m_captureRoom(std::make_unique<CaptureRoom>(*this)),
      m_playbackRoom(std::make_unique<PlaybackRoom>(*this)),
      m_floor(floorBound(m_port.observationBound), [this] { return m_room->clock(); }),
      m_listening(parts.initiallyListening) {
    m_playback = std::make_unique<TalkiePlaybackQueue>(*m_playbackRoom, m_kind == Kind::publicRoom);
    m_capture = std::make_unique<TalkieCapture>(*m_captureRoom, m_timers);
    // The zero is only a placeholder; changedNow() starts the timer with the real time left.
    m_expiryTimer = m_timers.createSingleShot(std::chrono::milliseconds(0));
    connect(m_expiryTimer.get(), &Timer::fired, this, [this] { changed(); });
    // Attached last, when the recorder, the queue and the timer that the room's calls may lead to
    // exist.
    m_room->attach(*this);
}

TalkieController::~TalkieController() { unsubscribe(); }

void TalkieController::onInit() {
    // A repeated call would register the guard and the watchers twice; a call after closing has
    // begun would subscribe to a room that is going away.
    if (m_initialised || m_closing) return;
    m_initialised = true;
    if (m_live) m_liveChanges = connect(m_live.get(), &TalkieLive::changed, this, [this] { changed(); });
    if (m_bluetoothLive) {
        m_bluetoothChanges = connect(m_bluetoothLive.get(), &TalkieLive::changed, this, [this] { changed(); });
    }
    if (m_port.observations.listen) {
        m_observations = m_port.observations.listen(
            [this](const transport::TalkieFloorObservation& observation) { receiveObservation(observation); },
            [] {});
    }
    m_releaseGuard = m_guards->registerGuard([this](MessageHistoryScope scope, MessageHistoryContinuation next) {
        return duringHistoryErasure(std::move(scope), std::move(next));
    });
    m_guardChanges = connect(m_guards.get(), &MessageHistoryGuards::changed, this, [this] { changed(); });
    m_stopClips = m_room->watchClips([this](const Message& message) { receiveClip(message); });
    m_stopInputs = m_room->watchInputs([this] { runEffect(); });
    // The first pass takes in the authors and exclusions that were already set before watching
    // began.
    runEffect();
}

void TalkieController::unsubscribe() {
    // Runs from both closeNow() and the destructor. Each callback is emptied before it is called,
    // so the second round does nothing. The erasure guard is left out here, because closeNow()
    // must hold it until the parts are closed.
    m_observations.reset();
    if (auto stop = std::exchange(m_stopClips, {})) stop();
    if (auto stop = std::exchange(m_stopInputs, {})) stop();
    disconnect(m_guardChanges);
    disconnect(m_liveChanges);
    disconnect(m_bluetoothChanges);
}

// --- state -----------------------------------------------------------------

bool TalkieController::capturing() const {
    const auto state = m_capture->state();
    // Starting and finishing count as well, so playback stays away from the moment the microphone
    // is requested until the clip is complete.
    return state == TalkieCaptureState::starting || state == TalkieCaptureState::recording ||
           state == TalkieCaptureState::finishing;
}

// A public room looks only at the public flag. Other rooms let their scope decide, and it can ask
// whether a given clip is in the playback queue.
bool TalkieController::affectedBy(const MessageHistoryScope& scope) {
    if (m_kind == Kind::publicRoom) return scope.publicHistory;
    return m_scope->affectsHistory(scope, [this](std::string_view id) { return m_playback->tracks(std::string(id)); });
}

bool TalkieController::historyBusy() {
    // The own count keeps the room quiet for the whole of duringHistoryErasure(), whatever the
    // guards report at that moment.
    if (m_erasures > 0) return true;
    return m_guards->erasingWhere([this](const MessageHistoryScope& scope) { return affectedBy(scope); });
}

// The base of mayRecord() and mayHear(): closing, an erasure, an inactive or hidden room, or a
// missing permission rules out both.
bool TalkieController::mayAct() {
    return !m_closing && !historyBusy() && m_active && m_visible && m_room->permitted();
}

bool TalkieController::mayRecord() { return mayAct() && m_room->capturePermitted(); }

bool TalkieController::mayHear() {
    return mayAct() && m_listening && m_room->playbackAllowed() && m_output->available();
}

bool TalkieController::excluded(const std::string& clipId) { return m_room->excludedClips().contains(clipId); }

// Accepts only push-to-talk files from others that belong to this scope. Outside public rooms they
// must be delivered, and in a private room they must be addressed to this very device.
bool TalkieController::matches(const std::optional<Message>& message) {
    if (!message || message->sent || message->messageType != MessageType::file || !message->ptt) return false;
    if (m_kind != Kind::publicRoom && !message->isDelivered) return false;
    if (!m_scope->contains(*message)) return false;
    if (m_kind == Kind::privateRoom && message->toDeviceId != m_scope->localDeviceId()) return false;
    if (const auto allowed = m_room->allowedAuthors()) return allowed->contains(message->fromDeviceId);
    return true;
}

bool TalkieController::waitingForSpeaker() { return m_kind != Kind::publicRoom && m_floor.busy(); }

bool TalkieController::listening() const { return m_listening && m_output->available(); }

bool TalkieController::livePermitted() { return mayAct() && m_kind != Kind::publicRoom; }

// A busy mode wins over one that is merely available, and the peer mode wins a tie. With the peer
// mode available and Bluetooth busy, Bluetooth is chosen, so a running transmission is not
// abandoned. If neither is busy or available, whichever exists is returned, possibly null.
TalkieLive* TalkieController::live() const {
    TalkieLive* peer = m_live.get();
    TalkieLive* bluetooth = m_bluetoothLive.get();
    if (peer && peer->busy()) return peer;
    if (bluetooth && bluetooth->busy()) return bluetooth;
    if (peer && peer->available()) return peer;
    if (bluetooth && bluetooth->available()) return bluetooth;
    return peer ? peer : bluetooth;
}

bool TalkieController::canRecord() {
    if (m_closing || !m_input || !mayRecord()) return false;
    TalkieLive* selected = live();
    // A live mode that is busy without sending blocks recording; one that is sending does not,
    // because that is the user's own speech.
    if (selected && selected->busy() && !selected->sending()) return false;
    // A claim by someone else stops only a new recording. One already under way, recorded or live,
    // stays allowed.
    if (waitingForSpeaker() && !capturing() && !(selected && selected->sending())) return false;
    return true;
}

std::chrono::microseconds TalkieController::floorRemaining() {
    const auto expiry = m_floor.nextExpiry();
    if (!expiry) return std::chrono::microseconds(0);
    // A claim that ran out at 5.0 s, asked about at 5.2 s, gives 0 and not minus 0.2 s.
    return std::max(*expiry - m_room->clock(), std::chrono::microseconds(0));
}

std::optional<std::string> TalkieController::floorSpeakerName() {
    const auto speakers = m_floor.speakers();
    if (speakers.empty()) return std::nullopt;
    // The floor lists speakers in id order, so with several at once the one with the lowest id is
    // named.
    const auto found = m_speakerNames.find(speakers.front());
    if (found == m_speakerNames.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> TalkieController::speakerId() const {
    const auto& current = m_playback->current();
    if (!current) return std::nullopt;
    const auto found = m_clipAuthors.find(*current);
    if (found == m_clipAuthors.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> TalkieController::speakerName() {
    const auto author = speakerId();
    if (!author) return std::nullopt;
    return m_room->authorName(*author);
}

std::exception_ptr TalkieController::lastError() const {
    // A recording error hides a playback error until it is cleared.
    if (const auto error = m_capture->lastError()) return error;
    return m_playback->lastError();
}

// --- inputs ----------------------------------------------------------------

void TalkieController::context(bool active, bool visible) {
    if (m_closing) return;
    m_active = active;
    m_visible = visible;
    changed();
}

void TalkieController::setListening(bool listening) {
    if (m_closing) return;
    m_listening = listening;
    changed();
}

QCoro::Task<bool> TalkieController::retry() {
    if (!mayAct()) co_return false;
    co_await m_capture->cancel();
    const bool stopped = co_await m_playback->retryStop();
    // The errors are cleared only when the recorder can start again and playback has really
    // stopped; otherwise they stay visible. Closing is tested again because it may have begun
    // during the two waits.
    if (m_closing || !m_capture->canStart() || !stopped) co_return false;
    m_capture->clearLastError();
    m_playback->clearLastError();
    changed();
    co_return true;
}

void TalkieController::runEffect() {
    if (m_closing) return;
    const auto allowed = m_room->allowedAuthors();
    const auto excludedNow = m_room->excludedClips();
    if (allowed) {
        // The ids are collected first, so discard() is not called while m_clipAuthors is being
        // walked.
        std::vector<std::string> dropped;
        for (const auto& [clip, author] : m_clipAuthors) {
            if (!allowed->contains(author)) dropped.push_back(clip);
        }
        for (const auto& clip : dropped) m_playback->discard(clip);
    }
    for (const auto& clip : excludedNow) {
        // Only newly excluded clips are discarded: going from {a} to {a, b} discards b alone. A
        // clip that leaves the set and returns is discarded again.
        if (!m_lastExcluded.contains(clip)) m_playback->discard(clip);
    }
    m_lastExcluded = excludedNow;
    changed();
}

void TalkieController::receiveObservation(const transport::TalkieFloorObservation& observation) {
    if (!mayAct() || !m_port.allows || !m_port.allows(observation.peerId)) return;
    if (m_kind == Kind::publicRoom && !m_listening) return;
    // An accepted signal's name is kept; the upkeep that follows at once
    // drops it again unless the sender is now among the floor's speakers
    // (a release, or a claim the floor had no room for).
    if (m_floor.receive(observation.peerId, observation.signal)) m_speakerNames[observation.peerId] = observation.name;
    changed();
}

void TalkieController::receiveClip(const Message& message) {
    if (!mayHear() || !matches(message) || excluded(message.uniqueId)) return;
    // Forgets the authors of clips the queue has finished with, so the map does not grow with
    // every clip heard.
    std::erase_if(m_clipAuthors, [this](const auto& entry) { return !m_playback->tracks(entry.first); });
    // Set before the offer, since the queue may start the clip at once and play() looks its author
    // up here.
    m_clipAuthors[message.uniqueId] = message.fromDeviceId;
    // A refused offer may be a duplicate of a clip still queued. Its author is then kept, or
    // play() could no longer check it against the allowed authors.
    if (!m_playback->offer(message.uniqueId) && !m_playback->tracks(message.uniqueId)) {
        m_clipAuthors.erase(message.uniqueId);
    }
}

// --- the room's upkeep -----------------------------------------------------

void TalkieController::changed() {
    if (m_closing) return;
    if (m_changing) {
        // A part answered a step of the upkeep with a change of its own (a
        // cancel that ended at once): run the upkeep again when this pass
        // ends, or that change (a floor release) would wait for the next one.
        m_changedAgain = true;
        return;
    }
    m_changing = true;
    try {
        int passes = 0;
        // The limit ends the loop if the parts keep answering with changes: with a limit of 3
        // there are at most three passes, and a further request is left to the next call.
        do {
            m_changedAgain = false;
            changedNow();
        } while (m_changedAgain && !m_closing && ++passes < kUpkeepPasses);
    } catch (...) {
        // Were the flag left set, later calls would only note a change and never run the upkeep
        // again.
        m_changing = false;
        throw;
    }
    m_changing = false;
}

void TalkieController::changedNow() {
    // Floor upkeep: the floor shows only the speakers this room may hear now.
    const bool acting = mayAct();
    const bool hearingFloor = m_kind != Kind::publicRoom || m_listening;
    // A claim is dropped as soon as the room may not act or its author is no longer allowed, not
    // only when it expires.
    m_floor.retainWhere([this, acting, hearingFloor](const std::string& author) {
        return acting && hearingFloor && m_port.allows && m_port.allows(author);
    });
    // Both sorted by id: one walk along both, not a search of the floor
    // per name, which made each observation's upkeep grow with the square
    // of the speakers.
    const auto speakers = m_floor.speakers();
    auto speaker = speakers.begin();
    // With speakers a and c and names a, b and c, the walk keeps a, passes over none for b and
    // erases it, then keeps c.
    for (auto name = m_speakerNames.begin(); name != m_speakerNames.end();) {
        while (speaker != speakers.end() && *speaker < name->first) ++speaker;
        if (speaker != speakers.end() && *speaker == name->first) {
            ++name;
        } else {
            name = m_speakerNames.erase(name);
        }
    }
    m_expiryTimer->stop();
    // Restarted on each pass for the nearest expiry. When it fires, changed() runs again and sets
    // the timer for the next claim, if there is one.
    if (const auto expiry = m_floor.nextExpiry()) m_expiryTimer->start(ceilMilliseconds(*expiry - m_room->clock()));

    // The own floor claim follows the recording.
    const auto state = m_capture->state();
    // Starting does not claim the floor yet, and finishing does not release it, so others see the
    // claim until the recorder is idle or closed. The token test keeps repeated passes from
    // claiming twice.
    if (state == TalkieCaptureState::recording && !m_floorToken && mayRecord()) {
        claimFloor();
    } else if (m_floorToken && (state == TalkieCaptureState::idle || state == TalkieCaptureState::closed)) {
        releaseFloor();
    }

    const bool busyHistory = historyBusy();
    const bool permitted = m_room->permitted();
    const bool capturePermitted = m_room->capturePermitted();
    m_capture->context(m_visible, !busyHistory && m_input && permitted && capturePermitted, m_active);

    if (m_live) m_live->synchronize();
    if (m_bluetoothLive) m_bluetoothLive->synchronize();
    // Chosen only after both modes have synchronized, as that can change which one is busy or
    // available.
    TalkieLive* selected = live();
    // At most the selected mode goes on listening; the other is switched off.
    for (TalkieLive* mode : {m_live.get(), m_bluetoothLive.get()}) {
        if (mode && mode != selected && mode->listening()) mode->setListening(false);
    }

    // Read after the recorder got its new context above, which may have started or ended a
    // recording.
    const bool busy = capturing() || (selected && selected->busy());
    const bool hear = !busyHistory && m_listening && permitted && m_room->playbackAllowed() && m_output->available();
    m_playback->context(busy, m_visible, hear, m_listening, m_active);
    update();
}

void TalkieController::sendFloor(TalkieFloorSignal signal, std::function<bool()> current) {
    if (!m_port.send) return;
    // The send starts now (the port sends before its first wait), so a
    // release made while closing still goes out.
    auto sending = std::make_shared<QCoro::Task<void>>(m_port.send(std::move(signal), std::move(current)));
    // A failed signal is only logged, so it does not disturb the recording. The task can only be
    // moved, so the shared pointer is what lets the lambda holding it be copied.
    m_tasks.start(
        [sending]() -> QCoro::Task<void> {
            try {
                co_await std::move(*sending);
            } catch (...) {
                qCDebug(lcTalkieRoom) << "floor signal not sent:"
                                      << describeException(std::current_exception()).c_str();
            }
        },
        "talkie floor send");
}

void TalkieController::claimFloor() {
    const std::string token = newToken();
    // Stored before sending, because the send's condition compares it and may be asked at once. A
    // later claim has another token, which makes an older send give up.
    m_floorToken = token;
    sendFloor(TalkieFloorSignal(token, true), [this, token] { return mayRecord() && m_floorToken == token && capturing(); });
}

void TalkieController::releaseFloor() {
    if (!m_floorToken) return;
    // Emptying the token first makes a second release do nothing. The condition is always true,
    // since the release must go out even when recording is no longer permitted.
    const std::string token = *std::exchange(m_floorToken, std::nullopt);
    sendFloor(TalkieFloorSignal(token, false), [] { return true; });
}

// --- history erasure -------------------------------------------------------

QCoro::Task<void> TalkieController::duringHistoryErasure(MessageHistoryScope scope,
                                                        std::function<QCoro::Task<void>()> next) {
    if (!affectedBy(scope)) {
        co_await next();
        co_return;
    }
    if (m_closing) {
        // Closing already stops all that the erasure must wait for, so it joins the close instead
        // of quieting parts that are being shut.
        co_await onClose();
        co_await next();
        co_return;
    }
    // Makes mayAct() false at once, so no recording or playback begins while the parts are quieted
    // and the history is erased.
    ++m_erasures;
    changed();
    std::exception_ptr failure;
    try {
        // Overlapping erasures share one quiet-down.
        if (!m_quieting) m_quieting = m_tasks.run([this] { return quietDown(); }, "talkie quiet-down");
        const auto quieting = *m_quieting;
        try {
            co_await quieting;
        } catch (...) {
            if (m_quieting && m_quieting->sameAs(quieting)) m_quieting.reset();
            throw;
        }
        // Two erasures may wait on the same quiet-down. The first to resume clears it, and a third
        // may then start a new one; the comparison keeps the second from clearing that one.
        if (m_quieting && m_quieting->sameAs(quieting)) m_quieting.reset();
        co_await next();
    } catch (...) {
        failure = std::current_exception();
    }
    --m_erasures;
    changed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> TalkieController::quietDown() {
    co_await m_capture->cancel();
    if (m_live) co_await m_live->finish();
    if (m_bluetoothLive) co_await m_bluetoothLive->finish();
    // A recorder that failed to let go must hold up the erasure: the error leaves
    // duringHistoryErasure() before next() is called.
    if (m_capture->state() == TalkieCaptureState::failed) {
        if (const auto error = m_capture->lastError()) std::rethrow_exception(error);
        throw StateError(kMicrophoneReleaseFailed);
    }
    co_await m_output->stop();
    // Waits for the queue after the output has stopped, so no clip is in use when the erasure goes
    // on.
    co_await m_playback->drain();
}

// --- closing ---------------------------------------------------------------

QCoro::Task<void> TalkieController::onClose() {
    if (m_closed) co_return;
    // Kept only while it runs, so that a close that failed runs again.
    if (!m_closeFuture) m_closeFuture = SharedResult<void>::fromTask(closeNow());
    const auto closing = *m_closeFuture;
    try {
        co_await closing;
    } catch (...) {
        // Clears only the close this caller waited for, not a newer one started by another caller
        // after the failure.
        if (m_closeFuture && m_closeFuture->sameAs(closing)) m_closeFuture.reset();
        throw;
    }
    if (m_closeFuture && m_closeFuture->sameAs(closing)) m_closeFuture.reset();
}

QCoro::Task<void> TalkieController::closeNow() {
    if (m_closed) co_return;
    // From here changed() returns at once, so callbacks from the closing parts start no upkeep.
    m_closing = true;
    m_expiryTimer->stop();
    unsubscribe();
    try {
        co_await m_capture->close();
    } catch (...) {
        qCDebug(lcTalkieRoom) << "capture close:" << describeException(std::current_exception()).c_str();
    }
    std::exception_ptr first;
    // Keeps the first error and goes on, so one part that fails to close does not leave the others
    // open.
    const auto keep = [&first] {
        if (!first) first = std::current_exception();
    };
    for (TalkieLive* mode : {m_live.get(), m_bluetoothLive.get()}) {
        if (!mode) continue;
        try {
            co_await mode->close();
        } catch (...) {
            keep();
        }
    }
    if (m_input) {
        try {
            co_await m_input->close();
        } catch (...) {
            keep();
        }
    }
    try {
        co_await m_playback->close();
    } catch (...) {
        keep();
    }
    try {
        co_await m_output->close();
    } catch (...) {
        keep();
    }
    // On failure m_closed stays false and the guard stays registered. A later onClose() tries
    // again, and an erasure arriving before that goes through onClose() too.
    if (first) std::rethrow_exception(first);
    // The upkeep no longer runs while closing, so the claim has to be released here by hand.
    releaseFloor();
    m_floor.close();
    if (auto release = std::exchange(m_releaseGuard, {})) release();
    m_clipAuthors.clear();
    m_closed = true;
    closeLifecycle();
}

}  // namespace ulvox
