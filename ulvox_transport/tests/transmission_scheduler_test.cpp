// The transmission scheduler: admission per rank in both configurations in
// use, ordering, yielding between steps, scope retirement, close and every
// error; and the priority of mesh frames and application envelopes.
#include "ulvox_transport/mesh/transmission_scheduler.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ulvox_protocol/json.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using P = TransmissionPriority;
using D = TransmissionDomain;

// Finishes without ever suspending, so a send that uses it completes as soon as its turn comes and
// its outcome depends on the scheduler alone.
QCoro::Task<void> writeNothing() { co_return; }
const TransmissionScheduler::Write noWrite = [] { return writeNothing(); };

// The gate is taken by value because a coroutine copies its parameters into its own frame; the
// wait then does not depend on the lambda that started it. Returning true tells the scheduler that
// the transmission is finished, while false would ask for another turn.
QCoro::Task<bool> awaitGate(SharedResult<void> gate) {
    co_await gate;
    co_return true;
}

// Gives the scheduler tests two kinds of step: one that holds its slot and bytes until the shared
// gate opens, and one that leaves a trace in the log. A test blocks the scheduler with the first
// kind, queues work behind it, opens the gate and compares the log with the expected order.
class TransmissionSchedulerTest : public test::AsyncTest {
protected:
    // Opens the gate before the base class tears down, so that steps still suspended on it can run
    // to their end. Several tests have opened it already, so complete() has to accept a second
    // call.
    void TearDown() override {
        gate.complete();
        test::AsyncTest::TearDown();
    }

    // A step that stays running until the gate opens.
    TransmissionScheduler::Step blocked() {
        // Captures a copy of the gate instead of the fixture. Copies share one state, so a single
        // complete() on the member releases all the blocked steps together.
        return [gate = gate] { return awaitGate(gate); };
    }

    // A step that records `name` and completes at once.
    TransmissionScheduler::Step recorded(std::string name) {
        // The name is logged when the step runs, not when it is scheduled, so the log shows
        // execution order. The captures live in the lambda and not in the coroutine frame; the
        // body reads them without suspending first.
        return [this, name]() -> QCoro::Task<bool> {
            log.push_back(name);
            co_return true;
        };
    }

    // Holds `count` transmissions of `size` bytes in flight at rank 0.
    void fill(TransmissionScheduler& scheduler, int count, std::int64_t size) {
        // Rank 0 may use the whole budget and all 16 slots, so these are admitted at once as long
        // as the caller stays within both. The first one occupies the drain loop and the others
        // stay queued behind it, yet each counts as in flight.
        for (int i = 0; i < count; ++i) scheduler.schedule(size, P::emergency, blocked());
    }

    SharedResult<void> gate;
    std::vector<std::string> log;
};

// Both tables follow from the rank: bytes are budget - rank * reservation and slots are 16 - rank.
// With 131072 and 23552, rank 5 has 131072 - 5 * 23552 = 13312 bytes and 11 slots. What a lower
// rank cannot use stays free for more urgent writes.
struct Configuration {
    const char* user;
    std::int64_t budget;
    std::int64_t reservation;
    std::array<std::int64_t, 6> bytesPerRank;
    std::array<std::size_t, 6> slotsPerRank;
};

// The two configurations in use and the room each rank has.
const Configuration kConfigurations[] = {
    {"secure session", 1048576, 65536, {1048576, 983040, 917504, 851968, 786432, 720896}, {16, 15, 14, 13, 12, 11}},
    {"Bluetooth and Bitchat send queues", 131072, 23552, {131072, 107520, 83968, 60416, 36864, 13312},
     {16, 15, 14, 13, 12, 11}},
};

// Rank 0 to 4 are the own priorities; rank 5 is Bitchat media.
std::pair<P, D> rankedWrite(int rank) {
    // Media in the bitchat domain sits one rank below own media, which is rank 4. The cast for the
    // other ranks relies on the enumerators being numbered 0 to 4 in order of urgency.
    if (rank == 5) return {P::media, D::bitchat};
    return {static_cast<P>(rank), D::ulvoxen};
}

