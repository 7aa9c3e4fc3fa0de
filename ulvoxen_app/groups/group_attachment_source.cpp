/*
 * Posts a picked file into a group and keeps the file on disk and the message row in step across
 * failures and restarts. A gesture runs from post() through runPost(), which prepares, reads and
 * digests the file, records an intent in the database, writes the file and hands over to
 * writeAndPost(). There the engine posts under an Adoption, whose database step deletes the intent
 * and fills in the row's file together. An intent that is still recorded afterwards means the row
 * did not take the file, and cleanup() removes both, be it after the post, at start-up, at erasure
 * or at close. Any wait can see the group, the clock or the history change, so the work is tested
 * again after most of them and retires for good once a test fails.
 */
#include "ulvoxen_app/groups/group_attachment_source.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QMimeDatabase>
#include <QObject>
#include <QString>
#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_attachment_binding.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/files/metadata/iso_metadata.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/groups/group_source_admission.h"
#include "ulvoxen_app/groups/group_source_row.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

constexpr std::size_t kSourceMimeHeadBytes = 64;

// The column order is relied on in runPost(), which reads the values by index into a
// GroupSourceRow.
constexpr const char* kReadPostedGesture =
    "SELECT sent, fromDeviceId, messageType, filePath, groupData FROM messages "
    "WHERE conversationId = ?1 AND uniqueId = ?2 LIMIT 1";
constexpr const char* kCountIntents = "SELECT COUNT(*) FROM feature_records WHERE namespace = ?1";
constexpr const char* kInsertIntent = "INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kListIntents = "SELECT id, data FROM feature_records WHERE namespace = ?1 ORDER BY updated, id";
// The data is matched as well as the id, so a record rewritten meanwhile is not removed. Callers
// test that exactly one row went and raise otherwise.
constexpr const char* kDeleteIntent = "DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2 AND data = ?3";

std::string sourceDigestOf(ByteView bytes) { return hexEncode(crypto::sha256(bytes)); }

// Large files are digested off the event loop.
QCoro::Task<std::string> sourceDigest(std::shared_ptr<const Bytes> bytes) {
    if (static_cast<std::int64_t>(bytes->size()) <= GroupAttachmentSource::kInPlaceDigestBytes) {
        co_return sourceDigestOf(*bytes);
    }
    // The lambda holds its own share of the bytes, so they outlive the worker's digest even if the
    // waiting coroutine is gone.
    auto future = QtConcurrent::run([bytes] { return sourceDigestOf(*bytes); });
    std::string hex = co_await future;
    co_return hex;
}

// Derived from the id alone, so clean() can work out the same storage place after a restart. The
// result is 77 characters whatever the length of the id: 13 of prefix and 64 hex digits.
std::string sourceStorageIdOf(const std::string& id) {
    return "group-source:" + hexEncode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())));
}

std::optional<std::string> sourceMimeTypeOf(const std::string& name, ByteView head) {
    const QMimeDatabase database;
    const QByteArray data(reinterpret_cast<const char*>(head.data()),
                          static_cast<qsizetype>(std::min(head.size(), kSourceMimeHeadBytes)));
    const QMimeType type = database.mimeTypeForFileNameAndData(QString::fromStdString(name), data);
    // Qt answers its default type, application/octet-stream, when it recognises nothing; that is
    // passed on as no type at all.
    if (!type.isValid() || type.isDefault()) return std::nullopt;
    return type.name().toStdString();
}

// Null both when the group has no record and when its record is empty. The pointer is borrowed
// from the engine's state, so use it before the next co_await and do not keep it.
const PrivateGroup* liveSourceGroup(PrivateGroupEngine& engine, const std::string& group) {
    const GroupRecord* record = engine.state().tables.groups.find(group);
    return record == nullptr || !*record ? nullptr : record->get();
}

}  // namespace

// --- One gesture ---------------------------------------------------------

struct GroupAttachmentSource::Work {
    // Not owned: the engine has to outlive the work, as current() reads it at each test.
    PrivateGroupEngine* engine = nullptr;
    std::string group;
    std::string reference;
    std::string author;
    std::string text;
    std::shared_ptr<const AttachmentSource> file;
    bool ptt = false;
    Foreground foreground;
    // Starts the work's lifetime, and also serves as the post's action time and the intent's
    // update time.
    ProtocolTime createdAt;
    // The group's state at the start of the gesture, as snapshotOf() wrote it; a different text
    // later retires the work.
    std::string snapshot;
    bool retired = false;
    // Shared by the first caller, by callers that repeat the gesture while it runs, and by
    // drain().
    SharedResult<std::string> done;

    // For group "g1" and reference "dev:tok" this gives "group:g1:dev:tok". It keys the running
    // works and is looked up as the message's uniqueId.
    std::string id() const { return "group:" + group + ":" + reference; }

    ProtocolTime now() const {
        // The engine's own time, read as the engine reads it.
        return engine->inputs().now ? engine->inputs().now() : ProtocolTime{};
    }

