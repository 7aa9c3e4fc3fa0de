// The local data reset: the recovery at start-up with its marker and
// settings, a reset interrupted at each of its steps and finished at the
// next start, the failures that keep the reset pending, and the request
// with its marker write.
//
// A "device" here is what survives a crash: a scratch folder holding the
// marker and the local data (plain files for the platform state, local
// files, database and secrets) and the stored settings. A start builds new
// objects over it; a simulated crash throws out of a step and the next start
// begins from what is on the device.
#include "ulvoxen_app/storage/reset/local_data_reset.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/local_file_marker.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using MarkerState = LocalDataReset::MarkerState;

// The settings key that alone can make a reset pending. A marker file is the other sign, so tests
// seed a device with this key, with the marker, or with both absent.
constexpr const char* kFlag = LocalDataReset::kPendingFlag;

// Where a simulated crash stops the process.
enum class Crash {
    // Never armed as a crash: the interrupted test skips the first recovery for this value, so the
    // process ends with the reset merely pending.
    beforeRecovery,
    // Recovery writes the marker again even when a request has already left one, so this point is
    // reached for both ways of starting a reset.
    afterMarkerWritten,
    afterPlatformState,
    afterLocalFiles,
    afterLocalDatabase,
    afterLocalSecrets,
    // The hook behind this point runs on each removal, but a crash point fires once, so the
    // process stops with the other settings still stored.
    afterFirstSettingRemoved,
    beforeSettingsChecked,
    beforeCompletionChecked,
    // By now the data and settings are gone, so the next start finds nothing pending. At the other
    // points the marker is still on disk.
    afterMarkerDeleted,
};

