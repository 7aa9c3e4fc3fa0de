/*
 * Turns an ordered stream of transfer frames into a sealed journal, a restored identity and a
 * finished completion. receive() routes each frame to a step, and the steps unlock one another
 * through shared members: the offer opens the journal, records advance m_next, the prepared frame
 * sets m_digest, the retirement sets m_binding and m_identity, the proof sets m_finished. For an
 * attachment, filePart() feeds a ReceivingFile while the installer pulls from it, and the message
 * is journaled only once the file is stored. resume() joins the sequence at the sealed point.
 * Because close() or the guard can end a transfer during a suspension, steps check again before
 * they advance.
 */
#include "ulvoxen_app/migration/profile_migration_receiver.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

namespace {

// The length of every attachment chunk but the last, signed so that it compares directly with
// offsets and sizes.
constexpr std::int64_t kReceivedSegment = static_cast<std::int64_t>(ProfileMigrationLimits::kSegmentBytes);

// The name depends only on the transfer and the record index, so an attachment sent again gets the
// same one: record 7 gives the encoded identifier followed by "-7".
std::string attachmentName(const Bytes& transferId, std::int64_t index) {
    return base64UrlEncode(transferId) + "-" + std::to_string(index);
}

}  // namespace

// The attachment being received: its message record waits until the last
// chunk was installed. Each chunk waits in the queue with a signal that
// completes when the installer asks for the next one (or the installation
// ended), so the channel's receipt of a file part means the installer took
// it.
class ProfileMigrationReceiver::ReceivingFile final : public ProfileMigrationChunkSource,
                                                      public std::enable_shared_from_this<ReceivingFile> {
public:
    ReceivingFile(Bytes record, std::int64_t size) : m_record(std::move(record)), m_size(size) {}

    // Must run before write(), finishEmpty() or close(), which all await m_installing. The object
    // has to be owned by a shared_ptr already, because both the installer and settle() receive
    // shared ownership of it.
    void start(ProfileMigrationFileInstaller& installer, std::string name, std::string fileName, std::string hash,
               ProfileMigrationGuard guard) {
        auto installing = installer.install(std::move(name), std::move(fileName), m_size, std::move(hash),
                                            shared_from_this(), std::move(guard));
        m_installing = SharedResult<StoredAttachment>::fromTask(settle(shared_from_this(), std::move(installing)));
    }

    // Asking for a chunk acknowledges the one before it: the signal in m_handed completes here,
    // which lets the write() that queued that chunk return. At most one chunk is therefore handed
    // out and unacknowledged.
    QCoro::Task<std::optional<Bytes>> next() override {
        if (m_handed) {
            m_handed->complete();
            m_handed.reset();
        }
        // The signal is copied before awaiting because wake() resets m_available. The loop looks
        // at the queue again after each wake, since a wake can also mean that the stream closed.
        while (m_queue.empty() && !m_closed) {
            m_available = SharedResult<void>();
            const SharedResult<void> waiting = *m_available;
            co_await waiting;
        }
        // Chunks queued before the stream closed are still delivered; the end is reported only
        // once the queue is empty.
        if (m_queue.empty()) co_return std::nullopt;
        auto [chunk, consumed] = std::move(m_queue.front());
        m_queue.pop_front();
        m_handed = consumed;
        co_return std::move(chunk);
    }

    // The installed file once the last chunk is in; none before.
    QCoro::Task<std::optional<StoredAttachment>> write(std::int64_t offset, Bytes bytes) {
        const auto length = static_cast<std::int64_t>(bytes.size());
        // Chunks must be contiguous and full-sized except for the last. With segments of S bytes
        // and a file of 2S + 10, the accepted offsets are 0, S and 2S with lengths S, S and 10; a
        // gap, a repeat or a short middle chunk throws.
        if (m_closed || offset != m_received || length != std::min(kReceivedSegment, m_size - offset)) {
            throw FormatError(kWrongExtent);
        }
        SharedResult<void> consumed;
        m_queue.emplace_back(std::move(bytes), consumed);
        m_received += length;
        if (m_received == m_size) m_closed = true;
        wake();
        // The last chunk waits for the whole installation instead of its own signal, so the caller
        // gets the stored file or the installer's exception.
        if (m_closed) {
            const SharedResult<StoredAttachment> installing = m_installing;
            co_return co_await installing;
        }
        // An installer that has already ended takes no more chunks, so waiting for this one's
        // signal would never finish.
        if (!m_installing.isFinished()) co_await consumed;
        // Awaiting a failed result rethrows the installer's exception, which fails the transfer at
        // this chunk instead of at the last one.
        if (m_installing.isFailed()) {
            const SharedResult<StoredAttachment> installing = m_installing;
            co_await installing;
        }
        co_return std::nullopt;
    }

    // An empty attachment: the installer sees a closed stream at once.
    QCoro::Task<StoredAttachment> finishEmpty() {
        m_closed = true;
        wake();
        const SharedResult<StoredAttachment> installing = m_installing;
        co_return co_await installing;
    }

    // Closes the queue and waits for the installation to end.
    QCoro::Task<void> close() {
        m_closed = true;
        m_queue.clear();
        wake();
        const SharedResult<StoredAttachment> installing = m_installing;
        co_await installing;
    }

    const Bytes& record() const { return m_record; }
    bool finished() const { return m_installing.isFinished(); }

private:
    // Resetting after completing gives the next wait a fresh signal; without a waiter this does
    // nothing.
    void wake() {
        if (m_available) {
            m_available->complete();
            m_available.reset();
        }
    }

    // Holds the file alive until the installer ends, whatever the receiver does with its own
    // pointer. The failure is kept aside so that the signals are completed on both paths before it
    // is rethrown.
    static QCoro::Task<StoredAttachment> settle(std::shared_ptr<ReceivingFile> self, QCoro::Task<StoredAttachment> task) {
        std::exception_ptr failure;
        StoredAttachment stored;
        try {
            stored = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        // Whatever waits for a chunk to be taken learns the installation ended.
        if (self->m_handed) self->m_handed->complete();
        self->m_handed.reset();
        for (auto& [chunk, consumed] : self->m_queue) consumed.complete();
        self->m_queue.clear();
        if (failure) std::rethrow_exception(failure);
        co_return stored;
    }

    Bytes m_record;
    std::int64_t m_size = 0;
    // Chunks not yet taken by the installer, each with the signal its write() waits on.
    std::deque<std::pair<Bytes, SharedResult<void>>> m_queue;
    // The signal of the chunk the installer is working on, completed by its next request or by
    // settle().
    std::optional<SharedResult<void>> m_handed;
    // Present while next() waits for a chunk or for the end of the stream.
    std::optional<SharedResult<void>> m_available;
    // The sum of the accepted lengths, and so the only offset write() takes next.
    std::int64_t m_received = 0;
    bool m_closed = false;
    SharedResult<StoredAttachment> m_installing;
};

std::int64_t profileMigrationFreeBytes(const std::string& path) {
    struct statvfs space {};
    if (::statvfs(path.c_str(), &space) != 0) throw StateError("Free space unavailable");
    // f_bavail counts units of f_frsize: 1000 available units of 4096 bytes are 4096000 bytes.
    // Both factors are widened before the multiplication.
    return static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize);
}

