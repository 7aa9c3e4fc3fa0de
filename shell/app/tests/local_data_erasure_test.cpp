// The local data reset with its real erase steps and the Linux native
// handler: everything the application owns is erased, a process killed after
// any step finishes at the next start, nothing beside the owned roots is
// touched, and shared or misplaced folders are refused before anything goes.
#include "ulvoxen_app/storage/reset/local_data_erasure.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <QCoreApplication>
#include <QCoroTask>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "shell/native_utils_handler.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/history_preparation.h"
#include "ulvoxen_app/storage/keys/history_key.h"
#include "ulvoxen_app/storage/reset/local_data_reset_marker.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

// These two variables carry the folder and the step number from the kill test to the process it
// starts. The child test skips itself unless both are set.
constexpr const char* kResetChildFolder = "ULVOX_TEST_RESET_CHILD";
constexpr const char* kResetChildStep = "ULVOX_TEST_RESET_KILL_AFTER";
// Used for the recordings folder and for the name of its lock file, which have to agree on the
// account.
const std::string kAccountHash(64, 'c');

// One device's local data under a temporary folder, with the reset built
// from the real erase steps.
struct ResetWorld {
    // The marker takes its folder from the handler, so the handler is declared before it. Several
    // lambdas here and in the members keep `this`, so a world has to stay at the address where it
    // was built.
    explicit ResetWorld(const fs::path& base)
        : handler(foldersIn(base)), marker(handler.folders().applicationSupport()) {
        handler.install(channels);
        // Stands in for the notification side. It counts the resets and rejects every other
        // method, so an unexpected call shows up as an error.
        channels.setNativeHandler(kNotificationActionsChannel, [this](std::string method, Value) -> QCoro::Task<Value> {
            if (method != "resetLocalData") throw MissingPluginException(kNotificationActionsChannel, method);
            ++notificationResets;
            co_return Value();
        });
        // The member starts with empty folders and a null store; the real values are filled in
        // here, before a test can ask for the steps.
        erasure.folders = handler.folders();
        erasure.nativeUtils = MethodChannel(channels, kNativeUtilsChannel);
        erasure.notificationActions = MethodChannel(channels, kNotificationActionsChannel);
        erasure.secrets = &store;
        erasure.eraseHistoryDatabase = [this] { return preparation.eraseHistoryDatabase(); };
    }

    // Each path ends in the application's name. A root without it is refused by the erasure, as
    // the shared cache case below shows.
    static ApplicationFolders foldersIn(const fs::path& base) {
        ApplicationFolders folders;
        folders.data = (base / "data" / "ulvoxen").string();
        folders.cache = (base / "cache" / "ulvoxen").string();
        folders.runtime = (base / "run" / "ulvoxen").string();
        return folders;
    }

    // Taking the steps as an argument lets the kill test replace one of them; the overload without
    // arguments uses the real ones unchanged.
    std::unique_ptr<LocalDataReset> reset(LocalDataEraseSteps steps) {
        return std::make_unique<LocalDataReset>(preferences, marker, std::move(steps));
    }
    std::unique_ptr<LocalDataReset> reset() { return reset(erasure.steps()); }

    fs::path data() const { return handler.folders().data; }
    fs::path cache() const { return handler.folders().cache; }
    fs::path runtime() const { return handler.folders().runtime; }

    PlatformChannels channels;
    NativeUtilsHandler handler;
    test::FakeSecureKeyStore store;
    AppleHistoryKey key{MethodChannel(channels, kNativeUtilsChannel), store};
    HistoryPreparation preparation{MethodChannel(channels, kNativeUtilsChannel), key,
                                   [this] { return handler.folders().databaseDirectory(); }};
    test::MemoryPreferencesStore preferences;
    FileLocalDataResetMarker marker;
    LocalDataErasure erasure{ApplicationFolders{},
                             MethodChannel(channels, kNativeUtilsChannel),
                             MethodChannel(channels, kNotificationActionsChannel),
                             nullptr,
                             {},
                             {}};
    int notificationResets = 0;
};

// Creates the parent folders and replaces an existing file. An ofstream cannot open a folder and
// reports nothing here, so callers that want a file in a folder's place remove the folder first.
void writeFile(const fs::path& path, const std::string& content = "data") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// Public: the tables of cases arrange the fixture through lambdas.
class LocalDataErasureTest : public ::testing::Test {
public:
    // The world is built from the temporary folder's path, so m_folder has to stay declared before
    // m_world.
    LocalDataErasureTest() : m_world(m_folder.path()) {}