// Gives names without spaces because they become part of the parameterized test names, where
// GoogleTest accepts only letters, digits and underscores.
const char* crashName(Crash crash) {
    switch (crash) {
        case Crash::beforeRecovery: return "BeforeRecovery";
        case Crash::afterMarkerWritten: return "AfterMarkerWritten";
        case Crash::afterPlatformState: return "AfterPlatformState";
        case Crash::afterLocalFiles: return "AfterLocalFiles";
        case Crash::afterLocalDatabase: return "AfterLocalDatabase";
        case Crash::afterLocalSecrets: return "AfterLocalSecrets";
        case Crash::afterFirstSettingRemoved: return "AfterFirstSettingRemoved";
        case Crash::beforeSettingsChecked: return "BeforeSettingsChecked";
        case Crash::beforeCompletionChecked: return "BeforeCompletionChecked";
        case Crash::afterMarkerDeleted: return "AfterMarkerDeleted";
    }
    // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
    // warn when a new crash point has no name here.
    return "Unknown";
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the value.
void PrintTo(Crash crash, std::ostream* out) { *out << crashName(crash); }

// A type of its own, so that a test expecting a crash cannot pass because of a StateError or
// FileSystemError from a step.
class SimulatedCrash : public std::runtime_error {
public:
    SimulatedCrash() : std::runtime_error("simulated crash") {}
};

using test::awaitResult;

// The real marker, with crash points and injected failures.
class FaultyMarker final : public LocalDataResetMarker {
public:
    using Hook = std::function<void()>;

    // The two callbacks differ on purpose. The first may throw once the marker is on disk; the
    // second only answers whether to crash, because the file has to be removed before the throw.
    FaultyMarker(const std::string& directory, Hook afterRetained, std::function<bool()> crashOnDelete)
        : m_real(directory, FileLocalDataResetMarker::kName),
          m_afterRetained(std::move(afterRetained)),
          m_crashOnDelete(std::move(crashOnDelete)) {}

    bool readPending() override {
        // Stands for a marker whose presence cannot be determined, which the reset has to treat
        // differently from a marker that is absent.
        if (failRead) throw StateError("Local reset marker is unavailable");
        return m_real.readPending();
    }
    void retainPending() override {
        // Fails before the real write, so nothing reaches the disk. Together with failRead this
        // gives a request that cannot tell whether its marker exists.
        if (failRetainBefore) throw FileSystemError("Cannot create file", m_real.file(), EACCES);
        m_real.retainPending();
        // Fails after the real write: the caller sees an error although the marker is on disk. The
        // crash hook below is not reached in that case.
        if (failRetainAfter) throw FileSystemError("Cannot synchronize reset directory", m_real.directory(), EIO);
        m_afterRetained();
    }
    void clearPending() override {
        if (m_crashOnDelete()) {
            // Deleted, but the folder was never synchronised.
            std::filesystem::remove(m_real.file());
            // The throw skips the real clearPending, so the file is gone but the recovery never
            // learns that the deletion succeeded.
            throw SimulatedCrash();
        }
        m_real.clearPending();
    }

    const LocalFileMarker& real() const { return m_real; }

    bool failRead = false;
    bool failRetainBefore = false;
    bool failRetainAfter = false;

private:
    LocalFileMarker m_real;
    Hook m_afterRetained;
    std::function<bool()> m_crashOnDelete;
};

// What a device holds after a reset, compared between runs.
struct EndState {
    std::vector<std::string> entries;
    std::map<std::string, PreferenceValue> settings;
    bool pending = false;

    // Compares entries, settings and the pending state together. A default EndState therefore
    // describes a fully reset device: an empty folder, no settings and nothing pending.
    bool operator==(const EndState&) const = default;
};

// Prints setting keys without their values, although the values do take part in the comparison.
void PrintTo(const EndState& state, std::ostream* out) {
    *out << "entries {";
    for (const auto& entry : state.entries) *out << entry << " ";
    *out << "} settings {";
    for (const auto& [key, value] : state.settings) *out << key << " ";
    *out << "} pending " << state.pending;
}

class Device {
public:
    // Indexed by the number given to erase(), which also selects the crash point there. The order
    // has to match the list of crash points in erase() and the tail of kEveryStep.
    static constexpr std::array<const char*, 4> kStepNames = {"platform state", "local files", "local database",
                                                              "local secrets"};

    // Starting here gives every test a usable reset object even before seeding. Tests that need a
    // reset built over the seeded data call start() again.
    Device() { start(); }

    // Local data and settings as a user leaves them.
    void seed(bool withFlag) {
        // Each entry written here lies under a path that one of the erase steps removes. An entry
        // outside those paths would stay in endState() and fail the comparison with an empty
        // state.
        write("platform/discovery.json");
        write("files/a1b2.part");
        write("files/sealed/c3d4");
        write("history.db");
        write("secrets/identity");
        write("profile-migration.pending");
        // Replaces the whole map, so exactly three settings are stored, or four with the flag.
        // Tests that expect a size of 4 after a failure rely on this.
        preferences->stored = {
            {"theme", std::string("dark")}, {"language", std::string("de")}, {"onboarded", std::string("true")}};
        if (withFlag) preferences->stored[kFlag] = std::string("true");
    }

    // A new process: fresh objects over what the device holds.
    void start() {
        // The old reset goes first because it refers to the preferences and the marker that are
        // replaced below.
        reset.reset();
        // The settings stay on the device; only the store over them is new.
        auto stored = preferences ? std::move(preferences->stored) : std::map<std::string, PreferenceValue>{};
        preferences = std::make_unique<test::MemoryPreferencesStore>(std::move(stored));
        // The reload count that onReload() looks at belongs to the new store, so the crash points
        // at the second and third reload are counted per start.
        preferences->onReload = [this] { onReload(); };
        // Called after each removal. With no crash armed, or once it has fired, reach() does
        // nothing and the removals carry on.
        preferences->onRemoved = [this] { reach(Crash::afterFirstSettingRemoved); };
        // The write hook uses reach(), which throws by itself, while the delete hook uses take(),
        // so that FaultyMarker can delete the file before it throws.
        marker = std::make_unique<FaultyMarker>(
            root(), [this] { reach(Crash::afterMarkerWritten); }, [this] { return take(Crash::afterMarkerDeleted); });
        LocalDataEraseSteps steps;
        // Whole folders are erased, not just their files, since endState() also lists folders and
        // an empty one left behind would count as a difference.
        steps.platformState = [this] { return erase(0, {"platform"}); };
        steps.localFiles = [this] { return erase(1, {"files"}); };
        steps.localDatabase = [this] { return erase(2, {"history.db"}); };
        // The pending profile migration file is erased together with the secrets, so a crash after
        // the database step leaves both on the device.
        steps.localSecrets = [this] { return erase(3, {"secrets", "profile-migration.pending"}); };
        // The cache callback only records an event. Its place at the head of kEveryStep makes the
        // tests check that it runs before the erase steps.
        reset = std::make_unique<LocalDataReset>(*preferences, *marker, std::move(steps),
                                                 [this] { events.emplace_back("image cache cleared"); });
    }

    std::string root() const { return folder.path().string(); }
    bool markerExists() const { return std::filesystem::exists(folder.file(FileLocalDataResetMarker::kName)); }
    bool holds(const std::string& entry) const { return std::filesystem::exists(folder.file(entry)); }

    EndState endState() const {
        EndState state;
        // Lists folders as well as files, with paths relative to the device. Seeding
        // platform/discovery.json thus gives two entries, "platform" and
        // "platform/discovery.json".
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
            state.entries.push_back(std::filesystem::relative(entry.path(), folder.path()).string());
        }
        // Directory iteration has no specified order, so the entries are sorted to make two
        // devices comparable.
        std::sort(state.entries.begin(), state.entries.end());
        state.settings = preferences->stored;
        state.pending = reset->pending();
        return state;
    }

    test::TemporaryFolder folder;
    std::optional<Crash> crash;
    // The step that fails (with "Cannot erase <name>") and the one that waits.
    std::optional<std::size_t> failingStep;
    // An optional index, because 0 is a real step: an empty value matches no step, while 0 selects
    // the platform state.
    std::optional<std::size_t> waitingStep;
    SharedResult<void> stepRelease;
    // Kept across start(), so a test that wants only the events of a later recovery clears the
    // list first.
    std::vector<std::string> events;
    // Whether the marker was on disk whenever a step ran.
    bool markerDuringEveryStep = true;

    // Members are destroyed in reverse order, so the reset goes before the marker and the
    // preferences it refers to, and the folder goes last.
    std::unique_ptr<test::MemoryPreferencesStore> preferences;
    std::unique_ptr<FaultyMarker> marker;
    std::unique_ptr<LocalDataReset> reset;

private:
    void write(const std::string& entry) {
        const auto path = folder.path() / entry;
        // The parent folder has to exist before the file can be written; for "history.db" it is
        // the device folder itself, and the call changes nothing.
        std::filesystem::create_directories(path.parent_path());
        test::writeWholeFile(path.string(), test::patterned(64));
    }

    // Reports a crash point once. With a different point armed, or none, it returns false; on a
    // match it disarms, so the next start over the same device does not crash there again.
    bool take(Crash point) {
        if (crash != point) return false;
        crash.reset();
        return true;
    }
    void reach(Crash point) {
        if (take(point)) throw SimulatedCrash();
    }

    void onReload() {
        // The first reload is the recovery's look at the settings; the
        // second checks what the removals left, the third the completion.
        if (preferences->reloads == 2) reach(Crash::beforeSettingsChecked);
        if (preferences->reloads == 3) reach(Crash::beforeCompletionChecked);
    }

    // A coroutine that may suspend, so it takes the entries by value: a reference to the caller's
    // temporary list would dangle once the caller had returned.
    QCoro::Task<void> erase(std::size_t index, std::vector<std::string> entries) {
        const auto name = std::string(kStepNames[index]);
        // Recorded before any wait or failure, so a step that waits or throws still appears in the
        // events.
        events.push_back(name);
        // Only ever set to false, so one step without a marker shows up even if later steps or
        // later starts run with it.
        if (!markerExists()) markerDuringEveryStep = false;
        // An injected wait or failure comes before the removal, so a step that fails leaves its
        // own data in place.
        if (waitingStep == index) co_await stepRelease;
        if (failingStep == index) throw StateError("Cannot erase " + name);
        // remove_all does not fail on a path that no longer exists, which lets a repeated reset
        // run steps that had already finished.
        for (const auto& entry : entries) std::filesystem::remove_all(folder.path() / entry);
        static constexpr std::array<Crash, 4> kAfter = {Crash::afterPlatformState, Crash::afterLocalFiles,
                                                        Crash::afterLocalDatabase, Crash::afterLocalSecrets};
        // Thrown after the data is gone but before the recovery sees the step as finished.
        reach(kAfter[index]);
    }
};

