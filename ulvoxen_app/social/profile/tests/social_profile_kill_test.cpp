// Kill safety of the sociable choice and of a public photo withdrawal. A
// child process works on the history database and dies with SIGKILL at one
// of the statements it runs (each statement begun is a kill point, counted
// only once the setup was reported):
//  - a sociable store: the stored choice afterwards is the old one or the
//    new one, the new one once the child reported it;
//  - a withdrawal of an approved public photo: the next start's `ready`
//    finishes it before it reports ready, and no approval survives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "test_support/temporary_folder.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/social/profile/public_profile_photo_owner.h"
#include "ulvoxen_app/social/profile/social_record_store.h"
#include "ulvoxen_app/social/profile/testing/social_graph_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::runTask;

// The words a child writes to its report channel. The parent collects them in a set, so each stage
// needs its own value, and a word missing from the set means the child died before it got that
// far.
enum Step : std::int64_t { setUp = 1, stored = 2, readyAfterKill = 3 };

const std::string kKillOwner = test::kSocialOwner;
// One fixed clock for parent and children. The run that counts the statements and the runs that
// are killed thus store the same times and can be compared point by point.
const ProtocolTime kKillNow(std::chrono::microseconds(1'767'225'600'000'000));

Bytes killHistoryKey() { return Bytes(32, 5); }

// Off during setup and after the database is closed, so only statements in between are kill
// points. It is atomic because the callback may run on another thread than the code that sets it.
std::atomic<bool> g_counting{false};

// Runs as SQLite's statement trace, which fires when a statement begins. A kill at point N
// therefore falls before statement N has done its work, with the statements before it complete.
// SQLite expects a trace callback to return 0.
int passStatement(unsigned, void*, void*, void*) {
    if (g_counting.load()) test::KillPoints::pass();
    return 0;
}

HistoryDatabaseOptions killOptions(const std::filesystem::path& folder) {
    HistoryDatabaseOptions options =
        encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(killHistoryKey()));
    // The capture takes the old `configure` before the assignment replaces it, so the connection
    // is still keyed, and the trace is added afterwards.
    options.configure = [keying = options.configure](SqlDatabase& database) {
        keying(database);
        // A trace belongs to one connection, so it has to be set here, where each connection
        // opened with these options is configured.
        sqlite3_trace_v2(database.handle(), SQLITE_TRACE_STMT, &passStatement, nullptr);
    };
    return options;
}

// Fixed answers for an adult of 30 who does not share the age. The generation is drawn once per
// object, so it stays the same for as long as one service holds this owner.
class KillProfileOwner final : public SocialProfileOwner {
public:
    bool current() override { return true; }
    SocialToken generation() override { return m_generation; }
    bool shareAge() override { return false; }
    std::optional<std::int64_t> profileAge() override { return 30; }
    std::optional<WaveAgeBand> ageBand() override { return WaveAgeBand::adults; }
    ProtocolTime now() override { return kKillNow; }

private:
    SocialToken m_generation = newSocialToken();
};

class KillModeOwner final : public SociableModeOwner {
public:
    bool current() override { return true; }
    bool eligible() override { return true; }
    SocialToken policyGeneration() override { return m_generation; }

private:
    SocialToken m_generation = newSocialToken();
};

// A new action for each save, whose check says yes every time. The choice under test therefore
// depends on the kill alone and not on a refused gesture.
std::shared_ptr<SocialProfileAction> gesture() { return std::make_shared<SocialProfileAction>([] { return true; }); }

// Reads a record straight from the file with plain SQL, past all the services, so it shows what is
// on disk and not what a service repaired while loading. Returns nullopt if there is no such row.
std::optional<std::string> storedRecord(const std::filesystem::path& folder, const std::string& nameSpace,
                                        const std::string& id) {
    auto database = SqlDatabase::open((folder / "history.db").string());
    database->execute("PRAGMA cipher_log_level = NONE");
    // The key has to be applied before the first statement that reads the file, or SQLCipher
    // cannot decrypt its pages.
    database->applyKey(killHistoryKey());
    test::expectSoundAfterKill(*database);
    auto read = database->prepare("SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2");
    read.bind(1, nameSpace);
    read.bind(2, id);
    if (!read.step()) return std::nullopt;
    return read.text(0);
}

// The child of the sociable run: stores "off", reports, stores "on",
// reports, closes.
void storeChoiceUntilKilled(const std::filesystem::path& folder, int reports) {
    // SQLite creates a database file but not its folder, and each kill point uses a folder that
    // does not exist yet.
    std::filesystem::create_directories(folder);
    DatabaseService database(killOptions(folder), [] { return kKillNow; });
    runTask(database.open());
    {
        // The inner block ends the services, the store and the mode before the database they work
        // on is closed.
        AppServices services;
        auto store = std::make_shared<FeatureSocialRecordStore>(std::make_shared<FeatureStore>(database));
        auto mode = std::make_shared<SociableModeService>(std::make_shared<KillModeOwner>(), kKillOwner, services, store);
        runTask(awaitResult(mode->ready()));
        // Stored while nothing is counted, so a whole "off" record exists before the first kill
        // point. That is why the parent may demand a record after every kill.
        runTask(awaitResult(mode->setEnabled(false, gesture())));
        test::tellKillReport(reports, setUp);
        // Counting starts only after the report is out. Were the two swapped, a kill could precede
        // the report, and the parent's check for `setUp` would fail.
        g_counting = true;
        runTask(awaitResult(mode->setEnabled(true, gesture())));
        test::tellKillReport(reports, stored);
        // Counting is still on here and while the database closes, so a statement begun during
        // closing is a kill point too, now with `stored` already reported.
        runTask(mode->onClose());
    }
    runTask(database.closeAndWait());
    g_counting = false;
}

TEST(SocialProfileKillTest, AKilledSociableStoreLeavesTheOldChoiceOrTheNewOne) {
    // The rest runs only in the process for which the helper answers true; any other returns here
    // without testing anything.
    if (!test::inFreshKillProcess("SocialProfileKillTest.*")) return;
    test::TemporaryFolder folders;
    const std::string nameSpace = std::string(kSociableChoicePrefix) + kKillOwner;
    test::KillPointRun outcome;
    std::set<std::int64_t> whole;
    // Point 0 asks for no kill: this run goes to its end and yields the number of statements to
    // try. The macro is needed because a fatal failure inside a helper returns from that helper
    // only.
    ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
        0, [&](int channel) { storeChoiceUntilKilled(folders.path() / "whole", channel); },
        [&](std::int64_t word) { whole.insert(word); }, outcome));
    ASSERT_FALSE(outcome.killed);
    // With no points the loop below would not run once, and the test would pass without a single
    // kill.
    ASSERT_GT(outcome.points, 0);
    EXPECT_TRUE(SociableChoice::read(*storedRecord(folders.path() / "whole", nameSpace, "local"), kKillOwner).enabled);
    // Both ends count: with 5 statements the child runs five more times, dying at statement 1,
    // then 2, up to 5.
    for (std::int64_t point = 1; point <= outcome.points; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
        // Each point gets its own folder, so what an earlier kill left behind cannot change the
        // next run.
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        std::set<std::int64_t> reports;
        test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
            point, [&](int channel) { storeChoiceUntilKilled(folder, channel); },
            [&](std::int64_t word) { reports.insert(word); }, killed));
        ASSERT_TRUE(reports.contains(setUp));
        const auto text = storedRecord(folder, nameSpace, "local");
        ASSERT_TRUE(text);
        // Either whole choice, never a mixture or a torn record.
        const auto choice = SociableChoice::read(*text, kKillOwner);
        // Without the report both values are right, because the kill may fall after the commit but
        // before the report. With it, only "on" is.
        if (reports.contains(stored)) EXPECT_TRUE(choice.enabled);
    }
}