TEST_F(TransmissionSchedulerTest, AdmissionPerRankMatchesTheTable) {
    for (const auto& configuration : kConfigurations) {
        for (int rank = 0; rank < 6; ++rank) {
            SCOPED_TRACE(std::string(configuration.user) + ", rank " + std::to_string(rank));
            const auto [priority, domain] = rankedWrite(rank);
            const auto available = configuration.bytesPerRank[static_cast<std::size_t>(rank)];
            // A write may not exceed the reservation, nor the room of its rank. The second limit
            // matters for rank 5 of the smaller configuration, where 13312 is less than 23552 and
            // a larger write would be refused outright instead of waiting.
            const auto size = std::min(configuration.reservation, available);
            // Bytes: admitted with exactly `available` in flight afterwards;
            // waits when one byte more would be.
            for (const std::int64_t extra : {0, 1}) {
                TransmissionScheduler scheduler(configuration.budget, configuration.reservation);
                // Leaves exactly room for the write when extra is 0, and one byte too little when
                // it is 1. For rank 0 of the smaller configuration the filler is 131072 - 23552 =
                // 107520 bytes, sent as four pieces of 23552 and one of 13312, since no piece may
                // exceed the reservation.
                auto remaining = available - size + extra;
                while (remaining > 0) {
                    const auto piece = std::min(remaining, configuration.reservation);
                    scheduler.schedule(piece, P::emergency, blocked());
                    remaining -= piece;
                }
                const auto before = scheduler.inFlightCount();
                scheduler.schedule(size, priority, blocked(), domain);
                // The count covers admitted transmissions whether or not their step has started,
                // and a waiting one is left out. An unchanged count therefore means that the write
                // was held back.
                EXPECT_EQ(scheduler.inFlightCount(), extra == 0 ? before + 1 : before) << "extra " << extra;
            }
            // Slots: admitted while fewer than 16 - rank are in flight.
            const auto slots = configuration.slotsPerRank[static_cast<std::size_t>(rank)];
            // One byte each keeps the byte budget out of play, so the slot limit decides. At rank
            // 5, 10 held become 11, while 11 held stay 11.
            for (const std::size_t held : {slots - 1, slots}) {
                TransmissionScheduler scheduler(configuration.budget, configuration.reservation);
                fill(scheduler, static_cast<int>(held), 1);
                scheduler.schedule(1, priority, blocked(), domain);
                EXPECT_EQ(scheduler.inFlightCount(), held == slots ? held : held + 1) << "held " << held;
            }
        }
    }
}

TEST_F(TransmissionSchedulerTest, ConstructionNeedsFiveReservations) {
    EXPECT_NO_THROW(TransmissionScheduler(131072, 23552));
    EXPECT_NO_THROW(TransmissionScheduler(TransmissionScheduler::kSessionBudget,
                                          TransmissionScheduler::kSessionReservation));
    // Each pair breaks one rule: 117759 is one byte short of five reservations of 23552, and a
    // reservation of zero or less is refused even though the budget would cover it.
    const std::pair<std::int64_t, std::int64_t> refused[] = {{5 * 23552 - 1, 23552}, {131072, 0}, {131072, -1}};
    for (const auto& [budget, reservation] : refused) {
        // The bindings are captured through initializers because not every compiler lets a lambda
        // capture a structured binding directly.
        test::expectError<ArgumentError>([&budget = budget, &reservation = reservation] { TransmissionScheduler(budget, reservation); },
                                         "Insufficient transmission reservations");
    }
}

TEST_F(TransmissionSchedulerTest, SizeMustBeFromOneToTheReservation) {
    TransmissionScheduler scheduler(131072, 23552);
    // Tests both edges, with 23553 one above the reservation. send() reports the refusal through
    // its result, whereas trySend() throws to the caller, so the two need different checks.
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{23553}}) {
        auto result = scheduler.send(size, P::message, noWrite);
        EXPECT_EQ(run(test::captureOutcome(result)), test::errorOutcome<ArgumentError>("Invalid transmission size"));
        test::expectError<ArgumentError>(
            [&] { scheduler.trySend(size, P::message, nullptr, noWrite); },
            "Invalid transmission size");
    }
    EXPECT_EQ(scheduler.inFlightCount(), 0u);
}

