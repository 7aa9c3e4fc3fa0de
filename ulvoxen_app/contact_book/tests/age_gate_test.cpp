// The age gate: records read at start, submissions and corrections, the
// daily recomputation on virtual time, failed saves and their retry, and
// closing while a save runs.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

// A record store the test scripts: a stored text, a failing read, writes
// held until released.
class ScriptedAgeRecords final : public AgeRecordStore {
public:
    // The count goes up before the failure, so a failed read is counted as well. The error is
    // thrown inside a coroutine, so it stays in the task and reaches the gate where that task is
    // awaited, not at the call.
    QCoro::Task<std::optional<std::string>> read() override {
        ++reads;
        if (failRead) throw StateError("Record unreadable");
        auto text = stored;
        co_return text;
    }
    // The text enters written as soon as a write is tried, but stored changes only once the gate
    // has opened. A test can so tell a write that was asked for from one that went through. A
    // refused gate throws at the co_await, and stored keeps its old value.
    QCoro::Task<void> write(std::string text) override {
        written.push_back(text);
        if (holdWrites) {
            // The queued copy and the local one stand for the same result: completing the one in
            // the queue wakes this coroutine.
            SharedResult<void> gate;
            gates.push_back(gate);
            co_await gate;
        }
        stored = text;
    }
    // Opens the gate of the oldest held write. The write must have reached its gate by then, so
    // tests call settle() after starting a save. A failed ASSERT here leaves this helper but not
    // the calling test.
    void release() {
        ASSERT_FALSE(gates.empty());
        gates.front().complete();
        gates.pop_front();
    }
    // Fails the oldest held write instead: the error comes out of the co_await in write(), before
    // the text is stored.
    void refuse(const std::string& message) {
        ASSERT_FALSE(gates.empty());
        gates.front().fail(std::make_exception_ptr(StateError(message)));
        gates.pop_front();
    }

    std::optional<std::string> stored;
    bool failRead = false;
    bool holdWrites = false;
    int reads = 0;
    std::vector<std::string> written;
    std::deque<SharedResult<void>> gates;
};

class AgeGateTest : public test::AsyncTest {
protected:
    // The clock reads the fixture's now at each call, so a later assignment to now is seen by a
    // gate that is already open. The timers are moved apart from it with advance(), and a test
    // that needs both moves both. ready() is awaited after onInit(), so the returned gate has
    // already dealt with its record or with a failed read.
    std::shared_ptr<AgeGateService> open(std::shared_ptr<AgeRecordStore> store) {
        auto gate = std::make_shared<AgeGateService>(std::move(store), timers, [this] { return now; });
        gate->onInit();
        run(test::awaitResult(gate->ready()));
        return gate;
    }
    std::shared_ptr<AgeGateService> open() { return open(records); }

    void close(AgeGateService& gate) { run(gate.onClose()); }

    // 16 December 2026, mid-afternoon local time.
    QDateTime now{QDate(2026, 12, 16), QTime(15, 0)};
    // The same store serves each gate a test opens, so a test that loops over cases has to set or
    // clear the stored text before the next open().
    std::shared_ptr<ScriptedAgeRecords> records = std::make_shared<ScriptedAgeRecords>();
};

TEST(AgeGateDates, AgeInWholeYearsAndEncoding) {
    struct Case {
        QDate birth;
        QDate on;
        int age;
    };
    // The year counts once month and day are reached. 30 April has a higher day than 10 May but
    // comes before it, so the age is still 19, and 1 June has a lower day but gives 20. Somebody
    // born on 29 February turns a year older on 1 March in a common year: 12 on 28 February 2017,
    // 13 the day after.
    const Case cases[] = {
        {QDate(2000, 5, 10), QDate(2020, 5, 9), 19},  {QDate(2000, 5, 10), QDate(2020, 5, 10), 20},
        {QDate(2000, 5, 10), QDate(2020, 4, 30), 19}, {QDate(2000, 5, 10), QDate(2020, 6, 1), 20},
        {QDate(2004, 2, 29), QDate(2017, 2, 28), 12}, {QDate(2004, 2, 29), QDate(2017, 3, 1), 13},
        {QDate(2004, 2, 29), QDate(2020, 2, 29), 16}, {QDate(2026, 12, 16), QDate(2026, 12, 16), 0},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(AgeGateService::ageOn(entry.birth, entry.on), entry.age)
            << entry.birth.toString(Qt::ISODate).toStdString() << " on "
            << entry.on.toString(Qt::ISODate).toStdString();
    }
    // Year, month and day are padded with zeros to four, two and two digits. Records with shorter
    // parts are refused at start, so an unpadded date written here would block its user at the
    // next start.
    EXPECT_EQ(AgeGateService::encodeDate(QDate(2009, 3, 7)), "2009-03-07");
    EXPECT_EQ(AgeGateService::encodeDate(QDate(987, 11, 23)), "0987-11-23");
}