// One start of the public photo's services over the database: the age gate
// (an adult), the contact access, the local profile, the mode and the owner.
struct PhotoStart {
    explicit PhotoStart(DatabaseService& database) {
        store = std::make_shared<FeatureSocialRecordStore>(std::make_shared<FeatureStore>(database));
        gate = services.registerService(std::make_shared<AgeGateService>(
            std::make_shared<test::SocialAgeRecords>(test::birthDateAged(30)), timers,
            [] { return QDateTime(test::kSocialToday, QTime(12, 0)); }));
        // The gate has to know the age before the access and the photo owner are built on it.
        runTask(awaitResult(gate->ready()));
        access = services.registerService<ContactAccessService>(
            std::make_shared<test::SocialContactAccess>(preferences, gate));
        access->loaded = true;
        local = std::make_shared<SocialProfileService>(std::make_shared<KillProfileOwner>(), kKillOwner, nullptr,
                                                       services, store);
        mode = std::make_shared<SociableModeService>(std::make_shared<KillModeOwner>(), kKillOwner, services, store);
        owner = std::make_shared<PublicProfilePhotoOwner>([] { return true; }, gate, nullptr, local, access, services,
                                                          mode);
        // Called by hand, because the owner is made directly and not through `registerService`
        // like the gate and the access.
        owner->onInit();
    }
    // Closes the photo owner first, while the profile and the mode it uses are still open, and the
    // registered services last.
    void close() {
        runTask(owner->onClose());
        runTask(local->onClose());
        runTask(mode->onClose());
        runTask(awaitResult(services.reset()));
    }

    // Declared first and so destroyed last: the gate is handed these timers and must not outlive
    // them.
    VirtualTimerFactory timers;
    AppServices services;
    test::SocialPreferences preferences;
    std::shared_ptr<FeatureSocialRecordStore> store;
    std::shared_ptr<AgeGateService> gate;
    std::shared_ptr<ContactAccessService> access;
    std::shared_ptr<SocialProfileService> local;
    std::shared_ptr<SociableModeService> mode;
    std::shared_ptr<PublicProfilePhotoOwner> owner;
};

