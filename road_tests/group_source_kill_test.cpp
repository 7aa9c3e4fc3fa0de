// A poster of a group attachment killed after its write intent, after the
// file's write and at statements of the commit that adopts the file into its
// post. Each run is a child process; after the next start (the source's
// recovery) the device holds either the post with its file and no intent, or
// no post, no intent and no file: the attachment folder is listed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "road_tests/deferred_kill_test_support.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_source.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace group_source_kill_test {
namespace {

using test::GroupEngineBed;
using test::runTask;

constexpr const char* kGroup = "KillGroupKillGroupKillGr";
// The action token is also the last part of the message's unique id, so postedPath() can find the
// post without having been told its id.
constexpr const char* kToken = "KillKillKillKillKillKill";
constexpr const char* kFileName = "kept.bin";
constexpr std::int64_t kSize = 40'000;
constexpr std::int64_t kKillSpread = 14;

// Reports: the step in the low bits, the kill points passed above them.
enum class Step : std::int64_t { intent = 1, written = 2, posted = 3 };

// Built by rule, so the checking process can rebuild what the killed child posted. Values wrap at
// 256: index 0 gives 3, index 1 gives 32 and index 9 gives 264 - 256 = 8.
Bytes content() {
    Bytes bytes(static_cast<std::size_t>(kSize));
    for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index * 29 + 3);
    return bytes;
}

// Ownership without a lock behind it. It lives in memory only, so a killed child leaves nothing
// that the next start would have to wait for.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override { released = true; }
    bool holdsLock() const override { return !released; }
    bool released = false;
};

// Owned files in one folder, written whole and synced; hooks mark the
// moments around the write.
class FolderAttachments final : public test::UnusedAttachmentStore {
public:
    // An existing folder is accepted with its contents, so a second poster over the same path sees
    // just what the killed one left.
    explicit FolderAttachments(std::filesystem::path folder) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
    }

    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override {
        co_return std::make_shared<HeldOwnership>();
    }
    // Only works out the path; nothing reaches the disk until the returned writer is called.
    // Separators in the key become underscores so the file stays directly in the folder: "a:b/c"
    // with "kept.bin" gives "a_b_c-kept.bin".
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                               AttachmentStorageDomain) override {
        std::string safe;
        for (const char c : ownerKey) safe += (c == ':' || c == '/') ? '_' : c;
        const std::string path = (m_folder / (safe + "-" + fileName)).string();
        // The writer captures the path by value, as it runs after prepare() has ended. It also
        // captures this store, which must still exist then.
        co_return OwnedAttachmentTarget{path, [this, path](Bytes bytes) -> QCoro::Task<void> {
                                            if (atWrite) atWrite();
                                            test::writeWhole(path, bytes);
                                            if (afterWrite) afterWrite();
                                            co_return;
                                        }};
    }
    // The partial file goes in either case, the finished one only when it is not to be kept.
    // Removing a path that does not exist is no error, so this works whether or not the write took
    // place.
    QCoro::Task<void> discardPrepared(std::string path, bool keep) override {
        std::filesystem::remove(path + ".partial");
        if (!keep) std::filesystem::remove(path);
        co_return;
    }
    QCoro::Task<Bytes> read(std::string path) override {
        const auto bytes = test::readWhole(path);
        if (!bytes) throw StateError("no such attachment");
        Bytes whole = *bytes;
        co_return whole;
    }

    // Lists every entry, partial files included, so any leftover shows. The paths are built from
    // the same folder as in prepare() and can be compared as text with the one stored in the
    // message.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) names.push_back(entry.path().string());
        return names;
    }

    std::function<void()> atWrite;
    std::function<void()> afterWrite;

private:
    std::filesystem::path m_folder;
};

// One device's poster: the history, the group store and engine, the inbox
// and the source over an attachment folder.
struct Poster {
    // The history must be open before the stores are built on it. Used twice per run: by the child
    // that posts, and afterwards over the same folder to recover and inspect.
    Poster(const std::filesystem::path& folder, HistoryDatabaseOptions options)
        : service(std::move(options)), attachments(folder / "attachments") {
        runTask(service.open());
        posts = std::make_shared<GroupDatabaseStore>(service, [] { return std::string("alice"); });
        store = std::make_unique<GroupAttachmentStore>(service, [] { return std::string("alice"); },
                                                       [](const GroupAttachmentBinding&) { return true; });
        inbox = std::make_unique<GroupAttachmentInbox>(attachments, guards, *store, timers);
        source = std::make_unique<GroupAttachmentSource>(guards, *inbox, media, *posts);
    }

    // Closes the source before the inbox it works through, and the guards last. The engine is
    // absent when the poster was made only for checking. An exception must not leave a destructor,
    // so it becomes a test failure and the remaining closes are skipped. A killed child never gets
    // here.
    ~Poster() {
        try {
            runTask(source->close());
            runTask(inbox->close());
            if (engine) runTask(engine->close());
            runTask(guards.close());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "closing the poster: " << error.what();
        }
    }

    // Writes the group's record straight into the store. It has to come before startEngine(), so
    // that the engine finds the group when it starts.
    void seedGroup() {
        PrivateGroup group = GroupEngineBed::group(kGroup);
        runTask(posts->commit({{"group|" + std::string(kGroup), GroupEngineBed::groupText(group)}}, {}, {}));
    }

    void startEngine() {
        PrivateGroupEngineInputs inputs;
        inputs.identity = std::shared_ptr<const MeshIdentity>(new MeshIdentity(GroupEngineBed::alice().copy()));
        inputs.localProfile = [] { return GroupEngineBed::aliceProfile(); };
        inputs.store = posts;
        inputs.permitted = [](const PrivateGroup&) { return true; };
        inputs.groupContacts = [] { return std::vector<PeerProfile>{GroupEngineBed::bobProfile()}; };
        // Copies the function set just above; placed before that line, it would copy an empty one.
        inputs.reachableGroupContacts = inputs.groupContacts;
        // A clock that stands still, so the engine sees the same time in every run.
        inputs.now = [] { return ProtocolTime(std::chrono::milliseconds(1'000'000)); };
        engine = std::make_unique<PrivateGroupEngine>(std::move(inputs));
        runTask(engine->start());
    }

    // Asks the table directly, not the source that is under test. COUNT(*) yields one row even
    // when nothing matches, so the step needs no check.
    std::int64_t intents() {
        auto statement = service.database().prepare(
            "SELECT COUNT(*) FROM feature_records WHERE namespace = 'group_attachment_source_writes'");
        statement.step();
        return statement.integer(0);
    }

    // Tells two cases apart: no message row gives no value, while a row without a path gives an
    // empty string. A post that lost its file is thus not mistaken for no post, and fails the file
    // comparison.
    std::optional<std::string> postedPath() {
        auto statement = service.database().prepare("SELECT filePath FROM messages WHERE uniqueId = ?1");
        statement.bindAll("group:" + std::string(kGroup) + ":" + GroupEngineBed::alice().id() + ":" + kToken);
        if (!statement.step()) return std::nullopt;
        return statement.optionalText(0).value_or(std::string());
    }

    // The order of these members matters: they are destroyed from the bottom up, so the engine,
    // source, inbox and stores go before the guards, attachments and database they refer to.
    DatabaseService service;
    FolderAttachments attachments;
    MessageHistoryGuards guards;
    VirtualTimerFactory timers;
    MediaOptimizationService media;
    std::shared_ptr<GroupDatabaseStore> posts;
    std::unique_ptr<GroupAttachmentStore> store;
    std::unique_ptr<GroupAttachmentInbox> inbox;
    std::unique_ptr<GroupAttachmentSource> source;
    std::unique_ptr<PrivateGroupEngine> engine;
};

class GroupSourceKillTest : public test::AsyncTest {
protected:
    // The child: posts the file; dies at its own step when one is given.
    static void postUntilKilled(const std::filesystem::path& folder, std::optional<Step> dieAt, int channel) {
        Poster poster(folder, test::killHistoryOptions(folder));
        poster.seedGroup();
        poster.startEngine();
        const auto tell = [channel](Step step) {
            // Packs two numbers into one report: 41 points passed at the step written gives 41 * 8
            // + 2 = 330. The step must stay below 8 to be told apart again.
            test::tellKillReport(channel, test::KillPoints::passed.load() * 8 + static_cast<std::int64_t>(step));
        };
        // The report goes out before the kill, or the parent could not know that the step was
        // reached. SIGKILL cannot be caught, so no destructor or close tidies up. With no step
        // given the comparison is false and the run goes on.
        poster.attachments.atWrite = [tell, dieAt] {
            tell(Step::intent);
            if (dieAt == Step::intent) ::raise(SIGKILL);
        };
        poster.attachments.afterWrite = [tell, dieAt] {
            tell(Step::written);
            if (dieAt == Step::written) ::raise(SIGKILL);
        };
        runTask(poster.source->post(kToken, [] { return true; }, *poster.engine,
                                    std::make_shared<NamedMemoryFile>(content(), kFileName), kGroup, false, false,
                                    "kept"));
        // Sent only after the post has returned. A parent that receives it may therefore insist
        // that the post is there.
        tell(Step::posted);
    }

    // After the next start: the post with its file and no intent, or
    // nothing at all.
    static void expectWholeOrNothing(const std::filesystem::path& folder, bool posted, bool* found = nullptr) {
        {
            // Opens the child's history with the plain options, not the ones for kill runs. No
            // engine is started: recovery belongs to the source alone.
            Poster poster(folder, encryptedHistoryOptions((folder / "history.db").string(), test::historyKey()));
            // Recovery has to finish before anything is counted, since a killed child may well
            // have left an intent or a file.
            runTask(poster.source->ready());
            EXPECT_EQ(poster.intents(), 0) << "no intent survives the start";
            const std::optional<std::string> path = poster.postedPath();
            // Handed out before the assertions, which leave the function when they fail.
            if (found != nullptr) *found = path.has_value();
            // The child can die after the commit but before its report, so a post found without a
            // report is also held to the full check. A report without a post fails on the next
            // line.
            if (posted || path) {
                ASSERT_TRUE(path.has_value());
                EXPECT_EQ(poster.attachments.files(), std::vector<std::string>{*path});
                EXPECT_EQ(test::readWhole(*path), std::optional<Bytes>(content()));
            } else {
                EXPECT_TRUE(poster.attachments.files().empty()) << "no file that no post names";
            }
        }
        // Runs after the block above, so the poster has closed its database before the history is
        // examined.
        test::expectHistorySound(folder);
    }

    // Runs one child over its folder and collects, for each step it reported, the number of kill
    // points passed by then.
    static void runChild(const std::filesystem::path& folder, std::int64_t killAt, std::optional<Step> dieAt,
                         std::map<Step, std::int64_t>& reports, test::KillPointRun& outcome) {
        // Undoes the packing: 330 % 8 = 2 is the step written and 330 / 8 = 41 the points passed.
        test::runToKillPoint(
            killAt, [&](int channel) { postUntilKilled(folder, dieAt, channel); },
            [&reports](std::int64_t word) { reports[static_cast<Step>(word % 8)] = word / 8; }, outcome);
    }

    test::TemporaryFolder folders;
};

TEST_F(GroupSourceKillTest, APosterKilledAfterItsIntentItsWriteOrInItsCommitLeavesThePostWholeOrNothing) {
    // The name passed here must be this test's own full name, so it has to change along with the
    // test. Where the helper returns false, the body is not run.
    if (!test::inFreshKillProcess(
            "GroupSourceKillTest.APosterKilledAfterItsIntentItsWriteOrInItsCommitLeavesThePostWholeOrNothing")) {
        return;
    }
    for (const Step step : {Step::intent, Step::written}) {
        SCOPED_TRACE("killed at step " + std::to_string(static_cast<int>(step)));
        const auto folder = folders.path() / ("step-" + std::to_string(static_cast<int>(step)));
        std::map<Step, std::int64_t> reports;
        test::KillPointRun outcome;
        // The largest number is a kill point no run reaches, so only the child's own signal at the
        // given step can end it.
        ASSERT_NO_FATAL_FAILURE(
            runChild(folder, std::numeric_limits<std::int64_t>::max(), step, reports, outcome));
        ASSERT_TRUE(outcome.killed);
        // Shows that the child died at the intended moment and not somewhere earlier, where
        // finding nothing would prove little.
        ASSERT_TRUE(reports.contains(step));
        ASSERT_NO_FATAL_FAILURE(expectWholeOrNothing(folder, false));
    }

    std::map<Step, std::int64_t> full;
    test::KillPointRun outcome;
    const auto first = folders.path() / "whole";
    // A run without a kill measures the span: its reports tell how many points lie before the end
    // of the write and before the end of the post.
    ASSERT_NO_FATAL_FAILURE(runChild(first, 0, std::nullopt, full, outcome));
    ASSERT_FALSE(outcome.killed);
    ASSERT_TRUE(full.contains(Step::written) && full.contains(Step::posted));
    ASSERT_NO_FATAL_FAILURE(expectWholeOrNothing(first, true));

    // Every statement from the write's end to the post's is a kill point:
    // the adopting commit lies among them.
    const std::int64_t written = full[Step::written];
    const std::int64_t posted = full[Step::posted];
    ASSERT_GT(posted, written);
    // Both outcomes are counted, as each single run accepts either. Without the counts the test
    // would pass even if no kill ever fell after the commit.
    int whole = 0;
    int nothing = 0;
    for (const std::int64_t offset : test::spreadKillPoints(posted - written, kKillSpread)) {
        // Counted from the child's start, as the child counts. With written at 41 and posted at
        // 60, an offset of 5 kills at point 46. This holds because each run repeats the same
        // group, token, content and clock.
        const std::int64_t point = written + offset;
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(posted));
        // Each kill gets its own folder, so no run starts from another's remains.
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        std::map<Step, std::int64_t> reports;
        test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(runChild(folder, point, std::nullopt, reports, killed));
        EXPECT_TRUE(killed.killed);
        bool found = false;
        // Usually no posted report exists here, so the database itself decides which outcome
        // applies, and found brings it back for the count.
        ASSERT_NO_FATAL_FAILURE(expectWholeOrNothing(folder, reports.contains(Step::posted), &found));
        ++(found ? whole : nothing);
    }
    // The kills fell on both sides of the commit.
    EXPECT_GT(whole, 0);
    EXPECT_GT(nothing, 0);
}

}  // namespace
}  // namespace group_source_kill_test
}  // namespace ulvox
