// GroupDatabaseStore: the private group engine's store on the history
// database. Group records and the engine's queue, receipt and seen records
// are feature records of the namespace "private_groups"; each post is a row
// of the group conversation in the messages table, with the engine's post
// record kept whole in groupData. A commit projects every post onto its row
// (sender, recipient, texts, time, delivery state), keeps what the local
// attachment side already wrote into the row (a completed file, a stopped
// transfer), lets a pending source adoption fill the row's file columns in
// the same transaction and queues the arrival check-ins that posts of other
// members carry. The first load after an upgrade converts the older
// single-record layout ("state") once.
//
// Every load and commit is a job of the history connection on the storage
// worker; a commit counts as a message mutation while it runs. What a job
// reads of the loop's state (the local device id, the clocks, the engine's
// and the source's checks) is read on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvoxen_app/groups/group_source_admission.h"

namespace ulvox {

class DatabaseService;

class GroupDatabaseStore final : public GroupStore {
public:
    static constexpr const char* kNamespace = "private_groups";
    static constexpr const char* kLegacyStateKey = "state";
    static constexpr const char* kDescriptorUnavailable = "Group attachment descriptor unavailable";
    static constexpr const char* kDescriptorChanged = "Group attachment descriptor changed";
    static constexpr const char* kCompletionUnavailable = "Group attachment completion unavailable";
    static constexpr const char* kInvalidLegacyGroup = "Invalid legacy group";
    static constexpr const char* kAdmissionPending = "Group source admission already pending";
    // Every group post, oldest first: what a load reads of the message table.
    static constexpr const char* kPostListQuery =
        "SELECT id, conversationId, uniqueId, groupData FROM messages "
        "WHERE conversationId IS NOT NULL AND groupData IS NOT NULL ORDER BY dateTime ASC, id ASC";

    // localId answers this device's identifier, asked on the loop at every commit.
    GroupDatabaseStore(DatabaseService& database, std::function<std::string()> localId);

    QCoro::Task<GroupRecordList> load() override;
    QCoro::Task<void> commit(GroupRecordList upserts, std::vector<std::string> deletes,
                             std::function<bool()> canAdmit) override;
    // Commits without a sync of its own (UnsyncedCommitScope): the next
    // synced commit of the history, or its checkpoint, syncs it.
    QCoro::Task<void> commitLeavingSync(GroupRecordList upserts, std::vector<std::string> deletes,
                                        std::function<bool()> canAdmit) override;

    // Runs the action with the admission held under its group and post
    // reference: the one commit that writes that post's row while the
    // action runs adopts it, at most once. StateError kAdmissionPending
    // while another admission holds the same post.
    QCoro::Task<void> withSourceAdmission(std::shared_ptr<GroupSourceAdmission> admission,
                                          std::function<QCoro::Task<void>()> action);
    DatabaseService& database() const { return m_database; }
    // This device's identifier, as commits ask it.
    std::string localId() const { return m_localId ? m_localId() : std::string(); }
    // Admissions held now (for tests and the source's own checks).
    std::size_t heldAdmissions() const { return m_admissions.size(); }

    // Sets the row's isRead, isDelivered and status from the post's
    // "attachmentStatus" values; shared with the source adoption.
    static void projectGroupAttachmentStatus(const ValueMap& post, GroupPostRow& row);
    // "message|" + group + "|" + post for a row of the group form, else
    // "quarantine|database:" + the row id.
    static std::string messageKey(std::int64_t rowId, const std::string& conversationId, const std::string& uniqueId);

private:
    struct Held {
        std::shared_ptr<GroupSourceAdmission> admission;
        bool adopted = false;
    };
    using PostKey = std::pair<std::string, std::string>;

    QCoro::Task<void> openDatabase();
    // Converts the "state" record into records of their own and deletes it.
    QCoro::Task<void> convertLegacy(std::string state);
    QCoro::Task<void> commitRecords(GroupRecordList upserts, std::vector<std::string> deletes,
                                    std::function<bool()> canAdmit, bool importingLegacy, bool synced = true);

    DatabaseService& m_database;
    std::function<std::string()> m_localId;
    std::map<PostKey, std::shared_ptr<Held>> m_admissions;
};

}  // namespace ulvox