class LocalDataResetTest : public test::AsyncTest {
protected:
    // Goes through the device's current reset object, so after device.start() it runs the recovery
    // of the new process.
    SharedResult<void> recover() { return device.reset->recoverBeforeStartup(); }

    Device device;
};

// The events of exactly one full recovery. Comparing against it catches a skipped, repeated or
// reordered step.
const std::vector<std::string> kEveryStep = {"image cache cleared", "platform state", "local files", "local database",
                                             "local secrets"};

// The state is taken before and after, so any write, including a marker left behind, would fail
// the comparison. One reload shows that the settings were read afresh a single time.
TEST_F(LocalDataResetTest, NothingPendingOnlyLooksAtMarkerAndSettings) {
    device.seed(false);
    const auto before = device.endState();
    run(awaitResult(recover()));
    EXPECT_TRUE(device.events.empty());
    EXPECT_EQ(device.preferences->reloads, 1);
    EXPECT_EQ(device.endState(), before);
    EXPECT_EQ(device.reset->markerState(), MarkerState::absent);
    EXPECT_EQ(device.reset->completions(), 0);
}

// No marker exists at first, so the recovery has to write one before its first step;
// markerDuringEveryStep checks that at each step.
TEST_F(LocalDataResetTest, FlagAloneErasesEverythingUnderAMarker) {
    device.seed(true);
    device.start();
    EXPECT_TRUE(device.reset->pending());
    run(awaitResult(recover()));
    EXPECT_EQ(device.events, kEveryStep);
    EXPECT_TRUE(device.markerDuringEveryStep);
    EXPECT_EQ(device.endState(), EndState{});
    EXPECT_EQ(device.reset->markerState(), MarkerState::absent);
    EXPECT_EQ(device.reset->completions(), 1);
}