TEST_F(AgeGateTest, StoredRecordsAtStart) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        AgeAccess access;
        std::optional<QDate> birthDate;
        std::optional<int> age;
    };
    // With no record the user is asked for a date; a record that cannot be accepted blocks instead
    // of asking again. A well-formed date of a twelve-year-old still shows date and age, while a
    // malformed or impossible one shows neither. The upper bound is 120 inclusive: on 16 December
    // 2026 a birth on that day in 1906 gives 120 and passes, one in 1905 gives 121 and does not.
    const Case cases[] = {
        {"no record", std::nullopt, AgeAccess::required, std::nullopt, std::nullopt},
        {"adult", "2006-12-16", AgeAccess::allowed, QDate(2006, 12, 16), 20},
        {"twelve", "2014-03-01", AgeAccess::blocked, QDate(2014, 3, 1), 12},
        {"exactly 120", "1906-12-16", AgeAccess::allowed, QDate(1906, 12, 16), 120},
        {"121", "1905-12-16", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"tomorrow", "2026-12-17", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"one-digit month", "2009-3-07", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"one-digit day", "2009-03-7", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"three-digit year", "987-03-07", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"time after the date", "2009-03-07T00:00:00", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"space after the date", "2009-03-07 ", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"no such day", "2009-02-30", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"not a date", "yesterday", AgeAccess::blocked, std::nullopt, std::nullopt},
        {"empty", "", AgeAccess::blocked, std::nullopt, std::nullopt},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Set before open(), because the gate reads its record while starting.
        records->stored = entry.stored;
        auto gate = open();
        EXPECT_EQ(gate->access.value(), entry.access);
        EXPECT_EQ(gate->birthDate.value(), entry.birthDate);
        EXPECT_EQ(gate->age.value(), entry.age);
        close(*gate);
        // A record that blocks is kept as it was.
        EXPECT_EQ(records->stored, entry.stored);
        EXPECT_TRUE(records->written.empty());
    }
}

// A failed read is kept apart from an absent record: the access is unavailable, not required, so
// nobody is asked for a date that may already be stored. Here retryStorage() reads again, which
// makes two reads with the one at start. After a failed save the same call writes the pending date
// instead.
TEST_F(AgeGateTest, AFailedReadIsUnavailableAndTheRetryReloads) {
    records->failRead = true;
    auto gate = open();
    EXPECT_EQ(gate->access.value(), AgeAccess::unavailable);
    // The revision has to differ after the reload, so a holder of the old value can tell that the
    // decision was made anew.
    const auto before = gate->revision.value();

    records->failRead = false;
    records->stored = "2000-01-01";
    run(gate->retryStorage());
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
    EXPECT_EQ(gate->age.value(), 26);
    EXPECT_NE(gate->revision.value(), before);
    EXPECT_EQ(records->reads, 2);
    close(*gate);
}

TEST_F(AgeGateTest, TurningThirteenAtLocalMidnightOpensWithinAMinute) {
    now = QDateTime(QDate(2026, 12, 15), QTime(23, 59, 30));
    records->stored = "2013-12-16";
    auto gate = open();
    EXPECT_EQ(gate->access.value(), AgeAccess::blocked);
    EXPECT_EQ(gate->age.value(), 12);
    // A block at twelve does not count as settled: the same stored record opens the application
    // once the birthday comes.
    EXPECT_FALSE(gate->decisionSettled());

    // The clock is already past midnight here, but the gate does not look at it until its own
    // timer fires. That happens 60 seconds after the start: at 59 the old answer stands, at 60 the
    // age is computed again and gives 13.
    now = QDateTime(QDate(2026, 12, 16), QTime(0, 0, 30));
    advance(std::chrono::seconds(59));
    EXPECT_EQ(gate->access.value(), AgeAccess::blocked) << "no refresh is due yet";
    advance(std::chrono::seconds(1));
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
    EXPECT_EQ(gate->age.value(), 13);
    EXPECT_TRUE(gate->decisionSettled());
    EXPECT_TRUE(gate->birthDateLocked());
    close(*gate);
}

