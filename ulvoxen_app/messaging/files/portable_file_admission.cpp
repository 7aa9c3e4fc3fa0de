/*
 * Turns an attachment source into a stored outgoing message with its own copy in the attachment
 * store, then has its first transmission attempted. The work runs as owned work inside the peer's
 * history gate, and one Run carries the gate's operation, the contact's continuity and the
 * caller's predicate through every stage, to be checked again after slow steps. Preparation and
 * the size, route and video checks come first, then copy and digest, then the message, and only
 * after that is the source released. Content up to kLargeFileThreshold is passed along in memory,
 * while larger files are imported by the store and never held whole.
 */
#include "ulvoxen_app/messaging/files/portable_file_admission.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/file_error_names.h"
#include "ulvoxen_app/messaging/files/portable_file_attempt.h"
#include "ulvoxen_app/messaging/files/portable_file_sending.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/private_text_sender.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/files/metadata/iso_metadata.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"

namespace ulvox {

namespace {

// The most one read asks for: a source of 40000 bytes is read as 16384, 16384 and 7232.
constexpr std::int64_t kImportChunkBytes = 16384;

// A prepared source read in order for an import that never holds it whole.
class SourceByteStream final : public ByteStream {
public:
    SourceByteStream(std::shared_ptr<const AttachmentSource> source, std::int64_t size)
        : m_source(std::move(source)), m_size(size) {}
    QCoro::Task<std::optional<Bytes>> next() override {
        // Cancellation and the end of the file look the same to the reader, and a size of 0 ends
        // the stream without touching the source.
        if (m_cancelled || m_position >= m_size) co_return std::nullopt;
        const auto end = std::min(m_position + kImportChunkBytes, m_size);
        auto reading = m_source->read(m_position, end);
        Bytes chunk = co_await std::move(reading);
        // A source that gives nothing before m_size is reached ends the stream early; without this
        // the position would stand still and the reader would loop.
        if (chunk.empty()) co_return std::nullopt;
        // Advances by what was really returned, so a short read is continued where it stopped
        // instead of leaving a gap.
        m_position += static_cast<std::int64_t>(chunk.size());
        co_return chunk;
    }
    // Only sets the flag: a read already under way still delivers its chunk, and the next call
    // ends the stream.
    void cancel() override { m_cancelled = true; }

private:
    std::shared_ptr<const AttachmentSource> m_source;
    std::int64_t m_size;
    std::int64_t m_position = 0;
    bool m_cancelled = false;
};

// Lets the attachment store import a source that has no local path. Every openRead starts a new
// stream at position 0, and the streams share the source, which stays alive as long as one of them
// does.
class SourcePickedFile final : public PickedFile {
public:
    SourcePickedFile(std::shared_ptr<const AttachmentSource> source, std::int64_t size)
        : m_source(std::move(source)), m_size(size) {}
    std::int64_t length() override { return m_size; }
    std::unique_ptr<ByteStream> openRead() override { return std::make_unique<SourceByteStream>(m_source, m_size); }

private:
    std::shared_ptr<const AttachmentSource> m_source;
    std::int64_t m_size;
};

// The shared function is emptied before anything is awaited, so a second caller finds nothing to
// do even while the first release is still running. A release that throws is not tried again.
QCoro::Task<void> releaseOnce(std::shared_ptr<std::function<QCoro::Task<void>()>> once) {
    auto release = std::exchange(*once, nullptr);
    if (!release) co_return;
    auto releasing = release();
    co_await std::move(releasing);
}

// A source backed by a path is handed over as a local file; other sources are streamed through
// SourceByteStream.
std::shared_ptr<PickedFile> pickedFrom(const std::shared_ptr<const AttachmentSource>& source, std::int64_t size) {
    if (const auto* path = dynamic_cast<const PathAttachmentSource*>(source.get())) {
        return std::make_shared<LocalPickedFile>(path->path(), size);
    }
    return std::make_shared<SourcePickedFile>(source, size);
}

}  // namespace

// One admission's checks: the gate operation, the contact's continuity
// captured at the start and the caller's predicate.
struct PortableFileAdmission::Run {
    // Held by reference, so a Run must not outlive the gate's call it was made in.
    FileHistoryOperation& operation;
    std::function<bool()> continuity;
    std::string peer;
    PortableFileOptions options;
    // Empty until laneAnswer has asked the transport; the answer then holds for the rest of this
    // admission.
    std::optional<bool> lane;

