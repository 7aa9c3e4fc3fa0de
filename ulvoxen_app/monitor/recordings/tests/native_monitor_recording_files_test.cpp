// The account's recording folders: preparing, handing the file to the
// native recorder and readers, adopting what an earlier run left, sealing,
// deleting, closing, and the local data reset's erase of them all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/monitor/recordings/native_monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/recording_backup_policy.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_test_values.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/reset/local_data_erasure.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;
using test::expectTaskError;
using test::runTask;

// Runs the recording store on a real temporary folder, so modes, links, locks and contents come
// from the file system. The fixture builds the store on the first files() call, with flags, a
// status hook and a path list the tests control. The usual path is prepare, claimNativeOutput, a
// file written by the test in the recorder's place, confirmNativeClosed, then sealing, reading or
// deleting. leaveDirectory instead plants a folder that restore must adopt or refuse. withVault
// has to come before the first files() call, and resetting m_files stands for a new start.
class RecordedProtection final : public RecordingDirectoryProtection {
public:
    // Only notes the path and finishes at once. The order of the entries matters, since a test
    // compares the whole list.
    QCoro::Task<void> protect(std::string path) override {
        paths.push_back(std::move(path));
        co_return;
    }
    std::vector<std::string> paths;
};

// Uses lstat, so a symbolic link reports its own mode and not that of its target. A missing path
// gives 0, which matches no mode the tests expect. The mask drops the file type and keeps the
// permission, set-id and sticky bits.
unsigned modeOf(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

class NativeMonitorRecordingFilesTest : public ::testing::Test {
protected:
    // The order follows the dependencies: the store was given a raw pointer to the vault, and the
    // vault was built on the features of the database. Each is ended before what it uses. Tests
    // without a vault leave both pointers null.
    void TearDown() override {
        m_files.reset();
        if (m_vault) runTask(m_vault->onClose());
        if (m_database) runTask(m_database->closeAndWait());
    }

    fs::path support() const { return m_folder.path() / "support"; }
    fs::path accountDirectory() const {
        return support() / "UlvoxenRecordings" / NativeMonitorRecordingFiles::accountHash("me");
    }
    fs::path directoryOf(const MonitorRecording& recording) const { return accountDirectory() / recording.id(); }
    // Lies beside the recordings folder and not inside it, so the lock file doesn't count when the
    // erase test asks for an empty folder.
    fs::path lockFile() const {
        return support() / (".UlvoxenRecordings_" + NativeMonitorRecordingFiles::accountHash("me") + ".lock");
    }

    // Call this before files(). The vault pointer is read once, when the store is built; a store
    // built earlier keeps a null vault and leaves its recordings as plain files.
    void withVault() {
        m_database = test::openHistory((m_folder.path() / "history.db").string());
        m_features = std::make_unique<FeatureStore>(*m_database);
        m_vault = std::make_unique<LocalFileVault>(*m_features, m_keys);
    }

    // Builds the store on first use and then returns the same one. After m_files.reset() the next
    // call makes a new store that knows nothing of earlier outputs, while the folder on disk stays
    // as it was.
    NativeMonitorRecordingFiles& files() {
        if (!m_files) {
            NativeMonitorRecordingFiles::Options options;
            // The path is copied into the closure. A coroutine lambda reads its captures from the
            // closure object, so that object has to live until the task is done.
            options.root = [root = support().string()]() -> QCoro::Task<std::string> { co_return root; };
            options.vault = m_vault.get();
            options.directoryProtection = &m_protection;
            options.status = [this](const std::string& path) {
                // The status is taken before the hook runs. A change made by the hook therefore
                // shows only in the next read, which the checkpoint test relies on.
                auto status = posix::linkStatus(path);
                if (m_beforeStatus) m_beforeStatus(path);
                return status;
            };
            // The callback reads m_current through the fixture each time it is asked, so a test
            // can retire the account of a store that is already at work.
            m_files = std::make_unique<NativeMonitorRecordingFiles>("me", [this] { return m_current; },
                                                                    std::move(options));
        }
        return *m_files;
    }

    // The same arguments give an equal record, so tests call record(1) again instead of keeping
    // the object. The default reservation is there because prepare refuses a record without one.
    static MonitorRecording record(int n, MonitorRecordingState state = MonitorRecordingState::pending,
                                   MonitorRecordingKind kind = MonitorRecordingKind::audio,
                                   std::optional<std::int64_t> reserved = 100'000) {
        MonitorRecording::Fields fields{.id = test::recordingId(n),
                                        .account = "me",
                                        .peer = "monitor",
                                        .createdAt = test::recordingTime(1'714'557'600'000'000),
                                        .kind = kind,
                                        .reservedBytes = reserved,
                                        .state = state};
        // These states carry a proof. It describes patterned(1000), so a file planted with that
        // content agrees with the record in both length and digest.
        if (state == MonitorRecordingState::ready || state == MonitorRecordingState::retained) {
            fields.bytes = 1000;
            fields.durationMs = 10;
            fields.sha256 = test::sha256Hex(test::patterned(1000));
        }
        return MonitorRecording(fields);
    }

    // A failure of the task is thrown from here, so callers check it with expectError. A task that
    // has not been run yet goes to expectTaskError instead.
    std::shared_ptr<MonitorRecordingOutput> prepare(const MonitorRecording& recording) {
        return runTask(files().prepare(recording, [this] { return m_canWrite; }));
    }

    // Prepared, recorded by the "native recorder" and closed by it.
    std::shared_ptr<MonitorRecordingOutput> recorded(const MonitorRecording& recording, const Bytes& content) {
        // The claim yields the path and makes the native recorder the owner; the confirmation ends
        // that ownership. The output comes back closed but not sealed.
        auto output = prepare(recording);
        test::writeWholeFile(output->claimNativeOutput(), content);
        output->confirmNativeClosed();
        return output;
    }

    // A directory an earlier run left, with a marker of the given text.
    void leaveDirectory(const MonitorRecording& recording, const std::optional<std::string>& marker,
                        const std::optional<Bytes>& content = std::nullopt) {
        // Writes past the store, which therefore has no output for this folder. Without a marker
        // the folder is unmarked, and without content it holds no recording. The content always
        // goes to the audio file name, whatever the kind of the record.
        fs::create_directories(directoryOf(recording));
        if (marker) test::writeWholeFile((directoryOf(recording) / ".owner").string(), toBytes(*marker));
        if (content) test::writeWholeFile((directoryOf(recording) / "audio.m4a").string(), *content);
    }

    // Members are destroyed in reverse order, so the folder goes last, after everything that has
    // files in it.
    test::TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_database;
    std::unique_ptr<FeatureStore> m_features;
    // Declared before the vault, which is built with a reference to it.
    test::FakeSecureKeyStore m_keys;
    std::unique_ptr<LocalFileVault> m_vault;
    RecordedProtection m_protection;
    // Empty unless a test sets it; the status callback checks for that before calling.
    std::function<void(const std::string&)> m_beforeStatus;
    bool m_current = true;
    bool m_canWrite = true;
    std::unique_ptr<NativeMonitorRecordingFiles> m_files;
};

TEST_F(NativeMonitorRecordingFilesTest, AnAccountOfNoneOrTooManyCharactersIsRefused) {
    // No characters at all, and 257, the same lengths that a recording's own account field
    // refuses.
    for (const auto& account : {std::string(), std::string(257, 'a')}) {
        test::expectError<ArgumentError>(
            [&] { createMonitorRecordingFiles(account, [] { return true; }, nullptr, support().string(), nullptr); },
            "Invalid recording account");
    }
}

TEST_F(NativeMonitorRecordingFilesTest, PrepareMakesPrivateFoldersAndAMarkerForTheNativeRecorder) {
    const auto recording = record(1);
    auto output = prepare(recording);
    EXPECT_EQ(modeOf(support() / "UlvoxenRecordings"), 0700u);
    EXPECT_EQ(modeOf(accountDirectory()), 0700u);
    EXPECT_EQ(modeOf(directoryOf(recording)), 0700u);
    EXPECT_EQ(modeOf(directoryOf(recording) / ".owner"), 0600u);
    EXPECT_EQ(modeOf(lockFile()), 0600u);
    const auto marker = test::readWholeFile((directoryOf(recording) / ".owner").string());
    // The marker is compared byte by byte: compact JSON with the keys in this order. It names the
    // account only by its hash.
    EXPECT_EQ(toString(marker), R"({"version":2,"account":")" + NativeMonitorRecordingFiles::accountHash("me") +
                                    R"(","id":")" + recording.id() + R"(","binding":")" +
                                    NativeMonitorRecordingFiles::fileBinding(recording) + R"("})");
    // The account folder is protected before the recording folder in it. The shared
    // UlvoxenRecordings folder is not in the list.
    EXPECT_EQ(m_protection.paths,
              (std::vector<std::string>{accountDirectory().string(), directoryOf(recording).string()}));

    EXPECT_TRUE(output->canAcquireNative());
    const auto path = output->claimNativeOutput();
    EXPECT_EQ(path, (directoryOf(recording) / "audio.m4a").string());
    // The claim works once. Afterwards canAcquireNative is false and a second claim throws, so two
    // recorders can't be given the same file.
    EXPECT_FALSE(output->canAcquireNative());
    test::expectError<StateError>([&] { output->claimNativeOutput(); }, "Recording output already used");
    const auto loan = output->nativeRecordingLoan();
    EXPECT_EQ(loan.fileAccount, NativeMonitorRecordingFiles::accountHash("me"));
    EXPECT_EQ(loan.fileBinding, NativeMonitorRecordingFiles::fileBinding(recording));
    // The budget lent to the recorder is the reservation of the record, 100'000 from the default
    // of record().
    EXPECT_EQ(loan.fileBudget, 100'000);
    EXPECT_GE(loan.fileLock, 0);
    EXPECT_EQ(loan.nativeFields().asMap().size(), 4u);
    // As long as the recorder owns the file, neither its closed path nor a read lease may be had.
    test::expectError<StateError>([&] { output->closedFile(); }, "Native recording not closed");
    test::expectError<StateError>([&] { output->claimNativeRead(); },
                                  "Closed recording is unavailable for native reading");
    output->confirmNativeClosed();
    // Closing an output a second time is an error, unlike the read lease further down, whose
    // confirmation may be repeated.
    test::expectError<StateError>([&] { output->confirmNativeClosed(); }, "Native recording owner unavailable");
    test::expectError<StateError>([&] { output->nativeRecordingLoan(); }, "Native recording output is not claimed");
    EXPECT_EQ(output->closedFile(), path);

    auto lease = output->claimNativeRead();
    // A reader gets the same field values as the recorder had, even though the recording loan
    // itself is over.
    EXPECT_EQ(lease->nativeFields(), loan.nativeFields());
    // One read lease at a time. The next claim succeeds only after the first lease was confirmed
    // closed, as the end of this test shows.
    test::expectError<StateError>([&] { output->claimNativeRead(); },
                                  "Closed recording is unavailable for native reading");
    lease->confirmNativeClosed();
    lease->confirmNativeClosed();
    test::expectError<StateError>([&] { lease->nativeFields(); }, "Native recording read loan retired");
    auto again = output->claimNativeRead();
    again->confirmNativeClosed();
}

TEST_F(NativeMonitorRecordingFilesTest, PrepareRefusesWhatItMustNotAdopt) {
    // The record is valid in itself; it is refused because the store was built for "me".
    MonitorRecording::Fields foreign = record(1).fields();
    foreign.account = "you";
    expectTaskError<StateError>(files().prepare(MonitorRecording(foreign), [] { return true; }),
                                "Foreign recording account");
    expectTaskError<StateError>(files().prepare(record(1, MonitorRecordingState::ready), [] { return true; }),
                                "Recording intent is not pending");
    prepare(record(2));
    // The id is still held by the output prepared on the line before, even though that pointer was
    // dropped.
    expectTaskError<StateError>(files().prepare(record(2), [] { return true; }), "Recording output already reserved");
    leaveDirectory(record(3), std::string("left"));
    expectTaskError<StateError>(files().prepare(record(3), [] { return true; }),
                                "Existing recording directory is not adopted");
    // A refused prepare must leave the planted marker as it was, neither rewritten nor removed.
    EXPECT_EQ(toString(test::readWholeFile((directoryOf(record(3)) / ".owner").string())), "left");
    expectTaskError<StateError>(files().prepare(record(4), [] { return false; }), "Recording output retired");
    // Here the caller may write, but the record has no reservation. The refusal has the same
    // message as a caller who may not.
    expectTaskError<StateError>(
        files().prepare(record(5, MonitorRecordingState::pending, MonitorRecordingKind::audio, std::nullopt),
                        [] { return true; }),
        "Recording output retired");
    // Stands last because it retires the whole store: any prepare after it would fail with this
    // message, whatever its record.
    m_current = false;
    expectTaskError<StateError>(files().prepare(record(6), [] { return true; }), "Recording storage retired");
}

TEST_F(NativeMonitorRecordingFilesTest, AnAbsentPendingRecordingSealsToZeroAndDeletesWithoutTouchingTheDisk) {
    // Restoring a pending record that has no folder is not an error. It gives an output of length
    // 0, and deleting that creates nothing.
    auto output = runTask(files().restore(record(1)));
    EXPECT_EQ(runTask(output->sealClosedLength()), 0);
    EXPECT_EQ(runTask(output->length()), 0);
    runTask(output->deleteFiles());
    EXPECT_FALSE(fs::exists(directoryOf(record(1))));
    // Data that appears for an absent recording is not its own.
    auto other = runTask(files().restore(record(2)));
    // Planted after the restore, which saw no folder. Even an empty, unmarked folder is then
    // enough to refuse sealing.
    leaveDirectory(record(2), std::nullopt);
    expectTaskError<StateError>(other->sealClosedLength(), "Unclaimed recording data retained");
}

TEST_F(NativeMonitorRecordingFilesTest, ExtraContentRefusesDeletionAndStays) {
    // Round 0 plants a file and round 1 a folder, each under its own id, so the first round can't
    // influence the second.
    for (int extra = 0; extra < 2; ++extra) {
        SCOPED_TRACE(extra);
        const auto recording = record(10 + extra);
        auto output = recorded(recording, test::patterned(100));
        const auto stray = directoryOf(recording) / "stray";
        if (extra == 0) {
            test::writeWholeFile(stray.string(), test::patterned(3));
        } else {
            fs::create_directory(stray);
        }
        expectTaskError<StateError>(output->deleteFiles(), "Unexpected recording directory content retained");
        // The check for strays comes before any removal. If it came later, a refused deletion
        // could already have cost the recording.
        EXPECT_TRUE(fs::exists(directoryOf(recording) / "audio.m4a"));
        fs::remove_all(stray);
        runTask(output->deleteFiles());
        EXPECT_FALSE(fs::exists(directoryOf(recording)));
        // Deleting again does nothing.
        runTask(output->deleteFiles());
    }
}

TEST_F(NativeMonitorRecordingFilesTest, MarkersVerifyByTheirJsonNotTheirSpacing) {
    const auto recording = record(1, MonitorRecordingState::ready);
    const auto hash = NativeMonitorRecordingFiles::accountHash("me");
    const auto binding = NativeMonitorRecordingFiles::fileBinding(recording);
    struct Case {
        const char* name;
        std::string marker;
        bool adopted;
    };
    // The marker is compared by its parsed keys and values, and their order counts: extra spaces
    // and line breaks are accepted, while the same four values with account before version are
    // refused.
    const std::vector<Case> cases = {
        {"other spacing",
         "{ \"version\": 2,\n  \"account\": \"" + hash + "\", \"id\": \"" + recording.id() + "\",\n \"binding\": \"" +
             binding + "\" }\n",
         true},
        {"other order",
         R"({"account":")" + hash + R"(","version":2,"id":")" + recording.id() + R"(","binding":")" + binding + R"("})",
         false},
        {"other binding",
         R"({"version":2,"account":")" + hash + R"(","id":")" + recording.id() + R"(","binding":")" +
             std::string(64, 'a') + R"("})",
         false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case. One that had already restored this recording would bring its
        // own state into the next case.
        m_files.reset();
        fs::remove_all(directoryOf(recording));
        // The content agrees with the record's length and digest, so the marker alone decides the
        // outcome.
        leaveDirectory(recording, c.marker, test::patterned(1000));
        if (c.adopted) {
            auto output = runTask(files().restore(recording));
            EXPECT_EQ(runTask(output->length()), 1000);
            EXPECT_EQ(runTask(output->digest()), *recording.sha256());
        } else {
            expectTaskError<StateError>(files().restore(recording), "Recording ownership marker unavailable");
        }
    }
}

