// A receiver of a group attachment killed right after each durable step of
// its reception: the chunks all held, the write intent recorded, the file
// written, the post completed. Each run is a child process that kills itself
// with SIGKILL there; the reopened receiver holds every chunk, no intent and
// no file that no post names, and completes on the next block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace receiver_kill_test {
namespace {

using test::runTask;

// Checks crash recovery by seeding one post in a fresh database, letting a child process receive
// blocks until it kills itself, then reopening the same database and folder in the parent.
// `content()` and `binding()` depend on constants alone, so child and parent agree on the
// attachment without passing it between them. `FolderAttachments` supplies the hooks and keeps the
// bytes on disk, since nothing in the child's memory outlives the kill. The parent expects one
// word from the child, the step it died at, and awaits `ready()` before it asserts, because
// recovery must be over by then.
constexpr const char* kReceiver = "me";
constexpr const char* kSender = "alice";
constexpr std::int64_t kSize = 20'000;

// In the order the reception reaches them. The value goes through the report channel as an integer
// and is compared there, so child and parent must share this numbering.
enum class Step { chunks = 1, intent, file, completion };

Bytes content() {
    Bytes bytes(static_cast<std::size_t>(kSize));
    // The cast wraps at 256: index 0 gives 5, index 1 gives 18, and index 20 gives 265, stored as
    // 9. Neighbouring bytes differ, so a shifted or missing stretch shows up in the final
    // comparison.
    for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index * 13 + 5);
    return bytes;
}

GroupAttachmentBinding binding() {
    const Bytes bytes = content();
    // The hash and size come from the real content, so the joined blocks can pass verification.
    // Changing `content()` needs no edit here.
    return GroupAttachmentBinding(GroupAttachment(hexEncode(crypto::sha256(bytes)), std::string("application/octet-stream"),
                                                  "k.bin", false, kSize),
                                  kSender, "g", kReceiver, "alice:kill");
}

// Ownership is a flag in memory with no lock behind it, so a killed child leaves nothing that
// would keep the parent from acquiring its own.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override { released = true; }
    bool holdsLock() const override { return !released; }
    bool released = false;
};

// Attachments as files of one folder, written and synced like the real
// store's; a hook may end the process at a step of the write.
class FolderAttachments final : public test::UnusedAttachmentStore {
public:
    explicit FolderAttachments(std::filesystem::path folder) : m_folder(std::move(folder)) {
        // An existing folder is accepted, so the parent can open the one the child left without
        // losing its files.
        std::filesystem::create_directories(m_folder);
    }

    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override {
        co_return std::make_shared<HeldOwnership>();
    }
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                               AttachmentStorageDomain) override {
        if (atPrepare) atPrepare();
        std::string safe;
        // Turns the key into a single path component: `a:b/c` becomes `a_b_c`. An unreplaced slash
        // would point into a subfolder that does not exist.
        for (const char c : ownerKey) safe += (c == ':' || c == '/') ? '_' : c;
        const std::string path = (m_folder / (safe + "-" + fileName)).string();
        // The coroutine reads `this` and `path` from the closure, so both the returned target and
        // this store must stay alive until the write has finished.
        co_return OwnedAttachmentTarget{path, [this, path](Bytes bytes) -> QCoro::Task<void> {
                                            // Runs before the file is opened, so a kill here
                                            // leaves no file. `afterWrite` runs once the file is
                                            // synced and closed, so a kill there leaves a whole
                                            // one.
                                            if (atWrite) atWrite();
                                            writeSynced(path, bytes);
                                            if (afterWrite) afterWrite();
                                            co_return;
                                        }};
    }
    QCoro::Task<void> discardPrepared(std::string path, bool keep) override {
        // Removing a path that does not exist is no error, so a write that was cut off before it
        // created the file can be discarded too.
        if (!keep) std::filesystem::remove(path);
        co_return;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        // Directory order is unspecified. The callers compare against no file or one file, so they
        // need no sorting.
        for (const auto& entry : std::filesystem::directory_iterator(m_folder)) names.push_back(entry.path().string());
        return names;
    }

    std::function<void()> atPrepare;
    std::function<void()> atWrite;
    std::function<void()> afterWrite;

private:
    static void writeSynced(const std::string& path, const Bytes& bytes) {
        // Truncation makes a repeated write replace the earlier content instead of leaving a
        // longer old tail behind it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::fsync(fd);
        ::close(fd);
    }

    std::filesystem::path m_folder;
};

class GroupReceiverKillTest : public test::StorageTest {
protected:
    std::filesystem::path folder() const { return m_folder.path() / "attachments"; }

    static GroupInboxParcel blockParcel(std::int64_t offset) {
        const Bytes bytes = content();
        const GroupAttachmentBinding bound = binding();
        // The last block is cut at the end of the content, so it may be shorter than
        // `kBlockBytes`.
        const std::int64_t end = std::min(kSize, offset + GroupAttachmentBlock::kBlockBytes);
        const Bytes plaintext = GroupAttachmentBlock(Bytes(bytes.begin() + offset, bytes.begin() + end),
                                                     bound.attachment().fileHash(), offset, bound.reference(), kSize)
                                    .encode();
        // The encoded block is captured by value, because the parcel is used after this function's
        // locals are gone.
        return GroupInboxParcel{"block", false, bound.attachment(), bound.author(), bound.group(), bound.recipient(),
                                bound.reference(), std::nullopt, [] { return true; },
                                [plaintext]() -> QCoro::Task<Bytes> { co_return plaintext; }};
    }

    // Start of the last block. Subtracting one first matters when the size is an exact multiple:
    // with blocks of 10,000 bytes, 19,999 / 10,000 * 10,000 gives 10,000, while 20,000 would give
    // an offset past the data.
    static std::int64_t lastOffset() { return (kSize - 1) / GroupAttachmentBlock::kBlockBytes * GroupAttachmentBlock::kBlockBytes; }