TEST_F(TransmissionSchedulerTest, BitchatSizeMustFitItsRank) {
    TransmissionScheduler scheduler(131072, 23552);
    // Rank 5 has 13312 bytes even when nothing is in flight, so a write of 13313 could never be
    // admitted and must fail at once rather than wait forever. The same size would fit own media,
    // whose rank has 36864.
    auto refused = scheduler.schedule(13313, P::media, blocked(), D::bitchat);
    EXPECT_EQ(run(test::captureOutcome(refused)),
              test::errorOutcome<ArgumentError>("Insufficient foreign transmission reservations"));
    // trySend() takes no domain and applies the bitchat ranks by itself, so it meets the same
    // limit.
    test::expectError<ArgumentError>([&] { scheduler.trySend(13313, P::media, nullptr, noWrite); },
                                     "Insufficient foreign transmission reservations");
    scheduler.schedule(13312, P::media, blocked(), D::bitchat);
    EXPECT_EQ(scheduler.inFlightCount(), 1u);
}

TEST_F(TransmissionSchedulerTest, SendRunsTheWriteOnceAndCompletes) {
    TransmissionScheduler scheduler(131072, 23552);
    int writes = 0;
    auto result = scheduler.send(100, P::message, [&writes]() -> QCoro::Task<void> {
        ++writes;
        co_return;
    });
    run(test::captureOutcome(result));
    EXPECT_FALSE(result.isFailed());
    EXPECT_EQ(writes, 1);
    // Completion has to give back both the slot and the 100 bytes, or later writes would find less
    // room than there is.
    EXPECT_TRUE(scheduler.isEmpty());
    EXPECT_EQ(scheduler.bytesInFlight(), 0);
}

TEST_F(TransmissionSchedulerTest, TrySendAdmitsInTheBitchatDomainOrAnswersNone) {
    TransmissionScheduler scheduler(131072, 23552);
    fill(scheduler, 14, 1);  // Bitchat control is rank 2: 14 slots
    EXPECT_FALSE(scheduler.trySend(1, P::control, nullptr, noWrite).has_value());
    // Emergency in the bitchat domain is rank 1 with 15 slots, so it takes the fifteenth where
    // control was turned away without being queued.
    EXPECT_TRUE(scheduler.trySend(1, P::emergency, nullptr, noWrite).has_value());
    EXPECT_EQ(scheduler.inFlightCount(), 15u);
}

// Own message and bitchat control share rank 2 for admission, yet the control step runs first
// although message A arrived earlier. The running order thus compares priority first, then domain,
// then arrival; the admission rank does not decide it.
TEST_F(TransmissionSchedulerTest, MostUrgentFirstEarliestAmongEqualsOwnBeforeBitchat) {
    TransmissionScheduler scheduler(131072, 23552);
    scheduler.schedule(1, P::media, blocked());  // occupies the drain loop
    scheduler.schedule(1, P::message, recorded("message A"));
    scheduler.schedule(1, P::media, recorded("media"));
    scheduler.schedule(1, P::control, recorded("bitchat control"), D::bitchat);
    scheduler.schedule(1, P::control, recorded("own control"));
    scheduler.schedule(1, P::message, recorded("message B"));
    gate.complete();
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"own control", "bitchat control", "message A", "message B", "media"}));
    EXPECT_TRUE(scheduler.isEmpty());
}

