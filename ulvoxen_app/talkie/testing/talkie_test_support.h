// Scripted parts of a talkie room for the controller's tests: a room port
// over plain fields, a clip output whose playbacks the case ends, a
// microphone that records a fixed clip, and a floor port over a broadcast
// the case publishes observations on.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/ports/audio_ports.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/talkie/talkie_room_port.h"
#include "ulvoxen_app/talkie/transport_talkie_floors.h"

namespace ulvox::test {

// A short AAC clip of the test data (ULVOX_TALKIE_TEST_CLIP, set by the
// testing library).
inline LocalAacClip talkieClip() {
    // The static holds the bytes after the first call, so the file is read once per process while
    // each call inspects them anew. If the file can't be opened, the initializer throws, the
    // static stays unset and the next call tries again.
    static const Bytes bytes = [] {
        std::ifstream in(ULVOX_TALKIE_TEST_CLIP, std::ios::binary);
        if (!in) throw std::runtime_error("missing AAC clip " ULVOX_TALKIE_TEST_CLIP);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return LocalAacClip::inspect(bytes);
}

// Clip ids claimed once, shared by the rooms of one case (the database's
// single playback).
using ClaimedClips = std::shared_ptr<std::set<std::string>>;

// The case sets the public fields and the controller sees them on its next call. The room keeps a
// reference to the timer factory, which must outlive it.
class ScriptedTalkieRoom final : public TalkieRoomPort {
public:
    ScriptedTalkieRoom(VirtualTimerFactory& timers, ClaimedClips claimed)
        : m_timers(timers), m_claimed(std::move(claimed)) {}

    // The clip itself is ignored. The answer of stillWanted is recorded before a scripted failure
    // is thrown, so a failed send still leaves an entry in sends.
    QCoro::Task<bool> send(LocalAacClip, std::function<bool()> stillWanted) override {
        sends.push_back(stillWanted());
        if (sendFailure) throw StateError(*sendFailure);
        co_return accept;
    }
    QCoro::Task<bool> claimPlayback(std::string clipId) override {
        // insert reports true only when the id is new. Two rooms given the same set therefore
        // compete: the first claim of a clip wins and a later one, from either room, gets false.
        co_return m_claimed->insert(clipId).second;
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string clipId) override {
        const auto found = messages.find(clipId);
        if (found == messages.end()) co_return std::nullopt;
        // A copy: co_return moves from what it is given.
        co_return std::optional<Message>(found->second);
    }
    // Any message yields the same test clip; loads tells the case which ids were asked for, and in
    // what order.
    QCoro::Task<std::optional<LocalAacClip>> loadClip(Message message) override {
        loads.push_back(message.uniqueId);
        co_return talkieClip();
    }
    bool playbackAllowed() override { return allowPlayback; }
    bool permitted() override { return permit; }
    bool capturePermitted() override { return permitCapture; }
    std::set<std::string> excludedClips() override { return excluded; }
    std::optional<std::set<std::string>> allowedAuthors() override { return authors; }
    std::optional<std::string> authorName(const std::string& authorId) override {
        const auto found = names.find(authorId);
        if (found == names.end()) return std::nullopt;
        return found->second;
    }
    std::chrono::microseconds clock() override {
        // A fixed base plus the factory's virtual time: with now() at 5 ms the result is the base
        // plus 5'000 microseconds. It moves only as the case advances the timers.
        return std::chrono::microseconds(1'700'000'000'000'000) + m_timers.now();
    }
    // There is one slot: a new watcher replaces the one before it, and the returned function
    // empties the slot whoever holds it by then. That function uses the room, so the room must
    // still exist when it is called.
    std::function<void()> watchClips(std::function<void(const Message&)> onClip) override {
        m_onClip = std::move(onClip);
        return [this] { m_onClip = nullptr; };
    }
    std::function<void()> watchInputs(std::function<void()> onChange) override {
        m_onInputs = std::move(onChange);
        return [this] { m_onInputs = nullptr; };
    }

    // A received clip arrives: stored, then announced.
    void arrive(const Message& message) {
        // Storing comes first so that a watcher calling readMessage from inside its callback finds
        // the clip. A second arrival with the same id replaces the stored message.
        messages[message.uniqueId] = message;
        if (m_onClip) m_onClip(message);
    }
    void inputsChanged() {
        if (m_onInputs) m_onInputs();
    }
    bool watching() const { return m_onClip != nullptr; }

    std::map<std::string, Message> messages;
    // One entry per send: whether the clip was still wanted at that moment.
    std::vector<bool> sends;
    std::vector<std::string> loads;
    std::set<std::string> excluded;
    std::optional<std::set<std::string>> authors;
    std::map<std::string, std::string> names;
    bool accept = true;
    std::optional<std::string> sendFailure;
    bool allowPlayback = true;
    bool permit = true;
    bool permitCapture = true;

private:
    VirtualTimerFactory& m_timers;
    ClaimedClips m_claimed;
    std::function<void(const Message&)> m_onClip;
    std::function<void()> m_onInputs;
};

// Playbacks last until the case ends them or a stop comes.
class ScriptedTalkieOutput final : public TalkieAudioOutput {
public:
    bool available() const override { return availableNow; }
    SharedResult<void> play(const LocalAacClip& clip) override {
        ++plays;
        lastPlayed = clip;
        // Each play starts a new unfinished result. The caller gets a copy that shares its state,
        // which is how endPlayback can finish what the caller waits on.
        playing = SharedResult<void>();
        return *playing;
    }
    SharedResult<void> stop() override {
        ++stops;
        // The count falls with each failure: with failStops at 2, two stops fail and leave the
        // playback running, and the third ends it.
        if (failStops > 0) {
            --failStops;
            return SharedResult<void>::failed(StateError("output stuck"));
        }
        endPlayback();
        return SharedResult<void>::completed();
    }
    SharedResult<void> close() override {
        closed = true;
        // Unlike a failing stop, a failing close has already ended the playback by the time it
        // reports its error.
        endPlayback();
        if (failClose > 0) {
            --failClose;
            return SharedResult<void>::failed(StateError("output close failed"));
        }
        return SharedResult<void>::completed();
    }
    // Does nothing when no playback is left, so stop and close may follow each other in either
    // order. The check keeps a result from being completed twice.
    void endPlayback() {
        if (playing && !playing->isFinished()) playing->complete();
        playing.reset();
    }
    bool isPlaying() const { return playing && !playing->isFinished(); }

    bool availableNow = true;
    int plays = 0;
    std::optional<LocalAacClip> lastPlayed;
    int stops = 0;
    int failStops = 0;
    int failClose = 0;
    bool closed = false;
    std::optional<SharedResult<void>> playing;
};

// Every result is finished when it is returned, so no virtual time passes here. finish hands out
// the test clip whether or not start was called.
class ScriptedTalkieInput final : public TalkieAudioInput {
public:
    SharedResult<bool> start() override {
        ++starts;
        return SharedResult<bool>::completed(true);
    }
    SharedResult<std::optional<LocalAacClip>> finish() override {
        return SharedResult<std::optional<LocalAacClip>>::completed(std::optional<LocalAacClip>(talkieClip()));
    }
    SharedResult<void> cancel() override {
        ++cancels;
        if (failCancels > 0) {
            --failCancels;
            return SharedResult<void>::failed(StateError("microphone stuck"));
        }
        return SharedResult<void>::completed();
    }
    SharedResult<void> close() override {
        closed = true;
        return SharedResult<void>::completed();
    }
    int starts = 0;
    int cancels = 0;
    int failCancels = 0;
    bool closed = false;
};

// The floor of one room: observations the case publishes, the signals the
// room sends.
struct ScriptedFloor {
    // The port's send and allows read this struct through its address, so the floor must outlive
    // each port made from it.
    transport::TalkieFloorPort port(std::int64_t bound) {
        transport::TalkieFloorPort made;
        // The view takes a mapping that may drop items; this one passes each observation on
        // unchanged.
        made.observations = broadcast.view<transport::TalkieFloorObservation>(
            [](const transport::TalkieFloorObservation& observation) {
                return std::optional<transport::TalkieFloorObservation>(observation);
            });
        made.send = [this](TalkieFloorSignal signal, std::function<bool()> current) -> QCoro::Task<void> {
            // The signal is kept even when current() is false, with that answer beside it, so a
            // case can tell a stale send from a live one.
            sent.push_back({signal, current()});
            co_return;
        };
        made.allows = [this](const std::string& author) { return !refused.contains(author); };
        made.observationBound = bound;
        return made;
    }
    void observe(const std::string& peer, const TalkieFloorSignal& signal, const std::string& name = "Bea") {
        broadcast.publish({"scope", peer, name, signal});
    }
    int claims() const {
        int count = 0;
        // A signal that carries a state counts as a claim and one without it as a release: of
        // three sent, two with a state, claims() is 2 and releases() is 1.
        for (const auto& [signal, current] : sent) count += signal.state() ? 1 : 0;
        return count;
    }
    int releases() const { return static_cast<int>(sent.size()) - claims(); }

    transport::FeatureBroadcast<transport::TalkieFloorObservation> broadcast;
    std::vector<std::pair<TalkieFloorSignal, bool>> sent;
    std::set<std::string> refused;
};

}  // namespace ulvox::test