// Uses refresh() in place of the timer, so the clock can jump by hours or a year without virtual
// time passing. Born on 17 December 1906, the user is 119 on the 16th, 120 and still allowed on
// the 17th, and 121 and blocked a year later. Unlike a record that is already at 121 when read,
// the age stays visible.
TEST_F(AgeGateTest, PassingOneHundredTwentyBlocksOnReturnToTheForeground) {
    now = QDateTime(QDate(2026, 12, 16), QTime(23, 0));
    records->stored = "1906-12-17";
    auto gate = open();
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
    EXPECT_EQ(gate->age.value(), 119);

    now = QDateTime(QDate(2026, 12, 17), QTime(8, 0));
    gate->refresh();
    EXPECT_EQ(gate->age.value(), 120);
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);

    now = QDateTime(QDate(2027, 12, 17), QTime(8, 0));
    gate->refresh();
    EXPECT_EQ(gate->age.value(), 121);
    EXPECT_EQ(gate->access.value(), AgeAccess::blocked);
    close(*gate);
}

// A date that is valid but too young is stored and shown just like an accepted one, so the block
// holds after a restart. The lower bound is 13 inclusive, reached by a birth exactly thirteen
// years ago.
TEST_F(AgeGateTest, SubmissionsFromNoRecord) {
    struct Case {
        const char* name;
        QDate date;
        AgeAccess access;
        std::optional<int> age;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"twenty years back", QDate(2006, 12, 16), AgeAccess::allowed, 20, "2006-12-16"},
        {"thirteen today", QDate(2013, 12, 16), AgeAccess::allowed, 13, "2013-12-16"},
        {"twelve", QDate(2014, 1, 1), AgeAccess::blocked, 12, "2014-01-01"},
        {"today", QDate(2026, 12, 16), AgeAccess::blocked, 0, "2026-12-16"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The case before left its date in the shared store; with it the gate would start decided
        // and refuse a first submission.
        records->stored.reset();
        auto gate = open();
        run(gate->submit(entry.date));
        EXPECT_EQ(gate->access.value(), entry.access);
        EXPECT_EQ(gate->age.value(), entry.age);
        EXPECT_EQ(gate->birthDate.value(), entry.date);
        EXPECT_EQ(records->stored, entry.stored);
        close(*gate);
    }
}

TEST_F(AgeGateTest, InvalidDatesChangeNothing) {
    auto gate = open();
    const auto token = gate->revision.value();
    // Tomorrow, a date that gives 121, and a null date. They are turned down as arguments before
    // the state changes, so the gate still waits for a first date and its revision is the same.
    for (const QDate date : {QDate(2026, 12, 17), QDate(1905, 12, 16), QDate()}) {
        test::expectTaskError<ArgumentError>(gate->submit(date), "Invalid date");
    }
    EXPECT_EQ(gate->access.value(), AgeAccess::required);
    EXPECT_EQ(gate->revision.value(), token);
    EXPECT_TRUE(records->written.empty());
    // The oldest date still taken: 120 until the next day.
    run(gate->submit(QDate(1905, 12, 17)));
    EXPECT_EQ(gate->age.value(), 120);
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
    close(*gate);
}

// The submitted date is a valid one, so the refusal comes from the state of the gate and is a
// StateError, not the ArgumentError of a bad date. A blocked user cannot correct the way out, and
// neither can one whose stored age is 14 or 15.
TEST_F(AgeGateTest, RefusedSubmissions) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool correction;
    };
    const Case cases[] = {
        {"blocked by a child's date", "2014-01-01", true},  {"blocked by a bad record", "2009-3-07", true},
        {"a second first submission", "2000-01-01", false}, {"a correction while 14", "2012-06-01", true},
        {"a correction while 15", "2011-06-01", true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        records->stored = entry.stored;
        records->written.clear();
        auto gate = open();
        test::expectTaskError<StateError>(gate->submit(QDate(1990, 1, 1), entry.correction),
                                          "Eligibility already decided");
        EXPECT_TRUE(records->written.empty());
        close(*gate);
    }
}