    // Everything the application keeps, and a sentinel beside each root.
    void populate() {
        auto options = test::runTask(m_world.preparation.prepareHistoryDatabase());
        {
            // Preparation alone creates no database file. Opening the service once does, and
            // closing it again leaves a finished file for the reset to erase.
            DatabaseService service(options);
            test::runTask(service.open());
            test::runTask(service.closeAndWait());
        }
        m_world.handler.keyFiles().storeSlot(std::string(64, 'a'), Bytes(73, 1));
        m_world.store.entries["ulvox_mesh_identity"] = "identity";
        test::runTask(m_world.preferences.setString("device_id", "abcdefabcdef"));
        writeFile(m_world.data() / "UlvoxenFiles" / "photo.jpg");
        writeFile(m_world.data() / "Ulvoxen-tmp" / "part" / "chunk");
        writeFile(m_world.cache() / "UlvoxenAudio" / "clip.ogg");
        writeFile(m_world.cache() / "translation-models" / "model.bin");
        writeFile(m_world.cache() / "thumbnails" / "t.png");
        writeFile(m_world.runtime() / "socket-file");
        writeFile(m_world.data() / "UlvoxenRecordings" / kAccountHash / "rec-1" / "audio.m4a");
        for (const auto& sentinel : sentinels()) writeFile(sentinel, "sentinel");
    }

    // One sentinel lies inside the data root itself: that root also holds things the reset does
    // not own, so only named folders in it may go. The cache and runtime roots are emptied whole,
    // so their sentinels lie one level above.
    std::vector<fs::path> sentinels() const {
        return {m_folder.path() / "data" / "sentinel", m_world.data() / "sentinel",
                m_folder.path() / "cache" / "sentinel", m_folder.path() / "run" / "sentinel"};
    }

    // UlvoxenFiles has to be gone, while the other folders have to be empty but still present:
    // is_empty throws for a path that does not exist, so a deleted folder fails the test too.
    void expectEverythingErased() {
        for (const auto& sentinel : sentinels()) EXPECT_TRUE(fs::exists(sentinel)) << sentinel;
        EXPECT_FALSE(fs::exists(m_world.data() / "UlvoxenFiles"));
        EXPECT_TRUE(fs::is_empty(m_world.data() / "Ulvoxen-tmp"));
        EXPECT_TRUE(fs::is_empty(m_world.cache()));
        EXPECT_TRUE(fs::is_empty(m_world.runtime()));
        EXPECT_TRUE(fs::is_empty(m_world.data() / "UlvoxenRecordings"));
        EXPECT_FALSE(m_world.handler.keyFiles().readHistoryKey().has_value());
        EXPECT_FALSE(fs::exists(m_world.handler.keyFiles().slotFolder()));
        EXPECT_TRUE(fs::is_empty(fs::path(m_world.handler.folders().databaseDirectory()) / "UlvoxenHistory"));
        EXPECT_TRUE(m_world.store.entries.empty());
        EXPECT_TRUE(m_world.preferences.keys().empty());
        // The marker is what makes a later start resume the reset, so it must be gone once
        // everything else is.
        EXPECT_FALSE(fs::exists(m_world.marker.file()));
    }

    void recover(LocalDataReset& reset) { test::runTask(test::awaitResult(reset.recoverBeforeStartup())); }

    test::TemporaryFolder m_folder;
    ResetWorld m_world;
};

TEST_F(LocalDataErasureTest, ARecoveryErasesEverythingOwnedAndNothingBeside) {
    populate();
    // The marker is set by hand, which gives the recovery a pending reset to carry out.
    m_world.marker.retainPending();
    auto reset = m_world.reset();
    recover(*reset);
    expectEverythingErased();
    EXPECT_EQ(m_world.notificationResets, 1);
}