TEST_F(LocalDataResetTest, EmptyMarkerLeftByACrashFinishesTheReset) {
    device.seed(false);
    test::writeWholeFile(device.folder.file(FileLocalDataResetMarker::kName), {});
    // The marker was put on disk behind the running reset object, which has not looked yet.
    // Recovery must therefore read the disk rather than rely on pending().
    EXPECT_FALSE(device.reset->pending());
    run(awaitResult(recover()));
    EXPECT_EQ(device.events, kEveryStep);
    EXPECT_EQ(device.endState(), EndState{});
}

// The flag is set too, so a reset is clearly wanted. Recovery still stops at the marker, before it
// reloads the settings, which is why the reload count stays 0.
TEST_F(LocalDataResetTest, UnavailableMarkerStopsBeforeErasingAnything) {
    for (const bool asFolder : {false, true}) {
        SCOPED_TRACE(asFolder ? "folder" : "file with content");
        Device local;
        local.seed(true);
        const auto markerPath = local.folder.file(FileLocalDataResetMarker::kName);
        if (asFolder) {
            std::filesystem::create_directory(markerPath);
        } else {
            test::writeWholeFile(markerPath, Bytes{1});
        }
        local.start();
        expectTaskError<StateError>(awaitResult(local.reset->recoverBeforeStartup()),
                                    "Local reset marker is unavailable");
        EXPECT_TRUE(local.events.empty());
        EXPECT_EQ(local.preferences->reloads, 0);
        EXPECT_TRUE(local.holds("history.db"));
        // Three user settings plus the flag.
        EXPECT_EQ(local.preferences->stored.size(), 4u);
    }
}

