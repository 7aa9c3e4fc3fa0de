// Stored attachments read as sources (ranges, changed files, closed readers)
// and exports through the save dialog: cancelled, abandoned, refused and
// replacing exports, and a copy killed midway.
#include "ulvoxen_app/files/export/export_saver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <limits>
#include <regex>
#include <set>

#include "ulvoxen_app/files/testing/attachment_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/files/attachments/platform_attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using test::patterned;

// A reader over bytes in memory that can answer short from one offset on,
// or kill its process at one offset, and counts its closes.
struct ExportReaderLog {
    int opened = 0;
    int closed = 0;
    // Start offset of each read in call order, the failing or killing one included.
    std::vector<std::int64_t> reads;
};

// Takes its own copy of the content but shares the log with the store, so the counts can still be
// read after the reader is gone and add up over several readers.
class ExportFakeReader final : public AttachmentReader {
public:
    ExportFakeReader(Bytes content, std::shared_ptr<ExportReaderLog> log, std::int64_t shortFrom,
                     std::int64_t killAt)
        : m_content(std::move(content)), m_log(std::move(log)), m_shortFrom(shortFrom), m_killAt(killAt) {}
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override {
        // Logged before the kill and the shortening, so the list counts reads asked for, not reads
        // that succeeded.
        m_log->reads.push_back(start);
        // Compares for equality, so a killAt takes effect when a read begins at exactly that
        // offset; with reads of 16384 bytes from 0 it has to be a multiple of 16384. SIGKILL
        // cannot be caught: no destructor and no cleanup of the export runs.
        if (start == m_killAt) ::kill(::getpid(), SIGKILL);
        // Drops one byte from the answer: a read of 16384 to 32768 returns 16383 bytes, without
        // any error of its own.
        if (start >= m_shortFrom) --end;
        co_return Bytes(m_content.begin() + start, m_content.begin() + end);
    }
    QCoro::Task<void> close() override {
        ++m_log->closed;
        co_return;
    }

private:
    Bytes m_content;
    std::shared_ptr<ExportReaderLog> m_log;
    std::int64_t m_shortFrom;
    std::int64_t m_killAt;
};

class ExportFakeStore final : public test::UnusedAttachmentStore {
public:
    Bytes content;
    // Setting it makes the store disagree with the recorded size while the bytes stay as they are.
    std::int64_t storedLength = -1;  // the content's length unless set
    // The largest offset means no read is short.
    std::int64_t shortFrom = std::numeric_limits<std::int64_t>::max();
    std::int64_t killAt = -1;
    // One log for all readers the store opens, so the numbers in a test are running totals.
    std::shared_ptr<ExportReaderLog> log = std::make_shared<ExportReaderLog>();

    QCoro::Task<std::int64_t> length(std::string) override {
        // A negative value means unset, so 0 can still be given as a length.
        co_return storedLength >= 0 ? storedLength : static_cast<std::int64_t>(content.size());
    }
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string) override {
        ++log->opened;
        // The content and both offsets are copied into the reader here; a change made later by a
        // test reaches the next reader opened, not this one.
        co_return std::make_shared<ExportFakeReader>(content, log, shortFrom, killAt);
    }
};

class ExportFakeDialog final : public SaveFileDialog {
public:
    // An empty optional is the user's cancel.
    std::optional<std::string> answer;
    bool fail = false;
    int asked = 0;
    // Runs after the question was counted and before it is answered, for things that change while
    // the user is still choosing.
    std::function<void()> whileOpen;

    QCoro::Task<std::optional<std::string>> chooseSavePath(std::string title, std::string suggestedName) override {
        // Counted first, so a dialog that then fails counts as asked too.
        ++asked;
        // Checked at every question, so each export that reaches the dialog also proves that the
        // title and the suggested name are passed on.
        EXPECT_EQ(title, "Save file");
        EXPECT_EQ(suggestedName, "photo.jpg");
        if (whileOpen) whileOpen();
        if (fail) throw StateError("Dialog unavailable");
        // Hands out a copy, which leaves the answer in place for the next export of the same test.
        co_return std::optional<std::string>(answer);
    }
};

