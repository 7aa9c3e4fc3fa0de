// BeaconMode over a memory record store: loading, activation, the exit
// with the code and its counted tries, the exit from the owner's phone, and
// the exclusive rule that refuses a second operation instead of queueing it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/beacon/beacon_mode.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"
#include "ulvoxen_app/safety/beacon/tests/beacon_fixtures.h"

namespace ulvox::test {
namespace {

using safety::BeaconClockReading;
using safety::BeaconState;
using Step = MemoryBeaconRecords::Step;

constexpr const char* kRightCode = "482915";
// Differs from the right code in the last digit alone, so a comparison that stopped early would
// take it for right.
constexpr const char* kWrongCode = "482916";

// The record store belongs to the fixture and not to the mode, so closing one mode and making
// another over the same records plays a restart of the app.
class BeaconModeTest : public AsyncTest {
protected:
    void SetUp() override { mode = makeMode(); }
    // The mode is closed while the base fixture is still set up, hence before
    // AsyncTest::TearDown(). A test that already closed its mode gets a second onClose() here,
    // which has to be harmless.
    void TearDown() override {
        if (mode) run(mode->onClose());
        AsyncTest::TearDown();
    }

    std::unique_ptr<safety::BeaconMode> makeMode(std::string owner = kOwner) {
        // Liveness is a callback that reads liveFlag whenever the mode asks, so a test can end it
        // in mid-operation. The fixed id source lets tests compare activeId() with a known value.
        return std::make_unique<safety::BeaconMode>(records, std::move(owner), [this] { return liveFlag; },
                                                    [] { return std::string(kRecordId); });
    }

    // Returns the reading as it stands when the mode asks, not when the reader was made, and
    // counts it, so a test can prove that a refused try never reached the clock.
    safety::BeaconMode::ClockReader clockReader() {
        return [this]() -> QCoro::Task<BeaconClockReading> {
            ++clockReads;
            co_return clock;
        };
    }

    // Loads first because a new mode starts in restoring. The empty check and hook leave the
    // activation without a condition or a step of its own.
    void activate(std::shared_ptr<const BeaconConfiguration> configuration = beaconConfiguration()) {
        run(mode->load());
        run(mode->activate(std::move(configuration), kRightCode, {}, {}));
    }

    // A wrong code comes back as false, while a refusal or a failure leaves run() as an exception,
    // so callers must treat the two differently. The hook runs after the code has matched and
    // before the record is deleted.
    bool tryCode(const std::string& code, safety::BeaconMode::Hook beforeRemoval = {}) {
        return run(mode->exitWithCode(code, {}, std::move(beforeRemoval), clockReader()));
    }

    // Decodes the stored text instead of asking the mode, so it shows what a restart would find.
    // It needs a stored record, since it dereferences records.data, and one written for kOwner.
    int storedFailures() const {
        return safety::BeaconRecord::decode(*records.data, kOwner).attempts().failures();
    }