TEST_F(TransmissionSchedulerTest, StepReportingFalseYieldsToAMoreUrgentOne) {
    TransmissionScheduler scheduler(131072, 23552);
    int calls = 0;
    // The step is called once per piece and reports true on its third call. It reads its captures
    // again after the wait, so the scheduler must keep the lambda alive while the step is
    // suspended.
    auto media = scheduler.schedule(10, P::media, [&]() -> QCoro::Task<bool> {
        log.push_back("media piece");
        co_await gate;
        co_return ++calls == 3;
    });
    auto urgent = scheduler.schedule(10, P::emergency, recorded("emergency"));
    EXPECT_TRUE(scheduler.hasHigherPriority(P::media));
    EXPECT_TRUE(scheduler.hasHigherPriority(P::control));
    EXPECT_FALSE(scheduler.hasHigherPriority(P::emergency));
    gate.complete();
    settle();
    // The first piece was already running when the emergency arrived, so it is not interrupted.
    // Its false puts the media transmission back behind the emergency, and the last two pieces
    // follow with the gate already open.
    EXPECT_EQ(log, (std::vector<std::string>{"media piece", "emergency", "media piece", "media piece"}));
    EXPECT_TRUE(media.isFinished());
    EXPECT_FALSE(media.isFailed());
    EXPECT_TRUE(urgent.isFinished());
}

TEST_F(TransmissionSchedulerTest, HigherPriorityOnlyForStrictlyMoreUrgent) {
    TransmissionScheduler scheduler(131072, 23552);
    scheduler.schedule(1, P::control, blocked());
    scheduler.schedule(1, P::control, blocked());
    // Equal priority does not count as higher, so a long transmission is not asked to give way to
    // its own class.
    EXPECT_FALSE(scheduler.hasHigherPriority(P::control));
    EXPECT_TRUE(scheduler.hasHigherPriority(P::message));
}

TEST_F(TransmissionSchedulerTest, FailingStepFailsOnlyItsTransmission) {
    TransmissionScheduler scheduler(131072, 23552);
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // error therefore arrives through the task and not out of the call itself.
    auto failing = scheduler.schedule(1, P::message, []() -> QCoro::Task<bool> {
        throw FormatError("Invalid frame");
        co_return true;
    });
    auto next = scheduler.schedule(1, P::message, recorded("next"));
    settle();
    EXPECT_EQ(run(test::captureOutcome(failing)), test::errorOutcome<FormatError>("Invalid frame"));
    EXPECT_FALSE(next.isFailed());
    EXPECT_EQ(log, (std::vector<std::string>{"next"}));
    EXPECT_FALSE(scheduler.isClosed());
}

TEST_F(TransmissionSchedulerTest, FailingOnAdmittedFailsOnlyItsTransmission) {
    TransmissionScheduler scheduler(131072, 23552);
    // The last argument is called on admission, before the step. When it throws, the step is
    // skipped, the slot is given back and the scheduler goes on to serve the next write.
    auto failing = scheduler.schedule(1, P::message, recorded("never"), D::ulvoxen, nullptr,
                                      [] { throw StateError("Session closed"); });
    EXPECT_EQ(run(test::captureOutcome(failing)), test::errorOutcome<StateError>("Session closed"));
    EXPECT_TRUE(scheduler.isEmpty());
    run(test::captureOutcome(scheduler.schedule(1, P::message, recorded("after"))));
    EXPECT_EQ(log, (std::vector<std::string>{"after"}));
}

TEST_F(TransmissionSchedulerTest, FailingBeforeStepClosesTheSchedulerWithItsError) {
    // The third constructor argument runs ahead of a step and belongs to the scheduler, not to one
    // transmission. Its failure therefore closes the whole scheduler: the admitted write gets the
    // original error, and later writes get the general closed error.
    TransmissionScheduler scheduler(131072, 23552, []() -> QCoro::Task<void> {
        throw TimeoutError("Pacing failed");
        co_return;
    });
    auto first = scheduler.schedule(1, P::message, recorded("never"));
    settle();
    EXPECT_TRUE(scheduler.isClosed());
    EXPECT_EQ(run(test::captureOutcome(first)), test::errorOutcome<TimeoutError>("Pacing failed"));
    EXPECT_EQ(run(test::captureOutcome(scheduler.schedule(1, P::message, recorded("late")))),
              test::errorOutcome<StateError>("Transmission link closed"));
    EXPECT_TRUE(log.empty());
}

