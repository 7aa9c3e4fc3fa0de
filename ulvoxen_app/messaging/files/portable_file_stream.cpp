/*
 * Drives one outgoing file from its offer to its closing message. transmitPortableFile gathers the
 * attempt into a shared Run; stream negotiates with the receiver and picks chunks or blocks by
 * size, and finish closes the transfer. Exceptions thrown on the way are sorted back in
 * transmitPortableFile, which rethrows them, fails the message or returns it to pending, then
 * closes the writer and reader and drops the board entry. Cancellation, service shutdown and
 * contact restriction are tested again along the way, since they can change during an await.
 */
#include "ulvoxen_app/messaging/files/portable_file_stream.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/portable_file_part.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/files/portable_file_routines.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/messaging/files/private_file_frame.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/files/transfer/incoming/segmented_file_assembler.h"

namespace ulvox {

namespace {

constexpr const char* kConflictingInventory = "Conflicting attachment inventory";
constexpr const char* kStopped = "Application or transfer stopped";
constexpr const char* kPolicyChanged = "Application, transfer or media policy changed";
constexpr const char* kInvalidDiskSegment = "Invalid disk segment";

// Waits for every send, then raises the first failure.
QCoro::Task<void> awaitAll(std::vector<QCoro::Task<void>> sends) {
    std::exception_ptr first;
    for (auto& send : sends) {
        try {
            co_await std::move(send);
        } catch (...) {
            // Later failures are dropped, but the loop goes on, so no send of the wave is still
            // running when the caller unwinds and lets go of what the sends use.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

std::string fileEnvelope(ValueMap payload) { return MessageEnvelope{MessageType::file, std::move(payload)}.toJson(); }

// No bounds are checked here: the caller must keep offset + length within bytes. stream compares
// the buffer's size with run->size first, and sendChunks cuts the length off at run->size.
Bytes slice(const Bytes& bytes, std::int64_t offset, std::int64_t length) {
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

double FileStreamProgress::fraction() const {
    if (m_fileSize <= 0) return 1.0;
    return static_cast<double>(m_confirmed) / static_cast<double>(m_fileSize);
}

// Example for 245760 bytes: the reference is taken at 1 s with 49152 bytes confirmed. At 3 s with
// 147456, the 2 s since then brought 98304 bytes and 98304 are left, so the estimate is 2 s. The
// reference already includes the bytes the receiver held before the stream, so they do not inflate
// the rate.
void FileStreamProgress::update(ProtocolTime now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_started);
    if (!m_reference) {
        m_reference = Reference{elapsed, m_confirmed};
        return;
    }
    // This also keeps gained above zero for the division below. A clock that stood still or went
    // back leaves the old estimate in place.
    if (m_confirmed <= m_reference->confirmed || elapsed <= m_reference->elapsed) return;
    const auto spent = static_cast<long double>((elapsed - m_reference->elapsed).count());
    const auto left = static_cast<long double>(m_fileSize - m_confirmed);
    const auto gained = static_cast<long double>(m_confirmed - m_reference->confirmed);
    const auto estimate = spent * left / gained;
    auto micros = static_cast<std::int64_t>(estimate);
    // The cast cuts the fraction off, so this rounds up: 10.2 microseconds become 11.
    if (static_cast<long double>(micros) < estimate) ++micros;
    m_remaining = std::chrono::microseconds(micros);
}

// Example without an inventory: 15000 bytes give the offsets 0, 6144 and 12288, and remainingBytes
// is 6144 + 6144 + 2712 = 15000. An empty file, or an inventory with nothing missing, gives no
// offsets and zero remaining bytes; a small file then goes straight to its closing message.
FileStreamPlan FileStreamPlan::of(std::int64_t fileSize, const std::optional<FileChunkInventory>& inventory) {
    FileStreamPlan plan;
    std::int64_t unit = fileSize > kMaxMemoryTransferBytes ? kDiskSegmentBytes : kFileChunkBytes;
    if (inventory) {
        unit = inventory->blockBytes();
        for (const auto offset : inventory->missingOffsets()) plan.offsets.push_back(offset);
    } else if (fileSize > kMaxMemoryTransferBytes) {
        // Without an inventory a large file cannot go at all; its offsets are
        // those of the layout's blocks.
        const FileTransferLayout layout(fileSize);
        unit = layout.blockSize();
        for (std::int64_t offset = 0; offset < fileSize; offset += unit) plan.offsets.push_back(offset);
    } else {
        for (std::int64_t offset = 0; offset < fileSize; offset += unit) plan.offsets.push_back(offset);
    }
    for (const auto offset : plan.offsets) plan.remainingBytes += std::min(fileSize - offset, unit);
    return plan;
}

// Example: offset 32768 with 5000 bytes passes, offset 5000 fails because it is not a multiple of
// 16384, and a length of 0 fails at any offset.
void requireDiskSegment(std::int64_t offset, std::size_t length) {
    const auto bytes = static_cast<std::int64_t>(length);
    if (offset < 0 || offset % kDiskSegmentBytes != 0 || bytes < 1 || bytes > kDiskSegmentBytes ||
        offset + bytes > kMaxDiskTransferBytes) {
        throw ArgumentError(kInvalidDiskSegment);
    }
}

struct PortableFileStream::Run {
    Message message;
    std::shared_ptr<const Bytes> bytes;
    std::string digest;
    // Borrowed from the caller, who must keep it alive until transmitPortableFile completes.
    FileHistoryOperation* operation = nullptr;
    bool resumeVerified = false;
    std::optional<FileChunkInventory> inventory;
    bool mediaPolicy = false;

    std::string peer;
    std::string uniqueId;
    std::int64_t size = 0;
    bool large = false;
    bool bulk = false;
    // Null when none was lent; the parts then go through sendFileEnvelope instead of
    // sendProtectedFilePart. finish moves it out when it closes the writer itself.
    std::shared_ptr<ProtectedFileWriter> writer;
    std::shared_ptr<AttachmentReader> reader;
    std::optional<FileStreamProgress> progress;
    // Cleared when the stream ends, so checks handed out stop answering true
    // without touching what the stream no longer owns.
    std::shared_ptr<bool> live = std::make_shared<bool>(true);
    std::function<bool()> writerCheck;
};

PortableFileStream::PortableFileStream(PrivateFiles& files, PortableFileStreamPorts ports)
    : m_files(files), m_ports(std::move(ports)) {
    m_ports.fillDefaults();
}

void PortableFileStream::log(LogLevel level, const std::string& text) const {
    if (const auto& logging = m_files.service().dependencies().logging) logging->logger().log(level, text);
}

bool PortableFileStream::stopped(const std::string& uniqueId) const {
    return m_files.cancellations().contains(uniqueId);
}

// Without a callback nothing counts as restricted.
bool PortableFileStream::restricted() const {
    const auto& restrictedContacts = m_files.service().texts().collaborators().contactsRestricted;
    return restrictedContacts && restrictedContacts();
}

void PortableFileStream::updateProgress(Run& run) {
    auto& progress = *run.progress;
    progress.update(m_files.service().texts().collaborators().protocolNow());
    std::optional<std::chrono::milliseconds> remaining;
    // Rounded up to whole milliseconds, so 1500 microseconds become 2 ms and a positive estimate
    // never turns into zero. Until an estimate exists the board is given none.
    if (progress.remaining()) remaining = std::chrono::ceil<std::chrono::milliseconds>(*progress.remaining());
    m_files.board().setProgress(run.uniqueId, progress.fraction(), remaining);
}

// Answers the stored row, which may have changed while the stream was running. The copy passed in
// is the fallback when there is no repository or no such row.
QCoro::Task<Message> PortableFileStream::latest(Message message) {
    const auto& repository = m_files.service().dependencies().repository;
    if (!repository) co_return message;
    auto reading = repository->getMessageByUniqueId(message.uniqueId);
    auto stored = co_await std::move(reading);
    co_return stored ? *stored : message;
}

// The database is preferred, and canAdmit travels with its update; the callback in the
// dependencies takes the id and status alone. With neither, nothing is written and the call still
// completes.
QCoro::Task<void> PortableFileStream::setStoredStatus(const std::string& uniqueId, MessageStatus status,
                                                      AdmissionCheck canAdmit) {
    if (const auto& database = m_files.service().texts().collaborators().database) {
        MessageRows rows(*database);
        MessageStatusUpdate update;
        update.canAdmit = std::move(canAdmit);
        auto updating = rows.updateMessageByUniqueId(uniqueId, status, std::move(update));
        co_await std::move(updating);
    } else if (const auto& update = m_files.service().dependencies().updateMessageStatus) {
        auto updating = update(uniqueId, status);
        co_await std::move(updating);
    }
}

// What follows the stream runs in a fixed order: sort the failure, settle the status, clear the
// live flag, close writer and reader, schedule, remove the board entry, and only then rethrow. An
// exception that left earlier would skip the cleanup after it.
QCoro::Task<Message> PortableFileStream::transmitPortableFile(Message message, std::shared_ptr<const Bytes> bytes,
                                                              std::string digest, FileHistoryOperation& operation,
                                                              bool resumeVerified,
                                                              std::optional<FileChunkInventory> inventory,
                                                              bool mediaPolicy) {
    auto run = std::make_shared<Run>();
    // The message's own size wins over the buffer's; for a small file stream later demands that
    // both agree. The limits are exclusive: exactly 262144 bytes is not bulk, and exactly 32 MiB
    // still goes as chunks from memory.
    run->size = message.fileSize.value_or(bytes ? static_cast<std::int64_t>(bytes->size()) : 0);
    run->large = run->size > kMaxMemoryTransferBytes;
    run->bulk = run->size > kBulkBytes;
    run->peer = message.toDeviceId;
    run->uniqueId = message.uniqueId;
    run->message = std::move(message);
    run->bytes = std::move(bytes);
    run->digest = std::move(digest);
    run->operation = &operation;
    run->resumeVerified = resumeVerified;
    run->inventory = std::move(inventory);
    run->mediaPolicy = mediaPolicy;
    // A port may still hold this check after the stream has ended. The weak pointer and the flag
    // are therefore tested first, and only then are operation and this touched, which may be gone
    // by that time.
    run->writerCheck = [this, live = std::weak_ptr<bool>(run->live), operation = &operation, uniqueId = run->uniqueId,
                        mediaPolicy] {
        const auto running = live.lock();
        return running && *running && !operation->cancelled() && !m_files.service().isClosed() && !stopped(uniqueId) &&
               !(mediaPolicy && restricted());
    };

    auto& board = m_files.board();
    // An entry already on the board is kept together with its path; just its phase is set below.
    if (!board.find(run->uniqueId)) {
        board.begin(run->uniqueId, MessageStatus::sending);
        board.setTempFilePath(run->uniqueId, run->message.filePath);
    }
    board.setPhase(run->uniqueId, FileTransferPhase::sending);
    m_files.service().notifyMessageUpdated(run->message);

    Message result = run->message;
    std::exception_ptr failure;
    try {
        auto streaming = stream(run);
        result = co_await std::move(streaming);
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and the
        // asynchronous part of its handling is done further down.
        failure = std::current_exception();
    }

    // schedule stays set on success, on expiry and on throttling, so scheduleFileAttempt is called
    // in those cases too. A busy receiver or a cancelled operation clears it. Throttling and busy
    // are rethrown as they are, while a cancellation is rethrown as the operation's own error. The
    // typed handlers come first, so they win even if the operation has been cancelled as well.
    bool schedule = true;
    bool expired = false;
    bool paused = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const DeferredFileExpired&) {
            expired = true;
        } catch (const FileReceiverBusy&) {
            schedule = false;
        } catch (const PrivateTransferControlThrottled&) {
        } catch (...) {
            if (operation.cancelled()) {
                schedule = false;
                failure = operation.error();
            } else {
                // A passing failure: the file waits for its next attempt.
                paused = true;
                failure = nullptr;
            }
        }
    }
    // An exception from the status work or the scheduling is kept apart, so that the cleanup still
    // runs. It is raised only when no failure of the stream itself is left to raise.
    std::exception_ptr ending;
    try {
        if (expired) {
            failure = nullptr;
            // If retiring throws, failOutgoing is not called and the error reaches the caller
            // through ending.
            auto retiring = m_files.service().dependencies().transport()->retireOutgoingProtectedFile(run->uniqueId);
            co_await std::move(retiring);
            auto failing = m_ports.failOutgoing(run->message);
            result = co_await std::move(failing);
        } else if (paused) {
            // The store is written first, then the board, and the row is reread last, so listeners
            // are told of the stored status and not of the run's old copy.
            auto pausing = setStoredStatus(run->uniqueId, MessageStatus::pending);
            co_await std::move(pausing);
            board.setStatus(run->uniqueId, MessageStatus::pending);
            auto reading = latest(run->message);
            result = co_await std::move(reading);
            m_files.service().notifyMessageUpdated(result);
        }
    } catch (...) {
        ending = std::current_exception();
    }

    *run->live = false;
    // The live flag is already false, so a check asked during the close answers false. If finish
    // closed the writer, the pointer is null here. A failed close is logged and does not change
    // the outcome.
    if (run->writer) {
        try {
            auto closing = run->writer->close();
            co_await std::move(closing);
        } catch (const std::exception& error) {
            log(LogLevel::warning, std::string("Protected file writer not closed: ") + error.what());
        }
    }
    if (run->reader) {
        try {
            auto closing = run->reader->close();
            co_await std::move(closing);
        } catch (const std::exception& error) {
            log(LogLevel::warning, std::string("Attachment reader not closed: ") + error.what());
        }
    }
    try {
        if (schedule) {
            // Comes after both closes, so scheduling starts once this attempt has let go of its
            // handles. The retry count is passed on as it stands; it is not raised here.
            auto scheduling = m_ports.scheduleFileAttempt(run->uniqueId, run->message.retryCount);
            co_await std::move(scheduling);
        }
    } catch (...) {
        if (!ending) ending = std::current_exception();
    }
    // One attempt streams a file at a time, so the state is still this
    // stream's own.
    board.remove(run->uniqueId);
    if (failure) std::rethrow_exception(failure);
    if (ending) std::rethrow_exception(ending);
    co_return result;
}

QCoro::Task<Message> PortableFileStream::stream(std::shared_ptr<Run> run) {
    auto& operation = *run->operation;

    // A large file is read from disk as its blocks go out, so it needs a path; a small one is
    // already in bytes.
    if (run->large) {
        if (!run->message.filePath) throw StateError("Attachment unavailable or changed");
        auto opening = m_ports.openReader(*run->message.filePath);
        run->reader = co_await std::move(opening);
    }

    // The metadata goes first, as an offer, with the digest that travels.
    auto metadata = run->message.toJson();
    ValueMap payload = metadata.map() ? *metadata.map() : ValueMap{};
    // The local path is blanked, as the offer leaves this device. The digest set here is the same
    // one the inventory is compared with and the closing message carries.
    payload.set(Value("filePath"), Value(nullptr));
    payload.set(Value("fileHash"), Value(run->digest));
    {
        AdmissionCheck offerCheck = run->writerCheck;
        auto step = [this, peer = run->peer, envelope = fileEnvelope(std::move(payload)), offerCheck,
                     large = run->bulk]() { return m_ports.sendFileOffer(peer, envelope, offerCheck, large); };
        auto offering = fileControl(operation.network(std::move(step)));
        co_await std::move(offering);
    }

    {
        auto borrowing = m_ports.borrowProtectedFile(
            run->peer, ProtectedFileRequest{run->uniqueId, run->size, run->digest}, run->writerCheck);
        run->writer = co_await std::move(borrowing);
    }

    operation.check();
    // A verified resume uses the caller's inventory without asking again. Otherwise the answer
    // replaces whatever was passed in, and with an empty answer a small file is sent whole.
    if (!run->resumeVerified) {
        auto asking = m_ports.fileInventory(operation, run->peer, run->uniqueId, run->size, run->digest);
        run->inventory = co_await std::move(asking);
    }
    // Missing offsets make sense only for the same content; with another size or digest, parts of
    // two different files would be mixed.
    if (run->inventory && (run->inventory->fileSize() != run->size || run->inventory->fileHash() != run->digest)) {
        throw FormatError(kConflictingInventory);
    }
    // The offer has gone out by now, but no block is read or sent until an inventory exists and no
    // longer awaits acceptance. Small files skip this test.
    if (run->large && (!run->inventory || run->inventory->awaitingAcceptance())) throw LargeFileConsentPending();
    // A failed or stopped inventory ends the stream without a closing message. The first case
    // answers what integrityFailure returns; the second cancels the file and answers the message
    // as stored after that.
    if (run->inventory && run->inventory->failed()) {
        auto failing = m_ports.integrityFailure(run->message);
        co_return co_await std::move(failing);
    }
    if (run->inventory && run->inventory->stopped()) {
        auto cancelling = m_ports.cancelFile(run->uniqueId, false);
        co_await std::move(cancelling);
        auto reading = latest(run->message);
        co_return co_await std::move(reading);
    }

    auto plan = FileStreamPlan::of(run->size, run->inventory);
    // Bytes the receiver already holds count as confirmed from the start: with 61440 bytes and
    // 12288 of them missing, progress begins at 49152, a fraction of 0.8.
    run->progress.emplace(run->size, run->size - plan.remainingBytes,
                          m_files.service().texts().collaborators().protocolNow());
    m_files.board().setProgress(run->uniqueId, run->progress->fraction());

    if (run->large) {
        auto sending = sendBlocks(run, std::move(plan));
        co_await std::move(sending);
    } else {
        if (!run->bytes || static_cast<std::int64_t>(run->bytes->size()) != run->size) {
            throw StateError("Attachment unavailable or changed");
        }
        // Batches are left out when there is a writer, because its parts go one by one with their
        // offsets. The choice is made once, so a route that changes during the stream does not
        // alter the packing.
        const bool batching =
            !run->writer && run->inventory && run->inventory->supportsChunkBatches() && m_ports.hasFastRoute(run->peer);
        auto sending = sendChunks(run, std::move(plan), batching);
        co_await std::move(sending);
        // sendChunks returns normally when the policy stops it, so the test is repeated here.
        // Without it finish would announce as complete a file that still lacks parts.
        if (run->mediaPolicy && restricted()) {
            auto failing = m_ports.failOutgoing(run->message);
            co_return co_await std::move(failing);
        }
    }
    auto finishing = finish(run);
    co_return co_await std::move(finishing);
}

// Example with 10 offsets: the first wave takes 8 chunks and the second 2, or with batching two
// batches of 4 and then one of 2. A new wave starts only when every send of the current one has
// ended.
QCoro::Task<void> PortableFileStream::sendChunks(std::shared_ptr<Run> run, FileStreamPlan plan, bool batching) {
    auto& operation = *run->operation;
    const auto& bytes = *run->bytes;
    std::vector<PortableFileChunk> batch;
    std::size_t next = 0;
    while (next < plan.offsets.size()) {
        // A video that may no longer go to restricted contacts fails; the
        // caller sees it after the loop.
        if (run->mediaPolicy && restricted()) co_return;
        if (m_files.service().isClosed() || stopped(run->uniqueId)) throw StateError(kStopped);
        std::vector<QCoro::Task<void>> sends;
        const auto waveEnd = std::min(plan.offsets.size(), next + kWaveChunks);
        for (std::size_t index = next; index < waveEnd; ++index) {
            const auto offset = plan.offsets[index];
            const auto length = std::min(kFileChunkBytes, run->size - offset);
            auto chunk = slice(bytes, offset, length);
            // Counted before the send, but the board is updated only after the wave's await, so a
            // wave that throws never shows as progress.
            run->progress->confirm(length);
            const bool lastOfAll = index + 1 == plan.offsets.size();
            // As 4 divides 8, a full batch already falls on the end of a wave. This test matters
            // once the constants no longer divide evenly: a leftover batch would otherwise slip
            // past this wave's await.
            const bool lastOfWave = index + 1 == next + kWaveChunks;
            if (batching) {
                batch.push_back({offset, std::move(chunk)});
                if (batch.size() == kBatchChunks || lastOfAll || lastOfWave) {
                    auto envelope = fileEnvelope(PortableFilePart::batch(run->uniqueId, std::move(batch)).write());
                    // Makes the vector empty whatever the move left in it, so the next batch
                    // starts from zero.
                    batch.clear();
                    auto step = [this, peer = run->peer, envelope = std::move(envelope)] {
                        return m_ports.sendFileEnvelope(peer, envelope, FileEnvelopeFlags{true, true, true});
                    };
                    sends.push_back(fileControl(operation.network(std::move(step))));
                }
                continue;
            }
            auto envelope = fileEnvelope(PortableFilePart::chunk(run->uniqueId, offset, std::move(chunk)).write());
            if (run->writer) {
                auto step = [this, peer = run->peer, envelope = std::move(envelope), writer = run->writer,
                             large = run->bulk, offset] {
                    return m_ports.sendProtectedFilePart(peer, envelope, writer, false, large, offset);
                };
                sends.push_back(fileControl(operation.network(std::move(step))));
            } else {
                auto step = [this, peer = run->peer, envelope = std::move(envelope), large = run->bulk] {
                    return m_ports.sendFileEnvelope(peer, envelope, FileEnvelopeFlags{true, true, large});
                };
                sends.push_back(fileControl(operation.network(std::move(step))));
            }
        }
        next = waveEnd;
        auto waiting = awaitAll(std::move(sends));
        co_await std::move(waiting);
        updateProgress(*run);
    }
}

QCoro::Task<void> PortableFileStream::sendBlocks(std::shared_ptr<Run> run, FileStreamPlan plan) {
    auto& operation = *run->operation;
    // sendFileBlocks drives the transfer through these callbacks. This one reports a stop by
    // throwing, unlike writerCheck, which answers false. Run stores none of them, so holding run
    // by shared pointer creates no ownership cycle.
    FileTransferActivityCheck check = [this, run, operation = &operation] {
        operation->check();
        if (m_files.service().isClosed() || stopped(run->uniqueId) || (run->mediaPolicy && restricted())) {
            throw StateError(kPolicyChanged);
        }
    };
    // Blocks are confirmed as sendFileBlocks reports them, not ahead of the send as in sendChunks.
    FileTransferProgress progress = [this, run](std::int64_t bytes) {
        run->progress->confirm(bytes);
        updateProgress(*run);
    };
    FileBlockReader reader = [reader = run->reader](std::int64_t start, std::int64_t end) {
        return reader->read(start, end);
    };
    FileSegmentSender sender = [this, run, operation = &operation](OutgoingFileSegment segment) -> QCoro::Task<void> {
        // Checked before the step is built, so an invalid segment never reaches
        // operation->network.
        requireDiskSegment(segment.offset, segment.bytes.size());
        auto step = [this, peer = run->peer, uniqueId = run->uniqueId, segment = std::move(segment),
                     writer = run->writer] {
            return m_ports.sendFileSegment(peer, uniqueId, segment.offset, segment.bytes, segment.committed, writer);
        };
        auto sending = fileControl(operation->network(std::move(step)));
        co_await std::move(sending);
    };
    // remainingBytes has already gone into the progress, so only the offsets are handed on.
    auto sending = sendFileBlocks(std::move(plan.offsets), std::move(check), FileTransferLayout(run->size),
                                  std::move(progress), std::move(reader), std::move(sender));
    co_await std::move(sending);
}

QCoro::Task<Message> PortableFileStream::finish(std::shared_ptr<Run> run) {
    auto& operation = *run->operation;
    if (run->large) {
        m_files.board().setPhase(run->uniqueId, FileTransferPhase::verifying);
        // Passing nullopt drops the time estimate for the verifying phase.
        m_files.board().setProgress(run->uniqueId, run->progress->fraction(), std::nullopt);
    }
    // Registered before the closing message goes out, since the receiver's answer can arrive while
    // that send is still being awaited.
    m_ports.addPendingFile(run->message);
    auto done = fileEnvelope(PortableFilePart::done(run->uniqueId, run->digest).write());
    if (!run->writer) {
        auto step = [this, peer = run->peer, envelope = std::move(done), large = run->bulk] {
            return m_ports.sendFileEnvelope(peer, envelope, FileEnvelopeFlags{true, false, large});
        };
        auto sending = fileControl(operation.network(std::move(step)));
        co_await std::move(sending);
    } else {
        auto step = [this, peer = run->peer, envelope = std::move(done), writer = run->writer, large = run->bulk] {
            return m_ports.sendProtectedFilePart(peer, envelope, writer, true, large, 0);
        };
        auto sending = fileControl(operation.network(std::move(step)));
        co_await std::move(sending);
        operation.check();
        // The delivered status is admitted on condition that the transfer is still live and the
        // writer still current. The lambda keeps its own reference to the writer, so the test does
        // not depend on run->writer.
        AdmissionCheck usable = [check = run->writerCheck, writer = run->writer] {
            return check() && writer->current();
        };
        auto delivering = setStoredStatus(run->uniqueId, MessageStatus::delivered, std::move(usable));
        co_await std::move(delivering);
        // Moved out so that transmitPortableFile does not close it a second time. The writer is
        // closed before the transport retires the file; an exception from this close fails the
        // stream instead of just being logged.
        auto writer = std::move(run->writer);
        auto closing = writer->close();
        co_await std::move(closing);
        auto retiring = m_files.service().dependencies().transport()->retireOutgoingProtectedFile(run->uniqueId);
        co_await std::move(retiring);
    }
    // Both roads pass through here, and for a protected file this write follows the delivered one.
    // The reread below settles which status the caller and the listeners see.
    auto marking = setStoredStatus(run->uniqueId, MessageStatus::sent);
    co_await std::move(marking);
    auto reading = latest(run->message);
    auto stored = co_await std::move(reading);
    m_files.service().notifyMessageUpdated(stored);
    co_return stored;
}

}  // namespace ulvox
