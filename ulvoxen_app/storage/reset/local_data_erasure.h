// The erase steps of the local data reset on this platform, in the order
// the recovery runs them: platform state (the native notification state),
// local files (attachments, owned cache folders, temporary roots, monitor
// recordings, the native key files), the history database, and the
// secrets of the secure store. Each step is safe to repeat: what is already
// gone is no error.
//
// Only folders the application owns are ever emptied. A cache or private
// temporary folder must be one of the application's own (its last segment
// is the application's folder name); a folder shared with other programs
// (the system's temporary folder, the bare runtime folder) is refused before
// anything is deleted. Entries are never followed: a file or a link where an
// owned folder belongs is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"

namespace ulvox {

class SecureKeyStore;

// Stands for the screens' reset of their tab state: nothing on this platform.
struct ProfileResetTabs {
    QCoro::Task<void> reset() const;
};

struct LocalDataErasure {
    static constexpr const char* kTemporaryRootName = "Ulvoxen-tmp";
    static constexpr const char* kAudioFolderName = "UlvoxenAudio";
    static constexpr const char* kTranslationModelsName = "translation-models";
    static constexpr const char* kRecordingsFolderName = "UlvoxenRecordings";

    ApplicationFolders folders;
    MethodChannel nativeUtils;
    MethodChannel notificationActions;
    SecureKeyStore* secrets = nullptr;
    std::function<QCoro::Task<void>()> eraseHistoryDatabase;
    // The discovery bridge's native state; empty where the bridge is unsupported.
    std::function<QCoro::Task<void>()> eraseDiscoveryState;

    // The four steps for LocalDataReset.
    LocalDataEraseSteps steps() const;

    QCoro::Task<void> eraseAppleLocalState() const;
    QCoro::Task<void> eraseLocalFiles() const;
    QCoro::Task<void> eraseLocalSecrets() const;
};

// Deletes the secure store's entries and confirms that none is left:
// StateError "Local secrets could not be erased" otherwise.
QCoro::Task<void> eraseSecureStoreSecrets(SecureKeyStore& store);

// Deletes the owned folders and empties the temporary roots (kept).
// StateError "Local files could not be erased", "Temporary files could not be
// erased", "Local file storage location is unavailable".
void eraseOwnedFiles(const std::string& cacheDirectory, const std::string& attachmentDirectory,
                     const std::vector<std::string>& temporaryRoots);
// The folder when an entry at its path is a folder; none when nothing is
// there; StateError "Local file storage location is unavailable" for a file
// or a link.
std::optional<std::string> existingOwnedDirectory(const std::string& directory);
// Whether a cache or temporary root is the application's own folder.
bool isApplicationOwnedFolder(const std::string& path);

// Erases the monitor recordings of every account below `directory`, after
// taking every account's storage lock (a live owner makes it fail).
// StateError "Recording storage location is unavailable", "Local recordings
// could not be erased".
void eraseLocalMonitorRecordings(const std::string& directory);

// Where a Windows build retries sharing violations; here it runs the step once.
QCoro::Task<void> retryWindowsFileSharing(LocalDataEraseSteps::Step step);

}  // namespace ulvox