    // GroupAdmissionCancelled unless the engine and the group still admit
    // this device's posts; the text every later test compares.
    static std::string snapshotOf(PrivateGroupEngine& engine, const std::string& group) {
        if (engine.closed()) throw GroupAdmissionCancelled();
        const PrivateGroupEngineInputs& inputs = engine.inputs();
        const PrivateGroup* record = liveSourceGroup(engine, group);
        const PeerProfile local = inputs.localProfile ? inputs.localProfile() : PeerProfile{};
        // A missing permitted hook counts as a refusal, while the missing blocked and
        // contactRevision hooks below fall back to false and 0.
        if (record == nullptr || !record->accepted || record->declined ||
            std::find(record->joined.begin(), record->joined.end(), local.id) == record->joined.end() ||
            !inputs.permitted || !inputs.permitted(*record)) {
            throw GroupAdmissionCancelled();
        }
        // Sorted in a copy, so that members listed in another order do not change the snapshot.
        std::vector<std::string> joined = record->joined;
        // std::string orders UTF-8 by bytes, which is not UTF-16 order.
        std::sort(joined.begin(), joined.end(), [](const std::string& a, const std::string& b) {
            // QString compares UTF-16 units. U+1F600 starts with D83D there and sorts before
            // U+FF5E, while in UTF-8 its F0 byte sorts after EF.
            return QString::fromStdString(a) < QString::fromStdString(b);
        });
        ValueList joinedList;
        for (const auto& member : joined) joinedList.emplace_back(member);
        // Blocking a member or a new revision of a contact changes this list, and so retires the
        // works running in the group.
        ValueList roster;
        for (const PeerProfile& member : record->members()) {
            const bool blocked = inputs.blocked && inputs.blocked(member.id);
            const std::int64_t revision = inputs.contactRevision ? inputs.contactRevision(member.id) : 0;
            roster.emplace_back(ValueList{Value(member.id), Value(blocked), Value(revision)});
        }
        // The values are told apart by position and the text is compared, not parsed. Missing
        // inputs get fixed fallbacks, so two readings of an unchanged state give the same text.
        ValueList snapshot;
        snapshot.emplace_back(local.id);
        snapshot.push_back(local.identity ? Value(*local.identity) : Value());
        snapshot.emplace_back(inputs.identity ? inputs.identity->publicKeys() : ValueMap{});
        snapshot.emplace_back(record->manifest());
        snapshot.emplace_back(record->signature());
        snapshot.emplace_back(std::move(joinedList));
        snapshot.emplace_back(inputs.policyGeneration ? inputs.policyGeneration() : std::int64_t{0});
        snapshot.emplace_back(std::move(roster));
        return toJsonText(Value(std::move(snapshot)));
    }

    // Retires the work at the first test that fails or raises.
    bool current(bool withForeground) {
        // Retirement is one-way: a group that changes and then changes back does not revive the
        // work.
        if (retired) return false;
        try {
            const ProtocolTime at = now();
            // A missing foreground callback passes. The age must be below the limit, so a work
            // exactly that old is refused, and so is one whose clock has gone back before
            // createdAt.
            const bool holds = (!withForeground || !foreground || foreground()) &&
                               snapshotOf(*engine, group) == snapshot &&
                               at - createdAt < std::chrono::microseconds(kWorkLifeMicroseconds) && at >= createdAt;
            if (!holds) retired = true;
        } catch (...) {
            // snapshotOf() raises when the group no longer admits posts; here that becomes a plain
            // "no longer current".
            retired = true;
        }
        return !retired;
    }
};

// The intent of the work's attachment, as recorded.
struct GroupAttachmentSource::Intent {
    // Carries the binding, the destination path and the exact record text; the deletions match on
    // that text.
    GroupAttachmentWrite write;
    std::string storageId;
};

// What the post's commit adopts: the intent becomes the row's file.
class GroupAttachmentSource::Adoption final : public GroupSourceAdmission {
public:
    Adoption(GroupAttachmentSource& source, WorkPtr work, std::shared_ptr<Intent> intent)
        : m_source(source), m_work(std::move(work)), m_intent(std::move(intent)) {}

    std::string groupId() const override { return m_work->group; }
    std::string postReference() const override { return m_work->reference; }
    bool holdsCurrent() const override { return m_source.current(m_work); }
    bool canCommit() const override { return m_source.current(m_work); }
    // writeAndPost() reads this flag once the admission has returned, and raises kNotAdopted if it
    // is still unset.
    void markAdopted() override { m_adopted = true; }
    bool adopted() const { return m_adopted; }

