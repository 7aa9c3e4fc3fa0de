// The Linux answers on "com.ulvoxen/native_utils": key and slot files in an
// owned private folder, stored whole even when the process is killed, slot
// names refused before a path exists, the history folders protected without
// following links, and only an application-owned temporary folder.
#include "shell/native_utils_handler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {
namespace {

mode_t modeOf(const std::string& path) {
    // lstat reports on a link itself and not on its target. A failure gives 0, which matches none
    // of the modes expected below, so a missing file fails the comparison.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    // Drops the file type and keeps the permission, set-id and sticky bits: a regular file with
    // 0100600 gives 0600.
    return status.st_mode & 07777;
}

class NativeUtilsHandlerTest : public ::testing::Test {
protected:
    // m_folder is declared before m_handler and so is built first, which foldersIn needs in order
    // to derive the paths.
    NativeUtilsHandlerTest() : m_handler(foldersIn(m_folder)) { m_handler.install(m_channels); }

    // Places the data, cache and runtime folders under the temporary folder, so the tests stay out
    // of the user's real ones.
    static ApplicationFolders foldersIn(const test::TemporaryFolder& folder) {
        ApplicationFolders folders;
        folders.data = folder.file("data");
        folders.cache = folder.file("cache/ulvoxen");
        folders.runtime = folder.file("run/ulvoxen");
        return folders;
    }

    Value call(const std::string& method, Value arguments = {}) {
        return test::runTask(MethodChannel(m_channels, kNativeUtilsChannel).invokeMethod(method, std::move(arguments)));
    }

    // Reads and removals leave bytes out, and then the map has no "bytes" entry at all; stores
    // pass them.
    static Value slotArguments(const std::string& slot, std::optional<Bytes> bytes = std::nullopt) {
        ValueMap arguments{{Value("slot"), Value(slot)}};
        if (bytes) arguments.set(Value("bytes"), Value(*bytes));
        return Value(std::move(arguments));
    }

    test::TemporaryFolder m_folder;
    PlatformChannels m_channels;
    NativeUtilsHandler m_handler;
};

TEST_F(NativeUtilsHandlerTest, KeyAndSlotFilesAreStoredPrivatelyAndReadBack) {
    // Before the first store, a read answers null and does not fail.
    EXPECT_EQ(call("readHistoryKeyFile"), Value());
    const Bytes wrapped(73, 0x11);
    call("storeHistoryKeyFile", Value(wrapped));
    EXPECT_EQ(call("readHistoryKeyFile"), Value(wrapped));
    // Owner-only access on both levels: 0700 for the folder and 0600 for the file in it.
    EXPECT_EQ(modeOf(m_handler.keyFiles().folder()), 0700u);
    EXPECT_EQ(modeOf(m_handler.keyFiles().historyKeyPath()), 0600u);

    const std::string slot(64, 'a');
    EXPECT_EQ(call("prepareDeferredPrekeyFiles"), Value(true));
    EXPECT_EQ(call("readDeferredPrekeyFile", slotArguments(slot)), Value());
    call("storeDeferredPrekeyFile", slotArguments(slot, Bytes(73, 0x22)));
    EXPECT_EQ(call("readDeferredPrekeyFile", slotArguments(slot)), Value(Bytes(73, 0x22)));
    EXPECT_EQ(modeOf(m_handler.keyFiles().slotFolder()), 0700u);
    call("removeDeferredPrekeyFile", slotArguments(slot));
    EXPECT_EQ(call("readDeferredPrekeyFile", slotArguments(slot)), Value());

    // The slot was removed above, so it is stored again to give the erasure a slot file as well as
    // the history key.
    call("storeDeferredPrekeyFile", slotArguments(slot, Bytes(73, 0x22)));
    // A temporary file left by a killed store goes with the erasure too.
    std::ofstream(m_handler.keyFiles().historyKeyPath() + ".0123456789abcdef.tmp") << "torn";
    call("eraseLocalPrivateKeyDirectories");
    // is_empty throws for a path that does not exist, so this also requires the folder itself to
    // survive the erasure.
    EXPECT_TRUE(std::filesystem::is_empty(m_handler.keyFiles().folder()));
    EXPECT_EQ(call("readHistoryKeyFile"), Value());
    EXPECT_EQ(call("readDeferredPrekeyFile", slotArguments(slot)), Value());
}

TEST_F(NativeUtilsHandlerTest, SlotsOtherThanSixtyFourLowerCaseHexDigitsAreRefused) {
    // Each value breaks one rule. "a separator inside" is 31 + 1 + 32 = 64 characters long, so its
    // length is right and just the character check can refuse it.
    const std::pair<const char*, Value> refused[] = {
        {"a path", slotArguments("../x")},
        {"upper case", slotArguments(std::string(64, 'A'))},
        {"63 digits", slotArguments(std::string(63, 'a'))},
        {"65 digits", slotArguments(std::string(65, 'a'))},
        {"a separator inside", slotArguments(std::string(31, 'a') + "/" + std::string(32, 'a'))},
        {"empty", slotArguments("")},
        {"no slot", Value(ValueMap{})},
        {"a number", Value(ValueMap{{Value("slot"), Value(7)}})},
    };
    for (const auto& [name, arguments] : refused) {
        SCOPED_TRACE(name);
        for (const char* method : {"readDeferredPrekeyFile", "storeDeferredPrekeyFile", "removeDeferredPrekeyFile"}) {
            // Adds well-formed bytes to a copy, so the slot is the one thing wrong when the store
            // method is called. The shared case stays unchanged for the next method.
            Value withBytes = arguments;
            if (auto* map = withBytes.map()) map->set(Value("bytes"), Value(Bytes(73, 1)));
            test::expectTaskError<PlatformException>(
                MethodChannel(m_channels, kNativeUtilsChannel).invokeMethod(method, withBytes),
                "Invalid deferred prekey slot");
        }
    }
    // Nothing was created for any of them, not even the folders.
    EXPECT_FALSE(std::filesystem::exists(m_handler.keyFiles().folder()));
    EXPECT_FALSE(std::filesystem::exists(m_folder.file("x")));
}

TEST_F(NativeUtilsHandlerTest, ALinkWhereAKeyFileBelongsIsRefusedNotFollowed) {
    const auto outside = m_folder.file("outside");
    // The temporary stream closes at the end of this statement, so "keep" is on disk before the
    // handler runs.
    std::ofstream(outside) << "keep";
    // Nothing has been stored yet, so the key folder has to be made by hand before a link can be
    // put in it.
    std::filesystem::create_directories(m_handler.keyFiles().folder());
    std::filesystem::create_symlink(outside, m_handler.keyFiles().historyKeyPath());
    test::expectTaskError<PlatformException>(
        MethodChannel(m_channels, kNativeUtilsChannel).invokeMethod("readHistoryKeyFile"),
        "Native key file unavailable");
    // Replacing the link by a rename would also leave the outside file intact, so the refusal is
    // checked as well as the content.
    test::expectTaskError<PlatformException>(
        MethodChannel(m_channels, kNativeUtilsChannel).invokeMethod("storeHistoryKeyFile", Value(Bytes(73, 1))),
        "Native key file unavailable");
    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

TEST_F(NativeUtilsHandlerTest, HistoryFoldersAreProtectedWithoutFollowingLinks) {
    const auto databases = m_handler.folders().databaseDirectory();
    std::filesystem::create_directories(databases);
    const auto legacy = databases + "/ulvoxen.db";
    // The mode of a new file depends on the umask, so it is set to 0644 explicitly afterwards;
    // otherwise 0600 below might hold without the call.
    std::ofstream(legacy) << "legacy";
    ::chmod(legacy.c_str(), 0644);
    const auto outside = m_folder.file("shared.db");
    std::ofstream(outside) << "not ours";
    ::chmod(outside.c_str(), 0644);
    // chmod follows links, so a handler that applied it to this name would turn the outside file's
    // 0644 into 0600.
    std::filesystem::create_symlink(outside, databases + "/ulvoxen.db-wal");

    call("protectHistoryDatabases");
    // Before the call this folder did not exist, so the call has to create it as well as restrict
    // it.
    EXPECT_EQ(modeOf(databases + "/UlvoxenHistory"), 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(databases + "/UlvoxenHistory"));
    EXPECT_EQ(modeOf(legacy), 0600u);
    EXPECT_EQ(modeOf(outside), 0644u);

    // Something else under the protected name is left for the application
    // to refuse; the call itself completes.
    std::filesystem::remove(databases + "/UlvoxenHistory");
    // The link leads to a real directory, so a check that follows links would take it for the
    // history folder.
    std::filesystem::create_symlink(m_folder.path(), databases + "/UlvoxenHistory");
    call("protectHistoryDatabases");
    EXPECT_TRUE(std::filesystem::is_symlink(databases + "/UlvoxenHistory"));
}

TEST_F(NativeUtilsHandlerTest, ThePrivateTemporaryFolderIsOwnedOrThereIsNone) {
    // The answer is the configured runtime path, and asking for it creates the folder with
    // owner-only access.
    EXPECT_EQ(call("privateTemporaryDirectory"), Value(m_folder.file("run/ulvoxen")));
    EXPECT_EQ(modeOf(m_folder.file("run/ulvoxen")), 0700u);

    // With an empty runtime path the answer is null; the handler does not fall back to the data or
    // cache folder, which are still set in this copy.
    ApplicationFolders withoutRuntime = m_handler.folders();
    withoutRuntime.runtime.clear();
    NativeUtilsHandler handler(withoutRuntime);
    PlatformChannels channels;
    handler.install(channels);
    EXPECT_EQ(test::runTask(MethodChannel(channels, kNativeUtilsChannel).invokeMethod("privateTemporaryDirectory")),
              Value());
}

TEST_F(NativeUtilsHandlerTest, AnUnknownMethodHasNoImplementation) {
    test::expectTaskError<MissingPluginException>(
        MethodChannel(m_channels, kNativeUtilsChannel).invokeMethod("attention"),
        "No implementation found for method attention on channel com.ulvoxen/native_utils");
}

// A writer killed at any moment of storeHistoryKeyFile leaves the old file
// or the new one, never a torn one, and the next store works.
TEST_F(NativeUtilsHandlerTest, AKilledStoreLeavesTheOldOrTheNewFile) {
    constexpr int kRuns = 12;
    // The seed is shown with a failure so the same delays can be drawn again, although the moment
    // of each kill still depends on scheduling.
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(1, 40);
    // The child calls the file code directly, so it needs neither the channel nor a running task
    // after the fork.
    const NativeKeyFiles& files = m_handler.keyFiles();
    // Both keys have 73 bytes but different fill values, so a mixture of the two equals neither,
    // even at full length.
    const Bytes first(73, 0xa1);
    const Bytes second(73, 0xb2);
    files.storeHistoryKey(first);

    for (int run = 0; run < kRuns; ++run) {
        // The pipe tells the parent that the child has finished its first store, so the kill lands
        // during later stores and not during start-up.
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(channel[0]);
            try {
                for (std::uint64_t count = 0;; ++count) {
                    // Even counts write the second key, so the first store already changes the
                    // file, and the alternation goes on until the kill.
                    files.storeHistoryKey(count % 2 == 0 ? second : first);
                    // Reports once, after store 0 has returned. _exit ends the child without
                    // running the exit handlers or the rest of the test program inherited from the
                    // parent.
                    if (count == 0 && write(channel[1], &count, sizeof count) != sizeof count) _exit(3);
                }
            } catch (...) {
                _exit(2);
            }
        }
        // With the parent's write end closed, a child that dies early closes the pipe: poll then
        // wakes up and read returns 0 bytes, which fails the check instead of blocking.
        close(channel[1]);
        std::uint64_t started = 0;
        pollfd descriptor{channel[0], POLLIN, 0};
        ASSERT_EQ(poll(&descriptor, 1, 5000), 1) << "the writer never stored";
        ASSERT_EQ(read(channel[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
        // A random wait of 1 to 40 ms spreads the kills over different steps of a store.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Once the child has been reaped it can write no more, so the file read below no longer
        // changes.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that left through _exit(2) or _exit(3) was not ended by a signal, so a failed
        // store or a failed report shows up here.
        EXPECT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;
        close(channel[0]);

        const auto stored = files.readHistoryKey();
        ASSERT_TRUE(stored.has_value()) << "run " << run;
        EXPECT_TRUE(*stored == first || *stored == second) << "run " << run << ": torn file of " << stored->size();
        // Storing again must work despite whatever the killed writer left behind, and it puts the
        // first key back as the starting state of the next run.
        files.storeHistoryKey(first);
        EXPECT_EQ(files.readHistoryKey(), first);
    }
}

}  // namespace
}  // namespace ulvox