ProfileMigrationReceiver::ProfileMigrationReceiver(Options options) : m_options(std::move(options)) {}

// A receiver can be destroyed without close(), and a half-gathered record 0 holds account seeds,
// so the wiping is done here as well.
ProfileMigrationReceiver::~ProfileMigrationReceiver() {
    wipeMemory(m_partial);
    if (m_profile) m_profile->dispose();
}

// An empty guard option counts as not current, so a receiver built without one refuses every
// frame.
bool ProfileMigrationReceiver::current() const { return !m_closed && m_options.guard && m_options.guard(); }

// The weak pointer keeps guards held by the journal, installer or hooks from prolonging the
// receiver's life. Once the receiver is gone, they answer false.
ProfileMigrationGuard ProfileMigrationReceiver::guard() {
    return [weak = weak_from_this()] {
        const auto self = weak.lock();
        return self != nullptr && self->current();
    };
}

void ProfileMigrationReceiver::requireCurrent() const {
    if (!current()) throw FeatureAdmissionCancelled();
}

// With the default margin of 67108864 and 100000000 bytes free, a file of 30000000 passes
// (70000000 remain) and one of 40000000 throws (60000000 remain).
void ProfileMigrationReceiver::requireSpace(std::int64_t bytes) const {
    if (!m_options.freeBytes) return;
    if (m_options.freeBytes() - bytes < m_options.freeMargin) throw StateError(kNoSpace);
}