TEST_F(NativeMonitorRecordingFilesTest, ADeletingRecordWithoutMarkerIsAdoptedOnlyWhenEmpty) {
    const auto deleting = record(1, MonitorRecordingState::deleting);
    // Ten bytes without a marker: nothing proves whose they are, so even a record on its way out
    // may not delete them.
    leaveDirectory(deleting, std::nullopt, test::patterned(10));
    expectTaskError<StateError>(files().restore(deleting), "Unmarked recording directory is not empty");
    // With the file gone the folder is empty, and an empty folder can be adopted without a marker
    // because its removal loses no data.
    fs::remove(directoryOf(deleting) / "audio.m4a");
    auto output = runTask(files().restore(deleting));
    runTask(output->deleteFiles());
    EXPECT_FALSE(fs::exists(directoryOf(deleting)));
    // A deleting record without a directory is deleted already.
    auto gone = runTask(files().restore(record(2, MonitorRecordingState::deleting)));
    runTask(gone->deleteFiles());
    // The backup exclusion is not asked for on behalf of a deletion.
    EXPECT_TRUE(m_protection.paths.empty());
}

TEST_F(NativeMonitorRecordingFilesTest, SealingWhileTheNativeRecorderOwnsTheFileChangesNothing) {
    auto output = prepare(record(1));
    const auto path = output->claimNativeOutput();
    test::writeWholeFile(path, test::patterned(10));
    // The refusal must come before any change of state, otherwise the recorder could not finish
    // its file below.
    expectTaskError<StateError>(output->sealClosedLength(), "Recording closure unavailable");
    // Still the native recorder's: its loan stands and it may close.
    EXPECT_NO_THROW(output->nativeRecordingLoan());
    output->confirmNativeClosed();
    // The same call succeeds once the recorder has confirmed, and returns the 10 bytes written
    // above.
    EXPECT_EQ(runTask(output->sealClosedLength()), 10);
    // Sealed: the native recorder can never take it again.
    EXPECT_FALSE(output->canAcquireNative());
}