TEST_F(LocalDataErasureTest, MisplacedOrSharedLocationsAreRefusedWithTheMarkerKept) {
    // Each case puts the wrong kind of entry where the erasure expects a real folder. All three
    // have to end in the same error.
    const std::pair<const char*, std::function<void(LocalDataErasureTest&)>> fileErrors[] = {
        {"a file named UlvoxenFiles",
         [](LocalDataErasureTest& self) {
             fs::remove_all(self.m_world.data() / "UlvoxenFiles");
             writeFile(self.m_world.data() / "UlvoxenFiles");
         }},
        {"a link as the temporary root",
         [](LocalDataErasureTest& self) {
             fs::remove_all(self.m_world.data() / "Ulvoxen-tmp");
             // The link leads to a folder that holds a sentinel, so a deletion that followed it
             // would be caught by the sentinel check. The audio case does the same with the run
             // folder.
             fs::create_directory_symlink(self.m_folder.path() / "cache", self.m_world.data() / "Ulvoxen-tmp");
         }},
        {"a link as the audio folder",
         [](LocalDataErasureTest& self) {
             fs::remove_all(self.m_world.cache() / "UlvoxenAudio");
             fs::create_directory_symlink(self.m_folder.path() / "run", self.m_world.cache() / "UlvoxenAudio");
         }},
    };
    for (const auto& [name, arrange] : fileErrors) {
        SCOPED_TRACE(name);
        populate();
        arrange(*this);
        m_world.marker.retainPending();
        auto reset = m_world.reset();
        test::expectTaskError<StateError>(test::awaitResult(reset->recoverBeforeStartup()),
                                          "Local file storage location is unavailable");
        // The marker has to outlast the refusal, so that the reset still counts as pending at the
        // next start.
        EXPECT_TRUE(fs::exists(m_world.marker.file()));
        for (const auto& sentinel : sentinels()) EXPECT_TRUE(fs::exists(sentinel)) << sentinel;
        // One surviving file out of two different roots is enough, which keeps the check
        // independent of the order in which the roots are handled.
        EXPECT_TRUE(fs::exists(m_world.runtime() / "socket-file") || fs::exists(m_world.cache() / "thumbnails"));
        // Clears the misplaced entry and the marker together, so the next case is populated from
        // nothing.
        fs::remove_all(m_folder.path());
        fs::create_directories(m_folder.path());
    }
}

TEST_F(LocalDataErasureTest, OnlyApplicationOwnedTemporaryFoldersAreEmptied) {
    populate();
    const auto shared = m_folder.path() / "shared-tmp";
    writeFile(shared / "someone-elses-file");
    // A native side answering a folder shared with other programs.
    m_world.channels.setNativeHandler(
        kNativeUtilsChannel, [&](std::string method, Value arguments) -> QCoro::Task<Value> {
            // Only this answer is changed; the rest goes straight to the real handler object and
            // not through the channel, which would lead back to this lambda.
            if (method == "privateTemporaryDirectory") co_return Value(shared.string());
            auto answering = m_world.handler.handle(std::move(method), std::move(arguments));
            Value answer = co_await answering;
            co_return answer;
        });
    test::expectTaskError<StateError>(m_world.erasure.eraseLocalFiles(), "Private temporary storage is unavailable");
    EXPECT_TRUE(fs::exists(shared / "someone-elses-file"));
    EXPECT_TRUE(fs::exists(m_world.data() / "UlvoxenFiles" / "photo.jpg")) << "refused before anything was erased";

    // A cache folder without the application's name is shared as well.
    LocalDataErasure sharedCache = m_world.erasure;
    // Only the copy is changed, to a path ending in "cache" instead of "cache/ulvoxen". The native
    // side still answers the shared temporary folder, so the different error text shows that the
    // cache folder is checked before that answer.
    sharedCache.folders.cache = (m_folder.path() / "cache").string();
    test::expectTaskError<StateError>(sharedCache.eraseLocalFiles(), "Local file storage location is unavailable");
    EXPECT_TRUE(fs::exists(m_folder.path() / "cache" / "sentinel"));

    // Ownership takes both an absolute path and the application's name at its end:
    // "relative/ulvoxen" has the name but is not absolute, and "/home/u/.cache" is absolute
    // without the name.
    EXPECT_TRUE(isApplicationOwnedFolder("/run/user/0/ulvoxen"));
    for (const char* path : {"/tmp", "/run/user/0", "/", "relative/ulvoxen", "/home/u/.cache"}) {
        EXPECT_FALSE(isApplicationOwnedFolder(path)) << path;
    }
}

TEST_F(LocalDataErasureTest, ASecureStoreThatKeepsAnEntryFailsTheSecretsStep) {
    m_world.store.entries["ulvox_mesh_identity"] = "identity";
    m_world.store.entries["ulvox_local_history_wrapping_key_v1"] = "key";
    // The fake keeps this entry although it is told to remove it, so the step can only notice by
    // looking at the store again after the removal.
    m_world.store.keptAfterRemoval.insert("ulvox_mesh_identity");
    test::expectTaskError<StateError>(m_world.erasure.eraseLocalSecrets(), "Local secrets could not be erased");
    m_world.store.keptAfterRemoval.clear();
    // The stubborn entry is released first, so the second error can only come from the lock. It
    // keeps its own type and is not turned into the StateError above.
    m_world.store.locked = true;
    test::expectTaskError<SecureKeyStoreUnavailable>(m_world.erasure.eraseLocalSecrets(),
                                                     "Secure key store is unavailable");
}