    std::function<void(SqlDatabase&, ValueMap&, GroupPostRow&)> adoption() const override {
        const PrivateGroup* live = liveSourceGroup(*m_work->engine, m_work->group);
        // The refusal is put into the returned step, so a vanished group fails where the adoption
        // is run and not while it is being built.
        if (live == nullptr) return [](SqlDatabase&, ValueMap&, GroupPostRow&) { throw GroupAdmissionCancelled(); };
        const GroupAttachmentWrite& write = m_intent->write;
        const GroupAttachment& attachment = write.binding().attachment();
        // Everything is captured by value, so the database step reads neither the engine nor the
        // work. The manifest and signature are those of this moment and are compared below with
        // the stored group.
        return [author = m_work->author, reference = m_work->reference, group = m_work->group,
                descriptor = toJsonText(Value(attachment.toJson())), id = write.binding().id(), data = write.data(),
                path = write.path(), fileName = attachment.fileName(), fileSize = attachment.fileSize(),
                fileHash = attachment.fileHash(), ptt = attachment.ptt(), manifest = live->manifest(),
                signature = live->signature()](SqlDatabase& db, ValueMap& post, GroupPostRow& row) {
            const std::string* postAuthor = post.get("author").text();
            const std::string* postId = post.get("id").text();
            const Value& postAttachment = post.get("attachment");
            // The post being committed has to be the one the intent was recorded for: same author,
            // same reference, sent from here, and an attachment whose JSON text equals the
            // descriptor.
            if (postAuthor == nullptr || *postAuthor != author || postId == nullptr || *postId != reference ||
                !row.sent || postAttachment.map() == nullptr || toJsonText(postAttachment) != descriptor) {
                throw StateError(kUnbound);
            }
            // The group as this very transaction sees it.
            const auto stored = FeatureStore::readInJob(db, GroupDatabaseStore::kNamespace, "group|" + group);
            if (!stored) throw GroupAdmissionCancelled();
            std::optional<PrivateGroup> restored;
            try {
                Value parsed = parseJson(*stored);
                ValueMap* map = parsed.map();
                if (map == nullptr) throw GroupAdmissionCancelled();
                // The tests below need the manifest, signature and membership, so the restore is
                // given an empty message list in place of the stored one.
                map->set("messages", Value(ValueList{}));
                restored.emplace(PrivateGroup::restore(*map));
            } catch (const FormatError&) {
                // A stored group that cannot be parsed or restored cancels the admission; the
                // caller does not see a format error.
                throw GroupAdmissionCancelled();
            }
            // Catches a group that was changed, left or declined between building this step and
            // running it.
            if (restored->manifest() != manifest || restored->signature() != signature || !restored->accepted ||
                restored->declined ||
                std::find(restored->joined.begin(), restored->joined.end(), author) == restored->joined.end()) {
                throw GroupAdmissionCancelled();
            }
            // Deleting the intent and filling in the row belong to one transaction. After the
            // commit cleanup() finds no record and leaves the file to the row; if the commit fails
            // the intent is still there and the file can be removed.
            db.prepare(kDeleteIntent).bindAll(std::string(kNamespace), id, data).run();
            if (db.changes() != 1) throw StateError(kIntentChanged);
            row.messageType = "file";
            row.filePath = path;
            row.fileName = fileName;
            row.fileSize = fileSize;
            row.fileHash = fileHash;
            row.ptt = ptt;
            row.pttPlayed = false;
            GroupDatabaseStore::projectGroupAttachmentStatus(post, row);
        };
    }

private:
    GroupAttachmentSource& m_source;
    WorkPtr m_work;
    std::shared_ptr<Intent> m_intent;
    bool m_adopted = false;
};

// --- The source ------------------------------------------------------------

GroupAttachmentSource::GroupAttachmentSource(MessageHistoryGuards& guards, GroupAttachmentInbox& inbox,
                                             MediaOptimizationService& media, GroupDatabaseStore& store)
    : m_guards(guards), m_inbox(inbox), m_media(media), m_store(store) {
    // The adoption deletes the intent and writes the message row in one transaction, which needs
    // one database for both. The guards must be shared too, so that an erasure seen by the inbox
    // is also seen here.
    if (&store.database() != &inbox.store().database() || &inbox.guards() != &guards) {
        throw ArgumentError(kSharedDatabase);
    }
    // Raises when the inbox already has a source or is closing. Once attached, the inbox can close
    // this source through the callback.
    m_detachSource = m_inbox.attachSource([this]() -> QCoro::Task<void> { return close(); });
    try {
        m_removeGuard = m_guards.registerGuard(
            [this](MessageHistoryScope scope, MessageHistoryContinuation next) -> QCoro::Task<void> {
                return duringErasure(std::move(scope), std::move(next));
            });
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the inbox would otherwise
        // keep a callback to an object that no longer exists.
        m_detachSource();
        throw;
    }
    // Marks affected works as soon as the guards report a change, without waiting for
    // duringErasure() to reach them.
    m_historyChanges = QObject::connect(&m_guards, &MessageHistoryGuards::changed, [this] { retireAffected(); });
}

GroupAttachmentSource::~GroupAttachmentSource() {
    QObject::disconnect(m_historyChanges);
    // The two flags are set by closeSteps(), so nothing is removed or detached a second time after
    // a close.
    if (!m_guardRemoved && m_removeGuard) m_removeGuard();
    if (!m_sourceDetached && m_detachSource) m_detachSource();
}

DatabaseService& GroupAttachmentSource::database() const { return m_store.database(); }
std::string GroupAttachmentSource::localId() const { return m_store.localId(); }