TEST_F(TransmissionSchedulerTest, RetiredScopeFailsWaitingQueuedAndRunningTransmissions) {
    TransmissionScheduler scheduler(131072, 23552);
    auto scope = std::make_shared<TransmissionScope>();
    auto running = scheduler.schedule(1, P::control, blocked(), D::ulvoxen, scope);
    auto queued = scheduler.schedule(1, P::control, recorded("queued"), D::ulvoxen, scope);
    auto unrelated = scheduler.schedule(1, P::control, recorded("unrelated"));
    // Three scheduled above and nine here make 12, and own media is admitted while fewer than 12
    // are in flight.
    fill(scheduler, 9, 1);  // 12 in flight: media must wait
    auto waiting = scheduler.schedule(1, P::media, recorded("waiting"), D::ulvoxen, scope);
    EXPECT_EQ(scheduler.inFlightCount(), 12u);

    scope->retire();
    // Retiring twice must change nothing more; a second release of the same slots would spoil the
    // count checked below.
    scope->retire();
    const auto retired = test::errorOutcome<StateError>("Transmission purpose retired");
    // The running one fails at once but keeps its slot until its step returns.
    EXPECT_TRUE(running.isFailed());
    EXPECT_TRUE(queued.isFailed());
    // Of the 12, the queued one gives up its slot at once and the running one does not. The
    // waiting one was never counted, and though 11 in flight would now leave room for media, its
    // step must not run.
    EXPECT_EQ(scheduler.inFlightCount(), 11u);
    EXPECT_EQ(run(test::captureOutcome(running)), retired);
    EXPECT_EQ(run(test::captureOutcome(queued)), retired);
    EXPECT_EQ(run(test::captureOutcome(waiting)), retired);

    gate.complete();
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"unrelated"}));
    EXPECT_TRUE(scheduler.isEmpty());
    // An already retired scope refuses new work.
    EXPECT_EQ(run(test::captureOutcome(scheduler.schedule(1, P::control, recorded("late"), D::ulvoxen, scope))),
              retired);
    test::expectError<StateError>([&] { scheduler.trySend(1, P::control, scope, noWrite); },
                                  "Transmission purpose retired");
}

TEST_F(TransmissionSchedulerTest, CloseFailsEverythingAndRefusesNewWork) {
    TransmissionScheduler scheduler(131072, 23552);
    auto running = scheduler.schedule(1, P::message, blocked());
    // With the running message this makes 12 in flight, so the media write below stays waiting and
    // close() meets both kinds.
    fill(scheduler, 11, 1);
    auto waiting = scheduler.schedule(1, P::media, recorded("waiting"));
    scheduler.close();
    scheduler.close();
    const auto closed = test::errorOutcome<StateError>("Transmission link closed");
    EXPECT_EQ(run(test::captureOutcome(running)), closed);
    EXPECT_EQ(run(test::captureOutcome(waiting)), closed);
    // The gate is still shut here, so close() empties the count without waiting for the running
    // step. Retiring a scope differs, as there the running step keeps its slot.
    EXPECT_TRUE(scheduler.isEmpty());
    EXPECT_EQ(scheduler.bytesInFlight(), 0);
    EXPECT_EQ(run(test::captureOutcome(scheduler.send(1, P::message, noWrite))), closed);
    test::expectError<StateError>([&] { scheduler.trySend(1, P::message, nullptr, noWrite); },
                                  "Transmission link closed");
    EXPECT_TRUE(log.empty());
}

