// The application's error types: storage, files, media preparation and
// incoming transfers. Each carries its exact message, which callers compare,
// show and keep; what() returns it bare. The errors of the protocol (Error,
// FormatError, StateError, ...) stay in ulvox_protocol/errors.h, which this
// header includes, so a caller of the application catches both from here.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"

namespace ulvox {

// The storage layer's failure; its text is "DatabaseException: " and the message.
class DatabaseException : public Error {
public:
    explicit DatabaseException(const std::string& message)
        : Error("DatabaseException: " + message), m_detail(message) {}
    const std::string& detail() const { return m_detail; }

private:
    std::string m_detail;
};

// A call of the operating system failed; carries the error number it set.
class OsError : public Error {
public:
    OsError(const std::string& message, int errorNumber) : Error(message), m_errorNumber(errorNumber) {}
    int errorNumber() const { return m_errorNumber; }

private:
    int m_errorNumber;
};

// A file-system operation on a path failed. The message is the operation's
// own text; the path and the operating system's error number travel beside it.
class FileSystemError : public Error {
public:
    FileSystemError(const std::string& message, std::string path, int errorNumber = 0)
        : Error(message), m_path(std::move(path)), m_errorNumber(errorNumber) {}
    const std::string& path() const { return m_path; }
    // 0 when the failure was not reported by the operating system.
    int errorNumber() const { return m_errorNumber; }

private:
    std::string m_path;
    int m_errorNumber;
};

// Another process (or another handle of this one) owns a storage area.
class StorageOwnershipUnavailable : public StateError {
public:
    StorageOwnershipUnavailable() : StateError(kMessage) {}
    static constexpr const char* kMessage = "Storage ownership could not be established";
};

// No receiving slot, file row or chunk budget is left for an incoming file.
// Callers that treat a full inbox apart from other failures catch this type.
class IncomingFileCapacityReached : public StateError {
public:
    IncomingFileCapacityReached() : StateError(kMessage) {}
    static constexpr const char* kMessage = "Incoming file capacity reached";
};

// A video whose location metadata cannot be removed: a truncated or
// inconsistent box, or a file without its movie and media boxes. The
// cleaning itself raises it bare, its text being its type name; the import
// adds its own reason.
class VideoPreparationException : public Error {
public:
    VideoPreparationException() : Error("VideoPreparationException") {}
    using Error::Error;
};

// A message with a meeting point while the contact access restriction is
// on.
class RestrictedLocationException : public Error {
public:
    RestrictedLocationException() : Error(kMessage) {}
    static constexpr const char* kMessage = "Meeting points are unavailable with restricted contacts";
};

// Marker exceptions: fieldless refusals and failed checks whose text is their
// type name. They derive from std::exception, not Error, so that a handler of
// broken input or state never swallows a withdrawal by accident.
#define ULVOX_MARKER_EXCEPTION(Name)                                 \
    class Name : public std::exception {                             \
    public:                                                          \
        const char* what() const noexcept override { return #Name; } \
    }

// A refused message admission; the surrounding transaction is rolled back.
// Callers treat it as a withdrawal, not as a failure of the store.
ULVOX_MARKER_EXCEPTION(MessageAdmissionCancelled);
// A guarded feature-record commit whose guard answered false; nothing of the
// commit remains.
ULVOX_MARKER_EXCEPTION(FeatureAdmissionCancelled);
// A deferred copy of a text outlived its lifetime before it went out.
ULVOX_MARKER_EXCEPTION(DeferredTextExpired);
// A verified commit read back a text other than the one it wrote.
ULVOX_MARKER_EXCEPTION(FeatureRecordReadbackMismatch);
// The encrypted history cannot be opened with this connection's settings:
// another SQLCipher build, a wrong or missing key, or a store that fails to
// answer once keyed.
ULVOX_MARKER_EXCEPTION(EncryptedHistoryUnavailable);
// The history key that must exist is gone (its wrapped file or its wrapping
// key): the one failure after which a restart without history is offered.
ULVOX_MARKER_EXCEPTION(LocalHistoryKeyMissing);
// A failed identity replacement could not put the prior identity back.
ULVOX_MARKER_EXCEPTION(IdentityReplacementRecoveryFailed);
// A picture could not be prepared for sending: too large, undecodable,
// animated where that is refused, or still too large after encoding.
ULVOX_MARKER_EXCEPTION(ImagePreparationException);
// A voice note could not be prepared: empty, too large, short or not cleanable.
ULVOX_MARKER_EXCEPTION(AudioPreparationException);
// The volume of the attachment directory has too little free space for a
// file. The space check that refuses one says how many bytes it asked for and
// how many the volume had free for files (what the free-space function gave,
// the share it keeps for the system already left out), so that the person
// learns how much to free; an exception made without them knows neither.
class AttachmentSpaceException : public std::exception {
public:
    AttachmentSpaceException() = default;
    AttachmentSpaceException(std::int64_t neededBytes, std::int64_t freeBytes)
        : m_measured(true), m_needed(neededBytes), m_free(freeBytes) {}
    const char* what() const noexcept override { return "AttachmentSpaceException"; }
    // Whether the two counts below were measured; both are 0 otherwise.
    bool measured() const { return m_measured; }
    std::int64_t neededBytes() const { return m_needed; }
    std::int64_t freeBytes() const { return m_free; }

private:
    bool m_measured = false;
    std::int64_t m_needed = 0;
    std::int64_t m_free = 0;
};
// A file operation of private conversations was stopped because the file
// history is being erased.
ULVOX_MARKER_EXCEPTION(FileHistoryErasedException);
// A file operation was stopped because its peer's transfers were stopped.
ULVOX_MARKER_EXCEPTION(FileTransferStoppedException);
// Stored Bitchat rows contradict the request (a row of another kind or
// author under the same identifier, media that differ or do not verify).
ULVOX_MARKER_EXCEPTION(BitchatHistoryConflict);
// A Bitchat peer already has as many private parts waiting as it may.
ULVOX_MARKER_EXCEPTION(BitchatOutboxFull);
// The purpose a Bitchat image or voice note was prepared for has ended.
ULVOX_MARKER_EXCEPTION(BitchatImagePreparationRetired);
ULVOX_MARKER_EXCEPTION(BitchatVoicePreparationRetired);
// A prepared Bitchat image or voice note exceeds what a link can carry.
ULVOX_MARKER_EXCEPTION(BitchatImageTooLarge);
ULVOX_MARKER_EXCEPTION(BitchatVoiceTooLarge);

// FilePeerUnavailable, LargeFileUnsupportedException, FileReceiverBusy and
// LargeFileConsentPending live in ulvox_protocol/errors.h: the transport
// raises them too.

#undef ULVOX_MARKER_EXCEPTION

// A file too large for a slow route: it may only travel over a fast file route.
class FastRouteRequiredException : public std::exception {
public:
    FastRouteRequiredException(std::int64_t size, std::int64_t sizeLimit) : m_size(size), m_sizeLimit(sizeLimit) {}
    const char* what() const noexcept override { return "FastRouteRequiredException"; }
    std::int64_t size() const { return m_size; }
    std::int64_t sizeLimit() const { return m_sizeLimit; }

private:
    std::int64_t m_size;
    std::int64_t m_sizeLimit;
};

// A large file failed its digest check; permanent once it has failed twice,
// after which no further attempt is accepted.
class LargeFileIntegrityException : public std::exception {
public:
    explicit LargeFileIntegrityException(bool permanent) : m_permanent(permanent) {}
    const char* what() const noexcept override { return "LargeFileIntegrityException"; }
    bool permanent() const { return m_permanent; }

private:
    bool m_permanent;
};

// A Bitchat history operation whose store, owner, caller or history stopped
// being current: `step` is the operation and its checkpoint joined by a
// point ("recordPublic.afterPurpose"), `refusal` the reason ("owner",
// "purpose", "historyRetired" or "databaseGeneration").
class BitchatHistoryRetired : public std::exception {
public:
    BitchatHistoryRetired(std::string step, std::string refusal)
        : m_step(std::move(step)),
          m_refusal(std::move(refusal)),
          m_text("BitchatHistoryRetired(" + m_step + ", " + m_refusal + ")") {}
    const char* what() const noexcept override { return m_text.c_str(); }
    const std::string& step() const { return m_step; }
    const std::string& refusal() const { return m_refusal; }

private:
    std::string m_step;
    std::string m_refusal;
    std::string m_text;
};

}  // namespace ulvox
