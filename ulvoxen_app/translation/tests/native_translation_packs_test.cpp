/*
 * Drives the pack store against a real temporary folder and then looks at what is on the disk.
 * makePack supplies a descriptor with the matching file bytes, which a stream feeds into an
 * install, whole, damaged or stopped half-way. GatedStream holds an install open so that a test
 * can call the store meanwhile. The test of the disk order swaps the table of system calls for a
 * recording one and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QTemporaryDir>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/native_translation_packs.h"
#include "ulvoxen_app/translation/tests/translation_test_support.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {
namespace {

using test::runTask;

// Hands out its chunks, the second one only once the gate opens, so a test
// can act while an install is half-way.
class GatedStream final : public ByteStream {
public:
    GatedStream(Bytes first, Bytes second) : m_first(std::move(first)), m_second(std::move(second)) {}
    QCoro::Task<std::optional<Bytes>> next() override {
        if (cancelled) co_return std::nullopt;
        if (m_step == 0) {
            ++m_step;
            co_return m_first;
        }
        if (m_step == 1) {
            // Moved on before the wait, so a further call would find the end, not the second chunk
            // again.
            ++m_step;
            const auto waiting = gate;
            co_await waiting;
            // cancel() opens the gate as well, so waking up does not mean the second chunk is
            // wanted; the flag decides.
            if (cancelled) co_return std::nullopt;
            co_return m_second;
        }
        co_return std::nullopt;
    }
    void cancel() override {
        // Set before the gate opens, so next() sees it when it resumes. The store cancels its
        // stream after a successful install too, so this also runs when the test has opened the
        // gate itself.
        cancelled = true;
        gate.complete();
    }
    SharedResult<void> gate;
    bool cancelled = false;

private:
    Bytes m_first, m_second;
    int m_step = 0;
};

std::vector<std::string> stagingFolders(const std::string& directory) {
    std::vector<std::string> out;
    // The store creates its folder only on install, and iterating over a missing folder would
    // throw.
    if (!std::filesystem::exists(directory)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().rfind(".install-", 0) == 0) out.push_back(entry.path());
    }
    return out;
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class NativeTranslationPacksTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so m_folder exists when the store's
    // path is taken from it.
    NativeTranslationPacksTest()
        : made(test::makePack("fr", "es", {Bytes(3000, 'm'), Bytes(2000, 's'), Bytes(1000, 'v')})),
          store(translationPackDirectoryIn(m_folder.path().toStdString())) {}

    // Feeds the given bytes in chunks of 1,000 with a caller that never gives up, so a failure
    // comes from the bytes or the folder.
    void install(const Bytes& bytes) {
        MemoryByteStream stream(bytes, 1000);
        runTask(store.install(made.pack, stream, [] { return true; }));
    }

    QTemporaryDir m_folder;
    test::MadePack made;
    NativeTranslationPacks store;
};

TEST_F(NativeTranslationPacksTest, AnInstallWritesTheVerifiedFileUnderThePackName) {
    EXPECT_FALSE(store.contains(made.pack));
    install(made.file);
    EXPECT_EQ(store.fileFor(made.pack), store.directory() + "/fr_es_1.uvxlang");
    EXPECT_TRUE(store.contains(made.pack));
    EXPECT_EQ(readAll(store.fileFor(made.pack)), made.file);
    EXPECT_TRUE(stagingFolders(store.directory()).empty());
    store.remove(made.pack);
    EXPECT_FALSE(store.contains(made.pack));
    store.remove(made.pack);  // nothing installed: nothing to do
}

TEST_F(NativeTranslationPacksTest, AFailedInstallLeavesTheOldFileAndNoStaging) {
    auto longer = made.file;
    longer.push_back(1);
    auto otherDigest = made.file;
    // Flips one bit and keeps the length, so this case can fail only on the content.
    otherDigest[10] ^= 1;
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"one byte too many", longer}, {"one byte short", {made.file.begin(), made.file.end() - 1}},
        {"another digest", otherDigest}};
    // The first round shows that a failed install leaves no file under the pack's name, the second
    // that it leaves the installed one untouched.
    for (const bool installedBefore : {false, true}) {
        if (installedBefore) install(made.file);
        for (const auto& [name, bytes] : cases) {
            SCOPED_TRACE(std::string(name) + (installedBefore ? " over an installed pack" : ""));
            EXPECT_THROW(install(bytes), TranslationDataMismatch);
            EXPECT_EQ(store.contains(made.pack), installedBefore);
            if (installedBefore) EXPECT_EQ(readAll(store.fileFor(made.pack)), made.file);
            EXPECT_TRUE(stagingFolders(store.directory()).empty());
        }
    }
}

TEST_F(NativeTranslationPacksTest, ContainsTakesNoLinkAndNoFileOfAnotherSize) {
    install(made.file);
    const auto right = store.directory() + "/right.bin";
    // The right bytes move to another name and a link takes their place, so following the link
    // would find a file of the right length.
    std::filesystem::rename(store.fileFor(made.pack), right);
    ASSERT_EQ(::symlink(right.c_str(), store.fileFor(made.pack).c_str()), 0);
    EXPECT_FALSE(store.contains(made.pack));
    // Removing does not follow the link either.
    store.remove(made.pack);
    EXPECT_TRUE(std::filesystem::exists(right));
    // remove() passes over anything but a regular file, so the link is still there and is taken
    // away by hand. The five bytes written next are a regular file of the wrong length.
    std::filesystem::remove(store.fileFor(made.pack));
    {
        std::ofstream out(store.fileFor(made.pack), std::ios::binary);
        out << "short";
    }
    EXPECT_FALSE(store.contains(made.pack));
}

TEST_F(NativeTranslationPacksTest, APacksPathThatIsNoFolderIsRefused) {
    std::filesystem::create_directories(m_folder.path().toStdString() + "/elsewhere");
    // The link leads to an existing folder, so creating the folders has nothing to complain of and
    // only the look at the entry itself refuses it. The target staying empty shows that nothing
    // was written through the link.
    ASSERT_EQ(::symlink((m_folder.path().toStdString() + "/elsewhere").c_str(), store.directory().c_str()), 0);
    EXPECT_THROW(install(made.file), TranslationDataMismatch);
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.path().toStdString() + "/elsewhere"));
}

TEST_F(NativeTranslationPacksTest, OneInstallAtATimeAndNoRemovalMeanwhile) {
    const auto half = static_cast<std::ptrdiff_t>(made.file.size() / 2);
    GatedStream stream({made.file.begin(), made.file.begin() + half}, {made.file.begin() + half, made.file.end()});
    // The install runs up to the closed gate, with the first half taken, and stays unfinished
    // while the calls below are refused.
    auto first = SharedResult<void>::fromTask(store.install(made.pack, stream, [] { return true; }));
    EXPECT_FALSE(first.isFinished());
    MemoryByteStream other(made.file);
    EXPECT_THROW(runTask(store.install(made.pack, other, [] { return true; })), TranslationWorkWithdrawn);
    // Refused although no file has the pack's name yet: the running install alone is the reason.
    EXPECT_THROW(store.remove(made.pack), TranslationWorkWithdrawn);
    stream.gate.complete();
    runTask(first.wait({}));
    EXPECT_TRUE(store.contains(made.pack));
}

TEST_F(NativeTranslationPacksTest, ClosingDuringAnInstallCancelsItAndRemovesTheStaging) {
    const auto half = static_cast<std::ptrdiff_t>(made.file.size() / 2);
    GatedStream stream({made.file.begin(), made.file.begin() + half}, {made.file.begin() + half, made.file.end()});
    auto running = SharedResult<void>::fromTask(store.install(made.pack, stream, [] { return true; }));
    // The staging folder shows that the install is really under way when the store is closed.
    EXPECT_EQ(stagingFolders(store.directory()).size(), 1u);
    runTask(store.close());
    EXPECT_TRUE(stream.cancelled);
    EXPECT_TRUE(running.isFailed());
    // The stream ends early, yet the error is a withdrawal and not a mismatch, because close()
    // sets its flag before it cancels the stream.
    EXPECT_THROW(std::rethrow_exception(running.error()), TranslationWorkWithdrawn);
    EXPECT_TRUE(stagingFolders(store.directory()).empty());
    EXPECT_FALSE(std::filesystem::exists(store.fileFor(made.pack)));
    EXPECT_FALSE(store.contains(made.pack));
    MemoryByteStream again(made.file);
    EXPECT_THROW(runTask(store.install(made.pack, again, [] { return true; })), TranslationWorkWithdrawn);
}

TEST_F(NativeTranslationPacksTest, ACallerThatGivesUpLeavesNothing) {
    int asked = 0;
    MemoryByteStream stream(made.file, 1000);
    // The first seven questions are answered yes and the eighth no. Five are asked before the
    // stream is read, so the refusal comes during the verification or at the check after it, when
    // staging already exists.
    EXPECT_THROW(runTask(store.install(made.pack, stream, [&] { return ++asked < 8; })), TranslationWorkWithdrawn);
    EXPECT_FALSE(std::filesystem::exists(store.fileFor(made.pack)));
    EXPECT_TRUE(stagingFolders(store.directory()).empty());
}

// The order in which the install reaches the disk: the whole file is synced
// before it takes the pack's name, and the folder after, so a power cut
// leaves the old file or the new one whole, never a torn one under the name.
std::vector<std::string>* journal = nullptr;
// The real calls. The recording lambdas capture nothing, so they reach these and the journal
// through globals.
posix::SystemCalls kernel;

TEST_F(NativeTranslationPacksTest, TheFileIsSyncedBeforeTheRenameAndTheFolderAfter) {
    std::vector<std::string> calls;
    journal = &calls;
    kernel = posix::defaultSystemCalls();
    posix::SystemCalls recording = kernel;
    recording.fsync = [](int descriptor) {
        journal->push_back("fsync");
        return kernel.fsync(descriptor);
    };
    recording.rename = [](const char* from, const char* to) {
        journal->push_back(std::string("rename to ") + std::filesystem::path(to).filename().string());
        return kernel.rename(from, to);
    };
    recording.pwrite = [](int descriptor, const void* bytes, std::size_t count, off_t offset) {
        // Writes in a row become one entry, so the expected list does not depend on the number of
        // chunks.
        if (journal->empty() || journal->back() != "write") journal->push_back("write");
        return kernel.pwrite(descriptor, bytes, count, offset);
    };
    posix::replaceSystemCalls(recording);
    install(made.file);
    // Put back before the checks: an ASSERT that leaves the test early must not leave calls behind
    // that write to a null journal.
    posix::replaceSystemCalls(kernel);
    journal = nullptr;
    // Creating the folders syncs their parents first.
    const auto first = std::find(calls.begin(), calls.end(), "write");
    ASSERT_NE(first, calls.end());
    // The first "fsync" is the staged file's, the last one the folder's after the rename. The list
    // runs to the end, so it also shows that nothing is written or synced later.
    EXPECT_EQ(std::vector<std::string>(first, calls.end()),
              (std::vector<std::string>{"write", "fsync", "rename to fr_es_1.uvxlang", "fsync"}));
}

TEST_F(NativeTranslationPacksTest, ASharedPackIsReadThroughTheCheckFirst) {
    install(made.file);
    std::string handed;
    const auto use = [&](std::string file) -> QCoro::Task<bool> {
        handed = file;
        co_return true;
    };
    EXPECT_TRUE(runTask(store.withVerifiedShare(made.pack, [] { return true; }, use)));
    EXPECT_EQ(handed, store.fileFor(made.pack));
    handed.clear();
    {
        // Opened for reading and writing, the file keeps its other bytes and its length; only the
        // byte at offset 5 is overwritten. contains() would still accept it, so the refusal has to
        // come from reading the content.
        std::fstream out(store.fileFor(made.pack), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(5);
        out.put('\x7f');
    }
    EXPECT_THROW(runTask(store.withVerifiedShare(made.pack, [] { return true; }, use)), TranslationDataMismatch);
    // Cleared above, so an empty string shows that use was not called for the damaged file.
    EXPECT_TRUE(handed.empty());
}

}  // namespace
}  // namespace ulvox