QCoro::Task<void> ProfileMigrationReceiver::receive(ProfileMigrationFrame frame) {
    requireCurrent();
    // Keeps the receiver alive across the suspensions below. The frame is held by value for the
    // same reason: the steps take references into it.
    const auto self = shared_from_this();
    if (const auto* offer = frame.get<ProfileMigrationOffer>()) {
        // Clearing m_offer is what lets offered() accept the new one. After a resume with a
        // binding, or once a binding was accepted, the offer stays and offered() throws
        // kAlreadyOffered.
        if (m_resumedUnbound && !m_binding) {
            // The source had not retired and starts its transfer over: what
            // was taken up goes (its journal is swept as abandoned).
            if (m_profile) m_profile->dispose();
            m_profile.reset();
            m_contacts.clear();
            m_journal.reset();
            m_offer.reset();
            m_digest.reset();
            m_next = 0;
            m_resumedUnbound = false;
        }
        co_await offered(*offer);
        co_return;
    }
    // Every frame other than an offer needs an accepted offer and must carry its transfer
    // identifier.
    if (!m_offer || !sameBytes(frame.transferId(), m_offer->transferId())) throw StateError(kWrongTransfer);
    if (const auto* part = frame.get<ProfileMigrationRecordPart>()) {
        co_await recordPart(*part);
    } else if (const auto* file = frame.get<ProfileMigrationFilePart>()) {
        co_await filePart(*file);
    } else if (const auto* sealedFrame = frame.get<ProfileMigrationPrepared>()) {
        co_await prepared(*sealedFrame);
    } else if (const auto* retirement = frame.get<ProfileMigrationRetirement>()) {
        co_await retired(*retirement);
    } else if (const auto* proof = frame.get<ProfileMigrationProof>()) {
        co_await proved(*proof);
    }
}

QCoro::Task<void> ProfileMigrationReceiver::offered(const ProfileMigrationOffer& offer) {
    if (m_offer) throw StateError(kAlreadyOffered);
    if (!m_options.openJournal) throw StateError("Profile transfer journal unavailable");
    auto opening = m_options.openJournal(base64UrlEncode(offer.transferId()));
    auto journal = co_await opening;
    requireCurrent();
    if (journal == nullptr) throw StateError("Profile transfer journal unavailable");
    // Set only after the journal opened, so a failed opening leaves the receiver without an offer.
    m_offer = offer;
    m_journal = std::move(journal);
}

QCoro::Task<void> ProfileMigrationReceiverHooks::sealed(const ProfileMigrationOffer&, ProfileMigrationGuard) {
    co_return;
}