TEST_F(NativeMonitorRecordingFilesTest, AFileGrownBetweenTheStatusReadsOfACheckpoint) {
    const auto recording = record(1);
    auto output = recorded(recording, test::patterned(10));
    const auto path = (directoryOf(recording) / "audio.m4a").string();
    // Counts from here, after the recording was made, so status reads during preparation don't
    // matter. The number tested in the hook depends on how often a checkpoint reads the status; a
    // change there may need another number.
    int reads = 0;
    // The hook runs after the status was taken: the second read still reports 10 bytes, then the
    // file is rewritten with 11, and a later read finds the difference.
    m_beforeStatus = [&](const std::string& read) {
        // After the first look at the file of the checkpoint, it grows.
        if (read == path && ++reads == 2) test::writeWholeFile(path, test::patterned(11));
    };
    expectTaskError<StateError>(output->sealClosedLength(), "Closed recording changed during checkpoint");
    // The failed checkpoint leaves the output usable. With the hook gone the file holds still, and
    // sealing takes its new length of 11.
    m_beforeStatus = nullptr;
    EXPECT_EQ(runTask(output->sealClosedLength()), 11);
}

TEST_F(NativeMonitorRecordingFilesTest, ACloseWithANativeOwnerFailsAndCanBeRepeated) {
    auto output = prepare(record(1));
    // The path is not used: owning the output is enough to block the close, even when no file was
    // written.
    output->claimNativeOutput();
    expectTaskError<StateError>(files().close(), "Recording still owns native or cleanup work");
    // Closing stopped new work but cleanup goes on.
    expectTaskError<StateError>(files().prepare(record(2), [] { return true; }), "Recording storage retired");
    output->confirmNativeClosed();
    runTask(files().close());
    // The lock is free for the next owner.
    EXPECT_NO_THROW(acquireStorageOwnership(lockFile().string())->release());
    // After a completed close cleanup is refused too, while after the failed close above it was
    // still possible.
    expectTaskError<StateError>(output->deleteFiles(), "Recording storage retired");
    runTask(files().close());
}