std::function<void()> GroupAttachmentSource::attachTransport(TransportClose closeTransport) {
    if (m_closing || m_closed || m_transportClose) throw StateError(kTransportAttached);
    // The token ties a detach to its own attach. If attach 1 is detached and attach 2 follows,
    // calling the first detach again finds token 2 and leaves the new transport in place.
    const std::uint64_t token = ++m_transportToken;
    m_transportClose = std::move(closeTransport);
    return [this, token] {
        if (m_transportToken == token) m_transportClose = nullptr;
    };
}

// The tests go from wide to narrow and the first that applies decides: a scope with a message id
// is judged by that id alone, whatever devices it names. Without one, the group conversation and
// the author are the two ends compared.
bool GroupAttachmentSource::affects(const MessageHistoryScope& scope, const Work& work) {
    if (!scope.groups) return false;
    if (scope.allPrivate) return true;
    if (scope.messageId) return *scope.messageId == work.id();
    return scope.namesDevices("group:" + work.group, work.author);
}

// The counterpart of affects() for recorded intents, which may come from an earlier run and have
// no Work, so the id is all there is to go by.
bool GroupAttachmentSource::coversIntent(const MessageHistoryScope& scope, const std::string& id) {
    if (!scope.groups) return false;
    if (scope.allPrivate) return true;
    if (scope.messageId) return *scope.messageId == id;
    for (const auto& end : {scope.firstDeviceId, scope.secondDeviceId}) {
        // The added colon keeps groups with a common beginning apart: "group:ab" becomes
        // "group:ab:", which does not match "group:abc:x". Ends that name no group are passed
        // over.
        if (end && end->rfind("group:", 0) == 0 && id.rfind(*end + ":", 0) == 0) return true;
    }
    return false;
}

bool GroupAttachmentSource::current(const WorkPtr& work, bool foreground) const {
    // A failure inside work->current() retires the work for good; the other conditions in this
    // method refuse it without marking it.
    if (m_closing || m_closed || !m_inbox.storageCurrent() || !work->current(foreground)) return false;
    const Work& held = *work;
    return !m_guards.erasingWhere([&held](const MessageHistoryScope& scope) { return affects(scope, held); });
}

void GroupAttachmentSource::check(const WorkPtr& work, bool foreground) const {
    if (!current(work, foreground)) throw GroupAdmissionCancelled();
}

void GroupAttachmentSource::retireAffected() {
    for (const auto& [id, work] : m_works) {
        const Work& held = *work;
        if (m_guards.erasingWhere([&held](const MessageHistoryScope& scope) { return affects(scope, held); })) {
            // Only marked here, so the map is not changed while it is walked. The work leaves the
            // map when its own coroutine ends.
            work->retired = true;
        }
    }
}

QCoro::Task<void> GroupAttachmentSource::ready() {
    if (m_closing || m_closed) throw StateError(kClosed);
    if (!m_ready) {
        m_recoveryStarted = true;
        // Callers that arrive during the recovery wait for the same run, and a successful one is
        // kept, so later calls pass through.
        m_ready = SharedResult<void>::fromTask(recover());
    }
    // Held as a copy, since another waiter may reset m_ready while this one is suspended.
    const SharedResult<void> running = *m_ready;
    try {
        co_await running;
    } catch (...) {
        // A failed recovery is started again by the next call.
        if (m_ready && m_ready->sameAs(running)) m_ready.reset();
        throw;
    }
}

QCoro::Task<void> GroupAttachmentSource::recover() {
    // The inbox's start-up comes first because records() demands the storage ownership that the
    // inbox holds.
    auto opening = m_inbox.ready();
    co_await opening;
    auto listing = records();
    const std::map<std::string, std::string> intents = co_await listing;
    // Gestures wait for this recovery before they record an intent, so those found here belong to
    // no running gesture. One that cannot be cleaned is logged and keeps its record, and does not
    // hold up the start.
    for (const auto& [id, data] : intents) {
        try {
            auto cleaning = cleanup(id);
            co_await cleaning;
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "Group source intent left for a later start:" << error.what();
        }
    }
}

void GroupAttachmentSource::requireOwned() const {
    if (!m_inbox.storageOwned()) throw StateError(kNotOwned);
}

QCoro::Task<std::map<std::string, std::string>> GroupAttachmentSource::records() {
    requireOwned();
    auto job = [](SqlDatabase& db) {
        auto statement = db.prepare(kListIntents);
        statement.bindAll(std::string(kNamespace));
        std::map<std::string, std::string> out;
        while (statement.step()) out.emplace(statement.text(0), statement.text(1));
        return out;
    };
    auto running = database().run(std::move(job));
    std::map<std::string, std::string> out = co_await running;
    // Tested again because the ownership may have been lost while the query ran; the list is then
    // not handed out.
    requireOwned();
    co_return out;
}

