// The recording store's view of the recording files: MonitorRecordingFiles
// owns the files of one account (prepare a new output, adopt one an earlier
// run left, discard, close), MonitorRecordingOutput is the file of one
// recording with who may touch it (the native recorder, a native reader,
// inspection, deletion), and MonitorRecordingReadLease one native reader's
// loan of a closed file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class MonitorRecordingReadLease {
public:
    virtual ~MonitorRecordingReadLease() = default;
    // The loan's four native fields while the lease is current; StateError
    // "Native recording read loan retired" otherwise.
    virtual Value nativeFields() const = 0;
    // The native reader closed the file; later calls do nothing.
    virtual void confirmNativeClosed() = 0;
    virtual bool isNativeClosed() const = 0;
};

class MonitorRecordingOutput {
public:
    // Asked before each step and for every chunk: whether the caller still
    // owns the recording for this purpose.
    using PurposeTest = std::function<bool()>;

    virtual ~MonitorRecordingOutput() = default;

    virtual const MonitorRecording& recording() const = 0;
    // The recording file's path (it may not exist).
    virtual const std::string& file() const = 0;

    // Closes the file for good against the native recorder and answers its
    // length (sealed first when there is a vault).
    virtual QCoro::Task<std::int64_t> sealClosedLength() = 0;
    // Seals a closed file whose length and digest are known; answers the
    // sealed length.
    virtual QCoro::Task<std::int64_t> protectClosed(PurposeTest purpose, std::string digest, std::int64_t size) = 0;
    virtual QCoro::Task<std::int64_t> length() = 0;
    virtual QCoro::Task<std::string> digest() = 0;
    // The path of the closed file; StateError "Native recording not closed".
    virtual std::string closedFile() const = 0;
    virtual QCoro::Task<void> prepareInspection(PurposeTest purpose) = 0;
    virtual QCoro::Task<void> preparePlayback(MonitorRecording recording, PurposeTest canContinue) = 0;
    virtual QCoro::Task<void> retirePlayback() = 0;
    // Deletes the recording's directory with everything it may hold.
    virtual QCoro::Task<void> deleteFiles() = 0;

    // The native recorder's hand-over.
    virtual bool canAcquireNative() const = 0;
    // The native recorder claimed the file and has not confirmed it closed.
    virtual bool isNativeOwned() const = 0;
    virtual std::string claimNativeOutput() = 0;
    virtual MonitorRecordingNativeLoan nativeRecordingLoan() const = 0;
    virtual void confirmNativeClosed() = 0;
    // One native reader of the closed file at a time.
    virtual std::shared_ptr<MonitorRecordingReadLease> claimNativeRead() = 0;
};

class MonitorRecordingFiles {
public:
    using WriteTest = std::function<bool()>;

    virtual ~MonitorRecordingFiles() = default;

    // A new output for a pending recording: its private directory and
    // ownership marker, ready for the native recorder.
    virtual QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> prepare(MonitorRecording recording,
                                                                         WriteTest canWrite) = 0;
    // The output of a recording already in the catalogue, adopting what an
    // earlier run left on disk; it is never written again.
    virtual QCoro::Task<std::shared_ptr<MonitorRecordingOutput>> restore(MonitorRecording recording) = 0;
    virtual QCoro::Task<void> discardPrepared(MonitorRecording recording) = 0;
    // Waits for owned work and releases the account's lock; a failed close
    // can be repeated.
    virtual QCoro::Task<void> close() = 0;
};

}  // namespace ulvox