    // The form that does not throw, for storeOutgoing, which takes a predicate; check is the
    // throwing form for the steps in between.
    bool admissible() const { return !operation.cancelled() && continuity() && admits(options.canAdmit); }
    void check() const {
        // Goes first so that the operation's own exception reaches the caller rather than the
        // general MessageAdmissionCancelled.
        operation.check();
        if (!admissible()) throw MessageAdmissionCancelled();
    }
};

// Failures are carried out of the handler as an exception_ptr because a coroutine cannot await
// inside a catch block, and releasing the source has to be awaited.
QCoro::Task<Message> PortableFileAdmission::sendPortableFile(std::shared_ptr<const AttachmentSource> file,
                                                             std::string peer, std::string peerName,
                                                             PortableFileOptions options) {
    // The source is released once: after the message is stored, or when
    // the send fails, so a temporary copy of a picked file never stays.
    if (options.releaseSource) {
        // The options are copied into several lambdas below, but the copies share this one
        // function. Whoever releases first empties it for all, so the failure path does nothing
        // when storeAndSend has already released the source.
        auto once = std::make_shared<std::function<QCoro::Task<void>()>>(std::move(options.releaseSource));
        options.releaseSource = [once] { return releaseOnce(once); };
    }
    const auto release = options.releaseSource;
    std::exception_ptr failure;
    std::optional<Message> sent;
    try {
        // Thrown inside the try so that a closed service still gets its source released.
        if (m_sending.closed()) throw StateError(MessageWorkTracker::kClosed);
        auto admission = [this, file, peer, peerName, options]() -> QCoro::Task<Message> {
            auto admit = [this, file, peer, peerName, options](FileHistoryOperation& operation) {
                return admitPortableFile(operation, file, peer, peerName, options);
            };
            auto running = m_sending.service().fileHistoryGate().run(peer, std::move(admit));
            co_return co_await std::move(running);
        };
        auto owned = m_sending.service().ownIncoming(std::move(admission));
        sent = co_await owned;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (release) {
            // An error of the release is only logged; the caller has to see the failure that
            // stopped the send.
            try {
                auto releasing = release();
                co_await std::move(releasing);
            } catch (const std::exception& error) {
                m_sending.log(LogLevel::warning, std::string("Attachment source not released: ") + error.what());
            }
        }
        std::rethrow_exception(failure);
    }
    co_return std::move(*sent);
}

QCoro::Task<Message> PortableFileAdmission::admitPortableFile(FileHistoryOperation& operation,
                                                              std::shared_ptr<const AttachmentSource> file,
                                                              std::string peer, std::string peerName,
                                                              PortableFileOptions options) {
    // The Run lives in this coroutine's frame until admit has ended, which keeps the references
    // passed down valid. Continuity is captured here, before any preparation, so a change during
    // the slow steps counts.
    Run run{operation, m_sending.texts().continuity().capture(peer), peer, std::move(options), std::nullopt};
    auto admitting = admit(run, std::move(file), std::move(peerName));
    co_return co_await std::move(admitting);
}

// Asks the transport at most once successfully per admission. Both the refused preparation and the
// later size check in admit may need the answer. If the question throws, nothing is kept.
QCoro::Task<bool> PortableFileAdmission::laneAnswer(Run& run) {
    if (!run.lane) {
        auto transport = m_sending.transport();
        auto step = [transport] { return transport.canPrepareFileFastLane(); };
        auto asking = run.operation.network(std::move(step));
        run.lane = co_await std::move(asking);
        run.operation.check();
    }
    co_return *run.lane;
}

QCoro::Task<Message> PortableFileAdmission::admit(Run& run, std::shared_ptr<const AttachmentSource> file,
                                                  std::string peerName) {
    run.check();
    auto& routines = m_sending.routines();
    const bool metadataAllowed = run.options.allowVideoMetadata && !m_sending.contactsRestricted();

    // Preparation; a replay is the already prepared copy.
    std::shared_ptr<const AttachmentSource> prepared = file;
    // A replay skips measuring and preparing, so `prepared` stays the source that was passed in.
    if (!run.options.replay) {
        auto measuring = file->length();
        const std::int64_t length = co_await std::move(measuring);
        // Refused before a preparation would read a file no route takes.
        if (length > kLargestPortableFile) throw ArgumentError(kTooLarge);
        bool slowRouteRefused = false;
        std::exception_ptr refusal;
        // Without a route for this length the preparation may refuse with
        // FastRouteRequiredException. The refusal is kept and decided after the handler, where
        // awaiting is possible: if a fast lane can be prepared, the file is prepared again without
        // the slow-route restriction, otherwise the refusal is thrown on.
        try {
            auto preparing = m_sending.collaborators().prepareAttachment(file, !routines.hasFileRoute(run.peer, length),
                                                                         run.options.imageHint);
            prepared = co_await std::move(preparing);
        } catch (const FastRouteRequiredException&) {
            slowRouteRefused = true;
            refusal = std::current_exception();
        }
        if (slowRouteRefused) {
            auto asking = laneAnswer(run);
            if (!co_await std::move(asking)) std::rethrow_exception(refusal);
            auto preparing = m_sending.collaborators().prepareAttachment(file, false, run.options.imageHint);
            prepared = co_await std::move(preparing);
        }
    }
    if (m_sending.closed()) throw StateError(kClosedDuringPreparation);
    run.check();

    auto sizing = prepared->length();
    // Measured again because a prepared file can differ in size from its source; the limits below
    // all go by this value. A replay must match its recorded size exactly.
    const std::int64_t size = co_await std::move(sizing);
    if (run.options.replay && size != run.options.replay->fileSize) throw StateError(kSizeChanged);
    if (size > kLargestPortableFile) throw ArgumentError(kTooLarge);
    const bool large = size > kLargeFileThreshold;
    if (large) {
        bool supported = false;
        // A peer that is not allowed files is never asked about its support; it ends in the same
        // LargeFileUnsupportedException as a peer without it.
        if (routines.filePeerAllowed(run.peer)) {
            auto transport = m_sending.transport();
            auto ask = [transport, peer = run.peer] { return transport.supportsLargeFileTransfers(peer); };
            auto asking = fileControl<bool>(ask);
            supported = co_await std::move(asking);
        }
        if (!supported) throw LargeFileUnsupportedException();
    }
    // A replay meets the route question here for the first time; a file whose preparation was
    // refused above reuses the lane answer already given.
    if (size > kSlowRouteLimit && !routines.hasFileRoute(run.peer, size)) {
        auto asking = laneAnswer(run);
        if (!co_await std::move(asking)) throw FastRouteRequiredException(size, kSlowRouteLimit);
    }
    Bytes header;
    // An empty file is not read, and its header stays empty, so only the name can tell the video
    // check anything.
    if (size > 0) {
        auto reading = prepared->read(0, std::min(size, kFileSniffBytes));
        header = co_await std::move(reading);
    }
    const bool video = isVideoAttachment(prepared->name(), header);
    // A replayed video needs a recorded true. allowVideoMetadata makes no difference here, unlike
    // for a video prepared for the first time.
    if (run.options.replay && video && run.options.replay->videoSafe != true) throw VideoPreparationException();

    std::optional<Bytes> bytes;
    std::optional<bool> videoSafe;
    if (!large) {
        auto reading = prepared->readAsBytes();
        bytes = co_await std::move(reading);
        const auto read = static_cast<std::int64_t>(bytes->size());
        // The source may have changed since it was measured. A file measured at 5000 bytes that
        // now reads as 5200 is refused instead of being stored with a wrong size.
        if (read != size || read > kLargeFileThreshold) throw StateError(kChangedDuringPreparation);
        if (video && !run.options.replay) {
            bool removed = false;
            // When metadata is allowed, an exception or a false result lets the video pass with
            // videoSafe false. When it is not, both end in VideoPreparationException.
            try {
                removed = removeVideoLocationFromBytes(*bytes);
            } catch (const VideoPreparationException&) {
                if (!metadataAllowed) throw;
            }
            if (!removed && !metadataAllowed) throw VideoPreparationException();
            videoSafe = removed;
        }
    }
    if (video && run.options.replay) videoSafe = run.options.replay->videoSafe;
    if (m_sending.closed()) throw StateError(kClosedDuringPreparation);
    run.check();
    auto storing =
        storeAndSend(run, std::move(prepared), size, video, std::move(bytes), videoSafe, std::move(peerName));
    co_return co_await std::move(storing);
}

QCoro::Task<Message> PortableFileAdmission::storeAndSend(Run& run, std::shared_ptr<const AttachmentSource> prepared,
                                                         std::int64_t size, bool video, std::optional<Bytes> bytes,
                                                         std::optional<bool> videoSafe, std::string peerName) {
    auto& texts = m_sending.texts();
    Message message;
    if (run.options.draft) {
        // A draft without an id of its own (a recorded talkie clip) gets
        // one here: stored under an empty id, the file never left the
        // outbox.
        message = run.options.draft->uniqueId.empty() ? Message::create(*run.options.draft) : *run.options.draft;
    } else {
        message.dateTime = texts.collaborators().wallNow();
        message.fromDeviceId = texts.ownDeviceId();
        message.fromDisplayName = texts.collaborators().ownDisplayName();
        message.sent = true;
        message.toDeviceId = run.peer;
        message.toDisplayName = peerName;
        message.messageType = MessageType::file;
        message.fileName = prepared->name();
        message.fileSize = size;
        message.status = MessageStatus::sending;
        message = Message::create(std::move(message));
    }
    // The id must be settled by now: it names the attachment copy, marks the file as being
    // admitted and finds the message again in discardCopy.
    const std::string uniqueId = message.uniqueId;
    const bool large = size > kLargeFileThreshold;
    const bool metadataAllowed = run.options.allowVideoMetadata && !m_sending.contactsRestricted();
    auto& admitting = m_sending.files().admittingFiles();
    admitting.insert(uniqueId);
    // Erases the id on every way out, exceptions included. When the caller waits for transmission,
    // the id stays in the set until that attempt has ended too.
    struct Admitting {
        std::set<std::string>& set;
        std::string id;
        ~Admitting() { set.erase(id); }
    } const admittingScope{admitting, uniqueId};

    // Filled as soon as the store has written the file, so the failure path knows whether there is
    // a copy to discard.
    std::optional<std::string> copy;
    bool messageStored = false;
    std::exception_ptr failure;
    Message stored;
    std::string digest;
    try {
        auto& store = m_sending.attachments();
        if (large) {
            // The import yields path, digest and video result together; `bytes` is empty for a
            // large file and must not be used on this branch.
            auto importing = store.importFile(uniqueId, prepared->name(), pickedFrom(prepared, size), !metadataAllowed);
            const StoredAttachment imported = co_await std::move(importing);
            copy = imported.path;
            digest = imported.fileHash;
            // An import that reports no video result counts as false, never as safe.
            if (video) videoSafe = imported.videoSafe.value_or(false);
        } else {
            auto writing = store.store(uniqueId, prepared->name(), *bytes);
            copy = co_await std::move(writing);
            auto hashing = PortableFileRoutines::attachmentDigest(*bytes);
            digest = co_await std::move(hashing);
        }
        // Catches content that changed while its size did not: one altered byte in a 5000-byte
        // file passes the size check in admit and fails here. Being inside the try, the throw also
        // discards the new copy.
        if (run.options.replay && digest != run.options.replay->fileHash) throw StateError(kBytesChanged);
        if (m_sending.closed()) throw StateError(kClosedDuringStorage);
        MessageChanges changes;
        changes.filePath = *copy;
        // Name and size come from the prepared file and replace whatever a draft carried; the
        // status moves to pending for the same reason, whichever way the message was made.
        changes.fileName = prepared->name();
        changes.fileSize = size;
        changes.fileHash = digest;
        changes.status = MessageStatus::pending;
        Message ready = message.copyWith(changes);
        ready.messageType = MessageType::file;
        OutboxRestart facts;
        facts.preparedFileHash = digest;
        // Stays unset for a file that is no video, which keeps that case apart from a video
        // recorded as false.
        if (video) facts.preparedVideoSafe = videoSafe.value_or(false);
        // Passes the live test instead of an earlier answer, since copying and hashing may have
        // taken long. It refers to `run`, which outlives the awaited call.
        auto admissible = [&run] { return run.admissible(); };
        auto storing = texts.sender().storeOutgoing(std::move(ready), admissible, false, facts);
        stored = co_await std::move(storing);
        messageStored = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (copy && !messageStored) {
            auto discarding = discardCopy(uniqueId, *copy);
            co_await std::move(discarding);
        }
        std::rethrow_exception(failure);
    }

    // From here on the message exists. A throw leaves it and its copy in place, and
    // sendPortableFile then releases the source.
    run.operation.check();
    // The store has its own copy now, so the source is no longer needed. Errors here and in
    // recording the activity are only logged, because the message is already stored.
    if (run.options.releaseSource) {
        try {
            auto releasing = run.options.releaseSource();
            co_await std::move(releasing);
        } catch (const std::exception& error) {
            m_sending.log(LogLevel::warning, std::string("Attachment source not released: ") + error.what());
        }
    }
    try {
        auto recording = m_sending.transport().recordLocalMessage(run.peer);
        co_await std::move(recording);
    } catch (const std::exception& error) {
        m_sending.log(LogLevel::warning, std::string("Contact activity not recorded: ") + error.what());
    }
    run.operation.check();
    m_sending.service().notifyMessageUpdated(stored);

    // The caller gets the stored message at once and learns of the attempt's outcome only through
    // later updates of the message, not through this call.
    if (!run.options.waitForTransmission) {
        startFirstAttempt(stored, std::move(bytes), digest);
        co_return stored;
    }
    PortableFileAttempt::Options first;
    first.initialBytes = std::move(bytes);
    first.initialDigest = digest;
    // Set only when the caller waits; startFirstAttempt leaves this option at its default.
    first.mayPrompt = true;
    std::optional<Message> result;
    bool stopped = false;
    try {
        auto attempting = m_sending.attempts().attemptPortableFile(stored, std::move(first));
        result = co_await std::move(attempting);
    } catch (const FileTransferStoppedException&) {
        // A stopped transfer is no failure of the send: the file's latest state is read and
        // returned instead. Other exceptions pass to the caller although the message stays stored.
        stopped = true;
    }
    if (stopped) {
        auto reading = m_sending.routines().latestFile(stored);
        result = co_await std::move(reading);
    }
    run.operation.check();
    co_return std::move(*result);
}

// Never throws a std::exception, so the caller can go on to rethrow the original failure. If the
// lookup itself fails, the copy is kept rather than taken from a message that may own it.
QCoro::Task<void> PortableFileAdmission::discardCopy(std::string uniqueId, std::string path) {
    try {
        // A message stored before the failure (its outbox write failed)
        // owns the copy.
        auto reading = m_sending.texts().repository().getMessageByUniqueId(uniqueId);
        const auto stored = co_await std::move(reading);
        if (stored) co_return;
        auto removing = m_sending.attachments().remove(path);
        co_await std::move(removing);
    } catch (const std::exception& error) {
        m_sending.log(LogLevel::warning, std::string("Attachment copy not discarded: ") + error.what());
    }
}

void PortableFileAdmission::startFirstAttempt(Message stored, std::optional<Bytes> bytes, std::string digest) {
    // Captures by value because the attempt may run on after the admission and its Run are gone.
    // An erased history or a stopped transfer ends it quietly; for other errors only the type's
    // name is logged.
    auto attempt = [this, stored, bytes, digest]() -> QCoro::Task<void> {
        try {
            PortableFileAttempt::Options first;
            first.initialBytes = bytes;
            first.initialDigest = digest;
            auto attempting = m_sending.attempts().attemptPortableFile(stored, std::move(first));
            co_await std::move(attempting);
        } catch (const FileHistoryErasedException&) {
        } catch (const FileTransferStoppedException&) {
        } catch (...) {
            m_sending.log(LogLevel::warning,
                          std::string(kDeferredAttempt) + errorTypeName(std::current_exception()) + ")");
        }
    };
    m_sending.startOwned("Deferred file attempt failed: ", std::move(attempt));
}

}  // namespace ulvox