    // The child: receives the whole attachment and dies right after `step`.
    void receiveUntilKilled(Step step, int channel) {
        auto service = createService();
        runTask(service->open());
        GroupDatabaseStore posts(*service, [] { return std::string(kReceiver); });
        GroupAttachmentStore store(*service, [] { return std::string(kReceiver); },
                                   [](const GroupAttachmentBinding&) { return true; });
        FolderAttachments attachments(folder());
        MessageHistoryGuards guards;
        VirtualTimerFactory timers;
        GroupAttachmentInbox inbox(attachments, guards, store, timers);
        // Builds the hook for one step. The report has to go out before the signal, since SIGKILL
        // cannot be caught and no code runs after it.
        const auto die = [channel](Step at) {
            return [channel, at] {
                test::tellKillReport(channel, static_cast<std::int64_t>(at));
                ::raise(SIGKILL);
            };
        };
        // All chunks are durable once the verified file is being prepared.
        if (step == Step::chunks) attachments.atPrepare = die(step);
        // The write function is called after the intent is recorded and before any byte reaches
        // the file, which separates this step from the next one.
        if (step == Step::intent) attachments.atWrite = die(step);
        if (step == Step::file) attachments.afterWrite = die(step);
        for (std::int64_t offset = 0; offset < kSize; offset += GroupAttachmentBlock::kBlockBytes) {
            const GroupAttachmentReception reception = runTask(inbox.receive(blockParcel(offset)));
            // Completion has no hook in the store: it is known from the returned reception, so the
            // child dies after `receive` has come back.
            if (reception.completed) die(Step::completion)();
        }
    }

    std::int64_t count(SqlDatabase& database, const std::string& sql) {
        auto statement = database.prepare(sql);
        statement.step();
        return statement.integer(0);
    }
};

TEST_F(GroupReceiverKillTest, AReceiverKilledAfterEachDurableStepCompletesOnTheNextBlock) {
    const GroupAttachmentBinding bound = binding();
    for (const Step step : {Step::chunks, Step::intent, Step::file, Step::completion}) {
        SCOPED_TRACE("step " + std::to_string(static_cast<int>(step)));
        std::filesystem::remove_all(folder());
        // All four runs share one database path. A leftover side file such as the write-ahead log
        // could otherwise be applied to the new database.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(databasePath() + suffix);
        {
            // The inner scope drops the parent's service before the child opens the same database.
            auto service = openService();
            GroupDatabaseStore posts(*service, [] { return std::string(kReceiver); });
            const ValueMap post{{"id", bound.reference()},
                                {"author", bound.author()},
                                {"text", ""},
                                {"time", std::int64_t{1'700'000'000'000}},
                                {"attachment", Value(bound.attachment().toJson())}};
            runTask(posts.commit({{"message|g|" + bound.reference(), toJsonText(Value(post))}}, {}, {}));
        }
        std::vector<std::int64_t> reports;
        test::KillPointRun outcome;
        // No kill point is ever reached: the child ends itself after its step.
        ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
            std::numeric_limits<std::int64_t>::max(), [this, step](int channel) { receiveUntilKilled(step, channel); },
            [&reports](std::int64_t word) { reports.push_back(word); }, outcome));
        ASSERT_TRUE(outcome.killed);
        // Exactly one word must arrive, which proves the child died at the intended step and at no
        // other.
        ASSERT_EQ(reports, std::vector<std::int64_t>{static_cast<std::int64_t>(step)});

        auto service = openService();
        GroupAttachmentStore store(*service, [] { return std::string(kReceiver); },
                                   [](const GroupAttachmentBinding&) { return true; });
        FolderAttachments attachments(folder());
        MessageHistoryGuards guards;
        VirtualTimerFactory timers;
        GroupAttachmentInbox inbox(attachments, guards, store, timers);
        runTask(inbox.ready());
        EXPECT_TRUE(runTask(store.writeRecords()).empty()) << "no intent survives the start";
        const std::optional<std::string> completed = runTask(store.completedPath(bound, {}));
        // Only a completed post may keep its file. At step `file` the bytes were already on disk,
        // yet without a completed post they must be gone after the start.
        if (step == Step::completion) {
            ASSERT_TRUE(completed.has_value());
            EXPECT_EQ(attachments.files(), std::vector<std::string>{*completed});
        } else {
            EXPECT_EQ(completed, std::nullopt);
            EXPECT_TRUE(attachments.files().empty()) << "no file that no post names";
            // The size divided by the block size, rounded up, so a shorter last block counts as
            // one chunk.
            EXPECT_EQ(count(service->database(), "SELECT COUNT(*) FROM incoming_chunks"),
                      (kSize + GroupAttachmentBlock::kBlockBytes - 1) / GroupAttachmentBlock::kBlockBytes)
                << "every chunk";
        }

        // Repeating one block is enough, because the others are already held. After a completed
        // run the same block is a duplicate: it still yields the path but must not report a second
        // completion.
        const GroupAttachmentReception next = runTask(inbox.receive(blockParcel(lastOffset())));
        ASSERT_TRUE(next.path.has_value());
        EXPECT_EQ(next.completed, step != Step::completion);
        std::ifstream file(*next.path, std::ios::binary);
        const Bytes written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, content());
        EXPECT_EQ(attachments.files(), std::vector<std::string>{*next.path});
        EXPECT_TRUE(runTask(store.writeRecords()).empty());
        runTask(inbox.close());
        runTask(guards.close());
        test::expectSoundAfterKill(service->database());
    }
}

}  // namespace
}  // namespace receiver_kill_test
}  // namespace ulvox