QCoro::Task<void> GroupAttachmentSource::cleanup(std::string id) {
    // One cleanup per intent at a time: a second caller shares the first.
    SharedResult<void> running;
    if (const auto found = m_cleanups.find(id); found != m_cleanups.end()) {
        running = found->second;
    } else {
        running = SharedResult<void>::fromTask(clean(id));
        // A cleanup that finished at once has nobody left to share it, so it is not entered.
        if (!running.isFinished()) m_cleanups.emplace(id, running);
    }
    // The failure is held back so that the entry is removed on both outcomes; a failed run left in
    // the map would be handed to later callers.
    std::exception_ptr error;
    try {
        co_await running;
    } catch (...) {
        error = std::current_exception();
    }
    // Several waiters resume from one run. The first removes the entry, and the comparison keeps
    // the others from removing a newer run under the same id.
    if (const auto found = m_cleanups.find(id); found != m_cleanups.end() && found->second.sameAs(running)) {
        m_cleanups.erase(found);
    }
    if (error) std::rethrow_exception(error);
}

QCoro::Task<void> GroupAttachmentSource::clean(std::string id) {
    auto listing = records();
    const std::map<std::string, std::string> intents = co_await listing;
    const auto record = intents.find(id);
    // No record means that a row adopted the file or an earlier cleanup finished. The file is not
    // touched, so calling this again after a successful post does no harm to it.
    if (record == intents.end()) co_return;
    const GroupAttachmentWrite write = GroupAttachmentWrite::restore(id, record->second);
    // runPost() names this device as both author and recipient, so a record where the two differ
    // was not made by it.
    if (write.binding().author() != write.binding().recipient()) throw StateError(kUnboundIntent);
    AttachmentStore& attachments = m_inbox.attachments();
    auto preparing =
        attachments.prepare(sourceStorageIdOf(id), write.binding().attachment().fileName(), AttachmentStorageDomain::group);
    const OwnedAttachmentTarget target = co_await preparing;
    requireOwned();
    // The place is derived afresh from the id and file name and must equal the recorded path
    // before anything is discarded, so a record cannot direct the removal at some other file.
    if (target.path != write.path()) throw StateError(kForeignPath);
    // The store is asked whether the path is still in use, and its answer goes along with the
    // discard.
    auto retaining = m_inbox.store().retainsPath(write.path());
    const bool retained = co_await retaining;
    auto discarding = attachments.discardPrepared(write.path(), retained);
    co_await discarding;
    requireOwned();
    // The record goes last. If the discard fails the intent remains, and a later cleanup can still
    // find the file.
    auto job = [id, data = write.data()](SqlDatabase& db) {
        db.prepare(kDeleteIntent).bindAll(std::string(kNamespace), id, data).run();
        if (db.changes() != 1) throw StateError(kCleanupOwnership);
    };
    auto deleting = database().run(std::move(job));
    co_await deleting;
}

QCoro::Task<std::string> GroupAttachmentSource::post(std::string actionToken, Foreground foreground,
                                                     PrivateGroupEngine& engine,
                                                     std::shared_ptr<const AttachmentSource> file, std::string group,
                                                     bool noFastRoute, bool ptt, std::string text) {
    static const std::regex kToken("^[A-Za-z0-9_-]{24}$");
    // The engine must write through this very store, because the adoption is attached to m_store
    // and would not be reached by a post that goes elsewhere.
    if (m_closing || m_closed || engine.inputs().store.get() != static_cast<GroupStore*>(&m_store) ||
        !std::regex_match(actionToken, kToken) || !engine.inputs().identity || !file) {
        throw StateError(kInvalidAdmission);
    }
    // Built from the identity and the caller's token, so repeating a gesture with its token leads
    // to the same id, and from there to the running work or the stored row.
    const std::string reference = engine.inputs().identity->id() + ":" + actionToken;
    const std::string id = "group:" + group + ":" + reference;
    if (const auto running = m_works.find(id); running != m_works.end()) {
        const WorkPtr& work = running->second;
        // The same picked file is the same object the caller holds.
        if (work->file != file || work->text != text || work->ptt != ptt) throw StateError(kDifferentContent);
        // Copied before the wait, because `work` refers into the map and that entry is erased when
        // the gesture ends.
        const SharedResult<std::string> done = work->done;
        std::string joined = co_await done;
        co_return joined;
    }
    // Tested after the lookup above, so a repeated gesture can still join its running work when
    // all places are taken.
    if (m_works.size() >= kMaxWorks) throw IncomingFileCapacityReached();

    auto work = std::make_shared<Work>();
    work->engine = &engine;
    work->group = group;
    work->reference = reference;
    work->author = engine.inputs().localProfile ? engine.inputs().localProfile().id : std::string();
    work->text = std::move(text);
    work->file = std::move(file);
    work->ptt = ptt;
    work->foreground = std::move(foreground);
    work->createdAt = work->now();
    // Raises when the group admits no posts. The work is not yet in the map, so a refusal leaves
    // nothing behind.
    work->snapshot = Work::snapshotOf(engine, group);
    // Entered before the body starts: the body may run and finish at once, and its Leave has to
    // find the entry to erase it.
    m_works.emplace(id, work);

    // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
    // coroutine's frame, while captures would go with the temporary lambda object.
    auto body = [](GroupAttachmentSource* self, WorkPtr held, std::string token,
                   bool withoutFastRoute) -> QCoro::Task<std::string> {
        struct Leave {
            GroupAttachmentSource* self;
            WorkPtr work;
            // Runs on success and on failure alike, so the place counted against kMaxWorks is
            // given back either way.
            ~Leave() {
                const auto found = self->m_works.find(work->id());
                if (found != self->m_works.end() && found->second == work) self->m_works.erase(found);
            }
        };
        const Leave leave{self, held};
        auto running = self->runPost(held, std::move(token), withoutFastRoute);
        std::string reference = co_await running;
        co_return reference;
    };
    work->done = SharedResult<std::string>::fromTask(body(this, work, std::move(actionToken), noFastRoute));
    const SharedResult<std::string> done = work->done;
    std::string posted = co_await done;
    co_return posted;
}

