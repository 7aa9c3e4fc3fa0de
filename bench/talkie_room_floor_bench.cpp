// 512 floor observations into an open, listening public talkie room, each
// through the room's whole upkeep (the floor's receive, the speakers' names,
// the floor upkeep, the capture's and the queue's context, the change
// notification), against its bound: TalkieFloor::receive of the same 512
// signals alone, in the same run (bench/bound_ratio.h). Each side's clock
// moves past the floor's replay memory before its batch, so both accept the
// same claims every time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "bench/bound_ratio.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/voice/talkie_floor.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/talkie_scopes.h"
#include "ulvoxen_app/talkie/talkie_room_controllers.h"

namespace {

using namespace ulvox;

// Feeds one fixed batch of observations to a complete room controller and to a bare floor, pass
// after pass. The signals are made once, and the room hears them through a broadcast while the
// floor is called directly. Each side reads its own clock variable, which its pass moves forward
// before the batch. The room's surroundings are small substitutes that answer at once, so the
// difference between the sides is the controller's own work.
constexpr int kObservations = 512;
constexpr std::chrono::seconds kPastReplays{31};

// The room's outside: everything allowed, nothing received.
class OpenRoom final : public TalkieRoomPort {
public:
    // Keeps a reference to the caller's clock, so a change there is seen at the next clock() call;
    // the variable must outlive the room.
    explicit OpenRoom(std::chrono::microseconds& now) : m_now(now) {}
    QCoro::Task<bool> send(LocalAacClip, std::function<bool()>) override { co_return true; }
    // Refuses every claim, so no clip playback is granted through this port.
    QCoro::Task<bool> claimPlayback(std::string) override { co_return false; }
    QCoro::Task<std::optional<Message>> readMessage(std::string) override { co_return std::nullopt; }
    QCoro::Task<std::optional<LocalAacClip>> loadClip(Message) override { co_return std::nullopt; }
    bool playbackAllowed() override { return true; }
    bool permitted() override { return true; }
    std::set<std::string> excludedClips() override { return {}; }
    std::chrono::microseconds clock() override { return m_now; }
    // The callbacks are dropped, so these watches never fire. The returned function does nothing
    // but can still be called.
    std::function<void()> watchClips(std::function<void(const Message&)>) override { return [] {}; }
    std::function<void()> watchInputs(std::function<void()>) override { return [] {}; }

private:
    std::chrono::microseconds& m_now;
};

// Reports itself available and completes each request immediately, so the room never waits for
// sound.
class SilentOutput final : public TalkieAudioOutput {
public:
    bool available() const override { return true; }
    SharedResult<void> play(const LocalAacClip&) override { return SharedResult<void>::completed(); }
    SharedResult<void> stop() override { return SharedResult<void>::completed(); }
    SharedResult<void> close() override { return SharedResult<void>::completed(); }
};

void BM_PublicRoomFloorObservations(benchmark::State& state) {
    std::vector<transport::TalkieFloorObservation> observations;
    for (int index = 0; index < kObservations; ++index) {
        // Every observation has its own peer id and a new token, so within a batch none repeats
        // another.
        observations.push_back({"public", "neighbour-" + std::to_string(index), "Neighbour",
                                TalkieFloorSignal(newToken(), true)});
    }

    // Nothing here advances these timers, so work that the room leaves to a timer stays out of the
    // figure. They are declared before the room, which holds a plain pointer to them, and so are
    // destroyed after it.
    VirtualTimerFactory timers;
    std::chrono::microseconds roomNow{1'700'000'000'000'000};
    transport::FeatureBroadcast<transport::TalkieFloorObservation> broadcast;
    TalkieControllerParts parts;
    parts.room = std::make_unique<OpenRoom>(roomNow);
    parts.output = std::make_unique<SilentOutput>();
    // Passes every observation on; an empty optional would filter it out.
    parts.port.observations = broadcast.view<transport::TalkieFloorObservation>(
        [](const transport::TalkieFloorObservation& observation) {
            return std::optional<transport::TalkieFloorObservation>(observation);
        });
    parts.port.allows = [](const std::string&) { return true; };
    // The bare floor below is given the same bound, so both sides work within the same capacity.
    parts.port.observationBound = transport::TalkieFloorPort::kPublicObservationBound;
    parts.guards = std::make_shared<MessageHistoryGuards>();
    parts.scope = std::make_shared<PublicTalkieScope>("me");
    parts.timers = &timers;
    // Takes over the parts, which are not used after this.
    PublicTalkieController room(std::move(parts), nullptr);
    // The room is set up once, before timing, so the passes measure observations and not the
    // opening of the room.
    room.onInit();
    room.context(true, true);
    room.setListening(true);

    // Starts at the room's time but is a separate variable; with a shared one, each side's pass
    // would also age the other's floor.
    std::chrono::microseconds floorNow = roomNow;
    TalkieFloor floor(transport::TalkieFloorPort::kPublicObservationBound, [&floorNow] { return floorNow; });

    bench::runAgainstBound(
        state,
        [&] {
            // Has to come before the publishing, because the tokens are the same in every pass and
            // would still be remembered without the jump.
            roomNow += kPastReplays;
            for (const auto& observation : observations) broadcast.publish(observation);
            // Asks for a result that depends on the batch, so the name lookup is part of the
            // measured work.
            benchmark::DoNotOptimize(room.floorSpeakerName());
        },
        [&] {
            floorNow += kPastReplays;
            for (const auto& observation : observations) floor.receive(observation.peerId, observation.signal);
            benchmark::DoNotOptimize(floor.busy());
        });
    state.counters["observations"] = kObservations;
    // Read after the last pass, it shows how many speakers the room's floor then holds, a check
    // that observations really were taken in.
    state.counters["speakers"] = static_cast<double>(room.floor().speakers().size());
}

BENCHMARK(BM_PublicRoomFloorObservations)->Unit(benchmark::kMicrosecond);

}  // namespace
