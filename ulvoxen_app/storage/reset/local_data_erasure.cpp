// The erase steps of the local data reset.
#include "ulvoxen_app/storage/reset/local_data_erasure.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/attachment_directory_name.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox {
namespace {

// Carries out the destructive work of a local reset and offers it as separate steps for platform
// state, files, database and secrets. File erasure first settles which folders may be touched,
// then deletes on a pool thread and looks at the folders again. A deletion that fails is only
// logged; the second look decides whether the step throws. Folders that do not exist count as
// already erased.
constexpr const char* kStorageLocationUnavailable = "Local file storage location is unavailable";

bool isRecordingAccountHash(const std::string& name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Runs the deletions on a pool thread and waits for them there: a profile's
// gigabytes of attachments take seconds to delete, and the event loop (with
// the storage step's time limit, a timer of that loop) must keep turning.
QCoro::Task<void> eraseOffTheLoop(std::function<void()> work) {
    // The work's exception is caught on the pool thread and kept in shared state, then rethrown to
    // the awaiting caller. It is read only after the future has finished, so the two sides need no
    // lock.
    auto failure = std::make_shared<std::exception_ptr>();
    QFuture<void> running = QtConcurrent::run([work = std::move(work), failure] {
        try {
            work();
        } catch (...) {
            *failure = std::current_exception();
        }
    });
    co_await running;
    if (*failure) std::rethrow_exception(*failure);
}

// Removes an entry and everything below it; links are removed, not followed.
void removeErasedEntry(const std::string& path) {
    std::error_code error;
    // The error_code overload reports file system errors without throwing, so one stubborn entry
    // does not stop the removal of the others; callers check the result themselves.
    std::filesystem::remove_all(path, error);
    if (error) qCWarning(lcFileStorage) << "could not remove" << path.c_str() << ":" << error.message().c_str();
}

}  // namespace

QCoro::Task<void> ProfileResetTabs::reset() const { co_return; }

// Runs the step once. Taking `step` by value keeps its captures, such as the shared `self`, alive
// in this frame until the task it returned has finished.
QCoro::Task<void> retryWindowsFileSharing(LocalDataEraseSteps::Step step) {
    auto running = step();
    co_await running;
}

// Judges the text of the path alone, without touching the disk. A relative path, the root, or a
// folder such as "/tmp", whose last segment is not the application's folder name, is refused.
bool isApplicationOwnedFolder(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    const auto normal = posix::normalizePath(path);
    return normal != "/" && posix::lastSegment(normal) == ApplicationFolders::kFolderName;
}

// None means that there is nothing to erase, because the parent or the directory has no status. An
// entry that exists but is not a directory throws and is left in place.
std::optional<std::string> existingOwnedDirectory(const std::string& directory) {
    const auto parent = posix::parentPath(directory);
    const auto parentStatus = posix::linkStatus(parent);
    if (!parentStatus) return std::nullopt;
    const auto status = posix::linkStatus(directory);
    if (!status) return std::nullopt;
    if (!posix::isDirectory(*status)) throw StateError(kStorageLocationUnavailable);
    return directory;
}

void eraseOwnedFiles(const std::string& cacheDirectory, const std::string& attachmentDirectory,
                     const std::vector<std::string>& temporaryRoots) {
    const std::string owned[] = {
        attachmentDirectory,
        posix::joinPath(cacheDirectory, LocalDataErasure::kAudioFolderName),
        posix::joinPath(cacheDirectory, LocalDataErasure::kTranslationModelsName),
    };
    for (const auto& directory : owned) {
        if (const auto found = existingOwnedDirectory(directory)) removeErasedEntry(*found);
        // Removal does not report failure, so this second look is what turns a leftover directory
        // into an error.
        if (existingOwnedDirectory(directory)) throw StateError("Local files could not be erased");
    }
    for (const auto& root : temporaryRoots) {
        const auto found = existingOwnedDirectory(root);
        if (!found) continue;
        std::vector<std::string> entries;
        try {
            entries = posix::listDirectory(*found);
        } catch (const FileSystemError&) {
            throw StateError("Temporary files could not be erased");
        }
        // Unlike the directories above, a temporary root keeps its own folder and loses only its
        // contents.
        for (const auto& name : entries) removeErasedEntry(posix::joinPath(*found, name));
        bool emptied = false;
        try {
            // The root must still exist and be empty. One that vanished, or that can no longer be
            // listed, counts as not emptied.
            emptied = existingOwnedDirectory(*found).has_value() && posix::listDirectory(*found).empty();
        } catch (const FileSystemError&) {
            emptied = false;
        }
        if (!emptied) throw StateError("Temporary files could not be erased");
    }
}

void eraseLocalMonitorRecordings(const std::string& directory) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(directory, error);
    if (error) return;
    const auto root = resolved.string();
    const auto recordings = posix::joinPath(root, LocalDataErasure::kRecordingsFolderName);
    const auto status = posix::linkStatus(recordings);
    if (!status) return;
    if (!posix::isDirectory(*status)) throw StateError("Recording storage location is unavailable");
    // Every account's lock first: a live owner stops the erasure before
    // anything is deleted. The locks are released when this returns.
    std::vector<std::unique_ptr<StorageOwnership>> locks;
    const auto entries = posix::listDirectory(recordings);
    for (const auto& name : entries) {
        const auto entry = posix::linkStatus(posix::joinPath(recordings, name));
        if (!entry || !posix::isDirectory(*entry) || !isRecordingAccountHash(name)) continue;
        // The lock files lie in the root, beside the recordings folder, so the deletion below does
        // not remove them and the final emptiness check does not count them.
        locks.push_back(acquireStorageOwnership(posix::joinPath(root, ".UlvoxenRecordings_" + name + ".lock")));
    }
    // Every listed entry goes, including those that had no lock because they are not account
    // directories. One that appears after the listing stays, and makes the check below throw.
    for (const auto& name : entries) removeErasedEntry(posix::joinPath(recordings, name));
    if (!posix::listDirectory(recordings).empty()) throw StateError("Local recordings could not be erased");
}