TEST_F(LocalDataResetTest, FailingEraseStepKeepsTheResetPendingForTheNextCall) {
    device.seed(true);
    device.start();
    // Step 1 is the local files, so the platform state is already erased when the recovery fails.
    // The settings stay complete because they come after the erase steps.
    device.failingStep = 1;
    const auto failed = recover();
    expectTaskError<StateError>(awaitResult(failed), "Cannot erase local files");
    EXPECT_TRUE(device.markerExists());
    EXPECT_TRUE(device.reset->pending());
    EXPECT_FALSE(device.reset->recovering());
    EXPECT_EQ(device.preferences->stored.size(), 4u);

    device.failingStep.reset();
    device.events.clear();
    const auto retried = recover();
    // A failed recovery is not handed out again. The next call starts a new one, which repeats all
    // steps, including the platform state that was erased the first time.
    EXPECT_FALSE(retried.sameAs(failed));
    run(awaitResult(retried));
    EXPECT_EQ(device.events, kEveryStep);
    EXPECT_EQ(device.endState(), EndState{});
}

TEST_F(LocalDataResetTest, ConcurrentCallsShareOneRecovery) {
    device.seed(true);
    device.start();
    // Holds the recovery at its first step so that the second call arrives while the first is
    // still running.
    device.waitingStep = 0;
    const auto first = recover();
    const auto second = recover();
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_TRUE(device.reset->recovering());
    device.stepRelease.complete();
    run(awaitResult(second));
    run(awaitResult(first));
    EXPECT_EQ(device.events, kEveryStep);
    EXPECT_EQ(device.reset->completions(), 1);
}

// A refused removal reports failure, while an ignored one looks successful but leaves the value
// stored. The second kind is noticed only by reading the settings again, and both must end in the
// same error.
TEST_F(LocalDataResetTest, SettingsThatDoNotGoAwayKeepTheResetPending) {
    struct Case {
        const char* name;
        std::string key;
        bool confirmed;
        const char* message;
    };
    const Case cases[] = {
        {"setting removal refused", "language", false, "Local settings could not be erased"},
        {"setting still stored", "language", true, "Local settings could not be erased"},
        {"flag removal refused", kFlag, false, "Reset completion could not be saved"},
        {"flag still stored", kFlag, true, "Reset completion could not be saved"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Device local;
        local.seed(true);
        local.start();
        (item.confirmed ? local.preferences->ignoredRemovals : local.preferences->refusedRemovals).insert(item.key);
        expectTaskError<StateError>(awaitResult(local.reset->recoverBeforeStartup()), item.message);
        // The erase steps have all run by then. Only the settings hold the reset open, and the
        // marker stays so that the next start tries again.
        EXPECT_EQ(local.events, kEveryStep);
        EXPECT_TRUE(local.markerExists());
        EXPECT_TRUE(local.reset->pending());
        EXPECT_TRUE(local.preferences->stored.contains(item.key));
    }
}

TEST_F(LocalDataResetTest, MarkerStateFollowsWhatWasRead) {
    using S = MarkerState;
    // The three possible readings of the marker, with an empty optional for a failed read. Four
    // states times three readings give the twelve cases below.
    const std::optional<bool> present = true, missing = false, unknown = std::nullopt;
    const struct {
        S from;
        std::optional<bool> read;
        S to;
    } cases[] = {
        {S::retained, present, S::retained},
        {S::retained, missing, S::needsConfirmation},
        {S::retained, unknown, S::needsConfirmation},
        {S::needsConfirmation, present, S::needsConfirmation},
        {S::needsConfirmation, missing, S::needsConfirmation},
        {S::needsConfirmation, unknown, S::needsConfirmation},
        {S::absent, present, S::needsConfirmation},
        {S::absent, missing, S::absent},
        {S::absent, unknown, S::uncertainRequest},
        {S::uncertainRequest, present, S::needsConfirmation},
        {S::uncertainRequest, missing, S::absent},
        {S::uncertainRequest, unknown, S::uncertainRequest},
    };
    // needsConfirmation is left by no reading, and a retained marker that reads as missing moves
    // there instead of to absent. Only absent and uncertainRequest can settle on absent.
    for (const auto& item : cases) {
        EXPECT_EQ(LocalDataReset::observedState(item.from, item.read), item.to)
            << static_cast<int>(item.from) << " read "
            << (item.read ? (*item.read ? "present" : "missing") : "unknown");
    }
}

TEST_F(LocalDataResetTest, ClosingDuringARecoveryCancelsItAndKeepsTheMarker) {
    device.seed(true);
    device.start();
    // Step 2 is the database, so closing happens before the secrets step has started. The secrets
    // must still be there at the end.
    device.waitingStep = 2;
    const auto running = recover();
    settle();
    device.reset.reset();
    expectTaskError<OperationCancelled>(awaitResult(running), OperationCancelled::kMessage);
    // Releases the wait after the reset object is gone, to check that nothing resumes and goes on
    // to erase the secrets.
    device.stepRelease.complete();
    settle();
    EXPECT_TRUE(device.markerExists());
    EXPECT_TRUE(device.holds("secrets/identity"));
}

TEST_F(LocalDataResetTest, ResetEmptiesARealSettingsFile) {
    const auto file = QString::fromStdString(device.folder.file("settings.ini"));
    {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("theme"), QStringLiteral("dark"));
        settings.setValue(QStringLiteral("chat/fontSize"), 14);
        settings.setValue(QString::fromLatin1(kFlag), true);
    }
    SettingsPreferencesStore preferences(std::make_unique<QSettings>(file, QSettings::IniFormat));
    FileLocalDataResetMarker marker(device.root());
    // With no erase steps given, the recovery consists of the marker and the settings alone. The
    // grouped key and the non-string values must go as well.
    LocalDataReset reset(preferences, marker, {});
    EXPECT_TRUE(reset.pending());
    run(awaitResult(reset.recoverBeforeStartup()));
    EXPECT_FALSE(reset.pending());
    EXPECT_TRUE(QSettings(file, QSettings::IniFormat).allKeys().isEmpty());
    EXPECT_FALSE(device.markerExists());
}

