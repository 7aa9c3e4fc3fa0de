// PortableFileAttempt: one try at delivering an outgoing file, and the
// resume passes that start tries for every pending file. An attempt decides
// whether the file may go now (its schedule, its retry limits, the peer's
// consent and reach), checks the stored attachment against what was
// prepared, takes a road (a sealed offer for an absent peer, the receiver's
// consent for a large file, a fast lane for a file no route carries) and
// hands the file to the stream, leaving behind the status and retry state
// from which the next attempt is scheduled. One attempt runs per file and
// per peer; each is an operation of the peer's file-history gate, so an
// erasure or a stop ends it at its next check.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class FastLaneLease;
class FileHistoryOperation;
class PortableFileSending;
class PrivateOutboxRecord;

class PortableFileAttempt {
public:
    static constexpr std::int64_t kRetryLimit = 2;
    static constexpr std::int64_t kFastLaneRetryLimit = 7;
    static constexpr const char* kAttachmentChanged = "Attachment unavailable or changed";
    static constexpr const char* kConflictingInventory = "Conflicting attachment inventory";
    static constexpr const char* kTalkieName = "talkie.opus";

    struct Options {
        // The file's bytes and digest when the caller holds them.
        std::optional<Bytes> initialBytes;
        std::optional<std::string> initialDigest;
        // The user waits on the send, or retried it.
        bool mayPrompt = false;
        bool userInitiated = false;
    };

    explicit PortableFileAttempt(PortableFileSending& sending) : m_sending(sending) {}
    ~PortableFileAttempt();
    PortableFileAttempt(const PortableFileAttempt&) = delete;
    PortableFileAttempt& operator=(const PortableFileAttempt&) = delete;

    // One pass over the pending outgoing files, oldest first, of one peer
    // or of all. A file whose attempt fails is logged and the pass goes on;
    // it ends when the service closes or the history is erased.
    QCoro::Task<void> resumeFileTransfers(std::optional<std::string> peer);
    // The attempt as an operation of the peer in the file-history gate.
    QCoro::Task<Message> attemptPortableFile(Message message, Options options);
    QCoro::Task<Message> attemptPortableFile(Message message) { return attemptPortableFile(std::move(message), {}); }
    QCoro::Task<Message> runPortableFileAttempt(Message message, FileHistoryOperation& operation, Options options);
    QCoro::Task<std::shared_ptr<FastLaneLease>> openFileLane(FileHistoryOperation& operation, std::string peer,
                                                             std::string uniqueId, std::int64_t fileSize,
                                                             std::string digest, bool promptAllowed);

private:
    struct Attempt;
    struct Checked;
    class Registration;
    enum class Handling : std::uint8_t { none, unavailable, throttled, consent, expired };

    QCoro::Task<Message> steps(Attempt& attempt);
    QCoro::Task<Checked> checkAttachment(const Message& message, const PrivateOutboxRecord& record,
                                         const Options& options, bool large);
    QCoro::Task<Message> handle(Handling handling, Attempt& attempt, std::exception_ptr error);
    QCoro::Task<Message> deferUnavailable(Attempt& attempt);
    QCoro::Task<void> restorePending(Attempt& attempt);
    QCoro::Task<Message> fail(Message message);
    QCoro::Task<Message> latest(Message message);
    QCoro::Task<void> end(Attempt& attempt, bool errorFromStream, Registration& registration);
    QCoro::Task<void> editRecord(std::string uniqueId, std::function<void(ValueMap&)> edit);
    bool stopped(const std::string& uniqueId) const;

    PortableFileSending& m_sending;
};

}  // namespace ulvox
