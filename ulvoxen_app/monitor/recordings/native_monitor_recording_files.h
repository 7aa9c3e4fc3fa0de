// NativeMonitorRecordingFiles: the recording files of one account on this
// device, below the application support directory:
//
//   .UlvoxenRecordings_<account hash>.lock   the account's storage lock
//   UlvoxenRecordings/<account hash>/<id>/   0700, one per recording, holding
//       .owner                               the ownership marker
//       audio.m4a | video.mp4                the recording file
//       <file>.ulx-v1, .ulx-v1.part, .preview.part   its protection files
//
// The exclusive lock keeps a second owner (another process, a stale owner)
// out of the account's files while this one lives, and lets the local data
// reset refuse to erase under a live owner. Each recording has one output
// that tracks who may touch the file (the native recorder, a native reader,
// inspection, deletion) and checks the directory and the marker before
// every use; restore adopts what an earlier run left, so an interrupted
// recording can be measured and kept or deleted. Links are never followed
// below the resolved root. Every file operation is owned work that close
// waits for; after the account stops being current only cleanup passes.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"

namespace ulvox {

class LocalFileVault;
class RecordingDirectoryProtection;

class NativeMonitorRecordingFiles final : public MonitorRecordingFiles {
public:
    static constexpr const char* kRecordingsFolder = "UlvoxenRecordings";
    static constexpr const char* kMarkerName = ".owner";
    static constexpr const char* kAudioFile = "audio.m4a";
    static constexpr const char* kVideoFile = "video.mp4";

    using CurrentTest = std::function<bool()>;
    // Yields the application support directory.
    using RootProvider = std::function<QCoro::Task<std::string>()>;
    // lstat of a recording file; the tests look between two reads.
    using StatusReader = std::function<std::optional<struct stat>(const std::string&)>;

    struct Options {
        RootProvider root;
        // Without a vault no recording is protected.
        LocalFileVault* vault = nullptr;
        // The backup exclusion; none applies nothing.
        RecordingDirectoryProtection* directoryProtection = nullptr;
        StatusReader status;
    };

    // ArgumentError "Invalid recording account" for an account of 0 or more
    // than 256 characters.
    NativeMonitorRecordingFiles(std::string account, CurrentTest current, Options options);
    ~NativeMonitorRecordingFiles() override;

    // The lower-case hexadecimal SHA-256 of the account.
    static std::string accountHash(const std::string& account);
    // The file binding of a record: the SHA-256 of the JSON list of its
    // immutable values, shared by the marker, the sealed companion and
    // native loans.
    static std::string fileBinding(const MonitorRecording& recording);
    // The marker's compact JSON text.
    static std::string markerText(const MonitorRecording& recording);

    const std::string& accountHashText() const;
    // Known once prepared.
    std::string accountDirectory() const;

    QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> prepare(MonitorRecording recording,
                                                                 WriteTest canWrite) override;
    QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> restore(MonitorRecording recording) override;
    QCoro::Task<void> discardPrepared(MonitorRecording recording) override;
    QCoro::Task<void> close() override;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

// The account's files over the application support directory (from the
// application folders), protected by the vault when there is one.
std::unique_ptr<NativeMonitorRecordingFiles> createMonitorRecordingFiles(
    std::string account, NativeMonitorRecordingFiles::CurrentTest current, LocalFileVault* vault,
    std::string supportDirectory, RecordingDirectoryProtection* directoryProtection);

}  // namespace ulvox