// Everything is read and checked into locals, and the members are assigned after the last await,
// so a resume that throws leaves the receiver as it was. m_binding stays empty even when a binding
// is given: the source must send its retirement again, because retired() is what restores the
// identity.
QCoro::Task<void> ProfileMigrationReceiver::resume(ProfileMigrationOffer offer,
                                                   std::optional<ProfileMigrationBinding> binding) {
    requireCurrent();
    const auto self = shared_from_this();
    if (m_offer) throw StateError(kAlreadyOffered);
    if (!m_options.openJournal) throw StateError("Profile transfer journal unavailable");
    if (binding && (!sameBytes(binding->receiverFingerprint(), m_options.ownFingerprint) ||
                    !sameBytes(binding->transferId(), offer.transferId()) ||
                    !sameBytes(binding->accountFingerprint(), offer.accountFingerprint()))) {
        throw StateError(kWrongBinding);
    }
    auto opening = m_options.openJournal(base64UrlEncode(offer.transferId()));
    auto journal = co_await opening;
    requireCurrent();
    if (journal == nullptr) throw StateError("Profile transfer journal unavailable");
    auto stating = ProfileMigrationJournal::state(journal->database(), journal->key());
    const ProfileMigrationJournal::State state = co_await stating;
    // An installed journal is refused too, since its content already belongs to the profile.
    if (!state.sealed || state.installed) throw StateError(kIncomplete);
    auto counting = journal->written(guard());
    const std::int64_t count = co_await counting;
    // Sealing a sealed journal again yields its stored digest after
    // checking every record against it.
    auto sealing = journal->seal(count, guard());
    Bytes digest = co_await sealing;
    requireCurrent();
    if (binding && !sameBytes(digest, binding->manifestDigest())) throw StateError(kWrongBinding);
    auto reading = journal->records(count, guard());
    std::vector<ProfileMigrationStoredRecord> records = co_await reading;
    std::optional<ProfileMigrationProfile> profile;
    std::vector<ProfileMigrationContact> contacts;
    std::exception_ptr failure;
    try {
        for (const auto& record : records) {
            if (record.type == ProfileMigrationRecordType::profile) {
                if (profile) throw StateError(kWrongHeader);
                profile.emplace(ProfileMigrationProfile::decode(record.bytes));
            } else if (record.type == ProfileMigrationRecordType::contact) {
                contacts.push_back(ProfileMigrationContact::decode(record.bytes));
            }
        }
        if (!profile) throw StateError(kMissingHeader);
        // Checked inside the try so that a transfer closed during the reading still has its
        // records wiped and its profile disposed.
        requireCurrent();
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& record : records) record.wipe();
    if (failure) {
        if (profile) profile->dispose();
        std::rethrow_exception(failure);
    }
    m_offer = std::move(offer);
    m_journal = std::move(journal);
    m_profile = std::move(profile);
    m_contacts = std::move(contacts);
    m_next = count;
    m_digest = std::move(digest);
    // Must come before the next line, which moves the binding away.
    m_resumedUnbound = !binding.has_value();
    m_resumedBinding = std::move(binding);
}