TEST_F(LocalDataErasureTest, RecordingsAreErasedOnlyWhenNoOwnerHoldsThem) {
    writeFile(m_world.data() / "UlvoxenRecordings" / kAccountHash / "rec-1" / "audio.m4a");
    {
        // The lock file lies beside the recordings folder, not in it, and carries the account's
        // name. The inner block ends the ownership before the second attempt.
        const auto owner =
            acquireStorageOwnership((m_world.data() / (".UlvoxenRecordings_" + kAccountHash + ".lock")).string());
        // A held lock makes the erasure throw at once instead of waiting, and the recording has to
        // be untouched afterwards.
        test::expectError<StorageOwnershipUnavailable>([&] { eraseLocalMonitorRecordings(m_world.data().string()); },
                                                       StorageOwnershipUnavailable::kMessage);
        EXPECT_TRUE(fs::exists(m_world.data() / "UlvoxenRecordings" / kAccountHash / "rec-1" / "audio.m4a"));
    }
    eraseLocalMonitorRecordings(m_world.data().string());
    EXPECT_TRUE(fs::is_empty(m_world.data() / "UlvoxenRecordings"));

    // With a plain file in place of the recordings folder, the erasure refuses and does not delete
    // the file as if it were a recording.
    fs::remove_all(m_world.data() / "UlvoxenRecordings");
    writeFile(m_world.data() / "UlvoxenRecordings");
    test::expectError<StateError>([&] { eraseLocalMonitorRecordings(m_world.data().string()); },
                                  "Recording storage location is unavailable");
}

// Notes when the step has ended, so the test can look in while it runs.
QCoro::Task<void> noteTheEnd(QCoro::Task<void> step, bool& ended) {
    // The step was passed by value, so this coroutine owns it while it is suspended. If the step
    // throws, the flag stays false.
    co_await step;
    ended = true;
}

// The global pool cut to one thread, which the test holds until it lets go:
// work handed to the pool waits for it, whatever the machine's speed.
class HeldThreadPool {
public:
    // The constructor returns only after the holder has signalled from the pool's single thread.
    // From then on the thread is known to be taken, and work queued later has to wait.
    HeldThreadPool() : m_threads(QThreadPool::globalInstance()->maxThreadCount()) {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        m_holder = QtConcurrent::run([this] {
            m_started.release();
            m_held.acquire();
        });
        m_started.acquire();
    }
    // Letting go comes first, so a test that leaves early cannot keep the pool blocked; then the
    // former thread limit is put back for the tests that follow.
    ~HeldThreadPool() {
        letGo();
        QThreadPool::globalInstance()->setMaxThreadCount(m_threads);
    }
    void letGo() {
        // The test lets go by hand and the destructor does it again, so the second call has to do
        // nothing.
        if (m_letGo) return;
        m_letGo = true;
        m_held.release();
        // The holder uses this object's semaphores, so it must have finished before they are
        // destroyed.
        m_holder.waitForFinished();
    }

private:
    int m_threads;
    QSemaphore m_started;
    QSemaphore m_held;
    QFuture<void> m_holder;
    bool m_letGo = false;
};