TEST_F(NativeMonitorRecordingFilesTest, AnotherOwnerOfTheAccountsLockKeepsThisOneOut) {
    // No prepare has run yet, so the folder for the lock file has to be made here.
    fs::create_directories(support());
    auto other = acquireStorageOwnership(lockFile().string());
    test::expectError<StorageOwnershipUnavailable>([&] { prepare(record(1)); },
                                                   StorageOwnershipUnavailable().what());
    // The store does not remember the failed attempt. It tries for the lock again on the next
    // prepare, so no new store is needed.
    other->release();
    EXPECT_NO_THROW(prepare(record(1)));
}

TEST_F(NativeMonitorRecordingFilesTest, SymbolicLinksAreRefusedAtEveryLevel) {
    const auto elsewhere = m_folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> run;
        const char* message;
    };
    // A ready record makes restore look for existing data, and its proof matches the content
    // planted below.
    const auto recording = record(1, MonitorRecordingState::ready);
    const auto marker = NativeMonitorRecordingFiles::markerText(recording);
    // Each case puts one link at one depth and keeps everything above it real, so the message
    // tells which level refused. The messages differ by level, and a new recording folder fails as
    // existing, not as a link.
    const std::vector<Case> cases = {
        {"recordings folder", [&] {
             fs::create_directories(support());
             fs::create_directory_symlink(elsewhere, support() / "UlvoxenRecordings");
         },
         [&] { runTask(files().restore(recording)); }, "Recording directory unavailable"},
        {"account folder", [&] {
             fs::create_directories(support() / "UlvoxenRecordings");
             fs::create_directory_symlink(elsewhere, accountDirectory());
         },
         [&] { runTask(files().restore(recording)); }, "Recording directory unavailable"},
        {"recording folder", [&] {
             fs::create_directories(accountDirectory());
             fs::create_directory_symlink(elsewhere, directoryOf(recording));
         },
         [&] { runTask(files().restore(recording)); }, "Recording directory ownership unavailable"},
        {"new recording folder", [&] {
             fs::create_directories(accountDirectory());
             // A link already takes the name, so prepare must treat it as existing and not create
             // anything through it.
             fs::create_directory_symlink(elsewhere, directoryOf(record(2)));
         },
         [&] { prepare(record(2)); }, "Existing recording directory is not adopted"},
        {"marker", [&] {
             fs::create_directories(directoryOf(recording));
             // The target holds the right marker text. The refusal therefore rests on the link and
             // not on the content.
             test::writeWholeFile((elsewhere / "marker").string(), toBytes(marker));
             fs::create_symlink(elsewhere / "marker", directoryOf(recording) / ".owner");
         },
         [&] { runTask(files().restore(recording)); }, "Recording directory ownership unavailable"},
        {"recording file", [&] {
             leaveDirectory(recording, marker);
             // Again the target has the length and digest of the record, so only the link can be
             // the reason.
             test::writeWholeFile((elsewhere / "audio").string(), test::patterned(1000));
             fs::create_symlink(elsewhere / "audio", directoryOf(recording) / "audio.m4a");
         },
         [&] { runTask(files().restore(recording)); }, "Recording output is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the store before its folders are wiped, so the next case starts without its state.
        m_files.reset();
        // remove_all removes a link itself and does not follow it, so the target folder is left
        // alone here and can be looked at after the run.
        fs::remove_all(support());
        c.plant();
        test::expectError<StateError>(c.run, c.message);
        // The folder links point at an empty folder, and nothing may be written through them. The
        // marker and file cases put one file there first, which has to survive the refusal.
        EXPECT_TRUE(fs::is_empty(elsewhere) || fs::exists(elsewhere / "marker") || fs::exists(elsewhere / "audio"));
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
    }
}