QCoro::Task<std::string> GroupAttachmentSource::runPost(WorkPtr work, std::string actionToken, bool noFastRoute) {
    auto starting = ready();
    co_await starting;
    // The foreground test is left out up to the lookup's answer, so a gesture that was already
    // posted can be confirmed after the app has gone to the background.
    check(work, false);

    const std::string conversation = "group:" + work->group;
    auto lookup = [conversation, uniqueId = work->id()](SqlDatabase& db) {
        auto statement = db.prepare(kReadPostedGesture);
        statement.bindAll(conversation, uniqueId);
        std::optional<GroupSourceRow> row;
        if (statement.step()) {
            // The two empty fields are not part of the query; groupData, the fifth column, goes
            // into the last field.
            row = GroupSourceRow{statement.optionalInteger(0), statement.optionalText(1), statement.optionalText(2),
                                 statement.optionalText(3), std::nullopt,                std::nullopt,
                                 statement.optionalText(4)};
        }
        return row;
    };
    auto looking = database().runQuick(std::move(lookup));
    const std::optional<GroupSourceRow> existing = co_await looking;
    if (existing) {
        // Posted before (a restart in between): answer it, write nothing. The
        // engine that posts is the running one; its start reloads every
        // record, so it is not started again here.
        if (!isPostedGesture(*existing, work->author, work->text, work->ptt)) throw StateError(kDifferentContent);
        check(work, false);
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return std::string(work->reference);
    }

    check(work);
    PrepareAttachmentOptions options;
    options.imageHint = false;
    // The service may answer another source than the picked one, so length, name and content are
    // read from `prepared` from here on.
    auto preparing = m_media.prepareAttachment(work->file, noFastRoute, options);
    const std::shared_ptr<const AttachmentSource> prepared = co_await preparing;
    check(work);

    auto measuring = prepared->length();
    const std::int64_t length = co_await measuring;
    // A push-to-talk clip has to meet its own limit as well as the general one; a negative length
    // is refused too.
    if (length < 0 || length > kMaxFileBytes || (work->ptt && length > kMaxPushToTalkBytes)) {
        throw ArgumentError(kFileTooLarge);
    }

    // Read piece by piece, each admitted; a file that grows or shrinks
    // meanwhile is refused.
    auto bytes = std::make_shared<Bytes>();
    bytes->reserve(static_cast<std::size_t>(length));
    for (;;) {
        const auto start = static_cast<std::int64_t>(bytes->size());
        auto reading = prepared->read(start, start + kReadPieceBytes);
        const Bytes piece = co_await reading;
        if (piece.empty()) break;
        check(work);
        // With a length of 10 and pieces of 4, the reads start at 0, 4 and 8 and the last gives 2
        // bytes. If the file has grown to 11, that last piece has 3 bytes where 2 are left, and is
        // refused. A file that shrank to 9 ends early and fails the comparison after the loop.
        if (static_cast<std::int64_t>(piece.size()) > length - start) throw StateError(kChangedDuringPreparation);
        bytes->insert(bytes->end(), piece.begin(), piece.end());
    }
    check(work);
    if (static_cast<std::int64_t>(bytes->size()) != length) throw StateError(kChangedDuringPreparation);

    const std::string fileName = prepared->name();
    const ByteView head(bytes->data(), std::min<std::size_t>(bytes->size(), kSourceMimeHeadBytes));
    // Done on the bytes in memory and before the digest, so the hash describes what is posted. The
    // byte count has to stay the same, because `length` becomes the attachment's size and
    // writeAndPost() compares the written file with it.
    if (isVideoAttachment(fileName, head) && !removeVideoLocationFromBytes(*bytes)) {
        throw VideoPreparationException();
    }

    std::optional<TalkieOpusOffer> offer;
    if (work->ptt) {
        // The name decides how a clip is checked. An Opus archive is read in full, and its packet
        // count, samples and lookahead go into the offer along with its digest.
        if (fileName == "talkie.opus") {
            const TalkieOpusArchiveContents archive = readTalkieOpusArchive(*bytes, TalkieOpusTransfer::kMaxSamples);
            offer.emplace(actionToken, crypto::sha256(*bytes), length,
                          static_cast<std::int64_t>(archive.packets.size()), archive.samples, archive.lookahead48k);
        } else {
            // The result is not used; a clip the inspection rejects stops the post by raising.
            LocalAacClip::inspect(*bytes);
        }
    }

    // The content does not change any more from here, so a worker thread can digest it while the
    // event loop holds it too.
    const std::shared_ptr<const Bytes> content = bytes;
    auto digesting = sourceDigest(content);
    const std::string fileHash = co_await digesting;
    check(work);

    std::optional<std::string> mimeType;
    if (work->ptt) {
        // Follows the container checked above; the type of a clip is not guessed from its name or
        // first bytes.
        mimeType = offer ? "audio/ogg" : "audio/mp4";
    } else {
        mimeType = sourceMimeTypeOf(fileName, ByteView(content->data(), std::min<std::size_t>(content->size(), kSourceMimeHeadBytes)));
    }
    GroupAttachment attachment(fileHash, mimeType, fileName, work->ptt, length, offer);
    // The author is given twice, as author and as recipient; clean() relies on the two being
    // equal.
    GroupAttachmentBinding binding(std::move(attachment), work->author, work->group, work->author, work->reference);

    const std::string storageId = sourceStorageIdOf(binding.id());
    auto targeting = m_inbox.attachments().prepare(storageId, binding.attachment().fileName(),
                                                   AttachmentStorageDomain::group);
    const OwnedAttachmentTarget target = co_await targeting;
    check(work);
    // Built by restoring the text that is about to be recorded, the way clean() will, so a record
    // that cannot be restored fails here and not at a later start.
    auto intent = std::make_shared<Intent>(
        Intent{GroupAttachmentWrite::restore(binding.id(), binding.writeIntentData(target.path)), storageId});

    // The intent is durable before a byte of the file exists.
    const auto admitted = std::make_shared<const AdmissionCheck>([this, work] { return current(work); });
    const std::int64_t updated =
        std::chrono::duration_cast<std::chrono::milliseconds>(work->createdAt.time_since_epoch()).count();
    // The job is given its admission test through checkOnLoop(), as current() reads state that
    // belongs to the event loop.
    auto recording = [id = binding.id(), data = intent->write.data(), updated,
                      canCommit = database().checkOnLoop(admitted)](SqlDatabase& db) {
        // Counting and inserting share one transaction, so the limit is judged against the records
        // the insert joins.
        SqlTransaction transaction(db);
        if (!admits(canCommit)) throw GroupAdmissionCancelled();
        auto counting = db.prepare(kCountIntents);
        counting.bindAll(std::string(kNamespace));
        counting.step();
        if (counting.integer(0) >= static_cast<std::int64_t>(kMaxIntents)) throw IncomingFileCapacityReached();
        db.prepare(kInsertIntent).bindAll(std::string(kNamespace), id, data, updated).run();
        // Asked a second time just before the commit, so that an erasure or close that began while
        // the job ran keeps the intent from being recorded.
        if (!admits(canCommit)) throw GroupAdmissionCancelled();
        transaction.commit();
    };
    auto committing = database().run(std::move(recording));
    co_await committing;

    // The failure is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the cleanup below has to be awaited.
    std::exception_ptr failure;
    std::string reference;
    try {
        auto writing = target.write(Bytes(*content));
        co_await writing;
        auto posting = writeAndPost(work, intent, std::move(actionToken));
        reference = co_await posting;
    } catch (...) {
        failure = std::current_exception();
    }
    // After an adoption there is no record left and this does nothing; a
    // failing cleanup is raised in place of the post's own failure.
    auto cleaning = cleanup(binding.id());
    co_await cleaning;
    if (failure) std::rethrow_exception(failure);
    co_return reference;
}