// Gathers the parts of one record, then checks and stores it by type. A record of 50000 bytes sent
// in parts of 20000 needs offsets 0, 20000 and 40000, and completes with the last 10000. No record
// part is accepted while an attachment is open or after sealing.
QCoro::Task<void> ProfileMigrationReceiver::recordPart(const ProfileMigrationRecordPart& part) {
    const std::int64_t gathered = m_hasPartial ? static_cast<std::int64_t>(m_partial.size()) : 0;
    if (m_digest || m_file || part.index() != m_next || part.offset() != gathered ||
        (m_hasPartial && (part.total() != m_partialTotal || part.type() != m_partialType))) {
        throw StateError(kWrongPosition);
    }
    // Asked once per record, on its first part, for the whole announced size.
    if (!m_hasPartial) requireSpace(part.total());
    m_partial.insert(m_partial.end(), part.bytes().begin(), part.bytes().end());
    m_partialTotal = part.total();
    m_partialType = part.type();
    m_hasPartial = true;
    if (static_cast<std::int64_t>(m_partial.size()) != m_partialTotal) co_return;
    Bytes bytes = std::move(m_partial);
    m_partial.clear();
    m_hasPartial = false;
    switch (part.type()) {
        case ProfileMigrationRecordType::message: {
            if (!m_profile) throw StateError(kMissingHeader);
            // Called only for its checks: a malformed message throws before anything is journaled
            // or installed.
            ProfileMigrationMessage::decode(bytes, m_profile->deviceId());
            const auto descriptor = ProfileMigrationMessage::descriptor(bytes);
            // Without both a hash and a size there is no file to wait for, so the message is
            // journaled at once.
            if (!descriptor.fileHash || !descriptor.fileSize) {
                co_await journal(ProfileMigrationRecordType::message, std::move(bytes), std::nullopt);
                co_return;
            }
            if (descriptor.fileName.empty()) throw StateError(kMissingName);
            if (!m_options.installer) throw StateError("Profile transfer installer unavailable");
            requireSpace(*descriptor.fileSize);
            // The message bytes wait inside the file object and m_next stays at this record's
            // index until the attachment is stored, so the journal gets no message whose file is
            // still arriving.
            auto file = std::make_shared<ReceivingFile>(std::move(bytes), *descriptor.fileSize);
            file->start(*m_options.installer, attachmentName(m_offer->transferId(), m_next), descriptor.fileName,
                        *descriptor.fileHash, guard());
            if (*descriptor.fileSize > 0) {
                m_file = std::move(file);
                co_return;
            }
            // An empty attachment: the installer sees a closed stream.
            auto ending = file->finishEmpty();
            const StoredAttachment stored = co_await ending;
            requireCurrent();
            // Noted before journaling, so that if the append fails, installed() still names the
            // file for the cleanup.
            m_installed.push_back(stored.path);
            Bytes record = file->record();
            co_await journal(ProfileMigrationRecordType::message, std::move(record), stored.path);
            co_return;
        }
        case ProfileMigrationRecordType::contact: {
            if (!m_profile) throw StateError(kMissingHeader);
            // Decoded before journaling so that a malformed contact is refused, and added to
            // m_contacts only once the journal has confirmed it.
            ProfileMigrationContact contact = ProfileMigrationContact::decode(bytes);
            co_await journal(ProfileMigrationRecordType::contact, std::move(bytes), std::nullopt);
            m_contacts.push_back(std::move(contact));
            co_return;
        }
        case ProfileMigrationRecordType::profile: {
            // The profile must be record 0 and the only one: messages need its device identifier
            // and contacts need it present. The refused bytes are wiped as well.
            if (m_profile || m_next != 0) {
                wipeProfileMigrationSecret(bytes);
                throw StateError(kWrongHeader);
            }
            std::optional<ProfileMigrationProfile> profile;
            std::exception_ptr failure;
            try {
                profile.emplace(ProfileMigrationProfile::decode(bytes));
                // The journal consumes a copy, so that the original is still here to be wiped
                // after success or failure.
                Bytes journaled = bytes;
                co_await journal(ProfileMigrationRecordType::profile, std::move(journaled), std::nullopt);
            } catch (...) {
                failure = std::current_exception();
            }
            wipeProfileMigrationSecret(bytes);
            if (failure) {
                if (profile) profile->dispose();
                std::rethrow_exception(failure);
            }
            // Published only after the record is durable; on failure the decoded profile was
            // disposed above.
            m_profile = std::move(profile);
            co_return;
        }
    }
}

// Advances m_next only after the append succeeded and the transfer is still current. The index
// therefore never runs ahead of what the journal confirmed.
QCoro::Task<void> ProfileMigrationReceiver::journal(ProfileMigrationRecordType type, Bytes bytes,
                                                    std::optional<std::string> reference) {
    requireCurrent();
    auto appending = m_journal->append(m_next, type, std::move(bytes), guard(), std::move(reference));
    co_await appending;
    requireCurrent();
    ++m_next;
}

QCoro::Task<void> ProfileMigrationReceiver::filePart(const ProfileMigrationFilePart& part) {
    if (!m_file || part.index() != m_next) throw StateError(kUnexpectedFileSegment);
    // Its own reference, because closing() may take m_file away while the write is suspended.
    const auto file = m_file;
    auto writing = file->write(part.offset(), part.bytes());
    const std::optional<StoredAttachment> stored = co_await writing;
    requireCurrent();
    // More chunks are expected; the message stays unwritten.
    if (!stored) co_return;
    m_installed.push_back(stored->path);
    m_file.reset();
    Bytes record = file->record();
    co_await journal(ProfileMigrationRecordType::message, std::move(record), stored->path);
}