// --- A reset interrupted at each of its steps ---------------------------

enum class Start { requested, flagOnly };

void PrintTo(Start start, std::ostream* out) { *out << (start == Start::requested ? "requested" : "flag only"); }

// Runs each crash point for both ways a reset can begin, since a request leaves a marker without
// the flag and the other way leaves the flag without a marker.
class InterruptedResetTest : public test::AsyncTest, public ::testing::WithParamInterface<std::tuple<Start, Crash>> {
protected:
    // Starts a reset the way the case says: a request that writes the marker
    // and restarts the application, or only the settings flag.
    void begin(Device& device, Start start) {
        device.seed(start == Start::flagOnly);
        device.start();
        if (start == Start::requested) {
            // Replaces nothing and runs no recovery, so the request ends with the marker written
            // and the data untouched; the following start() plays the restarted application.
            const auto replace = []() -> QCoro::Task<void> { co_return; };
            run(awaitResult(device.reset->request(replace)));
            device.start();
        }
    }
};

// Builds names such as "RequestedAfterLocalFiles". They have to be unique, and "flag only" from
// PrintTo would not do because of its space.
std::string interruptionName(const ::testing::TestParamInfo<std::tuple<Start, Crash>>& info) {
    const auto start = std::get<Start>(info.param);
    return std::string(start == Start::requested ? "Requested" : "FlagOnly") + crashName(std::get<Crash>(info.param));
}

