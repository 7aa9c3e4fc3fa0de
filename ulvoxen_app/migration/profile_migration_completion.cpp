#include "ulvoxen_app/migration/profile_migration_completion.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/migration/profile_migration_journal.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {

namespace {

void requireCurrent(const ProfileMigrationGuard& guard) {
    if (!guard || !guard()) throw FeatureAdmissionCancelled();
}

// Wipes every record read back from the journal when the completion ends,
// however it ends: record 0 holds the moved account.
struct WipedRecords {
    std::vector<ProfileMigrationStoredRecord> records;
    ~WipedRecords() {
        for (auto& record : records) record.wipe();
    }
};

}  // namespace

ProfileMigrationCompletion::ProfileMigrationCompletion(DatabaseService& history,
                                                       std::shared_ptr<ProfileMigrationProfileTarget> target)
    : m_history(history), m_target(std::move(target)) {}

QCoro::Task<void> ProfileMigrationProfileTarget::sealed(const ProfileMigrationOffer&, ProfileMigrationGuard) {
    co_return;
}

QCoro::Task<void> ProfileMigrationCompletion::sealed(const ProfileMigrationOffer& offer, ProfileMigrationGuard guard) {
    auto keeping = m_target->sealed(offer, std::move(guard));
    co_await keeping;
}

QCoro::Task<void> ProfileMigrationCompletion::bound(const ProfileMigrationBinding& binding,
                                                    ProfileMigrationGuard guard) {
    requireCurrent(guard);
    auto marking = m_target->receiving(binding, guard);
    co_await marking;
}

QCoro::Task<void> ProfileMigrationCompletion::complete(const ProfileMigrationActivation&, const MeshIdentity& identity,
                                                       const ProfileMigrationProfile& profile,
                                                       ProfileMigrationJournal& journal, std::int64_t records,
                                                       ProfileMigrationGuard guard) {
    requireCurrent(guard);
    WipedRecords read;
    {
        auto reading = journal.records(records, guard);
        read.records = co_await reading;
    }
    const std::string deviceId = profile.deviceId();
    // Every record is decoded before anything is installed: a damaged one
    // leaves this device as it was.
    std::vector<ProfileMigrationContact> contacts;
    std::vector<Message> messages;
    for (const auto& record : read.records) {
        switch (record.type) {
            case ProfileMigrationRecordType::contact:
                contacts.push_back(ProfileMigrationContact::decode(record.bytes));
                break;
            case ProfileMigrationRecordType::message: {
                std::optional<ProfileMigrationInstalledFile> file;
                if (record.installedAttachment) {
                    const auto descriptor = ProfileMigrationMessage::descriptor(record.bytes);
                    if (!descriptor.fileHash || !descriptor.fileSize) {
                        throw FormatError(ProfileMigrationMessage::kInvalidDescriptor);
                    }
                    file = ProfileMigrationInstalledFile{*record.installedAttachment, *descriptor.fileHash,
                                                         *descriptor.fileSize};
                }
                messages.push_back(ProfileMigrationMessage::decode(record.bytes, deviceId, file));
                break;
            }
            default:
                break;
        }
    }
    requireCurrent(guard);
    {
        auto installing = m_target->installIdentity(identity, deviceId, profile.nickname(), guard);
        co_await installing;
    }
    for (const auto& contact : contacts) {
        requireCurrent(guard);
        auto adding = m_target->installContact(contact, guard);
        co_await adding;
    }
    MessageRows rows(m_history);
    for (auto& message : messages) {
        requireCurrent(guard);
        auto storing = rows.insertMessage(std::move(message), guard);
        co_await storing;
    }
    // From here the attachments belong to the moved messages: a sweep
    // after a crash removes only the journal.
    {
        auto marking = journal.markInstalled(guard);
        co_await marking;
    }
    requireCurrent(guard);
    {
        auto finishing = m_target->completed(guard);
        co_await finishing;
    }
    // The profile is installed: the journal's copy of the account goes now.
    // A failure here leaves a journal without a live transfer, which the
    // start-up sweep removes.
    try {
        auto removing = journal.remove();
        co_await removing;
    } catch (const std::exception&) {
    }
}

}  // namespace ulvox
