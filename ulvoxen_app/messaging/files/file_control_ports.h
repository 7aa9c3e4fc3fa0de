// What the control and upkeep of private file transfers reach beyond their
// own companions: the history, the attachment store and the clocks (the
// collaborators), the transport's file entries, and the members of the
// sibling file companions (admission and attempts, the stream and incoming
// files, talkie receptions) that are reached through narrow hooks. Every
// hook has an inert answer, so cancels, consents and upkeep run without the
// others.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class AttachmentStore;
class DatabaseService;
class ErrorHandlerService;
class LargeFileInbox;
class LoggingService;

// The transport's entries that the file control calls.
struct FileControlTransport {
    // Forgets the file's lane approvals, sends "fileCancel" while the peer
    // has consent and ends the file's fast-lane attempt. Inert: nothing.
    std::function<QCoro::Task<void>(std::string peer, std::string uniqueId)> cancelFileTransfer;
    // Sends "fileReady"; its failure propagates. Inert: nothing is sent.
    std::function<QCoro::Task<void>(std::string peer, std::string uniqueId)> notifyLargeFileReady;
    // Forgets the lane approvals of the file and ends its lane attempt.
    std::function<void(const std::string& peer, const std::string& uniqueId)> abortFileFastLane;
    std::function<void()> refreshPrivateInternet;
    // Recovers deferred incoming files for erasure and retires every
    // deferred outgoing file.
    std::function<QCoro::Task<void>()> retireProtectedFileHistory;
    // Stops the deferred incoming file bound to the unique id when its
    // sender is the peer. Inert: nothing is bound.
    std::function<QCoro::Task<void>(std::string peer, std::string uniqueId)> stopDeferredIncomingFile;
};

// FIXME: the members of the sibling file companions; each fills its hook
// once it is built (names as those members have them).
struct FileControlHooks {
    // `_filePeerAllowed` of admission: a peer that may exchange files now.
    // Inert: none may.
    std::function<bool(const std::string& peer)> filePeerAllowed;
    // `resumeFileTransfers` (peerId): the pending outgoing files of one
    // peer, or all. Inert: nothing resumes.
    std::function<QCoro::Task<void>(std::optional<std::string> peer)> resumeFileTransfers;
    // The attempt runner: marks a running attempt's id in `_stopRequested`,
    // and cancels the gate operation of the id's running attempt
    // (`_attemptOperations`) with the error. Inert: no attempt runs.
    std::function<void(const std::string& uniqueId)> requestAttemptStop;
    std::function<void(const std::string& uniqueId, std::exception_ptr error)> cancelAttemptOperation;
    // `_retireProtectedSendAfterDrain`: retires the file's deferred
    // outgoing reservation once its attempt has ended. Inert: nothing.
    std::function<void(const std::string& uniqueId)> retireProtectedSendAfterDrain;
    // Incoming files: drop one in-memory assembler, or all. Inert: none.
    std::function<void(const std::string& uniqueId)> dropAssembler;
    std::function<void()> clearAssemblers;
    // Talkie receptions: close the one of the id when it belongs to the
    // peer; prune the stale ones; close them all. Inert: none exist.
    std::function<void(const std::string& uniqueId, const std::string& peer)> closeIncomingTalkie;
    std::function<void()> pruneIncomingTalkies;
    std::function<void()> closeAllIncomingTalkies;
    // Platform payloads received without metadata: drop those older than
    // the cut, and the early updates left without a payload. Inert: none
    // exist on a platform without nearby payloads.
    std::function<void(std::chrono::system_clock::time_point olderThan)> pruneReceivedPayloads;

    // Fills every missing member with its inert default.
    void fillDefaults();
};

// The storage, the clocks and the neighbours of the file control.
struct FileControlCollaborators {
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<AttachmentStore> attachments;
    // Large files above 32 MiB are received through it; absent, nothing
    // large is restored, pruned or accepted.
    std::shared_ptr<LargeFileInbox> largeFileInbox;
    std::shared_ptr<LoggingService> logging;
    std::shared_ptr<ErrorHandlerService> errorHandler;
    ProtocolClockFunction protocolNow;
    std::function<std::string()> ownDeviceId;
    std::function<bool(const std::string& peer)> isBlacklisted;
    // The login controller's profile-migration mode is "receiving".
    std::function<bool()> profileMigrationReceiving;
    // Restores one durable group attachment write ("id", "data") and
    // answers its path, or throws when the record cannot be restored (the
    // sweep then deletes nothing in that run). Default: the write intent's
    // own reading, GroupAttachmentWrite::restore.
    std::function<std::optional<std::string>(const std::string& id, const std::string& data)> restoreGroupWrite;
    FileControlTransport transport;
    FileControlHooks hooks;

    void fillDefaults();
};

}  // namespace ulvox
