// The sending side of a profile transfer on the old device: the export that
// turns the profile into its ordered records (the profile record, the
// contacts, then the private messages, each followed by its attachment's
// chunks when they travel), and the send loop that cuts records and chunks
// into parts, sends them one at a time over the confirmed channel and ends
// with the prepared frame that seals their manifest.
//
// The export is pulled: it reads the next record only when the send loop
// asks for it, and every send waits for the other device's receipt, so one
// record and one chunk are held at a time. The guard is asked before and
// after every wait; FeatureAdmissionCancelled once it answers false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/migration/profile_migration_records.h"

namespace ulvox {

class AttachmentStore;
class DatabaseService;
class ProfileMigrationChannel;
class ProfileTransferExport;

inline constexpr const char* kUnsupportedProfileAttachmentSize = "Unsupported profile attachment size";
inline constexpr const char* kTruncatedProfileAttachment = "Truncated profile attachment";

// The chunks of one attachment: 16384 bytes each, the last shorter; none
// for an empty file. The reader is opened on the first call and closed after
// the last chunk, on failure, and by close().
class ProfileMigrationFileStream {
public:
    // FormatError kUnsupportedProfileAttachmentSize outside 0 to 2000000000.
    ProfileMigrationFileStream(AttachmentStore& store, StoredAttachment file, ProfileMigrationGuard guard);
    ~ProfileMigrationFileStream();
    ProfileMigrationFileStream(const ProfileMigrationFileStream&) = delete;
    ProfileMigrationFileStream& operator=(const ProfileMigrationFileStream&) = delete;

    // The next chunk, none after the last. FormatError
    // kTruncatedProfileAttachment for a read of another length; the store's
    // errors; FeatureAdmissionCancelled.
    QCoro::Task<std::optional<Bytes>> next();
    // Closes the reader if open; the first failure is the one reported.
    QCoro::Task<void> close();

    const StoredAttachment& file() const { return m_file; }

private:
    QCoro::Task<void> closeReader();

    AttachmentStore& m_store;
    StoredAttachment m_file;
    ProfileMigrationGuard m_guard;
    std::shared_ptr<AttachmentReader> m_reader;
    std::int64_t m_offset = 0;
    bool m_ended = false;
};

// One record of the stream: its type, its bytes, and for a message the
// chunks of its attachment when they travel.
struct ProfileMigrationRecord {
    ProfileMigrationRecordType type = ProfileMigrationRecordType::profile;
    Bytes bytes;
    std::shared_ptr<ProfileMigrationFileStream> file;
};

// What the export reads. The identity, store and history must outlive it.
struct ProfileMigrationExportSource {
    const MeshIdentity* identity = nullptr;
    AttachmentStore* attachments = nullptr;
    std::vector<PeerProfile> contacts;
    ProfileMigrationGuard guard;
    std::string deviceId;
    DatabaseService* history = nullptr;
    // False for a peer that must not be exported (a blocked one).
    std::function<bool(const std::string& deviceId)> admitContact;
    bool includeFiles = false;
    bool includeHistory = false;
    std::string nickname;
};

class ProfileMigrationExport {
public:
    explicit ProfileMigrationExport(ProfileMigrationExportSource source);
    ~ProfileMigrationExport();
    ProfileMigrationExport(const ProfileMigrationExport&) = delete;
    ProfileMigrationExport& operator=(const ProfileMigrationExport&) = delete;

    // The next record, none at the end. FeatureAdmissionCancelled;
    // FormatError "Invalid profile transfer header", "Invalid migrated
    // contact", "Private history belongs to another profile", "Profile
    // transfer file changed"; MessageAdmissionCancelled from the history;
    // the store's errors. After a failure or cancel() every call fails.
    QCoro::Task<std::optional<ProfileMigrationRecord>> next();
    // Stops the export: the next call fails with FeatureAdmissionCancelled.
    void cancel();

private:
    enum class Stage { profile, contacts, messages, ended };
    void requireGuard() const;
    QCoro::Task<std::optional<ProfileMigrationRecord>> nextMessage();

    ProfileMigrationExportSource m_source;
    Stage m_stage = Stage::profile;
    std::size_t m_contact = 0;
    std::unique_ptr<ProfileTransferExport> m_messages;
    bool m_cancelled = false;
};

// Where the send loop puts its frames: the channel, or a test's own.
class ProfileMigrationFrameSink {
public:
    virtual ~ProfileMigrationFrameSink() = default;
    virtual bool current() const = 0;
    // Completes once the other device confirmed receipt.
    virtual QCoro::Task<void> send(ProfileMigrationFrame frame) = 0;
};

std::unique_ptr<ProfileMigrationFrameSink> profileMigrationChannelSink(std::shared_ptr<ProfileMigrationChannel> channel);

// Called with (record index or count, attachment bytes sent so far).
using ProfileMigrationProgress = std::function<void(std::int64_t records, std::int64_t attachmentBytes)>;

// Sends the offer, every record in parts with its attachment's file parts,
// and the prepared frame, which it answers. FeatureAdmissionCancelled when
// the guard or the sink turns false; the export's, the manifest's and the
// frames' own errors; the sink's ("Profile transfer withdrawn", ...). The
// profile record's bytes are wiped once sent, also on failure.
QCoro::Task<ProfileMigrationPrepared> prepareProfileMigration(ProfileMigrationFrameSink& sink,
                                                              ProfileMigrationGuard guard,
                                                              ProfileMigrationProgress progress,
                                                              ProfileMigrationExport& records, Bytes transferId,
                                                              Bytes sourceFingerprint);

}  // namespace ulvox