TEST_F(AgeGateTest, AnAdultsCorrectionKeepsTheApplicationOpenOnlyToAnotherAdultAge) {
    struct Case {
        const char* name;
        QDate corrected;
        AgeAccess whileSaving;
        AgeAccess after;
    };
    // The dividing age is 16, counted on 16 December 2026. A birth on that day in 2010 gives
    // exactly 16, and the application stays open during the save. One on 1 January 2011 gives 15,
    // so access falls back to checking until the date is stored, although 15 is allowed
    // afterwards.
    const Case cases[] = {
        {"to 17", QDate(2009, 1, 1), AgeAccess::allowed, AgeAccess::allowed},
        {"to 16", QDate(2010, 12, 16), AgeAccess::allowed, AgeAccess::allowed},
        {"to 15", QDate(2011, 1, 1), AgeAccess::checking, AgeAccess::allowed},
        {"to 12", QDate(2014, 1, 1), AgeAccess::checking, AgeAccess::blocked},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        records->stored = "1996-06-01";
        records->holdWrites = true;
        auto gate = open();
        EXPECT_EQ(gate->age.value(), 30);
        const auto before = gate->revision.value();

        // Turned into a shared result, the save runs on while the test looks at the gate; settle()
        // brings it as far as the held write.
        auto saving = SharedResult<void>::fromTask(gate->submit(entry.corrected, true));
        settle();
        EXPECT_EQ(gate->access.value(), entry.whileSaving);
        EXPECT_FALSE(gate->decisionSettled());
        // The revision moves when the save begins, before the new date applies.
        EXPECT_NE(gate->revision.value(), before);
        EXPECT_EQ(gate->birthDate.value(), QDate(1996, 6, 1)) << "applied only once stored";
        // While one correction is being saved another is refused, so two writes cannot race for
        // the record.
        test::expectTaskError<StateError>(gate->submit(QDate(1980, 1, 1), true), "Eligibility already decided");

        // The write has to be released before the save is awaited, or the wait would not end.
        records->release();
        run(test::awaitResult(saving));
        EXPECT_EQ(gate->access.value(), entry.after);
        EXPECT_EQ(gate->birthDate.value(), entry.corrected);
        EXPECT_EQ(records->stored, AgeGateService::encodeDate(entry.corrected));
        close(*gate);
    }
}

TEST_F(AgeGateTest, ARefusedSaveThenARetry) {
    test::MemoryPreferencesStore preferences;
    preferences.refuseWrites = true;
    // This gate runs on the store over the preferences, so the refusal comes from the preferences
    // and the submission reports the general message, not an error text of the store.
    auto gate = open(std::make_shared<DeviceAgeRecordStore>(preferences));

    test::expectTaskError<StateError>(gate->submit(QDate(2000, 2, 29)), "Eligibility could not be saved");
    EXPECT_EQ(gate->access.value(), AgeAccess::unavailable);
    EXPECT_FALSE(gate->birthDate.value().has_value());
    EXPECT_FALSE(preferences.stored.contains(kAgeRecordKey));
    // The pending date is what the retry saves; no new submission meanwhile.
    test::expectTaskError<StateError>(gate->submit(QDate(1990, 1, 1)), "Eligibility already decided");

    run(gate->retryStorage());
    EXPECT_EQ(gate->access.value(), AgeAccess::unavailable) << "still refused";

    preferences.refuseWrites = false;
    // The date is not handed in again. Born on 29 February 2000, the user is 26 on 16 December
    // 2026.
    run(gate->retryStorage());
    EXPECT_EQ(gate->access.value(), AgeAccess::allowed);
    EXPECT_EQ(gate->birthDate.value(), QDate(2000, 2, 29));
    EXPECT_EQ(gate->age.value(), 26);
    EXPECT_EQ(preferences.getString(kAgeRecordKey), "2000-02-29");
    EXPECT_TRUE(gate->decisionSettled());
    close(*gate);
}

// When the store throws an error of its own, that error reaches the submitter unchanged instead of
// the general message about saving. The gate still ends as unavailable, as after any failed save
// shown here.
TEST_F(AgeGateTest, AFailingStorePassesItsOwnError) {
    records->holdWrites = true;
    auto gate = open();
    auto saving = SharedResult<void>::fromTask(gate->submit(QDate(2000, 1, 1)));
    settle();
    EXPECT_EQ(gate->access.value(), AgeAccess::checking);
    records->refuse("Disk full");
    test::expectTaskError<StateError>(test::awaitResult(saving), "Disk full");
    EXPECT_EQ(gate->access.value(), AgeAccess::unavailable);
    close(*gate);
}