QCoro::Task<void> eraseSecureStoreSecrets(SecureKeyStore& store) {
    auto removing = store.removeAll();
    co_await removing;
    // The names are listed again after the removal, so a store that kept an entry without raising
    // an error still fails the step.
    auto listing = store.readAllNames();
    const auto left = co_await listing;
    if (!left.empty()) throw StateError("Local secrets could not be erased");
}

QCoro::Task<void> LocalDataErasure::eraseAppleLocalState() const {
    auto resetting = notificationActions.invokeMethod("resetLocalData");
    co_await resetting;
}

QCoro::Task<void> LocalDataErasure::eraseLocalSecrets() const {
    // No Windows credential store here: the secure store is erased.
    auto erasing = eraseSecureStoreSecrets(*secrets);
    co_await erasing;
}

QCoro::Task<void> LocalDataErasure::eraseLocalFiles() const {
    const std::string support = folders.applicationSupport();
    const std::string attachments =
        posix::normalizePath(posix::joinPath(folders.documents(), kAttachmentDirectoryName));
    const std::string cache = folders.cache;
    // This and the checks on the private folder come before any deletion, so a refused location
    // leaves all the files in place.
    if (!isApplicationOwnedFolder(cache)) throw StateError(kStorageLocationUnavailable);
    auto asking = nativeUtils.invokeMethod("privateTemporaryDirectory");
    const Value answer = co_await asking;
    std::optional<std::string> privateTemporary;
    if (!answer.isNull()) {
        const std::string* text = answer.text();
        if (text == nullptr || text->empty() || text->front() != '/') {
            throw StateError("Private temporary storage is unavailable");
        }
        privateTemporary = posix::normalizePath(*text);
        // A folder shared with other programs is never emptied.
        if (!isApplicationOwnedFolder(*privateTemporary)) throw StateError("Private temporary storage is unavailable");
    }
    // A null answer leaves one root, and the cache then loses only its two named folders. A
    // private folder equal to the cache gives two roots, a different one three.
    std::vector<std::string> temporaryRoots{posix::joinPath(support, kTemporaryRootName)};
    if (privateTemporary) {
        temporaryRoots.push_back(cache);
        if (*privateTemporary != cache) temporaryRoots.push_back(*privateTemporary);
    }
    auto erasing = eraseOffTheLoop([cache, attachments, temporaryRoots, support] {
        eraseOwnedFiles(cache, attachments, temporaryRoots);
        eraseLocalMonitorRecordings(support);
    });
    co_await erasing;
    // Reached only when the file erasure succeeded, because its exception leaves the coroutine at
    // the wait above.
    auto erasingKeys = nativeUtils.invokeMethod("eraseLocalPrivateKeyDirectories");
    co_await erasingKeys;
}

LocalDataEraseSteps LocalDataErasure::steps() const {
    LocalDataEraseSteps steps;
    // The steps share one copy of this object, so they can run after the original is gone and do
    // not see later changes to its members.
    const auto self = std::make_shared<const LocalDataErasure>(*this);
    // This lambda is itself a coroutine, so its `self` lives in the stored closure, which must
    // stay alive until the task ends.
    steps.platformState = [self]() -> QCoro::Task<void> {
        auto tabs = ProfileResetTabs{}.reset();
        co_await tabs;
        // This callback is optional; when it is empty the platform state is still erased.
        if (self->eraseDiscoveryState) {
            auto discovery = self->eraseDiscoveryState();
            co_await discovery;
        }
        auto platform = self->eraseAppleLocalState();
        co_await platform;
    };
    steps.localFiles = [self] { return retryWindowsFileSharing([self] { return self->eraseLocalFiles(); }); };
    steps.localDatabase = [self] { return retryWindowsFileSharing(self->eraseHistoryDatabase); };
    // No profile-migration markers exist on this platform.
    steps.localSecrets = [self] { return retryWindowsFileSharing([self] { return self->eraseLocalSecrets(); }); };
    return steps;
}

}  // namespace ulvox
