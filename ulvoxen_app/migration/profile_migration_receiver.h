// ProfileMigrationReceiver: the receiving side of a profile transfer on the
// new device. It takes the frames of the old device one at a time from the
// channel, checks that they belong to the offered transfer and arrive in
// order, reassembles the records, checks each and writes it durably into the
// transfer's journal, streams attachment bytes to the file installer, seals
// the journal against the sender's manifest, checks the retirement binding,
// restores the moved identity from it, verifies the activation proof and
// hands everything to the completion. Every failure of receive() fails the
// channel and so the transfer; the journal keeps what was confirmed.
//
// Whatever a source can make this device store is bounded: records are at
// most 65535 bytes, attachments at most 2000000000, and neither is taken
// when it would leave less than the free-space margin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_protocol/migration/profile_migration_manifest.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/migration/profile_migration_records.h"

namespace ulvox {

// The chunks of an attachment as they arrive; none after the last.
class ProfileMigrationChunkSource {
public:
    virtual ~ProfileMigrationChunkSource() = default;
    virtual QCoro::Task<std::optional<Bytes>> next() = 0;
};

// Stores a received attachment: streams its chunks into the attachment
// store, checks them against the size and digest, and answers the stored
// file, whose path the restored message carries.
class ProfileMigrationFileInstaller {
public:
    virtual ~ProfileMigrationFileInstaller() = default;
    virtual QCoro::Task<StoredAttachment> install(std::string attachmentName, std::string fileName, std::int64_t size,
                                                  std::string fileHash,
                                                  std::shared_ptr<ProfileMigrationChunkSource> chunks,
                                                  ProfileMigrationGuard guard) = 0;
};

// The bytes an unprivileged process may still write on the file system that
// holds `path` (statvfs): the receiver's free-space bound. StateError
// "Free space unavailable" when the file system cannot be asked.
std::int64_t profileMigrationFreeBytes(const std::string& path);

// What the receiving flow does at the two commitments of a transfer.
class ProfileMigrationReceiverHooks {
public:
    virtual ~ProfileMigrationReceiverHooks() = default;
    // The journal is sealed, before the prepared frame's receipt lets the
    // source retire: what a restart needs to take the transfer up is to be
    // kept from here on. Does nothing unless a flow keeps transfers.
    virtual QCoro::Task<void> sealed(const ProfileMigrationOffer& offer, ProfileMigrationGuard guard);
    // The binding was accepted and the identity restored: this device now
    // receives the profile.
    virtual QCoro::Task<void> bound(const ProfileMigrationBinding& binding, ProfileMigrationGuard guard) = 0;
    // The proof verified: installs the profile from the journal.
    virtual QCoro::Task<void> complete(const ProfileMigrationActivation& activation, const MeshIdentity& identity,
                                       const ProfileMigrationProfile& profile, ProfileMigrationJournal& journal,
                                       std::int64_t records, ProfileMigrationGuard guard) = 0;
};

class ProfileMigrationReceiver : public std::enable_shared_from_this<ProfileMigrationReceiver> {
public:
    static constexpr const char* kWrongTransfer = "Wrong profile transfer";
    static constexpr const char* kAlreadyOffered = "Profile transfer already offered";
    static constexpr const char* kIncomplete = "Incomplete profile transfer";
    static constexpr const char* kWrongManifest = "Wrong profile transfer manifest";
    static constexpr const char* kInvalidProof = "Invalid profile transfer proof";
    static constexpr const char* kWrongPosition = "Wrong profile transfer record position";
    static constexpr const char* kMissingHeader = "Missing profile transfer header";
    static constexpr const char* kMissingName = "Missing profile attachment name";
    static constexpr const char* kWrongHeader = "Wrong profile transfer header";
    static constexpr const char* kUnexpectedFileSegment = "Unexpected profile file segment";
    static constexpr const char* kWrongExtent = "Wrong profile attachment extent";
    static constexpr const char* kWrongBinding = "Wrong profile transfer binding";
    static constexpr const char* kNoSpace = "Not enough free space for the profile transfer";

    using JournalOpener = std::function<QCoro::Task<std::shared_ptr<ProfileMigrationJournal>>(std::string key)>;