TEST_P(InterruptedResetTest, NextStartFinishesTheReset) {
    const auto [start, crash] = GetParam();

    Device uninterrupted;
    begin(uninterrupted, start);
    run(awaitResult(uninterrupted.reset->recoverBeforeStartup()));
    const auto expected = uninterrupted.endState();
    // Checks the reference run itself; otherwise two devices that were both left half erased would
    // compare as equal.
    EXPECT_EQ(expected, EndState{});

    Device device;
    begin(device, start);
    if (crash != Crash::beforeRecovery) {
        // Armed only after begin(), because the request writes the marker as well and would
        // otherwise hit the afterMarkerWritten point before the recovery.
        device.crash = crash;
        expectTaskError<SimulatedCrash>(awaitResult(device.reset->recoverBeforeStartup()), "simulated crash");
        ASSERT_FALSE(device.crash) << "the crash point was not reached";
        // The marker outlives every other crash point, which is what makes the next start repeat
        // the reset.
        EXPECT_EQ(device.markerExists(), crash != Crash::afterMarkerDeleted);
        device.start();
    }
    // Drops the events of the interrupted run, so the later comparison proves that the second run
    // did all steps again and did not resume in the middle.
    device.events.clear();
    run(awaitResult(device.reset->recoverBeforeStartup()));
    EXPECT_EQ(device.endState(), expected);
    // Covers both runs, since the flag is not restored to true by a new start.
    EXPECT_TRUE(device.markerDuringEveryStep);
    // Once the marker is deleted the settings flag is gone too, so the second start has no reset
    // to run and no steps to expect.
    if (crash != Crash::afterMarkerDeleted) {
        EXPECT_EQ(device.events, kEveryStep);
    }
}

// Two ways to begin times ten crash points give twenty tests. A new crash point has to be added to
// this list as well as to crashName().
INSTANTIATE_TEST_SUITE_P(
    EveryStep, InterruptedResetTest,
    ::testing::Combine(::testing::Values(Start::requested, Start::flagOnly),
                       ::testing::Values(Crash::beforeRecovery, Crash::afterMarkerWritten, Crash::afterPlatformState,
                                         Crash::afterLocalFiles, Crash::afterLocalDatabase, Crash::afterLocalSecrets,
                                         Crash::afterFirstSettingRemoved, Crash::beforeSettingsChecked,
                                         Crash::beforeCompletionChecked, Crash::afterMarkerDeleted)),
    interruptionName);

// --- Requests ------------------------------------------------------------

class LocalDataResetRequestTest : public LocalDataResetTest {
protected:
    // Seeds without the flag, so a reset that becomes pending here can only come from the request.
    void SetUp() override {
        device.seed(false);
        device.start();
    }

    // The new services' storage preparation, which runs the recovery; or
    // nothing, when `recovers` is false.
    LocalDataReset::ReplaceServices replacement(bool recovers) {
        // The lambda is not itself a coroutine: it reads its captures and returns the inner task
        // at once, so nothing depends on the lambda outliving the call.
        return [this, recovers]() -> QCoro::Task<void> {
            ++replacements;
            // Taken before the recovery runs, since the recovery changes the state.
            stateAtReplacement = device.reset->markerState();
            if (recovers) return awaitResult(device.reset->recoverBeforeStartup());
            return awaitResult(SharedResult<void>::completed());
        };
    }

    int replacements = 0;
    std::optional<MarkerState> stateAtReplacement;
};

TEST_F(LocalDataResetRequestTest, RequestWritesTheMarkerBeforeReplacingTheServices) {
    // Keeps the recovery inside the replacement from finishing, so the second request meets one in
    // progress and joins it. Its own replacement is never called, hence the count of 1.
    device.waitingStep = 0;
    const auto first = device.reset->request(replacement(true));
    const auto second = device.reset->request(replacement(true));
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_TRUE(device.reset->requesting());
    device.stepRelease.complete();
    run(awaitResult(first));
    EXPECT_EQ(replacements, 1);
    EXPECT_EQ(stateAtReplacement, MarkerState::retained);
    EXPECT_TRUE(device.markerDuringEveryStep);
    EXPECT_EQ(device.endState(), EndState{});
    EXPECT_EQ(device.reset->completions(), 1);
}

