// A kill during an install: a child process installs a pack over an older
// file of the same name and dies with SIGKILL at one of the file-system calls
// the install makes (each write, sync and rename is a kill point). Under the
// pack's name there is then the old file or the new one, whole, never a torn
// one; and the next install, in the parent, succeeds and leaves no staging.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/translation/native_translation_packs.h"
#include "ulvoxen_app/translation/tests/translation_test_support.h"

namespace ulvox::test {
namespace {

posix::SystemCalls killKernel;

int countedFsync(int descriptor) {
    KillPoints::pass();
    return killKernel.fsync(descriptor);
}
int countedRename(const char* from, const char* to) {
    KillPoints::pass();
    return killKernel.rename(from, to);
}
ssize_t countedWrite(int descriptor, const void* bytes, std::size_t count, off_t offset) {
    KillPoints::pass();
    return killKernel.pwrite(descriptor, bytes, count, offset);
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void installUntilKilled(const std::string& cache, const MadePack& made) {
    NativeTranslationPacks store(translationPackDirectoryIn(cache));
    killKernel = posix::defaultSystemCalls();
    posix::SystemCalls counted = killKernel;
    counted.fsync = &countedFsync;
    counted.rename = &countedRename;
    counted.pwrite = &countedWrite;
    posix::replaceSystemCalls(counted);
    MemoryByteStream stream(made.file, 4096);
    runTask(store.install(made.pack, stream, [] { return true; }));
    posix::replaceSystemCalls(killKernel);
}

TEST(NativeTranslationPacksKillTest, AKillDuringAnInstallLeavesTheOldFileOrTheNewOneWhole) {
    if (!inFreshKillProcess("NativeTranslationPacksKillTest.*")) return;
    // Bytes gzip cannot shrink, so the file takes some ten writes.
    Bytes noise(40000);
    std::uint32_t state = 12345;
    for (auto& byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    const auto made = makePack("fr", "es", {noise, Bytes(noise.begin(), noise.begin() + 9000), Bytes(7000, 'v')});
    const Bytes old(static_cast<std::size_t>(made.pack.data.bytes()), 'o');
    TemporaryFolder folders;
    const auto prepare = [&](const std::string& cache) {
        std::filesystem::create_directories(translationPackDirectoryIn(cache));
        std::ofstream(translationPackDirectoryIn(cache) + "/" + made.pack.fileName(), std::ios::binary)
            .write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
    };
    const std::string wholeCache = (folders.path() / "whole").string();
    prepare(wholeCache);
    KillPointRun whole;
    ASSERT_NO_FATAL_FAILURE(runToKillPoint(
        0, [&](int) { installUntilKilled(wholeCache, made); }, [](std::int64_t) {}, whole));
    ASSERT_FALSE(whole.killed);
    // Some ten writes of 4 KiB, the file's sync, the rename and the folder's sync.
    ASSERT_GT(whole.points, 10);
    for (std::int64_t point = 1; point <= whole.points; ++point) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(whole.points));
        const std::string cache = (folders.path() / ("kill-" + std::to_string(point))).string();
        prepare(cache);
        KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(runToKillPoint(
            point, [&](int) { installUntilKilled(cache, made); }, [](std::int64_t) {}, killed));
        EXPECT_TRUE(killed.killed);
        NativeTranslationPacks store(translationPackDirectoryIn(cache));
        const auto left = readAll(store.fileFor(made.pack));
        EXPECT_TRUE(left == old || left == made.file) << left.size() << " bytes under the pack's name";
        MemoryByteStream again(made.file, 4096);
        runTask(store.install(made.pack, again, [] { return true; }));
        EXPECT_EQ(readAll(store.fileFor(made.pack)), made.file);
        for (const auto& entry : std::filesystem::directory_iterator(store.directory())) {
            EXPECT_NE(entry.path().filename().string().rfind(".install-", 0), 0u) << entry.path();
        }
    }
}

}  // namespace
}  // namespace ulvox::test
