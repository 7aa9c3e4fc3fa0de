/*
 * Turns a profile into a sequence of records made on demand and sends them as frames.
 * prepareProfileMigration pulls one record at a time from the export, cuts its bytes into parts,
 * then drains the record's file stream, if it has one, before pulling the next. The order is
 * profile, contacts, messages, and a record's place in that order is the index its frames carry.
 * The guard is tested again after waits, because it may lapse while a coroutine is suspended. A
 * failure during sending cancels the export, so a transfer cannot resume halfway.
 */
#include "ulvoxen_app/migration/profile_migration_export.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_transport/migration/profile_migration_channel.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/message_history.h"

namespace ulvox {

namespace {

// Signed, so that it mixes with the 64-bit offsets and sizes below. Record parts and file chunks
// share this step.
constexpr std::int64_t kSegment = static_cast<std::int64_t>(ProfileMigrationLimits::kSegmentBytes);

// An empty guard counts as lapsed: a caller that passes none is refused.
void requireExport(const ProfileMigrationGuard& guard) {
    if (!guard || !guard()) throw FeatureAdmissionCancelled();
}

// A missing identity, a missing field and a value that is not text all give an empty string.
std::string keyText(const PeerProfile& contact, std::string_view name) {
    if (!contact.identity) return {};
    const Value* value = contact.identity->find(name);
    return value != nullptr && value->isText() ? value->asText() : std::string();
}

}  // namespace

// --- Attachment chunks ------------------------------------------------------

ProfileMigrationFileStream::ProfileMigrationFileStream(AttachmentStore& store, StoredAttachment file,
                                                       ProfileMigrationGuard guard)
    : m_store(store), m_file(std::move(file)), m_guard(std::move(guard)) {
    // Zero is allowed: the first next() then opens the reader, finds nothing to read and ends.
    if (m_file.fileSize < 0 || m_file.fileSize > ProfileMigrationLimits::kFileBytes) {
        throw FormatError(kUnsupportedProfileAttachmentSize);
    }
}

ProfileMigrationFileStream::~ProfileMigrationFileStream() {
    // A stream dropped without close() still releases its reader.
    if (m_reader) {
        auto reader = std::move(m_reader);
        // A destructor cannot wait, so the closing runs as its own coroutine. The reader is passed
        // as a parameter, not captured, so the coroutine's frame keeps it alive after the stream
        // is gone.
        [](std::shared_ptr<AttachmentReader> open) -> QCoro::Task<void> {
            try {
                co_await open->close();
            } catch (...) {
            }
        }(std::move(reader));
    }
}

// Gives one chunk per call. With S for kSegment, a file of 2.5 S yields chunks of S, S and S/2,
// and the fourth call closes the reader and returns nothing.
QCoro::Task<std::optional<Bytes>> ProfileMigrationFileStream::next() {
    if (m_ended) co_return std::nullopt;
    // Carries the failure out of the handler, since co_await is not allowed inside a catch block
    // and the reader still has to be closed.
    std::exception_ptr failure;
    try {
        if (!m_reader) {
            requireExport(m_guard);
            auto opening = m_store.openReader(m_file.path);
            m_reader = co_await opening;
            // The reader is already stored in m_reader, so a throw here still reaches the closing
            // below.
            requireExport(m_guard);
        }
        if (m_offset >= m_file.fileSize) {
            requireExport(m_guard);
            m_ended = true;
            co_await closeReader();
            co_return std::nullopt;
        }
        requireExport(m_guard);
        const std::int64_t end = std::min(m_offset + kSegment, m_file.fileSize);
        auto reading = m_reader->read(m_offset, end);
        Bytes chunk = co_await reading;
        requireExport(m_guard);
        // A chunk of another length means the file no longer matches the size the stream was
        // given; sending it would shift everything after it.
        if (static_cast<std::int64_t>(chunk.size()) != end - m_offset) throw FormatError(kTruncatedProfileAttachment);
        m_offset = end;
        co_return chunk;
    } catch (...) {
        failure = std::current_exception();
    }
    m_ended = true;
    if (auto reader = std::move(m_reader)) {
        try {
            co_await reader->close();
        } catch (...) {
            // The first failure is the one reported.
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> ProfileMigrationFileStream::closeReader() {
    // Moving the reader out first leaves m_reader null, so a second close does nothing, even when
    // the first one threw.
    auto reader = std::move(m_reader);
    if (reader) co_await reader->close();
}

// After this, next() reports the end instead of opening the file again.
QCoro::Task<void> ProfileMigrationFileStream::close() {
    m_ended = true;
    co_await closeReader();
}

// --- Export -------------------------------------------------------------------

ProfileMigrationExport::ProfileMigrationExport(ProfileMigrationExportSource source) : m_source(std::move(source)) {}

ProfileMigrationExport::~ProfileMigrationExport() = default;

// Cancellation is final: it throws even while the guard still holds.
void ProfileMigrationExport::requireGuard() const {
    if (m_cancelled) throw FeatureAdmissionCancelled();
    requireExport(m_source.guard);
}

void ProfileMigrationExport::cancel() {
    m_cancelled = true;
    m_stage = Stage::ended;
    m_messages.reset();
}

// Works through the stages in order. With two contacts, the first not admitted, successive calls
// give the profile, the second contact, then the messages if history is included, and then
// nothing.
QCoro::Task<std::optional<ProfileMigrationRecord>> ProfileMigrationExport::next() {
    requireGuard();
    try {
        if (m_stage == Stage::profile) {
            if (m_source.identity == nullptr) throw StateError("Profile transfer identity unavailable");
            ProfileMigrationRecord record;
            record.type = ProfileMigrationRecordType::profile;
            record.bytes =
                ProfileMigrationProfile::encode(*m_source.identity, m_source.guard, m_source.deviceId, m_source.nickname);
            m_stage = Stage::contacts;
            co_return record;
        }
        while (m_stage == Stage::contacts && m_contact < m_source.contacts.size()) {
            requireGuard();
            // The position advances before the admission test, so a skipped contact is not looked
            // at again.
            const PeerProfile& contact = m_source.contacts[m_contact++];
            // Without an admitContact function every contact is admitted.
            if (m_source.admitContact && !m_source.admitContact(contact.id)) continue;
            const ProfileMigrationContact migrated = ProfileMigrationContact::create(
                contact.id, sanitizeNickname(contact.name), keyText(contact, "signing"), keyText(contact, "recipient"));
            co_return ProfileMigrationRecord{ProfileMigrationRecordType::contact, migrated.encode(), nullptr};
        }
        // The call that runs out of contacts goes straight on to the messages, so the caller sees
        // no empty result in between.
        if (m_stage == Stage::contacts) m_stage = m_source.includeHistory ? Stage::messages : Stage::ended;
        if (m_stage == Stage::messages) {
            auto reading = nextMessage();
            auto record = co_await reading;
            if (!record) m_stage = Stage::ended;
            co_return record;
        }
        co_return std::nullopt;
    } catch (...) {
        cancel();
        throw;
    }
}

QCoro::Task<std::optional<ProfileMigrationRecord>> ProfileMigrationExport::nextMessage() {
    if (m_source.history == nullptr) throw StateError("Profile transfer history unavailable");
    if (!m_messages) {
        // Opened on the first message and kept between calls, since it holds the reading position.
        // The lambda copies the guard and does not depend on this object.
        m_messages = MessageHistory(*m_source.history)
                         .privateMessagesForProfileTransfer(m_source.deviceId, [guard = m_source.guard] {
                             return guard && guard();
                         });
    }
    while (true) {
        auto reading = m_messages->next();
        std::optional<Message> message = co_await reading;
        if (!message) co_return std::nullopt;
        requireGuard();
        if (message->messageType != MessageType::text && message->messageType != MessageType::chat &&
            message->messageType != MessageType::file) {
            continue;
        }
        // The peer is the other side of the conversation: the recipient of a sent message, the
        // sender of a received one. The contacts' admission rule applies to it too.
        const std::string& peer = message->sent ? message->toDeviceId : message->fromDeviceId;
        if (m_source.admitContact && !m_source.admitContact(peer)) continue;
        std::optional<StoredAttachment> attachment;
        // A file message without a name or path, or with files left out, still travels, but as a
        // record with no file stream.
        if (m_source.includeFiles && message->messageType == MessageType::file && message->fileName &&
            !message->fileName->empty() && message->filePath && !message->filePath->empty()) {
            if (m_source.attachments == nullptr) throw StateError("Profile transfer attachments unavailable");
            auto inspecting = m_source.attachments->inspect(*message->filePath);
            StoredAttachment inspected = co_await inspecting;
            requireGuard();
            // Hash and size come from the file as just inspected, not from the message, and serve
            // both the encoded record and the stream's length.
            attachment = StoredAttachment{*message->filePath, inspected.fileHash, inspected.fileSize, std::nullopt};
        }
        ProfileMigrationRecord record;
        record.type = ProfileMigrationRecordType::message;
        record.bytes = ProfileMigrationMessage::encode(*message, m_source.deviceId, attachment);
        if (attachment) {
            record.file = std::make_shared<ProfileMigrationFileStream>(*m_source.attachments, *attachment,
                                                                       m_source.guard);
        }
        co_return record;
    }
}

// --- Sending ------------------------------------------------------------------

namespace {

class ChannelSink final : public ProfileMigrationFrameSink {
public:
    explicit ChannelSink(std::shared_ptr<ProfileMigrationChannel> channel) : m_channel(std::move(channel)) {}
    // A null channel reads as not current. send() does not test for null, so current() has to be
    // asked first.
    bool current() const override { return m_channel && m_channel->current(); }
    QCoro::Task<void> send(ProfileMigrationFrame frame) override { return m_channel->send(std::move(frame)); }

private:
    std::shared_ptr<ProfileMigrationChannel> m_channel;
};

// Wipes a profile record's bytes however its sending ends.
class WipedRecord {
public:
    explicit WipedRecord(ProfileMigrationRecord& record) : m_record(record) {}
    WipedRecord(const WipedRecord&) = delete;
    WipedRecord& operator=(const WipedRecord&) = delete;
    ~WipedRecord() {
        // Only the profile record is wiped; contacts and messages are left as they are.
        if (m_record.type == ProfileMigrationRecordType::profile) wipeProfileMigrationSecret(m_record.bytes);
    }

private:
    ProfileMigrationRecord& m_record;
};

}  // namespace

std::unique_ptr<ProfileMigrationFrameSink> profileMigrationChannelSink(std::shared_ptr<ProfileMigrationChannel> channel) {
    return std::make_unique<ChannelSink>(std::move(channel));
}

// The sink and the export are held by reference and must outlive the coroutine. The returned value
// is the same closing frame that was sent.
QCoro::Task<ProfileMigrationPrepared> prepareProfileMigration(ProfileMigrationFrameSink& sink,
                                                              ProfileMigrationGuard guard,
                                                              ProfileMigrationProgress progress,
                                                              ProfileMigrationExport& records, Bytes transferId,
                                                              Bytes sourceFingerprint) {
    const auto holds = [&] { return guard && guard() && sink.current(); };
    const auto send = [&](ProfileMigrationFrame frame) -> QCoro::Task<void> {
        if (!holds()) throw FeatureAdmissionCancelled();
        co_await sink.send(std::move(frame));
        if (!holds()) throw FeatureAdmissionCancelled();
    };
    const auto report = [&](std::int64_t index, std::int64_t bytes) {
        if (progress) progress(index, bytes);
    };
    try {
        ProfileMigrationManifest manifest;
        co_await send(ProfileMigrationOffer::create(transferId, std::move(sourceFingerprint)));
        std::int64_t index = 0;
        std::int64_t sentBytes = 0;
        while (true) {
            auto reading = records.next();
            std::optional<ProfileMigrationRecord> record = co_await reading;
            if (!record) break;
            // Declared after the record, so it is destroyed first and wipes bytes that still
            // exist, on a throw as well as at the end of the pass.
            const WipedRecord wiping(*record);
            if (!holds()) throw FeatureAdmissionCancelled();
            // The manifest takes in the record's own bytes; file chunks are not added to it.
            manifest.add(record->type, record->bytes);
            const auto total = static_cast<std::int64_t>(record->bytes.size());
            for (std::int64_t offset = 0; offset < total; offset += kSegment) {
                const auto end = std::min(offset + kSegment, total);
                co_await send(ProfileMigrationRecordPart::create(
                    transferId, index, record->type, total, offset,
                    Bytes(record->bytes.begin() + offset, record->bytes.begin() + end)));
            }
            if (record->file) {
                std::int64_t fileOffset = 0;
                std::exception_ptr failure;
                try {
                    while (true) {
                        auto chunking = record->file->next();
                        std::optional<Bytes> chunk = co_await chunking;
                        if (!chunk) break;
                        const auto length = static_cast<std::int64_t>(chunk->size());
                        // Record 0 may not carry a file, and each chunk must start on a segment
                        // boundary. Only the last can therefore be short: after chunks of S and
                        // S/2, a third would start at 1.5 S and be refused.
                        if (index < 1 || fileOffset % kSegment != 0 ||
                            fileOffset + length > ProfileMigrationLimits::kFileBytes) {
                            throw FormatError(kInvalidProfileTransferFilePart);
                        }
                        co_await send(ProfileMigrationFilePart::create(transferId, index, fileOffset, std::move(*chunk)));
                        fileOffset += length;
                        // fileOffset restarts with each file, while sentBytes runs through the
                        // whole transfer and counts file bytes only.
                        sentBytes += length;
                        report(index, sentBytes);
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    try {
                        // Needed on failure only: a stream read to its end has closed its own
                        // reader.
                        co_await record->file->close();
                    } catch (...) {
                    }
                    std::rethrow_exception(failure);
                }
            }
            ++index;
            // Here the index is the count of finished records; inside a file it is the record
            // being sent. After the profile this reports 1 and 0 bytes, which moves progress on
            // for records without files.
            report(index, sentBytes);
        }
        if (index == 0) throw FormatError(kInvalidProfileTransferEntryCount);
        // The index has become the record count, one above the last index sent.
        const ProfileMigrationPrepared prepared = ProfileMigrationPrepared::create(transferId, index, manifest.finish());
        co_await send(prepared);
        co_return prepared;
    } catch (...) {
        records.cancel();
        throw;
    }
}

}  // namespace ulvox