class OwnedSourceTest : public test::AsyncTest {
protected:
    std::shared_ptr<ExportFakeStore> m_store = std::make_shared<ExportFakeStore>();

    // The recorded size is given apart from the store's content, so a test can make the two
    // differ.
    OwnedAttachmentSource source(std::int64_t recordedSize) {
        return OwnedAttachmentSource(m_store, recordedSize, "photo.jpg", "/storage/abc_photo.jpg");
    }
    // Reads the range to its end and returns the size of each chunk in order; an absent bound
    // leaves that side of the range open. The bytes are appended to joined, not put in place of
    // what it holds.
    std::vector<std::size_t> chunks(const OwnedAttachmentSource& owned, std::optional<std::int64_t> start,
                                    std::optional<std::int64_t> end, Bytes* joined = nullptr) {
        std::vector<std::size_t> sizes;
        // A coroutine lambda reaches its captures through the closure object, so the listener is
        // kept in a local that lives until run has returned.
        OwnedAttachmentSource::ChunkListener listener = [&](Bytes chunk) -> QCoro::Task<bool> {
            sizes.push_back(chunk.size());
            if (joined) joined->insert(joined->end(), chunk.begin(), chunk.end());
            // True asks for the next chunk; false would end the read early, as the cancelling
            // listener further down does.
            co_return true;
        };
        run(owned.openRead(listener, start, end));
        return sizes;
    }
};

TEST_F(OwnedSourceTest, RangesAtTheirBounds) {
    m_store->content = patterned(40000);
    const auto owned = source(40000);
    Bytes whole;
    // 40000 = 16384 + 16384 + 7232, so the last chunk is a short one.
    EXPECT_EQ(chunks(owned, std::nullopt, std::nullopt, &whole), (std::vector<std::size_t>{16384, 16384, 7232}));
    EXPECT_EQ(whole, m_store->content);
    Bytes middle;
    // The range is 32769 - 16383 = 16386 bytes long and gives 16384 + 2. Chunks are counted from
    // the start of the range; counted from the start of the file they would be 1, 16384 and 1.
    EXPECT_EQ(chunks(owned, 16383, 32769, &middle), (std::vector<std::size_t>{16384, 2}));
    EXPECT_EQ(middle, Bytes(m_store->content.begin() + 16383, m_store->content.begin() + 32769));
    // An empty range is valid even at the very end of the file, and its listener hears nothing.
    EXPECT_TRUE(chunks(owned, 40000, 40000).empty());
    EXPECT_TRUE(chunks(owned, 0, 0).empty());
    // The two empty ranges opened and closed a reader as well, which makes four of each.
    EXPECT_EQ(m_store->log->opened, 4);
    EXPECT_EQ(m_store->log->closed, 4);

    // A start below zero, an end before the start and an end one past the recorded size.
    for (const auto& [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 10}, {10, 9}, {0, 40001}}) {
        SCOPED_TRACE(start);
        expectTaskError<FormatError>(owned.openRead([](Bytes) -> QCoro::Task<bool> { co_return true; }, start, end),
                                     "Invalid stored attachment range");
    }
    // Still four: a bad range is refused before a reader is opened.
    EXPECT_EQ(m_store->log->opened, 4);
    // Unlike openRead, read cuts an end past the file back to its size: 50000 becomes 40000, which
    // leaves the last 10 bytes.
    EXPECT_EQ(run(owned.read(39990, 50000)), Bytes(m_store->content.end() - 10, m_store->content.end()));
}