TEST_F(AgeGateTest, ClosingDuringASaveWaitsForItAndAppliesNothing) {
    records->holdWrites = true;
    auto gate = open();
    // One timer runs while the gate is open: the one behind the recomputation.
    EXPECT_EQ(timers.activeTimerCount(), 1U);
    auto saving = SharedResult<void>::fromTask(gate->submit(QDate(2000, 1, 1)));
    settle();

    auto closing = SharedResult<void>::fromTask(gate->onClose());
    // Gives the close every chance to finish early, so the next check shows that it really waits
    // for the held write.
    settle();
    EXPECT_FALSE(closing.isFinished());
    EXPECT_FALSE(gate->decisionSettled());
    // The timer is stopped as soon as closing begins, not when the save has ended.
    EXPECT_EQ(timers.activeTimerCount(), 0U);

    records->release();
    run(test::awaitResult(closing));
    run(test::awaitResult(saving));
    EXPECT_TRUE(gate->isClosed());
    EXPECT_EQ(records->stored, "2000-01-01");
    // The date reached the store, but a closed gate no longer takes it over: its values stay as
    // they were during the save, and the next start would read the record.
    EXPECT_FALSE(gate->birthDate.value().has_value());
    EXPECT_EQ(gate->access.value(), AgeAccess::checking);
    // Five minutes would be enough for several recomputations if a timer were left.
    advance(std::chrono::minutes(5));
    EXPECT_EQ(gate->access.value(), AgeAccess::checking);
    test::expectTaskError<StateError>(gate->submit(QDate(2000, 1, 1)), "Eligibility already decided");
}

// A time zone and clocks the test moves: the zone's readings are counted.
class MovedLocalTime final : public LocalTimeSource {
public:
    // Derives the zoned time from the UTC time and the current offset. The counter is mutable
    // because the interface makes the reading const.
    QDateTime zonedNow() const override {
        ++zoneReadings;
        return utc.toOffsetFromUtc(offsetSeconds);
    }
    QDateTime utcNow() const override { return utc; }
    std::chrono::steady_clock::time_point steadyNow() const override { return steady; }

    // Moves both clocks by the same amount, so the age of a zone reading and the time of day stay
    // in step.
    void advance(std::chrono::seconds by) {
        utc = utc.addSecs(by.count());
        steady += by;
    }

    // With the offset of two hours this is 23:59:30 local time, half a minute before midnight.
    QDateTime utc{QDate(2027, 3, 27), QTime(21, 59, 30), Qt::UTC};
    std::chrono::steady_clock::time_point steady{};
    int offsetSeconds = 2 * 3600;
    mutable int zoneReadings = 0;
};

// The zone is asked once a minute at most; between two readings the local
// time still moves with the UTC time, across midnight too, and a new offset
// (daylight saving time) shows at the next reading.
TEST(CachedLocalTimeTest, TheZoneIsReadOnceAMinuteAndTheDateStillTurnsAtMidnight) {
    const auto source = std::make_shared<MovedLocalTime>();
    const CachedLocalTime local(source);
    struct Step {
        std::chrono::seconds advance;
        int offsetHours;
        QDate date;
        QTime time;
        int zoneReadings;
    };
    // The seconds add up from the last zone reading. After 40 the date has turned with the old
    // offset: 22:00:10 UTC is 00:00:10. After 59 the zone already says three hours, but the cached
    // two still give 00:00:29. At 60 the zone is read again, and 22:00:30 UTC becomes 01:00:30.
    // The next reading is due 60 seconds after that one.
    const std::vector<Step> steps = {
        {std::chrono::seconds(0), 2, QDate(2027, 3, 27), QTime(23, 59, 30), 1},
        {std::chrono::seconds(40), 2, QDate(2027, 3, 28), QTime(0, 0, 10), 1},
        // The offset changed in the zone: still the one read, for a minute.
        {std::chrono::seconds(19), 3, QDate(2027, 3, 28), QTime(0, 0, 29), 1},
        {std::chrono::seconds(1), 3, QDate(2027, 3, 28), QTime(1, 0, 30), 2},
        {std::chrono::seconds(59), 3, QDate(2027, 3, 28), QTime(1, 1, 29), 2},
        {std::chrono::seconds(1), 3, QDate(2027, 3, 28), QTime(1, 1, 30), 3},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Clock and offset are both set before now() is asked, because that call decides whether
        // the zone is read. The expected number of readings is a running total.
        source->advance(steps[i].advance);
        source->offsetSeconds = steps[i].offsetHours * 3600;
        const QDateTime now = local.now();
        EXPECT_EQ(now.date(), steps[i].date);
        EXPECT_EQ(now.time(), steps[i].time);
        EXPECT_EQ(source->zoneReadings, steps[i].zoneReadings);
    }
}

}  // namespace
}  // namespace ulvox