TEST_F(TransmissionSchedulerTest, CloseWithAnErrorFailsTransmissionsInFlightWithIt) {
    TransmissionScheduler scheduler(131072, 23552);
    auto running = scheduler.schedule(1, P::message, blocked());
    fill(scheduler, 11, 1);
    auto waiting = scheduler.schedule(1, P::media, recorded("waiting"));
    // The given error goes to transmissions already admitted. A write still waiting for room gets
    // the general closed error, because it was never in flight.
    scheduler.close(std::make_exception_ptr(StateError("Session closed")));
    EXPECT_EQ(run(test::captureOutcome(running)), test::errorOutcome<StateError>("Session closed"));
    EXPECT_EQ(run(test::captureOutcome(waiting)), test::errorOutcome<StateError>("Transmission link closed"));
}

TEST_F(TransmissionSchedulerTest, FreedRoomAdmitsAWaitingCaller) {
    TransmissionScheduler scheduler(131072, 23552);
    fill(scheduler, 12, 1);
    auto waiting = scheduler.schedule(1, P::media, recorded("waiting"));
    // A count of 12 and not 13 shows that the media write is waiting, so its later run must come
    // from a slot freed by the gate.
    EXPECT_EQ(scheduler.inFlightCount(), 12u);
    gate.complete();
    settle();
    EXPECT_FALSE(waiting.isFailed());
    EXPECT_EQ(log, (std::vector<std::string>{"waiting"}));
}

// Far more writes than slots, of two classes: each waits in its class's
// queue, is let in as room frees, and runs once, in arrival order within
// its class. A lost or doubled wake-up stalls or repeats a write.
TEST_F(TransmissionSchedulerTest, BurstBeyondTheSlotsRunsEachWriteOnceInOrderPerClass) {
    TransmissionScheduler scheduler(1048576, 65536);
    scheduler.schedule(1, P::media, blocked());  // occupies the drain loop
    constexpr int kPerClass = 60;
    std::vector<SharedResult<void>> results;
    for (int i = 0; i < kPerClass; ++i) {
        results.push_back(scheduler.schedule(1000, P::message, recorded("message " + std::to_string(i))));
        results.push_back(scheduler.schedule(1000, P::control, recorded("control " + std::to_string(i))));
    }
    // Messages are let in below 14 in flight and controls below 15. The blocked media step and
    // seven writes of each class therefore make 15, and the remaining 106 wait.
    EXPECT_LE(scheduler.inFlightCount(), TransmissionScheduler::kSlots);
    gate.complete();
    settle();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(2 * kPerClass));
    // Each class is compared by itself, since arrival order is promised within a class and not
    // between the two.
    for (const std::string kind : {"message ", "control "}) {
        std::vector<std::string> ofKind;
        std::copy_if(log.begin(), log.end(), std::back_inserter(ofKind),
                     [&kind](const std::string& entry) { return entry.starts_with(kind); });
        ASSERT_EQ(ofKind.size(), static_cast<std::size_t>(kPerClass));
        for (int i = 0; i < kPerClass; ++i) EXPECT_EQ(ofKind[static_cast<std::size_t>(i)], kind + std::to_string(i));
    }
    for (const auto& result : results) EXPECT_TRUE(result.isFinished() && !result.isFailed());
    EXPECT_TRUE(scheduler.isIdle());
}

// The body is stored as JSON text, not as a map. Without a local priority the key is left out
// altogether, so the case of an absent key is tested too.
ValueMap frameWithBody(const std::string& body, const char* localPriority = nullptr) {
    ValueMap frame;
    frame.set("body", body);
    if (localPriority) frame.set("_localPriority", localPriority);
    return frame;
}