TEST_F(OwnedSourceTest, SizesAndWholeReads) {
    // The nearest values outside the accepted sizes, which run from 0 to 2'000'000'000 inclusive.
    for (const std::int64_t invalid : {std::int64_t{-1}, std::int64_t{2'000'000'001}}) {
        expectTaskError<FormatError>(source(invalid).length(), "Invalid stored attachment size");
    }
    // The store's content is empty here, so length answers with the recorded size and does not
    // compare it with the store.
    EXPECT_EQ(run(source(2'000'000'000).length()), 2'000'000'000);
    // 33'554'432 bytes are 32 MiB, the most readAsBytes takes into memory at once; one byte more
    // is refused.
    m_store->content = patterned(33'554'432);
    EXPECT_EQ(run(source(33'554'432).readAsBytes()), m_store->content);
    expectTaskError<FormatError>(source(33'554'433).readAsBytes(), "Attachment requires a streaming reader");
    // Only the read at the limit opened a reader. The one above it was refused by its size alone.
    EXPECT_EQ(m_store->log->opened, 1);
}

TEST_F(OwnedSourceTest, AChangedAttachmentIsRefusedAndTheReaderClosedInEveryCase) {
    m_store->content = patterned(40000);
    // One byte less than the recorded 40000. The lengths are compared before the open, so no
    // reader is there to be closed.
    m_store->storedLength = 39999;
    expectTaskError<FormatError>(source(40000).readAsBytes(), "Stored attachment size changed");
    EXPECT_EQ(m_store->log->opened, 0);
    m_store->storedLength = -1;

    // The lengths agree again, so the reader is opened and the first chunk is whole. The second
    // read starts at 16384 and returns 16383 bytes, which is how a change during the read shows
    // itself.
    m_store->shortFrom = 16384;
    expectTaskError<FormatError>(source(40000).readAsBytes(), "Stored attachment changed");
    EXPECT_EQ(m_store->log->closed, 1);
    // Back to whole reads, so that the cases below fail or stop because of their listener alone.
    m_store->shortFrom = std::numeric_limits<std::int64_t>::max();

    int heard = 0;
    OwnedAttachmentSource::ChunkListener cancelling = [&](Bytes) -> QCoro::Task<bool> {
        ++heard;
        co_return false;
    };
    // Ending early at the listener's wish is no error: the task finishes normally after one of
    // three chunks.
    run(source(40000).openRead(cancelling));
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(m_store->log->reads.size(), 2u + 1u);  // two before the short one failed, one here
    EXPECT_EQ(m_store->log->closed, 2);

    OwnedAttachmentSource::ChunkListener failing = [](Bytes) -> QCoro::Task<bool> {
        throw StateError("Listener failed");
        // Not reached, but the keyword makes the lambda a coroutine: the error then travels inside
        // the task it returns and is not thrown out of the call itself.
        co_return true;
    };
    expectTaskError<StateError>(source(40000).openRead(failing), "Listener failed");
    // Three readers opened in this test and three closed: after a short read, after an early end
    // and after a listener's error.
    EXPECT_EQ(m_store->log->closed, 3);
}

class OwnedSourceStoreTest : public test::AttachmentTest {};

TEST_F(OwnedSourceStoreTest, ReadsAStoredAttachmentThroughTheStore) {
    AttachmentStoreOptions options;
    options.documents = documents();
    // Reports 2^40 bytes free for whatever folder is asked about, and reserve does nothing, so the
    // result does not hang on the disk of the machine.
    options.freeSpace = [](const std::string&) { return std::int64_t{1} << 40; };
    options.reserve = [](const std::string&, std::int64_t) {};
    auto store = std::make_shared<PlatformAttachmentStore>(*m_vault, std::move(options));
    const auto content = patterned(50000);
    // The store chooses the path, and the source has to be given that same path to find the file
    // again.
    const auto path = run(store->store("message-1", "doc.pdf", content));
    const OwnedAttachmentSource owned(store, 50000, "doc.pdf", path);
    EXPECT_EQ(owned.name(), "doc.pdf");
    EXPECT_EQ(run(owned.readAsBytes()), content);
    EXPECT_EQ(run(owned.read(16000, 17000)), Bytes(content.begin() + 16000, content.begin() + 17000));
    // Recorded one byte longer than what was stored.
    expectTaskError<FormatError>(OwnedAttachmentSource(store, 50001, "doc.pdf", path).readAsBytes(),
                                 "Stored attachment size changed");
    // The source shares ownership of the store, so the store object is still there after closing
    // and can answer with its own error.
    run(store->onClose());
    expectTaskError<StateError>(owned.readAsBytes(), "Attachment storage is closed");
}

class ExportSaverTest : public test::AsyncTest {
protected:
    void SetUp() override {
        AsyncTest::SetUp();
        std::filesystem::create_directories(m_storage);
        std::filesystem::create_directories(m_exports);
        // 50000 = 3 * 16384 + 848, so an attachment export copies four chunks. The counts of guard
        // calls below rest on this number.
        m_store->content = patterned(50000);
        m_dialog.answer = m_exports + "/photo.jpg";
    }

    std::shared_ptr<const OwnedAttachmentSource> source() {
        // Lies in m_storage, the folder whose inside is refused as a destination.
        return std::make_shared<OwnedAttachmentSource>(m_store, 50000, "photo.jpg", m_storage + "/abc_photo.jpg");
    }
    // The registry with the history service whose storage worker the
    // exports write through (never opened: exports need its worker alone).
    // Built on first use, so a forked child builds its own worker thread.
    AppServices& services() {
        // Registers the service at the first call; later calls, and worker(), get the same one.
        if (!m_services.contains<DatabaseService>()) {
            HistoryDatabaseOptions options;
            options.path = m_folder.file("history.db");
            m_services.registerService<DatabaseService>(std::make_shared<DatabaseService>(std::move(options)));
        }
        return m_services;
    }
    StorageWorker& worker() { return services().read<DatabaseService>()->worker(); }
    QCoro::Task<bool> exportAttachment(ExportCurrency current = [] { return true; }) {
        return saveAttachmentExport(source(), m_dialog, std::move(current), "photo.jpg", services(), "Save file");
    }
    // An empty check means the export is not tied to anything and goes through.
    QCoro::Task<bool> exportBytes(Bytes bytes, ExportCurrency current = {}) {
        return saveExport(std::move(bytes), m_dialog, "photo.jpg", services(), "Save file", std::move(current));
    }
    std::vector<std::string> exported() const {
        std::vector<std::string> names;
        // Lists hidden names too, so a scratch file left behind makes the comparison fail.
        for (const auto& entry : std::filesystem::directory_iterator(m_exports)) {
            names.push_back(entry.path().filename().string());
        }
        // The directory is walked in no defined order. Sorted, a name beginning with a dot comes
        // before photo.jpg.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Has to stay the first member: m_storage and m_exports are initialised from it, and members
    // are built in the order of their declaration. It is also destroyed last, after the services
    // that use a path inside it.
    test::TemporaryFolder m_folder;
    std::string m_storage = m_folder.file("UlvoxenFiles");
    std::string m_exports = m_folder.file("Downloads");
    std::shared_ptr<ExportFakeStore> m_store = std::make_shared<ExportFakeStore>();
    ExportFakeDialog m_dialog;
    AppServices m_services;
};

TEST_F(ExportSaverTest, SavesAttachmentsAndBytesReplacingOnlyWithACompleteCopy) {
    test::writeWholeFile(m_exports + "/photo.jpg", toBytes("the old photo"));
    // The chunks at 0 and 16384 are whole and the one at 32768 is short, so the copy fails with
    // two chunks already read.
    m_store->shortFrom = 32768;
    expectTaskError<FormatError>(exportAttachment(), "Stored attachment changed");
    // The failed copy took its scratch file away with it, and the old photo was not touched.
    EXPECT_EQ(exported(), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(test::readWholeFile(m_exports + "/photo.jpg"), toBytes("the old photo"));

    m_store->shortFrom = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(run(exportAttachment()));
    EXPECT_EQ(exported(), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(test::readWholeFile(m_exports + "/photo.jpg"), m_store->content);

    // Longer than the photo it replaces and made with another second argument, so a mix of old and
    // new bytes would not compare equal.
    const auto bytes = patterned(70000, 9);
    EXPECT_TRUE(run(exportBytes(bytes)));
    EXPECT_EQ(exported(), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(test::readWholeFile(m_exports + "/photo.jpg"), bytes);
}

TEST_F(ExportSaverTest, CancelledOrAbandonedExportsLeaveNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        int falseFromCall;  // the guard's first false answer; 0: never
        bool throws;
        int guardCalls;     // questions asked of the check
    };
    // The attachment export asks before the dialog, after it, before the
    // scratch file, after it, before each of the 4 chunks and before the rename.
    for (const auto& c : std::vector<Case>{{"cancelled", std::nullopt, 0, false, 1},
                                           {"gone before the dialog", m_exports + "/photo.jpg", 1, false, 1},
                                           {"gone while the dialog was open", m_exports + "/photo.jpg", 2, false, 2},
                                           {"gone before the scratch file", m_exports + "/photo.jpg", 3, false, 3},
                                           {"gone after the scratch file", m_exports + "/photo.jpg", 4, false, 4},
                                           {"gone mid-copy", m_exports + "/photo.jpg", 6, false, 6},
                                           {"gone before the rename", m_exports + "/photo.jpg", 9, false, 9},
                                           {"a check that throws latches", m_exports + "/photo.jpg", 5, true, 5}}) {
        SCOPED_TRACE(c.name);
        m_dialog.answer = c.answer;
        int calls = 0;
        // Counts each question, and from falseFromCall on answers false or throws. With 6 the four
        // questions up to the scratch file and the one before the first chunk pass, and the copy
        // ends before its second chunk.
        ExportCurrency current = [&, c] {
            ++calls;
            if (c.falseFromCall != 0 && calls >= c.falseFromCall) {
                if (c.throws) throw StateError("Screen disposed");
                return false;
            }
            return true;
        };
        // Giving up is reported as false and not as an error, even where the check itself throws.
        EXPECT_FALSE(run(exportAttachment(current)));
        // The count stops at the first refusal: once the check said no or threw, it is not asked
        // again, not even during the cleanup.
        EXPECT_EQ(calls, c.guardCalls);
        EXPECT_TRUE(exported().empty());
    }
    int calls = 0;
    EXPECT_TRUE(run(exportAttachment([&] { return ++calls > 0; })));
    // Four questions up to the scratch file, four for the chunks and one before the rename.
    EXPECT_EQ(calls, 9);

    // The bytes export asks before and after the dialog only.
    std::filesystem::remove(m_exports + "/photo.jpg");
    m_dialog.answer = m_exports + "/photo.jpg";
    // Refused at the first question, so the dialog is not opened.
    EXPECT_FALSE(run(exportBytes(toBytes("x"), [] { return false; })));
    int asked = 0;
    // Copies the dialog's counter while the dialog is open, so the check below passes before the
    // dialog and fails after it.
    m_dialog.whileOpen = [&] { asked = m_dialog.asked; };
    EXPECT_FALSE(run(exportBytes(toBytes("x"), [&] { return asked == 0; })));
    EXPECT_TRUE(exported().empty());
}

TEST_F(ExportSaverTest, FailuresAndRetiredOperations) {
    m_dialog.fail = true;
    // A dialog that cannot be shown is an error for the caller; only a cancelled one counts as
    // false.
    expectTaskError<StateError>(exportAttachment(), "Dialog unavailable");
    m_dialog.fail = false;
    // After this the services accept no more file operations, and both kinds of export answer
    // false without opening the dialog.
    run(services().retireFileOperations());
    const auto askedBefore = m_dialog.asked;
    EXPECT_FALSE(run(exportAttachment()));
    EXPECT_FALSE(run(exportBytes(toBytes("x"))));
    EXPECT_EQ(m_dialog.asked, askedBefore);
    EXPECT_TRUE(exported().empty());
}

TEST_F(ExportSaverTest, DestinationsInsideTheStorageAreRefused) {
    std::filesystem::create_directories(m_storage + "/nested/deeper");
    std::filesystem::create_directory_symlink(m_storage, m_exports + "/link");
    // A second way in, from outside the export folder and to a folder below the storage, so
    // comparing with the storage folder alone would not find it.
    std::filesystem::create_directory_symlink(m_storage + "/nested", m_folder.file("elsewhere"));
    // Directly inside, further down, through each of the two links, and out and back in with "..".
    // The last three do not show it by their text, so the destination has to be resolved before it
    // is compared.
    for (const auto& chosen : {m_storage + "/copy.jpg", m_storage + "/nested/deeper/copy.jpg",
                               m_exports + "/link/copy.jpg", m_folder.file("elsewhere") + "/copy.jpg",
                               m_storage + "/../UlvoxenFiles/copy.jpg"}) {
        SCOPED_TRACE(chosen);
        m_dialog.answer = chosen;
        expectTaskError<StateError>(exportAttachment(), "Cannot export into managed attachment storage");
    }
    // Each refusal came before a single byte of the attachment was read.
    EXPECT_EQ(m_store->log->opened, 0);
    // A sibling whose name starts like the storage's is no part of it.
    std::filesystem::create_directories(m_folder.file("UlvoxenFilesBackup"));
    // A comparison of plain text prefixes would refuse this folder, because "UlvoxenFilesBackup"
    // begins with "UlvoxenFiles".
    m_dialog.answer = m_folder.file("UlvoxenFilesBackup") + "/copy.jpg";
    EXPECT_TRUE(run(exportAttachment()));
}

TEST_F(ExportSaverTest, ACopyKilledMidwayLeavesTheOldFileAndAtMostTheScratchFile) {
    test::writeWholeFile(m_exports + "/photo.jpg", toBytes("the old photo"));
    // The start of the third chunk: the first two, 32768 bytes, are read by then.
    m_store->killAt = 32768;
    // Only the calling thread goes on in the child. Nothing above may call services() or worker(),
    // or the child would inherit a worker whose thread does not exist there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's own storage worker writes each chunk before the next is read.
        run(exportAttachment());
        // Reached only if the kill did not happen; the parent then sees a normal exit and fails.
        // _exit runs no destructors, so the child does not tidy up the folder it shares with the
        // parent.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto names = exported();
    // Checked with ASSERT because the lines below index into the names.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.ulvoxen-export-[0-9a-f]{16}\.part)"))) << names[0];
    // Exactly the two chunks read before the kill. If the next read did not wait for the write,
    // the file could be shorter.
    EXPECT_EQ(test::readWholeFile(m_exports + "/" + names[0]), Bytes(m_store->content.begin(),
                                                                       m_store->content.begin() + 32768));
    EXPECT_EQ(names[1], "photo.jpg");
    // The old photo stays complete because the copy goes to another name and is moved over it only
    // at the end.
    EXPECT_EQ(test::readWholeFile(m_exports + "/photo.jpg"), toBytes("the old photo"));
}

// The writes, the sync and the rename wait for the storage worker, never for
// the event loop: with the worker busy, the loop turns and nothing is written.
TEST_F(ExportSaverTest, ExportsWriteOnTheStorageWorker) {
    struct Case {
        const char* name;
        bool attachment;
    };
    for (const auto& c : {Case{"an attachment", true}, Case{"bytes", false}}) {
        SCOPED_TRACE(c.name);
        // Takes away the file of the case before, or the folder would not be empty while the
        // worker is held. In the first case there is nothing to remove, which is no error.
        std::filesystem::remove(m_exports + "/photo.jpg");
        std::promise<void> release;
        auto blocker = worker().connect("blocker");
        // Keeps the one worker waiting until release is set. share() turns the move-only future
        // into one that can be copied along with the lambda.
        auto busy = blocker->submitFileWork([held = release.get_future().share()] { held.wait(); });
        auto exporting = SharedResult<bool>::fromTask(c.attachment ? exportAttachment() : exportBytes(patterned(70000, 9)));
        // Lets the event loop turn while the worker is held; an export that wrote on the loop's
        // own thread would leave a file to be seen here.
        settle();
        EXPECT_FALSE(exporting.isFinished());
        EXPECT_TRUE(exported().empty());
        // Must come before the waits below, since neither task can finish while the worker is
        // held.
        release.set_value();
        run(test::awaitResult(busy));
        EXPECT_TRUE(run(test::awaitResult(exporting)));
        EXPECT_EQ(exported(), std::vector<std::string>{"photo.jpg"});
    }
}

TEST(ExportScratchName, HiddenRandomAndLowerCaseHexadecimal) {
    const std::regex pattern(R"(\.ulvoxen-export-[0-9a-f]{16}\.part)");
    std::set<std::string> names;
    // Sixteen hexadecimal digits are 64 bits, so a repeat among 64 random names is practically
    // impossible.
    for (int i = 0; i < 64; ++i) {
        const auto name = exportScratchName();
        EXPECT_TRUE(std::regex_match(name, pattern)) << name;
        names.insert(name);
    }
    // The set drops duplicates, so a smaller size means that a name came twice.
    EXPECT_EQ(names.size(), 64u);
}

}  // namespace
}  // namespace ulvox