TEST_F(NativeMonitorRecordingFilesTest, AReadLeaseOfARecordingWithoutReservationCarriesTheWholeBudget) {
    // Without a reservation such a record can't be prepared, but one left on disk can still be
    // restored and read.
    const auto recording = record(1, MonitorRecordingState::ready, MonitorRecordingKind::audio, std::nullopt);
    leaveDirectory(recording, NativeMonitorRecordingFiles::markerText(recording), test::patterned(1000));
    auto output = runTask(files().restore(recording));
    auto lease = output->claimNativeRead();
    // Where no reservation sets a limit, the reader gets 2'000'000'000, the largest reservation a
    // record may hold.
    EXPECT_EQ(lease->nativeFields()["fileBudget"], Value(std::int64_t{2'000'000'000}));
    // A lent file is neither recovered again nor deleted.
    expectTaskError<StateError>(files().restore(recording), "Recording is not available for recovery");
    expectTaskError<StateError>(output->deleteFiles(), "Native recording has not released");
    lease->confirmNativeClosed();
    runTask(output->deleteFiles());
    // Deletion does not free the id for another restore in this store; it is refused just as
    // during the loan.
    expectTaskError<StateError>(files().restore(recording), "Recording is not available for recovery");
}

TEST_F(NativeMonitorRecordingFilesTest, AVideoRecordingHasItsOwnFileAndMarker) {
    const auto recording = record(1, MonitorRecordingState::pending, MonitorRecordingKind::audioVideo);
    auto output = prepare(recording);
    // The kind chooses the file name: video.mp4 here, audio.m4a for sound.
    EXPECT_EQ(output->claimNativeOutput(), (directoryOf(recording) / "video.mp4").string());
    const auto marker = toString(test::readWholeFile((directoryOf(recording) / ".owner").string()));
    // A video marker has version 4 where the audio marker has 2, and adds the kind and the
    // container before the binding.
    EXPECT_NE(marker.find(R"("version":4,)"), std::string::npos);
    EXPECT_NE(marker.find(R"("kind":"audioVideo","container":"mp4","binding")"), std::string::npos);
    output->confirmNativeClosed();
    // Nothing was recorded, so the folder holds just its marker. Discarding goes by the record and
    // needs no output.
    runTask(files().discardPrepared(recording));
    EXPECT_FALSE(fs::exists(directoryOf(recording)));
}

TEST_F(NativeMonitorRecordingFilesTest, WithAVaultTheClosedFileIsSealedAndRestoredForInspection) {
    // Has to come before recorded(), which builds the store through files().
    withVault();
    const auto content = test::patterned(40'000);
    const auto digest = test::sha256Hex(content);
    const auto pending = record(1);
    auto output = recorded(pending, content);
    // Sealing replaces the plain file with the .ulx-v1 one, yet returns the length of the plain
    // content. Length and digest below also answer for that content, although it is no longer on
    // disk in plain form.
    EXPECT_EQ(runTask(output->sealClosedLength()), 40'000);
    const auto plain = directoryOf(pending) / "audio.m4a";
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_TRUE(fs::exists(directoryOf(pending) / "audio.m4a.ulx-v1"));
    EXPECT_EQ(runTask(output->length()), 40'000);
    EXPECT_EQ(runTask(output->digest()), digest);
    // Protecting a file that is already sealed is allowed when digest and length agree, and gives
    // the length back.
    EXPECT_EQ(runTask(output->protectClosed([] { return true; }, digest, 40'000)), 40'000);
    // Inspection puts the plain file back beside the sealed one for as long as it is needed, and
    // retirePlayback takes it away again.
    runTask(output->prepareInspection([] { return true; }));
    EXPECT_EQ(test::readWholeFile(plain.string()), content);
    runTask(output->retirePlayback());
    EXPECT_FALSE(fs::exists(plain));

    // Starts from the pending record's fields, so id, peer, time and reservation stay the same.
    // Only state and proof are new, which keeps the binding that playback checks.
    MonitorRecording::Fields fields = pending.fields();
    fields.state = MonitorRecordingState::ready;
    fields.bytes = 40'000;
    fields.durationMs = 10;
    fields.sha256 = digest;
    const MonitorRecording ready(fields);
    runTask(output->preparePlayback(ready, [] { return true; }));
    EXPECT_EQ(test::readWholeFile(plain.string()), content);
    // A valid ready record, but of another id: the output must not show its media under a foreign
    // record.
    expectTaskError<StateError>(output->preparePlayback(record(2, MonitorRecordingState::ready), [] { return true; }),
                                "Recording immutable binding changed");
    // The binding is right this time, but a pending record has no proof and therefore nothing to
    // play.
    expectTaskError<StateError>(output->preparePlayback(pending, [] { return true; }),
                                "Recording playback media unavailable");
    // A lent file is not the closed use of inspection.
    auto lease = output->claimNativeRead();
    // The lease counts as an owner of the file, so preparing an inspection has to wait until the
    // reader confirms.
    expectTaskError<StateError>(output->prepareInspection([] { return true; }), "Recording file remains owned");
    lease->confirmNativeClosed();
    // The next start adopts the sealed folder.
    runTask(output->deleteFiles());
    // No retirePlayback came before this deletion, and the whole folder still has to go, sealed
    // file included.
    EXPECT_FALSE(fs::exists(directoryOf(pending)));
}

TEST_F(NativeMonitorRecordingFilesTest, CleanupGoesOnAfterTheAccountStopsBeingCurrent) {
    auto output = recorded(record(1), test::patterned(10));
    // Changed only after the recording was closed, since a prepare would now be refused.
    m_current = false;
    // Reading a length is ordinary use and stops with the account. Sealing and deleting below are
    // cleanup and go on, so that a retired account can't leave a recording behind that nobody may
    // remove.
    expectTaskError<StateError>(output->length(), "Recording storage retired");
    EXPECT_EQ(runTask(output->sealClosedLength()), 10);
    runTask(output->deleteFiles());
    EXPECT_FALSE(fs::exists(directoryOf(record(1))));
}

TEST_F(NativeMonitorRecordingFilesTest, TheEraseRefusesALiveOwnerAndOtherwiseErasesEveryAccount) {
    // Nothing there.
    EXPECT_NO_THROW(eraseLocalMonitorRecordings(support().string()));
    fs::create_directories(support());
    // The support folder exists now but holds no recordings folder, which also counts as nothing
    // to erase.
    EXPECT_NO_THROW(eraseLocalMonitorRecordings(support().string()));
    auto output = recorded(record(1), test::patterned(10));
    const auto otherAccount = support() / "UlvoxenRecordings" / NativeMonitorRecordingFiles::accountHash("you");
    // Made by hand for an account that has no store here, with neither a marker nor a live owner.
    fs::create_directories(otherAccount / test::recordingId(2));
    test::writeWholeFile((otherAccount / test::recordingId(2) / "audio.m4a").string(), test::patterned(5));
    test::expectError<StorageOwnershipUnavailable>([&] { eraseLocalMonitorRecordings(support().string()); },
                                                   StorageOwnershipUnavailable().what());
    // The live lock of one account stops the erase as a whole: the recording of the other account,
    // which nobody holds, must also still be there. Deleting folder by folder before all locks are
    // held would break this.
    EXPECT_TRUE(fs::exists(directoryOf(record(1)) / "audio.m4a"));
    EXPECT_TRUE(fs::exists(otherAccount / test::recordingId(2) / "audio.m4a"));
    // Closing gives up the account's lock, and only then can the erase go through.
    runTask(files().close());
    eraseLocalMonitorRecordings(support().string());
    // The content of every account is gone, also the unmarked folder, while the recordings folder
    // itself stays.
    EXPECT_TRUE(fs::is_empty(support() / "UlvoxenRecordings"));
}

}  // namespace
}  // namespace ulvox