QCoro::Task<std::string> GroupAttachmentSource::writeAndPost(WorkPtr work, std::shared_ptr<Intent> intent,
                                                             std::string actionToken) {
    check(work);
    const GroupAttachment& attachment = intent->write.binding().attachment();
    // The file is read back and digested again, so a post is not made unless the bytes on disk
    // match the size and hash it announces.
    auto reading = m_inbox.attachments().read(intent->write.path());
    const Bytes written = co_await reading;
    auto digesting = sourceDigest(std::make_shared<const Bytes>(written));
    const std::string writtenHash = co_await digesting;
    if (static_cast<std::int64_t>(written.size()) != attachment.fileSize() || writtenHash != attachment.fileHash()) {
        throw StateError(kWriteChanged);
    }
    check(work);

    auto adoption = std::make_shared<Adoption>(*this, work, intent);
    const PrivateGroup* live = liveSourceGroup(*work->engine, work->group);
    if (live == nullptr) throw GroupAdmissionCancelled();
    GroupPostRequest request;
    request.groupId = work->group;
    request.text = work->text;
    request.actionTime = work->createdAt;
    request.actionToken = actionToken;
    request.attachment = attachment;
    request.canAdmit = [this, work] { return current(work); };
    // The epoch is read right before the request is handed over, with no wait in between, so it is
    // that of the group as tested here.
    request.expectedEpoch = live->epoch();

    // The action returns nothing, so the posted reference comes back through this shared value.
    auto result = std::make_shared<std::string>();
    PrivateGroupEngine* engine = work->engine;
    // The coroutine reads the lambda's captures after its wait, so the function object has to live
    // until the post has ended.
    std::function<QCoro::Task<void>()> action = [engine, request, result]() -> QCoro::Task<void> {
        auto posting = engine->post(request);
        *result = co_await posting;
    };
    auto admitting = m_store.withSourceAdmission(adoption, std::move(action));
    co_await admitting;
    // The post came back without its commit taking over the intent, so no row owns the file.
    // Raising leaves the intent to the cleanup in runPost().
    if (!adoption->adopted()) throw StateError(kNotAdopted);
    co_return *result;
}

QCoro::Task<void> GroupAttachmentSource::drain(std::function<bool(const Work&)> test) {
    std::vector<SharedResult<std::string>> waiting;
    for (const auto& [id, work] : m_works) {
        // An empty test selects all works, which is how closeSteps() uses it.
        if (!test || test(*work)) {
            work->retired = true;
            // The results are collected before the first wait, because works leave the map as they
            // end and would upset a walk over it.
            waiting.push_back(work->done);
        }
    }
    for (const auto& done : waiting) {
        try {
            co_await done;
        } catch (...) {
            // The gesture's own caller hears its outcome.
        }
    }
}

QCoro::Task<void> GroupAttachmentSource::duringErasure(MessageHistoryScope scope,
                                                       std::function<QCoro::Task<void>()> next) {
    if (!scope.groups) {
        auto continuing = next();
        co_await continuing;
        co_return;
    }
    if (m_closing || m_closed) {
        // The close drains the gestures and cleans the intents itself; the
        // erasure must not wait for a source that refuses to start.
        auto draining = drain([&scope](const Work& work) { return affects(scope, work); });
        co_await draining;
        auto continuing = next();
        co_await continuing;
        co_return;
    }
    // The order matters: start-up first, then the affected gestures end, then leftover intents are
    // cleaned, and the erasure goes on last, when none of those gestures can add to the history. A
    // failure in start-up or cleaning is raised before next(), so the erasure does not go on.
    auto starting = ready();
    co_await starting;
    auto draining = drain([&scope](const Work& work) { return affects(scope, work); });
    co_await draining;
    auto listing = records();
    const std::map<std::string, std::string> intents = co_await listing;
    for (const auto& [id, data] : intents) {
        if (!coversIntent(scope, id)) continue;
        auto cleaning = cleanup(id);
        co_await cleaning;
    }
    auto continuing = next();
    co_await continuing;
}

QCoro::Task<void> GroupAttachmentSource::close() {
    if (m_closed) co_return;
    // Stays set after a failed close, so new gestures are refused while the close waits to be run
    // again.
    m_closing = true;
    if (!m_closeRun) m_closeRun = SharedResult<void>::fromTask(closeSteps());
    const SharedResult<void> running = *m_closeRun;
    try {
        co_await running;
    } catch (...) {
        // A failed close may be run again.
        if (m_closeRun && m_closeRun->sameAs(running)) m_closeRun.reset();
        throw;
    }
    if (m_closeRun && m_closeRun->sameAs(running)) m_closeRun.reset();
}

QCoro::Task<void> GroupAttachmentSource::closeSteps() {
    // Every step runs whatever an earlier one did; the first failure is
    // raised at the end, and the close can then be run again.
    std::exception_ptr first;
    const auto keep = [&first](std::exception_ptr error) {
        if (!first) first = std::move(error);
    };
    if (m_transportClose) {
        try {
            // Called through a copy, as the transport may detach during its own close and so clear
            // the member.
            const TransportClose closing = m_transportClose;
            auto running = closing();
            co_await running;
        } catch (...) {
            keep(std::current_exception());
        }
    }
    // A recovery under way cleans the same intents, so it is waited for. Its failure is logged and
    // not kept, since the intents are tried again below.
    if (m_recoveryStarted && m_ready) {
        try {
            const SharedResult<void> recovery = *m_ready;
            co_await recovery;
        } catch (const std::exception& error) {
            qCDebug(lcFileStorage) << "Group source recovery failed before close:" << error.what();
        }
    }
    auto draining = drain({});
    co_await draining;
    // Without the ownership records() would raise, and a source whose storage was not opened could
    // not be closed.
    if (m_inbox.storageOwned()) {
        std::map<std::string, std::string> intents;
        try {
            auto listing = records();
            intents = co_await listing;
        } catch (...) {
            keep(std::current_exception());
        }
        for (const auto& [id, data] : intents) {
            try {
                auto cleaning = cleanup(id);
                co_await cleaning;
            } catch (...) {
                keep(std::current_exception());
            }
        }
    }
    QObject::disconnect(m_historyChanges);
    // The guard stays registered until the intents have been dealt with, so erasures up to then
    // still pass through duringErasure(). The flag is set before the call, so a repeated close
    // skips this step.
    if (!m_guardRemoved) {
        m_guardRemoved = true;
        if (m_removeGuard) m_removeGuard();
    }
    if (!m_sourceDetached) {
        m_sourceDetached = true;
        if (m_detachSource) m_detachSource();
    }
    // Raised before m_closed is set: after a failure the next close() runs the steps again, and
    // after a success it returns at once.
    if (first) std::rethrow_exception(first);
    m_closed = true;
}

}  // namespace ulvox