// The sender's count must equal the records written here, with no record or attachment half
// received. The digest is computed from this device's journal and then compared with the sender's,
// so matching counts alone are not enough.
QCoro::Task<void> ProfileMigrationReceiver::prepared(const ProfileMigrationPrepared& frame) {
    if (!m_profile || m_digest || m_hasPartial || m_file || frame.entries() != m_next) throw StateError(kIncomplete);
    auto sealing = m_journal->seal(frame.entries(), guard());
    Bytes digest = co_await sealing;
    requireCurrent();
    if (!sameBytes(digest, frame.digest())) throw StateError(kWrongManifest);
    if (m_options.hooks) {
        auto keeping = m_options.hooks->sealed(*m_offer, guard());
        co_await keeping;
        requireCurrent();
    }
    // Set after the hook has finished, so sealed() is true and a retirement is accepted only when
    // that step succeeded.
    m_digest = std::move(digest);
}

// Needs the sealed digest, and the binding must name this account, this receiver and that digest.
// Once a binding was accepted or resumed with, only one with the same encoding passes, so the
// source may repeat its retirement but not change it.
QCoro::Task<void> ProfileMigrationReceiver::retired(const ProfileMigrationRetirement& frame) {
    const ProfileMigrationBinding& binding = frame.binding();
    if (!m_digest || !m_profile || !sameBytes(binding.accountFingerprint(), m_offer->accountFingerprint()) ||
        !sameBytes(binding.receiverFingerprint(), m_options.ownFingerprint) ||
        !sameBytes(binding.manifestDigest(), *m_digest) ||
        (m_binding && !sameBytes(m_binding->encode(), binding.encode())) ||
        (m_resumedBinding && !sameBytes(m_resumedBinding->encode(), binding.encode()))) {
        throw StateError(kWrongBinding);
    }
    MeshIdentity identity = m_profile->restore(binding, m_contacts, guard());
    requireCurrent();
    if (m_options.hooks) {
        auto binding_ = m_options.hooks->bound(binding, guard());
        co_await binding_;
        requireCurrent();
    }
    // Identity and binding appear together, after the hook succeeded; proved() requires both.
    m_identity.emplace(std::move(identity));
    m_binding = binding;
}

// The activation is verified against the accepted binding and the public keys of the restored
// identity, so a proof arriving before the retirement is rejected.
QCoro::Task<void> ProfileMigrationReceiver::proved(const ProfileMigrationProof& frame) {
    if (!m_binding || !m_identity || !m_profile ||
        !frame.activation().verifies(*m_binding, m_identity->publicKeys())) {
        throw StateError(kInvalidProof);
    }
    requireCurrent();
    if (m_options.hooks) {
        auto completing =
            m_options.hooks->complete(frame.activation(), *m_identity, *m_profile, *m_journal, m_next, guard());
        co_await completing;
    }
    requireCurrent();
    // Set last: a completion that throws, or a transfer cancelled during it, does not count as
    // finished.
    m_finished = true;
}

// m_closed is set before anything is awaited, so every guard answers false at once and suspended
// steps stop at their next check.
SharedResult<void> ProfileMigrationReceiver::close() {
    m_closed = true;
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closing());
    return *m_closing;
}

// Waits for the installer first but holds back its failure, so the profile and identity are
// cleared either way. The journal and the list of installed files are left for the caller.
QCoro::Task<void> ProfileMigrationReceiver::closing() {
    const auto self = shared_from_this();
    wipeMemory(m_partial);
    m_partial.clear();
    m_hasPartial = false;
    std::exception_ptr failure;
    // Taking the file out of m_file first means that no later file part can reach it.
    if (auto file = std::exchange(m_file, nullptr)) {
        try {
            auto ending = file->close();
            co_await ending;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (m_profile) m_profile->dispose();
    m_profile.reset();
    m_identity.reset();
    m_contacts.clear();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox
