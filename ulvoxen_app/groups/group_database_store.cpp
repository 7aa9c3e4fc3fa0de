/*
 * Maps the group engine's keyed JSON records onto two SQL tables: keys of the form
 * message|group|post become rows of messages, other keys become rows of feature_records. A commit
 * collects on the loop what its job needs (local id, clocks, checks, held admissions), then the
 * job applies deletes and upserts in one transaction on the storage worker, and afterwards the
 * loop marks the admissions that were used. A load reads both tables back into one keyed list, and
 * when it meets the legacy record it has that converted through the same commit path and reads
 * again. The map of held admissions links withSourceAdmission, which fills it, to commits that run
 * during its action, and it is touched on the loop, not in the job.
 */
#include "ulvoxen_app/groups/group_database_store.h"

#include <chrono>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/unsynced_commit.h"

namespace ulvox {

namespace {

constexpr std::string_view kMessagePrefix = "message|";
constexpr std::string_view kGroupPrefix = "group:";
// A key with this prefix does not parse as a message key, so a commit that gets one works on
// feature_records and leaves the messages row alone.
constexpr std::string_view kQuarantinePrefix = "quarantine|database:";

constexpr const char* kListRecords = "SELECT id, data FROM feature_records WHERE namespace = ?1 ORDER BY updated, rowid";
// A conflict updates the existing row in place, so it keeps its rowid, while the new updated value
// moves it towards the end of what kListRecords returns.
constexpr const char* kRecordUpsert =
    "INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (namespace, id) DO UPDATE SET data = excluded.data, updated = excluded.updated";
constexpr const char* kRecordDelete = "DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2";
constexpr const char* kPostDelete = "DELETE FROM messages WHERE conversationId = ?1 AND uniqueId = ?2";
// preserveLocalAttachment reads these columns by position, 0 for sent up to 7 for isRead, so a
// change of order here must be made there too.
constexpr const char* kPostRead =
    "SELECT sent, fromDeviceId, groupData, messageType, filePath, fileHash, fileSize, isRead FROM messages "
    "WHERE conversationId = ?1 AND uniqueId = ?2";
// The file columns and createdAt are left out on purpose of the row's lifetime: an existing row
// keeps them through a rewrite of its post. File columns change through writeFileColumns instead.
constexpr const char* kPostUpdate =
    "UPDATE messages SET sent = ?1, toDeviceId = ?2, toDisplayName = ?3, fromDeviceId = ?4, fromDisplayName = ?5, "
    "message = ?6, dateTime = ?7, isDelivered = ?8, isRead = ?9, status = ?10, updatedAt = ?11, messageType = ?12, "
    "groupData = ?13 WHERE conversationId = ?14 AND uniqueId = ?15";
constexpr const char* kPostInsert =
    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, dateTime, "
    "isDelivered, isRead, status, updatedAt, messageType, groupData, conversationId, uniqueId, createdAt) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

struct MessageKey {
    std::string group;
    std::string post;
};

// Splits at the first bar after the prefix: "message|g1|p1" gives group g1 and post p1, and
// "message|g1|a|b" gives post "a|b". An empty group or post, as in "message||p1" or "message|g1|",
// gives nullopt, and the commit then treats the key as a feature record.
std::optional<MessageKey> parseMessageKey(std::string_view key) {
    if (!key.starts_with(kMessagePrefix)) return std::nullopt;
    const std::string_view rest = key.substr(kMessagePrefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 >= rest.size()) return std::nullopt;
    return MessageKey{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

std::string conversationOf(const std::string& group) { return std::string(kGroupPrefix) + group; }
// Group g1 and post p1 give "group:g1:p1", the form messageKey takes apart again on load. The two
// must change together, or stored rows would come back as quarantined.
std::string uniqueIdOf(const MessageKey& key) { return conversationOf(key.group) + ":" + key.post; }

// The pointer leads into the map itself, so it must not be used after the map is changed or
// destroyed. Null stands for both a missing member and one that is not text.
const std::string* textMember(const ValueMap& map, std::string_view key) {
    const Value* value = map.find(key);
    return value ? value->text() : nullptr;
}

ValueMap decodePost(const std::string& text) {
    Value parsed = parseJson(text);
    const ValueMap* map = parsed.map();
    if (!map) throw FormatError("Invalid group post");
    return *map;
}

// The values of a member -> state map, or none when it is not one.
std::vector<std::string> stateValues(const Value& value) {
    std::vector<std::string> out;
    if (const ValueMap* map = value.map()) {
        for (const auto& [member, state] : *map) {
            // A state that is not text is dropped, so it neither blocks nor causes any status in
            // projectStates.
            if (const std::string* text = state.text()) out.push_back(*text);
        }
    }
    return out;
}

void projectStates(const std::vector<std::string>& states, GroupPostRow& row) {
    // An empty list must not count as read by everyone, so both flags start false for it and the
    // status ends as pending.
    bool allRead = !states.empty();
    bool allDelivered = !states.empty();
    bool anyFailed = false;
    for (const auto& state : states) {
        if (state != "read") allRead = false;
        if (state != "read" && state != "delivered") allDelivered = false;
        if (state == "failed") anyFailed = true;
    }
    row.isRead = allRead;
    row.isDelivered = allDelivered;
    // The strongest state shared by all members wins, then a failure, then pending. "read" with
    // "delivered" gives delivered, while "delivered" with "failed" gives failed, because one
    // member falls short of delivered.
    row.status = allRead ? "read" : allDelivered ? "delivered" : anyFailed ? "failed" : "pending";
}

MessageTime postTime(const ValueMap& post) {
    const Value* time = post.find("time");
    const std::int64_t* milliseconds = time ? time->integer() : nullptr;
    if (!milliseconds) throw FormatError("Invalid group post");
    return MessageTime(std::chrono::milliseconds(*milliseconds));
}

GroupPostRow projectPost(const ValueMap& post, const MessageKey& key, const std::string& localId) {
    const std::string* author = textMember(post, "author");
    if (!author) throw FormatError("Invalid group post");
    GroupPostRow row;
    // An empty local id matches no author, so without one the post is projected as received, even
    // if its author is empty too.
    row.sent = !localId.empty() && *author == localId;
    row.conversationId = conversationOf(key.group);
    row.uniqueId = uniqueIdOf(key);
    row.toDeviceId = row.conversationId;
    const std::string* groupName = textMember(post, "groupName");
    row.toDisplayName = groupName ? *groupName : key.group;
    row.fromDeviceId = *author;
    const std::string* authorName = textMember(post, "authorName");
    row.fromDisplayName = authorName ? *authorName : *author;
    const std::string* text = textMember(post, "text");
    row.message = text ? *text : std::string();
    row.dateTime = encodeMessageTimestamp(postTime(post));
    // A sent post takes its state from the per-member status map. A received one is delivered by
    // the fact that it is being stored, and just its own read flag matters.
    if (row.sent) {
        projectStates(stateValues(post.get("status")), row);
    } else {
        row.isDelivered = true;
        row.isRead = post.get("read").isTrue();
        row.status = row.isRead ? "read" : "delivered";
    }
    return row;
}

std::optional<ValueMap> descriptorOf(const ValueMap& post) {
    const Value* attachment = post.find("attachment");
    if (!attachment || !attachment->map()) return std::nullopt;
    return *attachment->map();
}

std::optional<ValueMap> rewrittenDescriptor(const ValueMap& descriptor) {
    try {
        // Parsing and writing again brings both descriptors into the one form GroupAttachment
        // produces, so the comparison in preserveLocalAttachment is not upset by differences that
        // this round trip removes. An invalid descriptor gives nullopt.
        return GroupAttachment::fromJson(descriptor).toJson();
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// Keeps what the local attachment side wrote into an existing row: a file
// this device holds complete, or a transfer it stopped, survives the engine's
// rewrite of the post.
void preserveLocalAttachment(SqlDatabase& db, ValueMap& post, GroupPostRow& row) {
    // This reads the row as it stood before the commit's own write, so it has to run before
    // writeRow. With no such row there is nothing to keep.
    auto read = db.prepare(kPostRead);
    read.bindAll(row.conversationId, row.uniqueId);
    if (!read.step()) return;
    const bool sent = read.integer(0) != 0;
    const std::string storedAuthor = read.text(1);
    const std::optional<std::string> storedText = read.optionalText(2);
    const std::optional<std::string> messageType = read.optionalText(3);
    const std::optional<std::string> filePath = read.optionalText(4);
    const std::optional<std::string> fileHash = read.optionalText(5);
    const std::optional<std::int64_t> fileSize = read.optionalInteger(6);
    const bool storedRead = read.integer(7) != 0;

    const bool fileComplete = messageType == "file" && filePath.has_value();
    std::optional<ValueMap> stored;
    if (storedText) {
        try {
            stored = decodePost(*storedText);
        } catch (const FormatError&) {
            // Unreadable stored data does not fail the commit by itself: it counts as not stopped.
            // If the row also holds a complete file, the missing stored descriptor raises
            // kDescriptorUnavailable further down.
            stored.reset();
        }
    }
    const bool stopped = stored && stored->get("attachmentStopped").isTrue();
    // From here on the row carries local state, and the checks below refuse the whole commit
    // rather than attach that state to a different post or file.
    if (!fileComplete && !stopped) return;

    const auto storedDescriptor = stored ? descriptorOf(*stored) : std::nullopt;
    const auto newDescriptor = descriptorOf(post);
    if (!storedDescriptor || !newDescriptor) throw StateError(GroupDatabaseStore::kDescriptorUnavailable);
    const std::string* author = textMember(post, "author");
    const std::string* storedId = textMember(*stored, "id");
    const std::string* newId = textMember(post, "id");
    const auto storedForm = rewrittenDescriptor(*storedDescriptor);
    const auto newForm = rewrittenDescriptor(*newDescriptor);
    // The author is compared with the row's fromDeviceId column, the post id with the stored JSON.
    // A missing value on either side counts as a change, as does a descriptor that cannot be
    // parsed.
    if (!author || *author != storedAuthor || !storedId || !newId || *storedId != *newId || !storedForm || !newForm ||
        !(*storedForm == *newForm)) {
        throw StateError(GroupDatabaseStore::kDescriptorChanged);
    }

    // The flag is set on the post, not the row, because the caller serializes the post into
    // groupData after this method returns.
    if (stopped) post.set(Value("attachmentStopped"), Value(true));
    if (fileComplete) {
        const GroupAttachment descriptor = GroupAttachment::fromJson(*newDescriptor);
        // The columns must still describe the file the descriptor names. A stored size of 10
        // against a descriptor size of 12, or an empty path, ends the commit with
        // kCompletionUnavailable.
        if (fileHash != descriptor.fileHash() || fileSize != descriptor.fileSize() || filePath->empty()) {
            throw StateError(GroupDatabaseStore::kCompletionUnavailable);
        }
        row.messageType = "file";
        // The direction comes from the stored row. For a sent file the delivery state is taken
        // from attachmentStatus and replaces what projectPost derived from status.
        if (sent) {
            GroupDatabaseStore::projectGroupAttachmentStatus(post, row);
        } else {
            // Read is never taken back here: if the stored row has isRead 1 and the new post has
            // no read flag, the row stays read and the post gains read as true, so column and
            // groupData agree.
            const bool isRead = post.get("read").isTrue() || storedRead;
            row.isDelivered = true;
            row.isRead = isRead;
            row.status = isRead ? "read" : "delivered";
            post.set(Value("attachmentComplete"), Value(true));
            if (isRead) post.set(Value("read"), Value(true));
        }
    }
}

void writeFileColumns(SqlDatabase& db, const GroupPostRow& row) {
    const auto set = [&](const char* column, const auto& value) {
        // An unset value means "leave the column as it is", not "write NULL". This is how the
        // stored path, size and hash of a completed file outlive a post rewrite that does not set
        // them.
        if (!value.has_value()) return;
        std::string sql = "UPDATE messages SET ";
        // A column name cannot be a bound parameter, so it is appended to the text. It comes from
        // the fixed literals below, never from post data.
        sql.append(column).append(" = ?1 WHERE conversationId = ?2 AND uniqueId = ?3");
        auto statement = db.prepare(sql);
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>) {
            statement.bindAll(*value ? 1 : 0, row.conversationId, row.uniqueId);
        } else {
            statement.bindAll(*value, row.conversationId, row.uniqueId);
        }
        statement.run();
    };
    set("filePath", row.filePath);
    set("fileName", row.fileName);
    set("fileSize", row.fileSize);
    set("fileHash", row.fileHash);
    set("ptt", row.ptt);
    set("pttPlayed", row.pttPlayed);
}

// Writes the row; answers true when it was inserted.
bool writeRow(SqlDatabase& db, const GroupPostRow& row, const std::string& groupData, const std::string& updatedAt,
              const std::string& createdAt) {
    auto update = db.prepare(kPostUpdate);
    update.bindAll(row.sent ? 1 : 0, row.toDeviceId, row.toDisplayName, row.fromDeviceId, row.fromDisplayName,
                   row.message, row.dateTime, row.isDelivered ? 1 : 0, row.isRead ? 1 : 0, row.status, updatedAt,
                   row.messageType, groupData, row.conversationId, row.uniqueId);
    update.run();
    bool inserted = false;
    // SQLite counts a matched row as changed even when the values are equal, so zero means that
    // the row does not exist. The count belongs to the latest statement, so nothing may run
    // between the update and this test.
    if (db.changes() == 0) {
        auto insert = db.prepare(kPostInsert);
        insert.bindAll(row.sent ? 1 : 0, row.toDeviceId, row.toDisplayName, row.fromDeviceId, row.fromDisplayName,
                       row.message, row.dateTime, row.isDelivered ? 1 : 0, row.isRead ? 1 : 0, row.status, updatedAt,
                       row.messageType, groupData, row.conversationId, row.uniqueId, createdAt);
        insert.run();
        inserted = true;
    }
    // This follows the update or insert because its statements are plain updates, which would
    // match nothing before a new row exists.
    writeFileColumns(db, row);
    return inserted;
}

void requireAdmitted(const AdmissionCheck& check) {
    if (!admits(check)) throw GroupAdmissionCancelled();
}

// One held admission as a commit's job sees it: its checks asked on the loop.
struct JobAdoption {
    MessageKey key;
    std::function<void(SqlDatabase&, ValueMap&, GroupPostRow&)> apply;
    // Asked before apply touches the row; canCommit is asked later, just before the transaction
    // commits.
    AdmissionCheck holdsCurrent;
    AdmissionCheck canCommit;
};

struct CommitOutcome {
    bool arrivalChanged = false;
    // Positions in the adoptions list. They fit the held list in commitRecords as well, since both
    // are filled in the same step.
    std::vector<std::size_t> adopted;
};

}  // namespace

GroupDatabaseStore::GroupDatabaseStore(DatabaseService& database, std::function<std::string()> localId)
    : m_database(database), m_localId(std::move(localId)) {}

void GroupDatabaseStore::projectGroupAttachmentStatus(const ValueMap& post, GroupPostRow& row) {
    projectStates(stateValues(post.get("attachmentStatus")), row);
}

std::string GroupDatabaseStore::messageKey(std::int64_t rowId, const std::string& conversationId,
                                           const std::string& uniqueId) {
    // With "group:g1" and "group:g1:p1" the lengths are 8 and 11, the character at 8 is a colon,
    // and the key is "message|g1|p1". "group:g1:" has length 9, which is not more than 9, so an
    // empty post is quarantined. The length test also comes before the index that relies on it.
    if (conversationId.starts_with(kGroupPrefix) && uniqueId.size() > conversationId.size() + 1 &&
        uniqueId.starts_with(conversationId) && uniqueId[conversationId.size()] == ':') {
        std::string key(kMessagePrefix);
        key.append(conversationId.substr(kGroupPrefix.size())).append("|").append(uniqueId.substr(conversationId.size() + 1));
        return key;
    }
    return std::string(kQuarantinePrefix) + std::to_string(rowId);
}

QCoro::Task<void> GroupDatabaseStore::openDatabase() {
    if (m_database.isOpen()) co_return;
    auto opening = m_database.open();
    co_await opening;
}

QCoro::Task<GroupRecordList> GroupDatabaseStore::load() {
    auto opening = openDatabase();
    co_await opening;
    // The second pass ends the loop because the conversion deletes the legacy record in the commit
    // that writes its replacements. If the conversion throws, the load fails and the legacy record
    // stays for the next load.
    for (;;) {
        auto job = [](SqlDatabase& db) {
            std::pair<GroupRecordList, std::optional<std::string>> out;
            auto records = db.prepare(kListRecords);
            records.bindAll(std::string(kNamespace));
            while (records.step()) {
                std::string id = records.text(0);
                std::string data = records.text(1);
                if (id == kLegacyStateKey) out.second = data;
                out.first.emplace_back(std::move(id), std::move(data));
            }
            // The posts are not read in this case, because the caller converts the legacy record
            // and drops this list.
            if (out.second) return out;
            auto posts = db.prepare(GroupDatabaseStore::kPostListQuery);
            while (posts.step()) {
                out.first.emplace_back(messageKey(posts.integer(0), posts.text(1), posts.text(2)), posts.text(3));
            }
            return out;
        };
        auto reading = m_database.run(std::move(job));
        auto [listed, legacy] = co_await reading;
        if (legacy) {
            auto converting = convertLegacy(std::move(*legacy));
            co_await converting;
            continue;
        }
        // A later entry under the same key replaces the earlier one, keeping
        // the first one's place.
        GroupRecordList out;
        std::map<std::string, std::size_t> places;
        for (auto& [key, text] : listed) {
            // The entries a=1, b=2, a=3 come out as a=3, b=2. Posts are listed after the feature
            // records, so a messages row wins over a feature record with the same key.
            const auto [place, fresh] = places.try_emplace(key, out.size());
            if (fresh) {
                out.emplace_back(key, std::move(text));
            } else {
                out[place->second].second = std::move(text);
            }
        }
        co_return out;
    }
}

QCoro::Task<void> GroupDatabaseStore::convertLegacy(std::string state) {
    GroupRecordList records;
    const Value parsed = parseJson(state);
    const Value* groups = parsed.map() ? parsed.map()->find("groups") : nullptr;
    if (!groups || !groups->list()) throw FormatError(kInvalidLegacyGroup);
    // The records are all built before anything is written, so one invalid group or post stops the
    // whole conversion and leaves the database as it was.
    for (const Value& entry : *groups->list()) {
        if (!entry.map()) throw FormatError(kInvalidLegacyGroup);
        std::optional<PrivateGroup> group;
        try {
            group.emplace(PrivateGroup::restore(*entry.map()));
            // The owner must be among the members and the signature must verify. A FormatError
            // from any of these steps reaches the caller as kInvalidLegacyGroup.
            if (group->member(group->owner()) == nullptr) throw FormatError(kInvalidLegacyGroup);
            PrivateGroup::verifyManifest(group->manifest(), group->signature());
        } catch (const FormatError&) {
            throw FormatError(kInvalidLegacyGroup);
        }
        const std::string id = group->id();
        records.emplace_back("group|" + id, toJsonText(Value(group->toJson(false))));
        for (const auto& message : group->messages) {
            if (!message) continue;
            ValueMap post = *message;
            const std::string* idText = textMember(post, "id");
            if (!idText) throw FormatError(kInvalidLegacyGroup);
            // A copy: the edits below may move the map's entries.
            const std::string postId = *idText;
            // Just the pending states change: {a: pending, b: read} becomes {a: failed, b: read},
            // which projectStates turns into failed where it would have said pending.
            if (const Value* status = post.find("status"); status && status->map()) {
                ValueMap failed;
                for (const auto& [member, value] : *status->map()) {
                    const std::string* text = value.text();
                    failed.append(member, text && *text == "pending" ? Value("failed") : value);
                }
                post.set(Value("status"), Value(std::move(failed)));
            }
            const std::string* author = textMember(post, "author");
            const PeerProfile* profile = author ? group->member(*author) : nullptr;
            // An author who is no member keeps the device id as name. A post without an author
            // gets an empty name here, but projectPost then rejects it and with it the whole
            // conversion.
            const std::string authorName = profile ? profile->name : author ? *author : std::string();
            // Both names are stored in the post because projectPost sees the post alone and would
            // otherwise fall back to the bare ids.
            post.set(Value("authorName"), Value(authorName));
            post.set(Value("groupName"), Value(group->name()));
            std::string key(kMessagePrefix);
            key.append(id).append("|").append(postId);
            records.emplace_back(std::move(key), toJsonText(Value(std::move(post))));
        }
    }
    // Writing the new records and deleting the legacy one share a transaction, so a failure cannot
    // leave half of each. The last argument makes new rows take the post's own time as createdAt.
    auto committing = commitRecords(std::move(records), {kLegacyStateKey}, {}, true);
    co_await committing;
}

QCoro::Task<void> GroupDatabaseStore::commit(GroupRecordList upserts, std::vector<std::string> deletes,
                                             std::function<bool()> canAdmit) {
    auto committing = commitRecords(std::move(upserts), std::move(deletes), std::move(canAdmit), false);
    co_await committing;
}

QCoro::Task<void> GroupDatabaseStore::commitLeavingSync(GroupRecordList upserts, std::vector<std::string> deletes,
                                                        std::function<bool()> canAdmit) {
    // The last argument is what sets this apart from commit: it makes the job open an
    // UnsyncedCommitScope.
    auto committing = commitRecords(std::move(upserts), std::move(deletes), std::move(canAdmit), false, false);
    co_await committing;
}

QCoro::Task<void> GroupDatabaseStore::commitRecords(GroupRecordList upserts, std::vector<std::string> deletes,
                                                    std::function<bool()> canAdmit, bool importingLegacy,
                                                    bool synced) {
    auto opening = openDatabase();
    co_await opening;
    // It lives in the coroutine frame, so the mutation lasts across the awaited job and until the
    // admissions are marked.
    const DatabaseService::MessageMutation mutation(m_database);
    // A first refusal before any work is queued. The job asks the same check again at its start
    // and before it commits, since the answer can change while it waits.
    if (canAdmit && !canAdmit()) throw GroupAdmissionCancelled();

    // The admissions this commit can adopt: those held for a post it writes.
    std::vector<std::shared_ptr<Held>> held;
    // Keeps the checks owned by this coroutine until the job has finished, beside the questions
    // that the job asks through checkOnLoop.
    std::vector<std::shared_ptr<const AdmissionCheck>> checks;
    std::vector<JobAdoption> adoptions;
    for (const auto& [key, text] : upserts) {
        const auto parsed = parseMessageKey(key);
        if (!parsed) continue;
        const auto found = m_admissions.find({parsed->group, parsed->post});
        // An admission already used is passed over, so a later commit of the same post within the
        // action writes the row without adopting again.
        if (found == m_admissions.end() || found->second->adopted) continue;
        // A copy of the pointer, because withSourceAdmission may erase the map entry while this
        // commit is waiting, and the entry is still needed after the job.
        const std::shared_ptr<Held> entry = found->second;
        const std::shared_ptr<GroupSourceAdmission> admission = entry->admission;
        auto current = std::make_shared<const AdmissionCheck>([admission] { return admission->holdsCurrent(); });
        auto committable = std::make_shared<const AdmissionCheck>([admission] { return admission->canCommit(); });
        adoptions.push_back(JobAdoption{*parsed, admission->adoption(), m_database.checkOnLoop(current),
                                        m_database.checkOnLoop(committable)});
        checks.push_back(std::move(current));
        checks.push_back(std::move(committable));
        held.push_back(entry);
    }

    const auto admit = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    // The captures are evaluated here on the loop, before the job moves to the worker. The clocks
    // are read once, so the rows of one commit share the same update time.
    auto job = [upserts = std::move(upserts), deletes = std::move(deletes), adoptions = std::move(adoptions),
                importingLegacy, localId = m_localId ? m_localId() : std::string(),
                updated = m_database.nowMilliseconds(), updatedAt = formatLocalIsoDateTime(m_database.now()),
                createdAt = m_database.messageCreationTimestamp(), synced,
                canAdmit = m_database.checkOnLoop(admit)](SqlDatabase& db) {
        CommitOutcome outcome;
        std::optional<UnsyncedCommitScope> unsynced;
        // Opened before the transaction and therefore destroyed after it, so the scope covers the
        // commit or the rollback entirely.
        if (!synced) unsynced.emplace(db);
        SqlTransaction transaction(db);
        requireAdmitted(canAdmit);
        const std::string nameSpace(kNamespace);
        // Deletes run before upserts, so a key present in both ends up written.
        for (const auto& key : deletes) {
            if (const auto parsed = parseMessageKey(key)) {
                db.prepare(kPostDelete).bindAll(conversationOf(parsed->group), uniqueIdOf(*parsed)).run();
            } else {
                db.prepare(kRecordDelete).bindAll(nameSpace, key).run();
            }
        }
        for (const auto& [key, text] : upserts) {
            const auto parsed = parseMessageKey(key);
            if (!parsed) {
                db.prepare(kRecordUpsert).bindAll(nameSpace, key, text, updated).run();
                continue;
            }
            ValueMap post = decodePost(text);
            GroupPostRow row = projectPost(post, *parsed, localId);
            // The order matters: the projection gives the plain row, this step puts local state
            // back, and an adoption then has the last word. Serializing comes after all three
            // because the last two may change the post as well.
            preserveLocalAttachment(db, post, row);
            for (std::size_t index = 0; index < adoptions.size(); ++index) {
                const JobAdoption& adoption = adoptions[index];
                if (adoption.key.group != parsed->group || adoption.key.post != parsed->post) continue;
                if (std::find(outcome.adopted.begin(), outcome.adopted.end(), index) != outcome.adopted.end()) continue;
                requireAdmitted(adoption.holdsCurrent);
                if (adoption.apply) adoption.apply(db, post, row);
                outcome.adopted.push_back(index);
            }
            const std::string groupData = toJsonText(Value(post));
            // This value matters for an insert alone; an update leaves the existing createdAt in
            // place.
            const std::string rowCreatedAt = importingLegacy ? row.dateTime : createdAt;
            const bool inserted = writeRow(db, row, groupData, updatedAt, rowCreatedAt);
            // Requiring a fresh insert keeps a rewrite of the same post from recording its arrival
            // twice, and posts of this device record none. A check-in that does not parse is
            // ignored while the post itself is still stored.
            if (inserted && !row.sent) {
                if (const Value* arrival = post.find("arrival")) {
                    if (const auto checkIn = ArrivalCheckIn::tryParse(*arrival)) {
                        const std::string* authorName = textMember(post, "authorName");
                        const std::string* groupName = textMember(post, "groupName");
                        ArrivalIngress::record(transaction, row.fromDeviceId,
                                               authorName ? *authorName : row.fromDeviceId, parsed->post, *checkIn,
                                               updated, parsed->group, groupName ? *groupName : parsed->group);
                        outcome.arrivalChanged = true;
                    }
                }
            }
        }
        // A refusal here throws before the transaction commits, so the writes above, including
        // those of an adoption, are not committed.
        requireAdmitted(canAdmit);
        for (const std::size_t index : outcome.adopted) requireAdmitted(adoptions[index].canCommit);
        transaction.commit();
        return outcome;
    };
    auto running = m_database.run(std::move(job));
    const CommitOutcome outcome = co_await running;
    // Reached after a successful commit only. If the job throws, the await rethrows it and the
    // admission stays unmarked, so another commit during the action can still adopt it.
    for (const std::size_t index : outcome.adopted) {
        held[index]->adopted = true;
        held[index]->admission->markAdopted();
    }
    if (outcome.arrivalChanged) m_database.signalArrivalIngress();
}

QCoro::Task<void> GroupDatabaseStore::withSourceAdmission(std::shared_ptr<GroupSourceAdmission> admission,
                                                          std::function<QCoro::Task<void>()> action) {
    if (!admission) throw ArgumentError("Group source admission missing");
    const PostKey key{admission->groupId(), admission->postReference()};
    // No suspension lies between this test and the insertion below, so two calls on the loop
    // cannot both claim the same post.
    if (m_admissions.contains(key)) throw StateError(kAdmissionPending);
    auto entry = std::make_shared<Held>();
    entry->admission = std::move(admission);
    m_admissions.emplace(key, entry);
    // Released however the action ends, and only when it is still this one.
    struct Release {
        std::map<PostKey, std::shared_ptr<Held>>& admissions;
        PostKey key;
        std::shared_ptr<Held> entry;
        ~Release() {
            // The pointer comparison keeps this from erasing an entry that another call has placed
            // under the same key.
            const auto found = admissions.find(key);
            if (found != admissions.end() && found->second == entry) admissions.erase(found);
        }
    };
    const Release release{m_admissions, key, entry};
    // The action is a by-value parameter and so lives in this coroutine's frame. That keeps the
    // captures of a coroutine lambda alive while its task is awaited.
    auto running = action();
    co_await running;
}

}  // namespace ulvox