    struct Options {
        // The receiving endpoint's own fingerprint, the binding's target.
        Bytes ownFingerprint;
        JournalOpener openJournal;
        std::shared_ptr<ProfileMigrationFileInstaller> installer;
        std::shared_ptr<ProfileMigrationReceiverHooks> hooks;
        ProfileMigrationGuard guard;
        // Free bytes where records and attachments land (profileMigrationFreeBytes
        // of the profile's folder); unbounded when empty.
        std::function<std::int64_t()> freeBytes;
        // What a record or attachment must leave free.
        std::int64_t freeMargin = 64LL * 1024 * 1024;
    };

    explicit ProfileMigrationReceiver(Options options);
    ~ProfileMigrationReceiver();
    ProfileMigrationReceiver(const ProfileMigrationReceiver&) = delete;
    ProfileMigrationReceiver& operator=(const ProfileMigrationReceiver&) = delete;

    // Handles one frame; its failure is the channel's.
    QCoro::Task<void> receive(ProfileMigrationFrame frame);
    // Takes up a transfer this device sealed, or bound, before it stopped:
    // the sealed journal of the offer's transfer gives the profile, the
    // contacts and the digest, and the receiver waits for the source's
    // binding and proof. With the binding it accepted, only that same
    // binding is taken again and a new offer is refused; without one, a new
    // offer (the source had not retired and starts over) drops what was
    // taken up. StateError kIncomplete unless the journal is sealed,
    // kWrongBinding unless a binding names this receiver, the offer and the
    // sealed digest; only before any frame.
    QCoro::Task<void> resume(ProfileMigrationOffer offer, std::optional<ProfileMigrationBinding> binding);
    // Once; later calls answer the same result.
    SharedResult<void> close();

    bool closed() const { return m_closed; }
    // The answer of the receiver's guard.
    bool current() const;
    std::int64_t nextIndex() const { return m_next; }
    const std::shared_ptr<ProfileMigrationJournal>& journal() const { return m_journal; }
    // The attachment references this receiver installed, in order.
    const std::vector<std::string>& installed() const { return m_installed; }
    bool sealed() const { return m_digest.has_value(); }
    bool bound() const { return m_binding.has_value(); }
    bool finished() const { return m_finished; }

    class ReceivingFile;

private:
    ProfileMigrationGuard guard();
    void requireCurrent() const;
    void requireSpace(std::int64_t bytes) const;
    QCoro::Task<void> offered(const ProfileMigrationOffer& offer);
    QCoro::Task<void> recordPart(const ProfileMigrationRecordPart& part);
    QCoro::Task<void> filePart(const ProfileMigrationFilePart& part);
    QCoro::Task<void> prepared(const ProfileMigrationPrepared& frame);
    QCoro::Task<void> retired(const ProfileMigrationRetirement& frame);
    QCoro::Task<void> proved(const ProfileMigrationProof& frame);
    QCoro::Task<void> journal(ProfileMigrationRecordType type, Bytes bytes, std::optional<std::string> reference);
    QCoro::Task<void> closing();

    Options m_options;
    std::optional<ProfileMigrationOffer> m_offer;
    std::shared_ptr<ProfileMigrationJournal> m_journal;
    std::optional<ProfileMigrationProfile> m_profile;
    std::vector<ProfileMigrationContact> m_contacts;
    Bytes m_partial;
    std::int64_t m_partialTotal = 0;
    ProfileMigrationRecordType m_partialType = ProfileMigrationRecordType::profile;
    bool m_hasPartial = false;
    std::shared_ptr<ReceivingFile> m_file;
    std::int64_t m_next = 0;
    std::optional<Bytes> m_digest;
    std::optional<ProfileMigrationBinding> m_binding;
    // The binding a resumed receiver accepts again, and no other.
    std::optional<ProfileMigrationBinding> m_resumedBinding;
    // Taken up from a sealed journal without a binding.
    bool m_resumedUnbound = false;
    std::optional<MeshIdentity> m_identity;
    std::vector<std::string> m_installed;
    bool m_closed = false;
    bool m_finished = false;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox
