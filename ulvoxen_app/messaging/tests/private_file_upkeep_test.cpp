// The upkeep of private files on the message service: the stale-transfer
// sweep on the wall clock, the minute pruning of large receptions, the
// restore of the consent and integrity marks, the orphan sweep of the
// attachment folder, and the erasure of the file history with transfers in
// flight.
#include "ulvoxen_app/messaging/files/private_file_upkeep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "private_file_road_fixture.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment_binding.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

using test::kLarge;
using test::kSender;
using FileUpkeepTest = test::PrivateFileRoadTest;

constexpr std::chrono::seconds kWholeDay{86400};

// Taking the gate by value keeps it alive in the coroutine while the test still holds its own copy
// and completes that one.
QCoro::Task<void> idleUntil(SharedResult<void> gate) { co_await gate; }

// Only transfers that are still moving and have been idle for more than 86,400 seconds are failed.
// Settled ones stay on the board however old they are.
TEST_F(FileUpkeepTest, TransfersIdleForMoreThanADayFail) {
    struct Case {
        const char* id;
        std::chrono::seconds idle;
        MessageStatus status;
        bool failed;
    };
    // The first two cases mark the limit: 86,400 idle seconds are kept and 86,401 fail. The last
    // two are twice as old as the limit and show that delivered and failed transfers are passed
    // over.
    const std::vector<Case> cases{
        {"exactly-a-day", kWholeDay, MessageStatus::sending, false},
        {"a-day-and-a-second", kWholeDay + std::chrono::seconds(1), MessageStatus::sending, true},
        {"downloading", kWholeDay * 2, MessageStatus::downloading, true},
        {"delivered", kWholeDay * 2, MessageStatus::delivered, false},
        {"already-failed", kWholeDay * 2, MessageStatus::failed, false},
    };
    auto& board = service->files().board();
    const auto start = wallNow;
    for (const auto& item : cases) {
        // The board stamps a transfer with the wall clock, so the clock is set before begin(). For
        // "exactly-a-day" it stands at start plus one day, and the sweep at start plus two days
        // finds one day of idleness. Counting from the fixed start keeps the cases independent of
        // each other.
        wallNow = start + kWholeDay * 2 - item.idle;
        board.begin(item.id, item.status);
    }
    wallNow = start + kWholeDay * 2;
    service->fileUpkeep().cleanupStaleFileTransfers();
    // The status writes are tasks, and they have to finish before statusWrites is compared.
    settle();
    std::vector<std::string> expectedWrites;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.id);
        EXPECT_EQ(board.find(item.id) == nullptr, item.failed);
        EXPECT_EQ(logs.contains({LogLevel::warning, std::string("Cleaning up stale file transfer: ") + item.id}),
                  item.failed);
        if (item.failed) expectedWrites.push_back(std::string(item.id) + " failed");
    }
    // Exactly two entries are expected, "a-day-and-a-second failed" and "downloading failed", so
    // an additional write for one of the kept transfers would fail here too.
    EXPECT_EQ(statusWrites, expectedWrites);
    // Calling front() on an empty vector is undefined, so the test stops here if no hook was
    // called. The next line shows that the talkies are pruned ahead of other hook calls.
    ASSERT_FALSE(hookCalls.empty());
    EXPECT_EQ(hookCalls.front(), "pruneTalkies");
}

// The sender is blocked only after the offer has been stored, so it is the upkeep that has to
// notice the block and not the admission of the offer.
TEST_F(FileUpkeepTest, TheMinuteUpkeepCancelsReceptionsOfBlockedSenders) {
    const auto message = incomingFile("big", kLarge);
    store(message);
    run(inbox().offer(message));
    blocked.insert(kSender);
    // maintainLargeFiles() works on a FileHistoryOperation, and the history gate hands one out for
    // the time the callback runs.
    run(service->fileHistoryGate().run(std::string(), [this](FileHistoryOperation& operation) {
        return service->fileUpkeep().maintainLargeFiles(operation);
    }));
    // Read from the message row, which the fake status callback does not touch, so the
    // cancellation really reached the database. The inbox has also dropped its own entry.
    EXPECT_EQ(statusOf("big"), MessageStatus::cancelled);
    EXPECT_TRUE(run(FeatureStore(*m_database).list(std::string(LargeFileInbox::kNamespace))).empty());
}