    // These members stand before mode so that they are destroyed after it: the mode works on the
    // records, and its callback reads liveFlag.
    MemoryBeaconRecords records;
    bool liveFlag = true;
    // The boot comes first, then the milliseconds elapsed in it: boot 1, five seconds in.
    BeaconClockReading clock{1, 5'000};
    int clockReads = 0;
    std::unique_ptr<safety::BeaconMode> mode;
};

TEST_F(BeaconModeTest, LoadsOrdinaryWithoutARecordAndClosesOrdinaryUseUntilThen) {
    EXPECT_EQ(mode->state(), BeaconState::restoring);
    // Until the load has shown that no record exists, the phone might be a beacon, so ordinary use
    // stays closed.
    EXPECT_FALSE(mode->allowsOrdinary());
    run(mode->load());
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
    EXPECT_TRUE(mode->allowsOrdinary());
    EXPECT_EQ(mode->configuration(), nullptr);
    EXPECT_FALSE(mode->activeId());
    EXPECT_FALSE(mode->holdsMarker());
}

TEST_F(BeaconModeTest, AnActivationIsStoredAndComesBackAfterARestart) {
    const auto configuration = beaconConfiguration();
    bool closedBeforeSave = false;
    run(mode->load());
    run(mode->activate(configuration, kRightCode, {}, [&]() -> QCoro::Task<void> {
        // The ordinary work closes before anything is written.
        EXPECT_EQ(mode->state(), BeaconState::restoring);
        EXPECT_FALSE(records.data);
        closedBeforeSave = true;
        co_return;
    }));
    EXPECT_TRUE(closedBeforeSave);
    EXPECT_EQ(mode->state(), BeaconState::active);
    // Compares addresses: the running mode holds the very object it was given. After the restart
    // below the configuration is decoded into a new object, so there the contacts are compared by
    // value.
    EXPECT_EQ(mode->configuration(), configuration.get());
    EXPECT_EQ(mode->activeId(), std::optional<std::string>(kRecordId));
    EXPECT_TRUE(mode->holdsMarker());
    EXPECT_FALSE(mode->allowsOrdinary());
    ASSERT_TRUE(records.data);
    // The digits of the code must not appear in the stored text.
    EXPECT_EQ(records.data->find(kRightCode), std::string::npos);

    run(mode->onClose());
    // The new mode has nothing but the store to go by, so what it reports from here on was really
    // saved.
    mode = makeMode();
    run(mode->load());
    EXPECT_EQ(mode->state(), BeaconState::active);
    ASSERT_NE(mode->configuration(), nullptr);
    EXPECT_EQ(mode->configuration()->contacts(), configuration->contacts());
    EXPECT_EQ(storedFailures(), 0);
}

TEST_F(BeaconModeTest, ACodeThatMayNotBeChosenLeavesTheModeOrdinary) {
    run(mode->load());
    expectTaskError<FormatError>(mode->activate(beaconConfiguration(), "123456", {}, {}), safety::kInvalidOwnerCode);
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
    EXPECT_FALSE(records.data);
    // The error must also free the exclusive slot, or every later operation would be refused.
    EXPECT_FALSE(mode->busy());
}

TEST_F(BeaconModeTest, AnActivationWithdrawnMidWayStoresNothing) {
    // Withdrawn while the ordinary work closes.
    run(mode->load());
    // Starts true so that the activation is admitted. The hook then turns it false, and the next
    // time the mode asks, the answer stops it before the save.
    bool allowed = true;
    expectTaskError<FeatureAdmissionCancelled>(
        mode->activate(beaconConfiguration(), kRightCode, [&] { return allowed; },
                       [&]() -> QCoro::Task<void> {
                           allowed = false;
                           co_return;
                       }),
        "FeatureAdmissionCancelled");
    EXPECT_FALSE(records.data);
    // Not ordinary: the ordinary work has already been closed by then, so the mode waits for a new
    // load() to settle its state, as the next part does.
    EXPECT_EQ(mode->state(), BeaconState::needsRetry);
    EXPECT_FALSE(mode->holdsMarker());

    // Withdrawn while the record is being written: the guard after the
    // write refuses it and nothing of it stays.
    run(mode->load());
    allowed = true;
    // Set before the activation starts, since a hold placed later could miss the save.
    records.holdNext(Step::save);
    // The loop below runs events until the save waits inside the store. Clearing allowed before
    // that could stop the activation at an earlier check and leave this case untested.
    auto activating = mode->activate(beaconConfiguration(), kRightCode, [&] { return allowed; }, {});
    while (!records.holding()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Must change before release(), so that the checks made after the pause find the permission
    // gone.
    allowed = false;
    records.release();
    expectTaskError<FeatureAdmissionCancelled>(std::move(activating), "FeatureAdmissionCancelled");
    EXPECT_FALSE(records.data);
    EXPECT_EQ(mode->state(), BeaconState::needsRetry);
}

TEST_F(BeaconModeTest, AStoreFailureDuringActivationLeavesNeedsRetryWithoutTheMarker) {
    run(mode->load());
    // The store throws before it assigns the data. The mode still does not fall back to ordinary,
    // and ordinary use stays closed.
    records.failNext(Step::save);
    expectTaskError<StateError>(mode->activate(beaconConfiguration(), kRightCode, {}, {}), "Storage failed");
    EXPECT_EQ(mode->state(), BeaconState::needsRetry);
    EXPECT_FALSE(mode->holdsMarker());
    EXPECT_FALSE(mode->allowsOrdinary());
}

TEST_F(BeaconModeTest, AForeignOrMalformedRecordPutsTheModeInNeedsRetry) {
    const struct {
        const char* name;
        std::string owner;
        std::string data;
        const char* message;
    } cases[] = {
        {"foreign owner", "another-profile", "", safety::kInvalidSavedRecord},
        {"not JSON", kOwner, "{", "Invalid JSON"},
        {"wrong shape", kOwner, "[1]", safety::kInvalidSavedRecord},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Stores a sound record for kOwner through a mode of its own, so each case starts from
        // real data and spoils one thing.
        auto writer = makeMode();
        run(writer->load());
        run(writer->activate(beaconConfiguration(), kRightCode, {}, {}));
        run(writer->onClose());
        // A case without text of its own keeps the record just written, so there the owner passed
        // to makeMode() is what fails to match.
        if (!entry.data.empty()) records.data = entry.data;
        run(mode->onClose());
        mode = makeMode(entry.owner);
        expectTaskError<FormatError>(mode->load(), entry.message);
        EXPECT_EQ(mode->state(), BeaconState::needsRetry);
        EXPECT_FALSE(mode->allowsOrdinary());
        EXPECT_EQ(mode->configuration(), nullptr);
        // Without this the next round's writer would load the spoiled record and fail: a leftover
        // \"{\" would end in the JSON error before that case began.
        records.data.reset();
    }
}

TEST_F(BeaconModeTest, ExclusiveOperationsAreRefusedNotQueued) {
    // Keeps the first load waiting in the store, so the mode is busy for all the calls that
    // follow.
    records.holdNext(Step::read);
    // The task runs up to its first wait as soon as it is made, which is why busy() is true on the
    // next line without running events.
    auto loading = mode->load();
    EXPECT_TRUE(mode->busy());
    expectTaskError<FeatureAdmissionCancelled>(mode->load(), "FeatureAdmissionCancelled");
    expectTaskError<FeatureAdmissionCancelled>(mode->activate(beaconConfiguration(), kRightCode, {}, {}),
                                               "FeatureAdmissionCancelled");
    expectTaskError<FeatureAdmissionCancelled>(mode->exitWithCode(kRightCode, {}, {}, clockReader()),
                                               "FeatureAdmissionCancelled");
    expectTaskError<FeatureAdmissionCancelled>(mode->exitFromOwnerPhone(beaconConfiguration(), {}, {}, {}),
                                               "FeatureAdmissionCancelled");
    records.release();
    run(std::move(loading));
    // Gives queued work a chance to run. Without it the zero counts below could simply mean that a
    // queued operation had not started yet.
    settle();
    // Nothing refused ran later.
    EXPECT_EQ(records.saves, 0);
    EXPECT_EQ(clockReads, 0);
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
    EXPECT_FALSE(mode->busy());
}

TEST_F(BeaconModeTest, AModeThatIsNotLiveRefusesEverything) {
    activate();
    liveFlag = false;
    // With the record still stored and loaded, the getters answer as if there were neither a
    // beacon nor an ordinary phone.
    EXPECT_FALSE(mode->allowsOrdinary());
    EXPECT_EQ(mode->configuration(), nullptr);
    EXPECT_FALSE(mode->holdsMarker());
    expectTaskError<FeatureAdmissionCancelled>(mode->load(), "FeatureAdmissionCancelled");
    expectTaskError<FeatureAdmissionCancelled>(mode->exitWithCode(kRightCode, {}, {}, clockReader()),
                                               "FeatureAdmissionCancelled");
    // Live again, so the refusal after onClose() comes from the closing and not from the flag.
    liveFlag = true;
    run(mode->onClose());
    expectTaskError<FeatureAdmissionCancelled>(mode->load(), "FeatureAdmissionCancelled");
    // The right code tried while the mode was not live left no trace in the record.
    EXPECT_EQ(storedFailures(), 0);
}

TEST_F(BeaconModeTest, TheRightCodeLeavesTheModeAndTheMarkerHoldsDuringTheExit) {
    activate();
    bool stopped = false;
    // The hook sees the middle of the exit: the code has matched, but the record is still stored,
    // so the marker has to hold until the deletion.
    EXPECT_TRUE(tryCode(kRightCode, [&]() -> QCoro::Task<void> {
        EXPECT_EQ(mode->state(), BeaconState::restoring);
        EXPECT_TRUE(mode->holdsMarker());
        EXPECT_TRUE(records.data);
        stopped = true;
        co_return;
    }));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
    EXPECT_FALSE(mode->holdsMarker());
    EXPECT_TRUE(mode->allowsOrdinary());
    EXPECT_FALSE(records.data);
    // An ordinary phone has no beacon to leave, so even the right code is refused with an error
    // instead of being answered with false.
    expectTaskError<FeatureAdmissionCancelled>(mode->exitWithCode(kRightCode, {}, {}, clockReader()),
                                               "FeatureAdmissionCancelled");
}

TEST_F(BeaconModeTest, WrongCodesAreCountedAndDelayedOnTheBootClock) {
    activate();
    // Each row gives the count after one more wrong code and the delay that follows it. Four tries
    // are free, the fifth costs a minute, and the delay stops growing at 900 seconds, which the
    // eighth row checks.
    const struct {
        int failures;
        std::int64_t delaySeconds;
    } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 60}, {6, 300}, {7, 900}, {8, 900}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.failures);
        EXPECT_FALSE(tryCode(kWrongCode));
        EXPECT_EQ(storedFailures(), entry.failures);
        if (entry.delaySeconds == 0) continue;
        // A try within the delay is refused and not counted.
        clock.elapsedMs += 1'000;
        // Caught by hand because the test also needs the remaining time from the exception. After
        // the fifth failure that is 60 - 1 = 59 seconds.
        try {
            tryCode(kWrongCode);
            ADD_FAILURE() << "a try within the delay went on";
        } catch (const safety::BeaconCodeDelayed& delayed) {
            EXPECT_EQ(delayed.remaining(), std::chrono::seconds(entry.delaySeconds) - std::chrono::seconds(1));
            EXPECT_EQ(std::string(delayed.what()), safety::kRetryDelayed);
        }
        EXPECT_EQ(storedFailures(), entry.failures);
        EXPECT_EQ(mode->state(), BeaconState::active);
        // Moves to the exact end of the delay. The fifth failure falls at 5'000 ms, the refused
        // try at 6'000, and this adds 59'000 to reach 65'000, where the next try must be accepted:
        // the end itself no longer counts as delay.
        clock.elapsedMs += entry.delaySeconds * 1000 - 1'000;
    }
    // The ninth try, with the right code, still leaves the mode.
    EXPECT_TRUE(tryCode(kRightCode));
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
}

TEST_F(BeaconModeTest, ANewBootRestartsTheDelay) {
    activate();
    // The fifth failure starts the delay of 60 seconds, on boot 1.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(tryCode(kWrongCode));
    // The device started again long after the delay would have ended.
    clock = {2, 10};
    // Taken after the activation and the five counted tries, so the difference below belongs to
    // the refused try alone.
    const int savesBefore = records.saves;
    expectTaskError<safety::BeaconCodeDelayed>(mode->exitWithCode(kWrongCode, {}, {}, clockReader()),
                                               safety::kRetryDelayed);
    // The restarted delay was saved at once, and nothing was counted.
    EXPECT_EQ(records.saves, savesBefore + 1);
    // Five failures as before, now tied to boot 2, with the end at 10 + 60'000 = 60'010 ms of that
    // boot. An end measured on boot 1 says nothing about the new clock, so the whole delay runs
    // again.
    EXPECT_EQ(safety::BeaconRecord::decode(*records.data, kOwner).attempts(),
              safety::BeaconExitAttempts(5, 2, 60'010));
    // The first millisecond at which a try is accepted again.
    clock.elapsedMs = 60'010;
    EXPECT_TRUE(tryCode(kRightCode));
}

TEST_F(BeaconModeTest, ATryIsCountedBeforeTheCodeIsCompared) {
    activate();
    // The try is withdrawn as soon as its count landed: the comparison never
    // runs, and the count stays.
    records.afterWrite = [this](Step) { liveFlag = false; };
    // The right code is used on purpose: a count of 1 afterwards shows that counting does not wait
    // for the outcome of the comparison.
    expectTaskError<FeatureAdmissionCancelled>(mode->exitWithCode(kRightCode, {}, {}, clockReader()),
                                               "FeatureAdmissionCancelled");
    // Removed before the flag is restored, since any later write would switch it off again.
    records.afterWrite = {};
    liveFlag = true;
    EXPECT_EQ(storedFailures(), 1);
    EXPECT_TRUE(records.data);
}

TEST_F(BeaconModeTest, FailuresOfTheClockTheCountAndTheDeletion) {
    activate();
    // The clock fails: its error passes on and nothing is counted.
    expectTaskError<StateError>(mode->exitWithCode(kRightCode, {}, {},
                                                   []() -> QCoro::Task<BeaconClockReading> {
                                                       throw StateError("Beacon clock unavailable");
                                                       // Never reached, but it makes the lambda a
                                                       // coroutine: the exception is kept in the task and
                                                       // appears when the mode awaits it, instead of
                                                       // leaving the call itself.
                                                       co_return BeaconClockReading{};
                                                   }),
                                "Beacon clock unavailable");
    EXPECT_EQ(storedFailures(), 0);
    // The clock is read before anything is written, so its failure leaves the beacon running as it
    // was.
    EXPECT_EQ(mode->state(), BeaconState::active);
    // A negative reading.
    clock = {-1, 0};
    expectTaskError<FormatError>(mode->exitWithCode(kRightCode, {}, {}, clockReader()), safety::kClockUnavailable);
    // A usable reading again, so the next failures come from the store and not from the clock.
    clock = {1, 0};
    // The count cannot be saved.
    records.failNext(Step::save);
    expectTaskError<StateError>(mode->exitWithCode(kRightCode, {}, {}, clockReader()), "Storage failed");
    // Unlike a clock failure, a failed write leaves the mode unsure of its stored state, so it has
    // to load again before the next attempt.
    EXPECT_EQ(mode->state(), BeaconState::needsRetry);
    // The deletion fails.
    run(mode->load());
    // Marks the removal alone, so saving the count still succeeds and the exit gets as far as
    // deleting the record.
    records.failNext(Step::remove);
    expectTaskError<StateError>(mode->exitWithCode(kRightCode, {}, {}, clockReader()), "Storage failed");
    EXPECT_EQ(mode->state(), BeaconState::needsRetry);
    // The code was right, yet the phone is not ordinary while its record remains: a restart would
    // find a beacon.
    EXPECT_TRUE(records.data);
}

TEST_F(BeaconModeTest, TheOwnerPhoneExitNeedsTheVeryConfigurationInForce) {
    const auto configuration = beaconConfiguration();
    // Passes the same pointer that is used below, because this exit compares identity and not
    // content.
    activate(configuration);
    // An equal configuration that is not the one in force is refused.
    expectTaskError<FeatureAdmissionCancelled>(mode->exitFromOwnerPhone(beaconConfiguration(), {}, {}, {}),
                                               "FeatureAdmissionCancelled");
    // Here the configuration is the right one and the check says no from the start. The exit stops
    // before any step, so the mode stays active instead of going to needsRetry.
    expectTaskError<FeatureAdmissionCancelled>(
        mode->exitFromOwnerPhone(configuration, {}, [] { return false; }, {}), "FeatureAdmissionCancelled");
    EXPECT_EQ(mode->state(), BeaconState::active);

    std::vector<std::string> steps;
    // The hooks are not passed in the order they run: the second argument runs after the deletion,
    // the last one before it, with the check between them.
    run(mode->exitFromOwnerPhone(
        configuration,
        [&]() -> QCoro::Task<void> {
            // The acknowledgement goes out only once the record is gone.
            steps.push_back(records.data ? "after, record held" : "after, record gone");
            co_return;
        },
        {},
        [&]() -> QCoro::Task<void> {
            steps.push_back(records.data ? "before, record held" : "before, record gone");
            co_return;
        }));
    // The vector proves both the order of the hooks and that the deletion falls between them.
    EXPECT_EQ(steps, (std::vector<std::string>{"before, record held", "after, record gone"}));
    EXPECT_EQ(mode->state(), BeaconState::ordinary);
}

TEST_F(BeaconModeTest, AnExitWithdrawnBeforeTheDeletionKeepsTheRecord) {
    const auto configuration = beaconConfiguration();
    activate(configuration);
    // True at the start so that the exit is admitted. The hook that runs before the deletion turns
    // it false, and the check that follows must stop the removal.
    bool current = true;
    expectTaskError<FeatureAdmissionCancelled>(mode->exitFromOwnerPhone(configuration, {}, [&] { return current; },
                                                                         [&]() -> QCoro::Task<void> {
                                                                             current = false;
                                                                             co_return;
                                                                         }),
                                               "FeatureAdmissionCancelled");
    EXPECT_TRUE(records.data);
    // The exit had already begun, so the mode does not simply return to active by itself.
    EXPECT_EQ(mode->state(), BeaconState::needsRetry);
    // Loading again finds the kept record and makes the phone a beacon once more, so a withdrawn
    // exit loses nothing.
    run(mode->load());
    EXPECT_EQ(mode->state(), BeaconState::active);
}

}  // namespace
}  // namespace ulvox::test