TEST(FramePriorityTest, ByBodyKind) {
    struct Case {
        const char* body;
        const char* localPriority;
        P expected;
    };
    // The cases also fix which field wins: alert beats express, and bulk beats a local priority.
    // Express counts at 1 but not at 2. For data, an unknown local priority such as "urgent" falls
    // back to message, while an unlisted or absent kind gives publicPost.
    const Case cases[] = {
        {R"({"kind":"public","express":1})", nullptr, P::control},
        {R"({"kind":"public","alert":true,"express":1})", nullptr, P::emergency},
        {R"({"kind":"public","express":2})", nullptr, P::publicPost},
        {R"({"kind":"public","alert":false})", nullptr, P::publicPost},
        {R"({"kind":"presence"})", nullptr, P::control},
        {R"({"kind":"leave"})", nullptr, P::control},
        {R"({"kind":"receipt"})", nullptr, P::control},
        {R"({"kind":"custodyReceipt"})", nullptr, P::control},
        {R"({"kind":"transientData"})", nullptr, P::control},
        {R"({"kind":"talkieFloor"})", nullptr, P::control},
        {R"({"kind":"areaVoiceData","bulk":true})", nullptr, P::media},
        {R"({"kind":"areaVoiceData"})", nullptr, P::control},
        {R"({"kind":"data","bulk":true})", "emergency", P::media},
        {R"({"kind":"data"})", "emergency", P::emergency},
        {R"({"kind":"data"})", "publicPost", P::publicPost},
        {R"({"kind":"data"})", "urgent", P::message},
        {R"({"kind":"data"})", nullptr, P::message},
        {R"({"kind":"directReceipt"})", nullptr, P::publicPost},
        {R"({"kind":"selfTest"})", nullptr, P::publicPost},
        {R"({"version":4})", nullptr, P::publicPost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto frame = frameWithBody(c.body, c.localPriority);
        EXPECT_EQ(framePriority(frame), c.expected);
        // A decoded body spares the parse and gives the same answer.
        const auto decoded = parseJson(c.body);
        // The frame's own body is not valid JSON here, so the right answer can come only from the
        // decoded map. The local priority is still read from the frame.
        EXPECT_EQ(framePriority(frameWithBody("not json", c.localPriority), decoded.map()), c.expected);
    }
}

TEST(ApplicationTransmissionPriorityTest, InRuleOrder) {
    struct Case {
        const char* envelope;
        P expected;
    };
    // Several envelopes match more than one rule, which pins the order: ack and file are decided
    // before sos, and sos before safety. Values must also have the right form, so a sosUpdate that
    // is no map, or express given as true instead of 1, leaves the envelope at message.
    const Case cases[] = {
        {R"({"type":"ack","payload":{"sos":true}})", P::control},
        {R"({"type":"ping"})", P::control},
        {R"({"type":"pong"})", P::control},
        {R"({"type":"file","payload":{"sos":true}})", P::media},
        {R"({"type":"message","payload":"text"})", P::message},
        {R"({"type":"message"})", P::message},
        {R"({"payload":{"messageType":"file","sos":true}})", P::media},
        {R"({"payload":{"sos":true,"safety":true}})", P::emergency},
        {R"({"payload":{"sosUpdate":{"state":1}}})", P::emergency},
        {R"({"payload":{"sosUpdate":"no map"}})", P::message},
        {R"({"payload":{"safety":true,"express":1}})", P::control},
        {R"({"payload":{"express":1}})", P::control},
        {R"({"payload":{"express":true}})", P::message},
        {R"({"payload":{"arrival":{"at":1}}})", P::control},
        {R"({"payload":{"text":"hello"}})", P::message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        EXPECT_EQ(applicationTransmissionPriority(parseJson(c.envelope).asMap()), c.expected);
    }
}

TEST(TransmissionPriorityTest, NamesRoundTripInRankOrder) {
    const P all[] = {P::emergency, P::control, P::message, P::publicPost, P::media};
    for (int rank = 0; rank < 5; ++rank) {
        // The position in the array is the expected rank, so reordering the list or the ranks
        // breaks the check.
        const auto priority = all[rank];
        EXPECT_EQ(transmissionPriorityRank(priority), rank);
        EXPECT_EQ(transmissionPriorityFromName(transmissionPriorityName(priority)), priority);
    }
    EXPECT_EQ(transmissionPriorityName(P::publicPost), "publicPost");
    // Names are matched with their exact case, and an unknown one gives no value instead of a
    // default.
    EXPECT_EQ(transmissionPriorityFromName("Media"), std::nullopt);
}

}  // namespace
}  // namespace ulvox