// A profile's gigabytes of attachments take seconds to delete. The
// start-up's time limit is a timer of the event loop, so the deletions run
// off it: while they wait for a pool thread, the loop goes on turning and the
// step has not ended; once they run, everything owned is gone.
TEST_F(LocalDataErasureTest, TheFilesStepDeletesOffTheEventLoop) {
    populate();
    // The shell's side answers at once here (its own answers come from a pool
    // thread too), so only the deletions can wait for the held pool.
    int keyFolderErasures = 0;
    m_world.channels.setNativeHandler(
        kNativeUtilsChannel, [this, &keyFolderErasures](std::string method, Value) -> QCoro::Task<Value> {
            // The runtime folder ends in the application's name, so it passes the ownership check
            // for temporary folders.
            if (method == "privateTemporaryDirectory") co_return Value(m_world.runtime().string());
            if (method != "eraseLocalPrivateKeyDirectories") throw MissingPluginException(kNativeUtilsChannel, method);
            // The count also checks the order: it has to stay 0 while the deletions wait, and
            // reach exactly 1 once the step is through.
            ++keyFolderErasures;
            co_return Value();
        });
    const auto photo = m_world.data() / "UlvoxenFiles" / "photo.jpg";
    bool ended = false;
    // Kept outside the block so that the step can begin under the held pool and be finished after
    // it is released. The flag is declared earlier and so outlives the coroutine that refers to
    // it.
    std::optional<QCoro::Task<void>> step;
    {
        HeldThreadPool pool;
        // A QCoro task starts running when it is created, so the step goes on to its first real
        // wait right here.
        step.emplace(noteTheEnd(m_world.erasure.steps().localFiles(), ended));
        // Several turns give every continuation that does not need the pool a chance to run. A
        // deletion done on the event loop would have removed the photo by now.
        for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
        EXPECT_FALSE(ended);
        EXPECT_EQ(keyFolderErasures, 0);
        EXPECT_TRUE(fs::exists(photo));
        pool.letGo();
    }
    test::runTask(std::move(*step));
    EXPECT_TRUE(ended);
    EXPECT_EQ(keyFolderErasures, 1);
    EXPECT_FALSE(fs::exists(m_world.data() / "UlvoxenFiles"));
    EXPECT_TRUE(fs::is_empty(m_world.cache()));
    for (const auto& sentinel : sentinels()) EXPECT_TRUE(fs::exists(sentinel)) << sentinel;
}

// Runs inside the kill test's child only: the recovery, killed after one step.
TEST(LocalDataErasureChild, RecoverUntilKilled) {
    const char* folder = std::getenv(kResetChildFolder);
    const char* step = std::getenv(kResetChildStep);
    if (folder == nullptr || step == nullptr) GTEST_SKIP() << "runs in the kill test's child process";
    // This world shares only the files with the parent. Its secret store and preferences are new
    // and empty, so whatever the parent keeps in memory is left for the parent's own recovery.
    ResetWorld world{fs::path(folder)};
    auto steps = world.erasure.steps();
    const int killAfter = std::atoi(step);
    // The parent passes 0 to 3, one for each entry; 2, for example, picks the database step.
    LocalDataEraseSteps::Step* ordered[] = {&steps.platformState, &steps.localFiles, &steps.localDatabase,
                                            &steps.localSecrets};
    // The lambda copies the original step before the assignment replaces it, so the wrapper calls
    // the real step and not itself.
    auto* target = ordered[killAfter];
    *target = [real = *target]() -> QCoro::Task<void> {
        auto running = real();
        // The signal is raised only after the real step has completed. SIGKILL cannot be caught,
        // so no destructor or later step gets to tidy up.
        co_await running;
        ::raise(SIGKILL);
    };
    auto reset = world.reset(std::move(steps));
    // Not expected to return. If it does, the child ends normally and the parent's check for the
    // signal fails.
    test::runTask(test::awaitResult(reset->recoverBeforeStartup()));
}

TEST_F(LocalDataErasureTest, AProcessKilledAfterAnyStepFinishesAtTheNextStart) {
    // Keeps the started process from running this test and starting children of its own.
    if (std::getenv(kResetChildFolder) != nullptr) GTEST_SKIP();
    char executable[4096];
    // readlink adds no terminator, so one byte of the buffer is held back for the one written
    // below.
    const auto length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    ASSERT_GT(length, 0);
    executable[length] = '\0';
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        fs::remove_all(m_folder.path());
        fs::create_directories(m_folder.path());
        // The fake store lives in memory, so wiping the folder does not reset it between rounds.
        m_world.store.entries.clear();
        populate();
        m_world.marker.retainPending();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv(kResetChildFolder, m_folder.path().c_str(), 1);
            ::setenv(kResetChildStep, std::to_string(step).c_str(), 1);
            // Starting the executable afresh gives the child a clean process instead of a forked
            // copy of one that may have had other threads. The filter has to match the name of the
            // child test above.
            execl(executable, executable, "--gtest_filter=LocalDataErasureChild.RecoverUntilKilled", nullptr);
            // Reached only if execl fails. The parent then sees a normal exit instead of SIGKILL
            // and stops the test.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;
        EXPECT_TRUE(fs::exists(m_world.marker.file())) << "the marker went before the reset ended";

        // This recovery meets data that is already partly erased, so each step has to cope with
        // finding its work done. The final state is the same whichever step was the last to
        // complete.
        auto reset = m_world.reset();
        recover(*reset);
        expectEverythingErased();
    }
}

}  // namespace
}  // namespace ulvox