TEST_F(LocalDataResetRequestTest, SerializedRequestBeginsWhenItsTurnComes) {
    LocalDataReset::Begin queued;
    SharedResult<void> turn;
    // Keeps the begin function instead of running it, like a queue that is still busy. Until the
    // test calls it, the request may not touch the marker or its state.
    const auto serialize = [&](LocalDataReset::Begin begin) {
        queued = std::move(begin);
        return awaitResult(turn);
    };
    const auto requested = device.reset->request(replacement(true), serialize);
    settle();
    ASSERT_TRUE(queued);
    EXPECT_FALSE(device.markerExists());
    EXPECT_EQ(device.reset->markerState(), MarkerState::absent);
    run(queued());
    turn.complete();
    run(awaitResult(requested));
    EXPECT_EQ(device.endState(), EndState{});
}

TEST_F(LocalDataResetRequestTest, MarkerThatWasNeverWrittenFailsTheRequest) {
    // Reading still works here, so the failed write is followed by a clear "no marker" and the
    // state stays absent. The request then fails without replacing the services.
    device.marker->failRetainBefore = true;
    expectTaskError<FileSystemError>(awaitResult(device.reset->request(replacement(true))), "Cannot create file");
    EXPECT_EQ(replacements, 0);
    EXPECT_EQ(device.reset->markerState(), MarkerState::absent);
    EXPECT_FALSE(device.reset->pending());
    EXPECT_TRUE(device.holds("history.db"));
}

TEST_F(LocalDataResetRequestTest, FailedMarkerWriteResetsWhenTheMarkerMayExist) {
    // The marker was written but its folder not synchronised, or nothing is
    // known because the marker could not be read after the failure. Either
    // way the services are replaced; the marker's error is raised unless the
    // replacement's recovery completed a reset.
    struct Case {
        const char* name;
        bool written;
        bool recovers;
        MarkerState stateAtReplacement;
        const char* error;
        bool erased;
        bool pendingAfter;
    };
    // A null error means that the request succeeds. In the first case the write failed, yet the
    // completed reset makes that failure irrelevant.
    const Case cases[] = {
        {"written, reset completed", true, true, MarkerState::needsConfirmation, nullptr, true, false},
        {"written, no reset", true, false, MarkerState::needsConfirmation, "Cannot synchronize reset directory", false,
         true},
        // The recovery finds no marker after all and erases nothing.
        {"unread, recovery found nothing", false, true, MarkerState::uncertainRequest, "Cannot create file", false,
         false},
        {"unread, no reset", false, false, MarkerState::uncertainRequest, "Cannot create file", false, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Device local;
        local.seed(false);
        local.start();
        // For a written marker, absent with a present reading gives needsConfirmation. For an
        // unread one, absent with an unknown reading gives uncertainRequest.
        local.marker->failRetainAfter = item.written;
        local.marker->failRetainBefore = !item.written;
        local.marker->failRead = !item.written;
        std::optional<MarkerState> seen;
        const bool recovers = item.recovers;
        const auto replace = [&local, &seen, recovers]() -> QCoro::Task<void> {
            seen = local.reset->markerState();
            EXPECT_TRUE(local.reset->pending());
            // The faults end before the recovery, so it can read the marker. In the third case it
            // then finds none, which turns uncertainRequest into absent.
            local.marker->failRead = false;
            local.marker->failRetainAfter = false;
            local.marker->failRetainBefore = false;
            if (recovers) return awaitResult(local.reset->recoverBeforeStartup());
            return awaitResult(SharedResult<void>::completed());
        };
        const auto requested = local.reset->request(replace);
        if (item.error) {
            expectTaskError<FileSystemError>(awaitResult(requested), item.error);
        } else {
            run(awaitResult(requested));
        }
        EXPECT_EQ(seen, item.stateAtReplacement);
        EXPECT_EQ(local.holds("history.db"), !item.erased);
        // The last case stays pending although no marker is on disk, because nothing has read the
        // marker again since the failed attempt.
        EXPECT_EQ(local.reset->pending(), item.pendingAfter);
    }
}

}  // namespace
}  // namespace ulvox