// True only if the profile is loaded, has no approval, is not shown to everyone and no withdrawal
// is still noted. A profile that is not loaded counts as unfinished, so neither child can report
// success too early.
bool nothingPublic(const PhotoStart& start) {
    const auto record = start.local->record();
    return record && !record->publicPhotoApproval() &&
           record->profile().photoVisibility() != ProfileVisibility::everyone && !start.owner->intentStored();
}

// The child of the withdrawal run: an approved photo whose choice is gone
// is withdrawn by `ready`.
void withdrawUntilKilled(const std::filesystem::path& folder, int reports) {
    std::filesystem::create_directories(folder);
    DatabaseService database(killOptions(folder), [] { return kKillNow; });
    runTask(database.open());
    {
        // Starts from a photo that is approved and visible to everyone, while no sociable choice
        // is ever stored in this folder. That is the state `ready` has to withdraw.
        LocalSocialProfileRecord::Fields fields;
        fields.owner = kKillOwner;
        fields.token = newToken();
        fields.profile = SocialProfile({.photoVisibility = ProfileVisibility::everyone});
        fields.photo = ProfileThumbnail::make(test::smallJpeg());
        fields.publicPhotoApproval = PublicProfilePhotoApproval(newToken(), 2026, 12, 16);
        // Written past the profile service and before `PhotoStart` exists, so the services find
        // the approved photo as if an earlier start had left it.
        FeatureStore raw(database);
        runTask(raw.put(std::string(LocalSocialProfileRecord::kNamespacePrefix) + kKillOwner, "local",
                        LocalSocialProfileRecord(fields).encode(kKillNow)));
        PhotoStart start(database);
        test::tellKillReport(reports, setUp);
        g_counting = true;
        runTask(awaitResult(start.owner->ready()));
        // Reported only if the state really is withdrawn; `ready` returning is not enough.
        if (nothingPublic(start)) test::tellKillReport(reports, stored);
        start.close();
    }
    runTask(database.closeAndWait());
    g_counting = false;
}

// The next start after a kill: `ready` reports only once nothing is public.
void startAgain(const std::filesystem::path& folder, int reports) {
    // Uses the plain options without the trace, so this start has no kill points and runs to its
    // end.
    DatabaseService database(encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(killHistoryKey())),
                             [] { return kKillNow; });
    runTask(database.open());
    {
        PhotoStart start(database);
        runTask(awaitResult(start.owner->ready()));
        if (nothingPublic(start)) test::tellKillReport(reports, readyAfterKill);
        start.close();
    }
    runTask(database.closeAndWait());
}

TEST(SocialProfileKillTest, AKilledWithdrawalIsFinishedByTheNextReady) {
    if (!test::inFreshKillProcess("SocialProfileKillTest.*")) return;
    test::TemporaryFolder folders;
    const std::string profiles = std::string(LocalSocialProfileRecord::kNamespacePrefix) + kKillOwner;
    const std::string photos = std::string(kPublicPhotoPrefix) + kKillOwner;
    test::KillPointRun outcome;
    std::set<std::int64_t> whole;
    ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
        0, [&](int channel) { withdrawUntilKilled(folders.path() / "whole", channel); },
        [&](std::int64_t word) { whole.insert(word); }, outcome));
    ASSERT_FALSE(outcome.killed);
    // Both words must arrive, which shows that one undisturbed start completes the withdrawal.
    EXPECT_EQ(whole, (std::set<std::int64_t>{setUp, stored}));
    bool sawIntentAfterAKill = false;
    for (std::int64_t point = 1; point <= outcome.points; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(outcome.points));
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        std::set<std::int64_t> reports;
        test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
            point, [&](int channel) { withdrawUntilKilled(folder, channel); },
            [&](std::int64_t word) { reports.insert(word); }, killed));
        ASSERT_TRUE(reports.contains(setUp));
        // Has to be read before the next start, which removes the intent.
        if (storedRecord(folder, photos, "withdrawal")) sawIntentAfterAKill = true;
        std::set<std::int64_t> next;
        test::KillPointRun again;
        ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
            0, [&](int channel) { startAgain(folder, channel); }, [&](std::int64_t word) { next.insert(word); },
            again));
        // The services' own view comes first; the checks below then read the file again, so a
        // withdrawal done only in memory would fail.
        EXPECT_TRUE(next.contains(readyAfterKill));
        EXPECT_FALSE(storedRecord(folder, photos, "withdrawal"));
        const auto text = storedRecord(folder, profiles, "local");
        ASSERT_TRUE(text);
        const auto record = LocalSocialProfileRecord::decode(*text, kKillOwner);
        EXPECT_FALSE(record.publicPhotoApproval());
        EXPECT_NE(record.profile().photoVisibility(), ProfileVisibility::everyone);
    }
    // At least one kill must have fallen between storing the intent and removing it. Otherwise no
    // start had a half-done withdrawal to finish, and the loop proved nothing about resuming.
    EXPECT_TRUE(sawIntentAfterAKill);
}

}  // namespace
}  // namespace ulvox
