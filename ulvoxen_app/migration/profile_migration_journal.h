// ProfileMigrationJournal: the receiving device's durable record of one
// transfer, rows of the history database's feature-record table under a
// namespace of the transfer identifier: each record as [type code, Base64 of
// its bytes, installed attachment reference or null] under its decimal
// index, "next" (the records written) and, once sealed, "complete" ([count,
// Base64 of the manifest digest]). Every write runs in one transaction and is
// read back before it commits; a record sent again that equals the stored one
// is accepted without writing, so an interrupted transfer resumes from
// record 0.
//
// Record 0 holds the moved account's private seeds: a journal is removed
// with SQLite's secure delete on once its transfer completes, fails, or is
// found without a live transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvoxen_app/migration/profile_migration_records.h"

namespace ulvox {

class AttachmentStore;
class DatabaseService;

struct ProfileMigrationStoredRecord {
    Bytes bytes;
    std::optional<std::string> installedAttachment;
    ProfileMigrationRecordType type = ProfileMigrationRecordType::profile;
    // Overwrites the bytes (record 0 holds the account).
    void wipe();
};

class ProfileMigrationJournal {
public:
    static constexpr const char* kNamespacePrefix = "profile-transfer:";
    static constexpr const char* kInvalidRecord = "Invalid profile transfer record";
    static constexpr const char* kRecordChanged = "Profile transfer record changed";
    static constexpr const char* kGap = "Profile transfer has a gap";
    static constexpr const char* kComplete = "Profile transfer is complete";
    static constexpr const char* kInvalidOrder = "Invalid profile transfer record order";
    static constexpr const char* kUnexpectedRecord = "Unexpected profile transfer record";
    static constexpr const char* kUnconfirmedRecord = "Could not confirm profile transfer record";
    static constexpr const char* kIndexUnavailable = "Profile transfer index unavailable";
    static constexpr const char* kRecordUnavailable = "Profile transfer record unavailable";
    static constexpr const char* kIncomplete = "Incomplete profile transfer";
    static constexpr const char* kChanged = "Profile transfer changed";
    static constexpr const char* kUnconfirmed = "Could not confirm profile transfer";

    // The journal of the transfer whose identifier in Base64url is `key`.
    // The database must outlive it.
    ProfileMigrationJournal(DatabaseService& database, std::string key);

    // The namespace of a transfer key.
    static std::string namespaceOf(const std::string& key);
    // The keys of every journal the database holds.
    static QCoro::Task<std::vector<std::string>> keys(DatabaseService& database);

    QCoro::Task<void> append(std::int64_t index, ProfileMigrationRecordType type, Bytes bytes,
                             ProfileMigrationGuard guard, std::optional<std::string> installedAttachment = std::nullopt);
    // The records written so far ("next"; 0 when absent).
    QCoro::Task<std::int64_t> written(ProfileMigrationGuard guard);
    QCoro::Task<ProfileMigrationStoredRecord> record(std::int64_t index, ProfileMigrationGuard guard);
    // Every record of a complete journal of `count` records, in order.
    QCoro::Task<std::vector<ProfileMigrationStoredRecord>> records(std::int64_t count, ProfileMigrationGuard guard);
    // The manifest digest of the `count` records, stored once as "complete".
    QCoro::Task<Bytes> seal(std::int64_t count, ProfileMigrationGuard guard);
    // Records that the completion stored the journal's content in the
    // profile: its attachments belong to the moved messages from now on.
    QCoro::Task<void> markInstalled(ProfileMigrationGuard guard);
    // What a journal found at start holds: sealed (every record and the
    // digest), installed (markInstalled ran).
    struct State {
        bool sealed = false;
        bool installed = false;
    };
    static QCoro::Task<State> state(DatabaseService& database, std::string key);
    // Removes every row of the journal with secure delete on.
    QCoro::Task<void> remove();
    static QCoro::Task<void> remove(DatabaseService& database, std::string key);

    const std::string& key() const { return m_key; }
    DatabaseService& database() const { return m_database; }
    const std::string& ns() const { return m_namespace; }

    // The readers of stored rows, for the journal's own use and its fuzz
    // target: FormatError kIndexUnavailable / kRecordUnavailable.
    static std::int64_t parseNext(const std::optional<std::string>& text);
    static ProfileMigrationStoredRecord parseRecord(const std::optional<std::string>& text);
    static std::string recordText(ProfileMigrationRecordType type, ByteView bytes,
                                  const std::optional<std::string>& installedAttachment);

private:
    DatabaseService& m_database;
    std::string m_key;
    std::string m_namespace;
};

// Abandons a transfer: removes every attachment its journal references and
// the `installed` ones (what a receiver installed but could not journal),
// then the journal itself. Attachments already gone are no error.
QCoro::Task<void> discardProfileMigration(DatabaseService& database, AttachmentStore& attachments, std::string key,
                                          std::vector<std::string> installed = {});

// The start-up sweep of journals left by earlier runs. An installed
// journal's content lives in the profile: only the journal goes. Any other
// journal was abandoned and goes with its attachments, unless
// `keepSealed` (the device is receiving a bound transfer, whose source has
// retired and sends its proof again) and it is sealed. Answers the keys
// removed.
QCoro::Task<std::vector<std::string>> sweepProfileMigrationJournals(DatabaseService& database,
                                                                    AttachmentStore& attachments, bool keepSealed);

}  // namespace ulvox