TEST_F(FileUpkeepTest, TheRestoreBringsBackConsentAndIntegrityMarks) {
    PrivateOutboxRecord failing;
    failing.setFlag("fileIntegrityFailed", true);
    run(outbox().write("broken", failing));
    PrivateOutboxRecord waiting;
    waiting.setFlag("fileAwaitingAcceptance", true);
    run(outbox().write("waiting", waiting));
    PrivateOutboxRecord plain;
    // A flag that is present but false. The restore has to look at the value, not merely at
    // whether the flag was written.
    plain.setFlag("fileAwaitingAcceptance", false);
    run(outbox().write("plain", plain));
    const auto message = incomingFile("accepted", kLarge);
    store(message);
    run(inbox().offer(message));
    run(inbox().accept(message));
    // Empties the mark kept in memory, so that the acceptance checked below can only have come
    // back from what the inbox stored.
    service->files().acceptedLargeFiles().clear();

    run(service->fileUpkeep().restoreLargeFiles());
    const auto& board = service->files().board();
    // The sets are compared whole, so "plain" must be in neither of them and the two kinds of flag
    // must not be mixed up.
    EXPECT_EQ(board.integrityFailures(), (std::set<std::string>{"broken"}));
    EXPECT_EQ(board.awaitingAcceptanceSet(), (std::set<std::string>{"waiting"}));
    EXPECT_TRUE(service->files().acceptedLargeFiles().at("accepted"));
}

// Answers its folder and keeps every plain file where it is, so only the
// sweep itself decides what goes.
class FolderOnlyStore final : public test::UnusedAttachmentStore {
public:
    explicit FolderOnlyStore(std::string directory) : m_directory(std::move(directory)) {}
    // Creates the folder when asked for it, so the first sweep of a test has a folder to list.
    QCoro::Task<std::string> ownedDirectory() override {
        std::filesystem::create_directories(m_directory);
        co_return std::string(m_directory);
    }
    // Notes how many paths were passed and whether the list was called complete, and removes
    // nothing itself.
    QCoro::Task<void> maintainProtectedAttachments(std::vector<std::string> paths, std::function<bool()>,
                                                   bool complete) override {
        maintained.emplace_back(paths.size(), complete);
        co_return;
    }
    std::vector<std::pair<std::size_t, bool>> maintained;

private:
    std::string m_directory;
};

// Runs the sweep over the plain folder in place of the real store.
class OrphanSweepTest : public FileUpkeepTest {
protected:
    void SetUp() override {
        FileUpkeepTest::SetUp();
        // The base has already bound the real store, and this second binding replaces it. The new
        // inbox made by collaborators() still works on the real store; only the attachments the
        // service sees are exchanged.
        auto bound = collaborators();
        m_folderStore = std::make_shared<FolderOnlyStore>(directory());
        bound.attachments = m_folderStore;
        service->bindFileControl(std::move(bound));
    }

    // The age counts back from wallNow, not from the machine's clock. The order matters: the
    // temporary stream is closed at the end of its statement, and only then is the time set,
    // because a later write would change it again.
    void write(const std::string& relative, std::chrono::seconds age) {
        const fs::path path = fs::path(directory()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << relative;
        fs::last_write_time(path, std::chrono::file_clock::from_sys(wallNow - age));
    }
    // Lists files in subfolders too, by their path relative to the folder, such as
    // "nested/inner.bin". Folders themselves are left out.
    std::set<std::string> present() {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(directory())) {
            if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), directory()).string());
        }
        return names;
    }
    // Takes id and data separately, so a test can store a pair that does not belong together or
    // data that cannot be parsed.
    void putGroupWrite(const std::string& id, const std::string& data) {
        run(FeatureStore(*m_database).put(PrivateFileUpkeep::kGroupWrites, id, data));
    }
    // A write intent as the group attachments record it, under its binding's
    // id, incoming or (from this device) outgoing.
    void putGroupIntent(const std::string& reference, const std::string& path, bool outgoing = false) {
        // The sender decides the direction: "me" is this device and "alice" another member.
        // Outgoing and incoming intents also go to different namespaces, so the sweep has to read
        // both.
        const GroupAttachmentBinding binding(GroupAttachment(std::string(64, 'c'), std::nullopt, "a.bin", false, 10),
                                             outgoing ? "me" : "alice", "g1", "me", reference);
        run(FeatureStore(*m_database)
                .put(outgoing ? PrivateFileUpkeep::kGroupSourceWrites : PrivateFileUpkeep::kGroupWrites, binding.id(),
                     binding.writeIntentData(path)));
    }
    std::shared_ptr<FolderOnlyStore> m_folderStore;
};

// Each file that stays has one reason of its own: its age, a message, a group write, a group
// source write, or lying in a subfolder. Only orphan.bin has none.
TEST_F(OrphanSweepTest, OnlyOldUnreferencedFilesDirectlyInTheFolderGo) {
    run(service->fileUpkeep().cleanupOrphanFiles());  // creates the folder
    // One second over the limit. young.bin, at exactly 86,400 seconds, is unreferenced as well and
    // stays for its age alone.
    const auto old = kWholeDay + std::chrono::seconds(1);
    write("orphan.bin", old);
    write("young.bin", kWholeDay);
    write("kept.bin", old);
    write("group.bin", old);
    write("source.bin", old);
    write("nested/inner.bin", old);
    // The message names its file under another spelling of the same path.
    auto message = incomingFile("kept", 10);
    // Leads through the nested folder and back, so a comparison of the plain text would not match
    // kept.bin and the file would be deleted despite its message.
    message.filePath = directory() + "/nested/../kept.bin";
    message.status = MessageStatus::delivered;
    store(message);
    putGroupIntent("alice:t1", directory() + "/./group.bin");
    putGroupIntent("me:t2", directory() + "/source.bin", true);

    run(service->fileUpkeep().cleanupOrphanFiles());
    EXPECT_EQ(present(),
              (std::set<std::string>{"young.bin", "kept.bin", "group.bin", "source.bin", "nested/inner.bin"}));
    EXPECT_TRUE(logs.contains({LogLevel::debug, "Deleted orphan file: " + directory() + "/orphan.bin"}));
    EXPECT_TRUE(logs.contains({LogLevel::info, "Orphan file cleanup complete. Removed 1 files."}));
    // The last maintenance call has to come with complete set to true, the second half of the
    // recorded pair.
    ASSERT_FALSE(m_folderStore->maintained.empty());
    EXPECT_TRUE(m_folderStore->maintained.back().second);
}

// A doubtful state must lead to keeping files. One unclear group write is enough to stop the whole
// sweep, since its file might be the one about to be deleted.
TEST_F(OrphanSweepTest, NothingGoesWhenTheReferencesAreIncompleteOrAMigrationArrives) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
    };
    // Nothing is undone between the cases, so closing the service, which cannot be reversed, comes
    // last.
    const std::vector<Case> cases{
        {"group write under another id", [this] {
             // The binding is made with the reference "r" but stored under an id that ends in
             // "other", so the record does not match its own key.
             putGroupWrite("group:g2:other", GroupAttachmentBinding(GroupAttachment(std::string(64, 'c'), std::nullopt,
                                                                                    "a.bin", false, 10),
                                                                    "alice", "g2", "me", "r")
                                                 .writeIntentData("/tmp/x"));
         }},
        {"unreadable group write", [this] { putGroupWrite("group:g2:r", "unreadable"); }},
        {"migration received", [this] { migrating = true; }},
        {"service closed", [this] { run(service->onClose()); }},
    };
    run(service->fileUpkeep().cleanupOrphanFiles());
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Two days old and without a reference, this file would go in an ordinary sweep. It is
        // written before the obstacle is set up.
        write("orphan.bin", kWholeDay * 2);
        item.setUp();
        run(service->fileUpkeep().cleanupOrphanFiles());
        EXPECT_EQ(present(), (std::set<std::string>{"orphan.bin"}));
    }
}

// Fills the board, the inbox, the reception rows and the maps in memory first, so that the checks
// after the erasure have something to find missing.
TEST_F(FileUpkeepTest, AnErasureStopsEveryTransferAndASecondOneIsRefused) {
    // An incoming file with its row, a large offer accepted, marks and states.
    store(incomingFile("in", 20000));
    run(incoming().beginIncomingFile("in", kSender, 20000));
    const auto large = incomingFile("big", kLarge);
    store(large);
    run(incoming().beginIncomingFile("big", kSender, kLarge, *large.fileHash));
    run(inbox().offer(large));
    run(inbox().accept(large));
    auto& files = service->files();
    files.board().begin("in", MessageStatus::downloading);
    files.board().setIntegrityFailed("broken", true);
    files.board().setAwaitingAcceptance("waiting", true);
    files.gestureDeadlines()["in"] = protocolNow;
    files.networkPrompts()["in"] = FileNetworkPrompt{"prompt", protocolNow};

    SharedResult<void> eraseGate;
    std::vector<std::string> erased;
    // fromTask() starts the erasure without waiting for it, and the body then stops at eraseGate.
    // The lambda captures by reference, so eraseGate and erased have to outlive the task, which
    // waitFor() ensures below.
    auto first = SharedResult<void>::fromTask(service->duringFileHistoryErasure([&]() -> QCoro::Task<void> {
        erased.push_back("erase");
        co_await idleUntil(eraseGate);
    }));
    settle();
    EXPECT_TRUE(service->erasingFileHistory());
    // The first erasure is still held at its gate, so the second one is refused with an error and
    // not queued behind it.
    test::expectTaskError<StateError>(service->duringFileHistoryErasure([]() -> QCoro::Task<void> { co_return; }),
                                      "History erasure already in progress");
    eraseGate.complete();
    run(waitFor(first));
    EXPECT_EQ(erased, (std::vector<std::string>{"erase"}));

    EXPECT_TRUE(files.board().states().empty());
    EXPECT_TRUE(files.board().integrityFailures().empty());
    EXPECT_TRUE(files.board().awaitingAcceptanceSet().empty());
    EXPECT_TRUE(files.acceptedLargeFiles().empty());
    EXPECT_TRUE(files.gestureDeadlines().empty());
    EXPECT_TRUE(files.networkPrompts().empty());
    EXPECT_TRUE(run(incoming().incomingFiles()).empty());
    // The given erase body deletes no rows, so both messages are still there and show that the
    // erasure itself marked them cancelled.
    EXPECT_EQ(statusOf("in"), MessageStatus::cancelled);
    EXPECT_EQ(statusOf("big"), MessageStatus::cancelled);
    // Lanes are aborted before the erase waits, notices go with the erase.
    const std::vector<std::string> expected{"refresh",
                                            "abort device-sender big",
                                            "abort device-sender in",
                                            "cancel device-sender big",
                                            "cancel device-sender in",
                                            "retireHistory"};
    // The comparison is exact: the refused second erasure added nothing, and "refresh" and
    // "retireHistory" appear once each.
    EXPECT_EQ(transportCalls, expected);
}

}  // namespace
}  // namespace ulvox
