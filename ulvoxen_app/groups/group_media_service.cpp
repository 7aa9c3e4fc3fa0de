/*
 * Ties group media to the app: it builds the store, inbox, source, files, journal and transfer,
 * and answers the interface's requests to post, present, play, mark read and stop. Public requests
 * first await ready(), which loads the retired posts and starts the transfer once for all callers.
 * The transfer then asks current() about its headers, and the store asks mayReceive() about its
 * bindings. Erasure and revocation first make those checks refuse, then wait for running work to
 * end. Group records can change during an await, so the methods repeat their checks afterwards.
 */
#include "ulvoxen_app/groups/group_media_service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_attachment_binding.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/media/group_media_link.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/groups/group_media_retirement.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

constexpr const char* kMissingParts = "Group media needs its collaborators";
constexpr const char* kForeignStore = "Group media needs the engine's database store";
constexpr std::int64_t kBlockBytes = 6144;
// Eighteen bytes become exactly 24 base64url characters, with no padding to remove.
constexpr std::size_t kTokenBytes = 18;

constexpr const char* kReadRetired = "SELECT id, data FROM feature_records WHERE namespace = ?1";
// Replaces on a repeated id, so retiring the same post twice leaves one record, carrying the later
// call's deadline.
constexpr const char* kWriteRetired =
    "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteRecord = "DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2";
constexpr const char* kReadRow =
    "SELECT filePath, fileHash, fileSize, messageType, sent FROM messages "
    "WHERE conversationId = ?1 AND uniqueId = ?2 LIMIT 1";

// "g1|p7" is both the key in m_retired and the id of the stored retirement record. start() loads
// the ids straight into the map, so both uses have to keep the same form.
std::string mediaKey(const std::string& groupId, const std::string& postId) { return groupId + "|" + postId; }
// "group:g1:p7" is the post's uniqueId in the messages table and also the id of its local state
// record, which an erasure deletes by this name.
std::string uniqueIdOf(const std::string& groupId, const std::string& postId) {
    return "group:" + groupId + ":" + postId;
}

// Null stands for a missing key as well as a value of another type. The pointer leads into the map
// and is valid only while that map lives.
const std::string* textOf(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    return value ? value->text() : nullptr;
}

const std::int64_t* integerOf(const ValueMap& map, const char* key) {
    const Value* value = map.find(key);
    return value ? value->integer() : nullptr;
}

const ValueMap* attachmentOf(const ValueMap& post) {
    const Value* value = post.find("attachment");
    return value ? value->map() : nullptr;
}

// Returns shared ownership of the entry, so pointers taken from it with textOf() or attachmentOf()
// stay valid across an await even if the engine replaces the group record.
std::shared_ptr<const ValueMap> findPost(const PrivateGroup& group, const std::string& postId) {
    for (const auto& entry : group.messages) {
        const std::string* id = entry ? textOf(*entry, "id") : nullptr;
        if (id && *id == postId) return entry;
    }
    return nullptr;
}

// Plain copies of the columns, so that no statement or database handle leaves the storage worker
// with the result.
struct PostRowColumns {
    std::optional<std::string> filePath;
    std::optional<std::string> fileHash;
    std::optional<std::int64_t> fileSize;
    std::optional<std::string> messageType;
    bool sent = false;
};

// An empty optional never equals a value, so a NULL hash, size or type makes the row incomplete
// without a separate test. The path only has to be present; the file itself is not opened here.
bool completeRow(const PostRowColumns& row, const GroupAttachment& attachment) {
    return row.messageType == "file" && row.fileHash == attachment.fileHash() &&
           row.fileSize == attachment.fileSize() && row.filePath.has_value();
}

// The bytes of the blocks the inventory holds, counted against the
// descriptor's size.
std::int64_t heldBytes(const FileChunkInventory& inventory, std::int64_t size) {
    const Bytes bitmap = inventory.encode();
    const std::int64_t chunk = inventory.blockBytes();
    std::int64_t held = 0;
    for (std::int64_t offset = 0; offset < size; offset += kBlockBytes) {
        // Offsets beyond the inventory's own size, or not on one of its block boundaries, have no
        // bit to consult and count as not held. The chunk test also prevents a division by zero.
        if (offset >= inventory.fileSize() || chunk <= 0 || offset % chunk != 0) continue;
        const std::int64_t index = offset / chunk;
        const auto byte = static_cast<std::size_t>(index / 8);
        if (byte >= bitmap.size()) continue;
        // Bits run from the highest down: block 0 is the top bit of byte 0, and block 9 is bit 6
        // of byte 1. The last block counts only its real length, so a file of 15000 bytes adds
        // 6144, 6144 and 2712.
        if ((bitmap[byte] >> (7 - index % 8)) & 1) held += std::min(kBlockBytes, size - offset);
    }
    return held;
}

// Takes the pointer by value, so the coroutine keeps the database alive until the opening has
// ended.
QCoro::Task<void> openDatabase(std::shared_ptr<DatabaseService> database) {
    if (database->isOpen()) co_return;
    auto opening = database->open();
    co_await opening;
}

// The transfer closes before the files it reads; both run even when the
// first fails, and the first failure is raised.
// Either may be gone already, with the service that built them.
QCoro::Task<void> closeTransport(std::shared_ptr<GroupMediaTransfer> network, std::shared_ptr<GroupMediaFilesSide> files) {
    // The failure is stored rather than handled on the spot because a coroutine may not await
    // inside a catch block, and the files still have to be closed after a failed transfer.
    std::exception_ptr first;
    try {
        if (network) {
            auto closing = network->close();
            co_await closing;
        }
    } catch (...) {
        first = std::current_exception();
    }
    try {
        if (files) {
            auto closing = files->close();
            co_await closing;
        }
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace

bool groupMediaHistoryAffects(const MessageHistoryScope& scope, const std::string& groupId,
                              const std::string& reference, const std::string& localId) {
    if (!scope.groups) return false;
    // From here the first matching rule decides: an erasure of all history reaches each group
    // post, then a message id must match exactly, and last the device pair is compared.
    if (scope.allPrivate && scope.publicHistory) return true;
    if (scope.messageId) return *scope.messageId == uniqueIdOf(groupId, reference);
    // Without both device ids there is no pair to compare, so the scope reaches no group post by
    // this path.
    if (!scope.firstDeviceId || !scope.secondDeviceId) return false;
    return scope.namesDevices("group:" + groupId, localId);
}

bool groupMediaHistoryAffects(const MessageHistoryScope& scope, const GroupMediaHeader& header,
                              const std::string& localId) {
    return groupMediaHistoryAffects(scope, header.fields().groupId, header.fields().postId, localId);
}

GroupMediaService::GroupMediaService(GroupMediaServiceInputs inputs) : m_inputs(std::move(inputs)) {
    if (!m_inputs.engine || !m_inputs.guards || !m_inputs.database || !m_inputs.attachments || !m_inputs.timers ||
        !m_inputs.sides || !m_inputs.attach || !m_inputs.canCommunicate || !m_inputs.localId) {
        throw ArgumentError(kMissingParts);
    }
    // Links and randomness are optional: with no link source the service behaves as if no link
    // existed, and tokens then come from the crypto library.
    if (!m_inputs.links) m_inputs.links = [] { return std::vector<GroupMediaLink>(); };
    if (!m_inputs.random) m_inputs.random = [](std::size_t count) { return crypto::randomBytes(count); };
    // The sides are built on the concrete database store, so an engine holding another kind of
    // store is refused here rather than failing later.
    m_store = std::dynamic_pointer_cast<GroupDatabaseStore>(m_inputs.engine->inputs().store);
    if (!m_store) throw ArgumentError(kForeignStore);

    // The parts are built in order of dependence: the inbox refers to this store, the sides refer
    // to the inbox, and the transfer takes the files and journal from the sides. The callbacks
    // capture this service, so they must not be invoked after it is gone.
    m_attachmentStore = std::make_unique<GroupAttachmentStore>(
        *m_inputs.database, [this] { return localId(); },
        [this](const GroupAttachmentBinding& binding) { return mayReceive(binding); });
    m_inbox = std::make_unique<GroupAttachmentInbox>(*m_inputs.attachments, *m_inputs.guards, *m_attachmentStore,
                                                     *m_inputs.timers);
    GroupMediaSides sides = m_inputs.sides(GroupMediaSideInputs{
        *m_inputs.guards, *m_inbox, m_inputs.media, *m_store, *m_inputs.database,
        m_inputs.engine,
        [this](const GroupAttachmentBinding& binding, const std::string& path) { received(binding, path); },
        m_inputs.readRange});
    m_source = std::move(sides.source);
    m_files = std::move(sides.files);
    m_journal = std::move(sides.journal);
    if (!m_source || !m_files || !m_journal) throw ArgumentError(kMissingParts);

    // The callbacks hand the transfer its gate through current(), its error channel through warn()
    // and its change signal through bump().
    m_network = std::make_shared<GroupMediaTransfer>(GroupMediaTransferInputs{
        m_inputs.engine, m_files, m_journal, m_inputs.links,
        [this](const GroupMediaHeader& header) { return current(header); },
        [this](std::exception_ptr error) { warn(std::move(error)); }, [this] { bump(); }, {}, m_inputs.random});

    // Held weakly: the transfer holds the files, which hold the source, so a
    // source that owned the transfer would keep all three alive for good.
    const std::weak_ptr<GroupMediaTransfer> network = m_network;
    const std::weak_ptr<GroupMediaFilesSide> files = m_files;
    m_detachSource = m_source->attachTransport([network, files] { return closeTransport(network.lock(), files.lock()); });
    // An erasure then passes through duringHistoryErasure(), which decides when the rest of it may
    // go on by calling the continuation.
    m_removeGuard = m_inputs.guards->registerGuard(
        [this](MessageHistoryScope scope, MessageHistoryContinuation next) {
            return duringHistoryErasure(std::move(scope), std::move(next));
        });
    try {
        // Attached last, when all parts exist, because the transport can reach the transfer and
        // ask for a peer's revocation from this point on. The destructor does not run for a
        // constructor that throws, so the handler below undoes the earlier registrations itself.
        m_detachTransport =
            m_inputs.attach(m_network, [this](std::string peerId) { return revokePeer(std::move(peerId)); });
    } catch (...) {
        // Nothing may keep reaching a service that was never built.
        m_removeGuard();
        m_detachSource();
        throw;
    }
}

GroupMediaService::~GroupMediaService() {
    // A service dropped without its close still takes its parts along: the
    // transport lets go of the transfer first, so nothing it built outlives
    // the inbox and the store the transfer's files and source reach, and
    // neither an erasure nor the source reaches it any more. After a close
    // these do nothing.
    for (auto* step : {&m_detachTransport, &m_removeGuard, &m_detachSource}) {
        // The member is emptied before its function is called, so the step cannot be entered a
        // second time through the same member.
        if (*step) std::exchange(*step, {})();
    }
}

GroupMediaPresentation GroupMediaService::unavailable() {
    GroupMediaPresentation presentation;
    // Shown as stopped with no path and no bytes. An empty optional says something else: that
    // there is nothing to present.
    presentation.stopped = true;
    return presentation;
}

std::string GroupMediaService::localId() const { return m_inputs.localId(); }

std::int64_t GroupMediaService::nowMs() const {
    // Uses the engine's clock when it has one, so that deadlines are compared on the same time as
    // the engine's own. The system clock is only the fallback.
    const auto& now = m_inputs.engine->inputs().now;
    const ProtocolTime time = now ? now() : std::chrono::time_point_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now());
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void GroupMediaService::setStarted(bool started) {
    // Signals only real changes, so a failed start on a service that was not started emits
    // nothing.
    if (m_started == started) return;
    m_started = started;
    Q_EMIT startedChanged();
}

void GroupMediaService::bump() {
    ++m_revision;
    Q_EMIT revisionChanged();
}

void GroupMediaService::warn(std::exception_ptr error) const {
    // Without a sink or an error there is nothing to report. Rethrowing is the way to reach the
    // type behind an exception_ptr, and the cancellation handler stands first so that it gets its
    // own wording.
    if (!m_inputs.warn || !error) return;
    try {
        std::rethrow_exception(error);
    } catch (const GroupAdmissionCancelled&) {
        m_inputs.warn("Group media work cancelled");
    } catch (const std::exception& caught) {
        m_inputs.warn(std::string("Group media: ") + caught.what());
    } catch (...) {
        m_inputs.warn("Group media: unknown failure");
    }
}

std::shared_ptr<const PrivateGroup> GroupMediaService::group(const std::string& groupId) const {
    for (const auto& record : m_inputs.engine->groups()) {
        if (record && record->id() == groupId) return record;
    }
    return nullptr;
}

// --- start

QCoro::Task<void> GroupMediaService::ready() {
    // Concurrent callers share one start. The result is copied into this coroutine, because a
    // failure seen by another caller may reset the member while this one waits.
    if (!m_ready) m_ready = SharedResult<void>::fromTask(start());
    const SharedResult<void> running = *m_ready;
    try {
        co_await running;
    } catch (...) {
        // A failed start is forgotten, so that the next call starts again.
        if (m_ready && m_ready->sameAs(running)) m_ready.reset();
        throw;
    }
}

QCoro::Task<void> GroupMediaService::start() {
    try {
        if (closing()) throw StateError(kClosed);
        auto opening = openDatabase(m_inputs.database);
        co_await opening;
        auto job = [](SqlDatabase& db) {
            auto statement = db.prepare(kReadRetired);
            statement.bindAll(std::string(kRetiredNamespace));
            std::vector<std::pair<std::string, std::string>> rows;
            while (statement.step()) rows.emplace_back(statement.text(0), statement.text(1));
            return rows;
        };
        auto reading = m_inputs.database->run(std::move(job));
        const std::vector<std::pair<std::string, std::string>> rows = co_await reading;
        std::map<std::string, std::int64_t> retired;
        // The rows are parsed into a separate map first. A single unreadable record makes the
        // start fail before m_retired has been touched.
        for (const auto& [id, data] : rows) retired.insert_or_assign(id, group_media_retirement::read(data));
        // Loaded before the source and the transfer start, so that current() already knows the
        // refused posts when the transfer begins its work.
        for (const auto& [id, expires] : retired) m_retired.insert_or_assign(id, expires);
        auto sourceReady = m_source->ready();
        co_await sourceReady;
        auto transferStart = m_network->start();
        co_await transferStart;
        // A close may have begun during any of the awaits above; without this test the service
        // would announce itself as started while it is being taken down.
        if (closing()) throw StateError(kClosed);
        setStarted(true);
    } catch (...) {
        setStarted(false);
        throw;
    }
}

// --- the checks

bool GroupMediaService::erasing(const std::string& groupId, const std::string& postId) const {
    const std::string local = localId();
    // Asks the guards with the same rule that duringHistoryErasure() uses to choose posts, so both
    // agree on which posts an erasure reaches.
    return m_inputs.guards->erasingWhere([&](const MessageHistoryScope& scope) {
        return groupMediaHistoryAffects(scope, groupId, postId, local);
    });
}

bool GroupMediaService::current(const GroupMediaHeader& header) const {
    if (closing() || !m_started || !m_inputs.canCommunicate()) return false;
    const auto& fields = header.fields();
    // Either end of the parcel being revoked is enough to refuse it, so sending and receiving stop
    // together.
    if (m_revoking.contains(fields.sender) || m_revoking.contains(fields.recipient)) return false;
    if (erasing(fields.groupId, fields.postId)) return false;
    const auto found = m_retired.find(mediaKey(fields.groupId, fields.postId));
    // With a stored deadline of 5000 the header is refused at 4999 and passes at 5000. A post
    // without a record compares with 0 and is not held back.
    return nowMs() >= (found == m_retired.end() ? 0 : found->second);
}

bool GroupMediaService::mayReceive(const GroupAttachmentBinding& binding) const {
    // Tests isClosed(), not closing(). Callers that must refuse as soon as a close begins add that
    // test themselves, as received() and readTalkieSteps() do.
    if (isClosed() || !m_inputs.canCommunicate()) return false;
    const auto record = group(binding.group());
    if (!record || !record->accepted || record->declined) return false;
    if (m_inputs.engine->quarantinedGroups().contains(binding.group())) return false;
    const auto& inputs = m_inputs.engine->inputs();
    if (inputs.permitted && !inputs.permitted(*record)) return false;
    // Both the author and the receiving device must still be joined, so a binding made before
    // either left the group stops being receivable.
    const auto& joined = record->joined;
    if (std::find(joined.begin(), joined.end(), binding.author()) == joined.end()) return false;
    if (std::find(joined.begin(), joined.end(), binding.recipient()) == joined.end()) return false;
    if (inputs.blocked && inputs.blocked(binding.author())) return false;
    // The post must exist in the group under the binding's author and still be unexpired. The
    // deadline itself is outside the range: at expires the answer is already no.
    const auto post = findPost(*record, binding.reference());
    if (!post) return false;
    const std::string* author = textOf(*post, "author");
    const std::int64_t* expires = integerOf(*post, "expires");
    if (!author || *author != binding.author() || !expires) return false;
    return nowMs() < *expires;
}

bool GroupMediaService::canReadHistory(const std::string& groupId, const std::string& postId) const {
    // Weaker than current() on purpose of reading: retirements, revocations and the post's
    // deadline are not consulted, so a completed file can still be shown after its transfer has
    // ended.
    if (closing() || !m_started || !m_inputs.canCommunicate()) return false;
    return !erasing(groupId, postId);
}

// --- erasure

QCoro::Task<void> GroupMediaService::duringHistoryErasure(MessageHistoryScope scope,
                                                          std::function<QCoro::Task<void>()> next) {
    if (!scope.groups) {
        auto rest = next();
        co_await rest;
        co_return;
    }
    // The service must be started first, since the steps below use the loaded retirements and the
    // running transfer. If that fails, the exception leaves here and the continuation is not
    // called.
    auto starting = ready();
    co_await starting;
    const std::string local = localId();
    std::map<std::string, std::int64_t> noted;
    std::vector<std::string> states;
    for (const auto& record : m_inputs.engine->groups()) {
        if (!record) continue;
        const std::string groupId = record->id();
        for (const auto& entry : record->messages) {
            if (!entry || !attachmentOf(*entry)) continue;
            const std::string* postId = textOf(*entry, "id");
            const std::int64_t* expires = integerOf(*entry, "expires");
            // Only posts with an attachment, an id and a deadline are noted. The deadline becomes
            // the retirement's end, after which current() no longer needs the record.
            if (!postId || !expires || !groupMediaHistoryAffects(scope, groupId, *postId, local)) continue;
            noted.insert_or_assign(mediaKey(groupId, *postId), *expires);
            states.push_back(uniqueIdOf(groupId, *postId));
        }
    }
    // In memory before the records, so that the refusal holds from here on.
    for (const auto& [key, expires] : noted) m_retired.insert_or_assign(key, expires);
    // Stored before any work is retired, so that the refusal survives a restart in the middle of
    // the erasure.
    auto writing = writeRetirements(noted, {});
    co_await writing;
    const GroupMediaHeaderTest affected = [scope, local](const GroupMediaHeader& header) {
        return groupMediaHistoryAffects(scope, header, local);
    };
    auto retiring = m_network->retireWhere(affected);
    co_await retiring;
    // The transfer's work is retired first and the file operations are waited for second, since
    // work still in the transfer could start further file operations.
    auto draining = m_files->drainWhere(affected);
    co_await draining;
    // Local state is deleted only after the drain, because an operation still running could
    // otherwise write it again. The continuation then runs with none of the affected work left.
    auto forgetting = writeRetirements({}, std::move(states));
    co_await forgetting;
    auto rest = next();
    co_await rest;
}

QCoro::Task<void> GroupMediaService::writeRetirements(std::map<std::string, std::int64_t> noted,
                                                      std::vector<std::string> states) {
    // The erasure calls this twice, once with only deadlines and once with only state ids; an
    // empty call opens no transaction.
    if (noted.empty() && states.empty()) co_return;
    // Read before the job is queued, so all records of one call carry the same time.
    const std::int64_t now = nowMs();
    auto job = [noted = std::move(noted), states = std::move(states), now](SqlDatabase& db) {
        SqlTransaction transaction(db);
        for (const auto& [key, expires] : noted) {
            db.prepare(kWriteRetired)
                .bindAll(std::string(kRetiredNamespace), key, group_media_retirement::write(expires), now)
                .run();
        }
        for (const auto& id : states) db.prepare(kDeleteRecord).bindAll(std::string(kLocalStateNamespace), id).run();
        transaction.commit();
    };
    auto running = m_inputs.database->run(std::move(job));
    co_await running;
}

// --- posting

QCoro::Task<std::string> GroupMediaService::post(std::string groupId, std::shared_ptr<const AttachmentSource> file,
                                                 std::function<bool()> canAdmit, GroupMediaPostOptions options) {
    auto starting = ready();
    co_await starting;
    if (!m_inputs.canCommunicate()) throw GroupAdmissionCancelled();
    // An empty admission function is a refusal here, whereas markRead() treats it as no
    // restriction.
    if (!canAdmit || !canAdmit()) throw GroupAdmissionCancelled();
    if (!m_started) throw GroupAdmissionCancelled();
    if (!file) throw ArgumentError("Group media needs a file");
    // A caller that supplies its own token keeps it; otherwise each call gets a fresh random one.
    const std::string token =
        options.actionToken ? *options.actionToken : base64UrlEncode(m_inputs.random(kTokenBytes), false);
    // The file's name stands in only when no text was given. A text that was given but is empty
    // stays empty.
    const std::string text = options.text ? *options.text : file->name();
    bool noFastRoute = true;
    for (const auto& link : m_inputs.links()) {
        // One current high-bandwidth link is enough to clear the flag. A link without a
        // currentness function does not count, and with no links at all the flag stays true.
        if (link.highBandwidth && link.current && link.current()) noFastRoute = false;
    }
    auto posting = m_source->post(token, canAdmit, m_inputs.engine, file, groupId, noFastRoute, options.ptt, text);
    std::string reference = co_await posting;
    bump();
    // Kicked only after the post has succeeded, so that the transfer finds the new post when it
    // looks for work.
    m_network->kick();
    co_return reference;
}

// --- presentation

QCoro::Task<std::optional<GroupMediaPresentation>> GroupMediaService::presentation(std::string groupId,
                                                                                   std::string postId) {
    auto starting = ready();
    co_await starting;
    // The steps are separate so that stopFile(), which has already awaited ready(), can use them
    // directly.
    auto steps = presentationSteps(std::move(groupId), std::move(postId));
    std::optional<GroupMediaPresentation> answer = co_await steps;
    co_return answer;
}

QCoro::Task<std::optional<GroupMediaPresentation>> GroupMediaService::presentationSteps(std::string groupId,
                                                                                        std::string postId) {
    if (!canReadHistory(groupId, postId)) co_return std::nullopt;
    if (m_inputs.engine->quarantinedGroups().contains(groupId)) co_return std::nullopt;
    const auto record = group(groupId);
    if (!record) co_return std::nullopt;
    const auto post = findPost(*record, postId);
    const ValueMap* descriptor = post ? attachmentOf(*post) : nullptr;
    if (!descriptor) co_return std::nullopt;
    // Built from the post held above. The record and post are those seen before the reads below,
    // and shared ownership keeps them valid across the awaits.
    const GroupAttachment attachment = GroupAttachment::fromJson(*descriptor);

    auto job = [conversation = "group:" + groupId,
                uniqueId = uniqueIdOf(groupId, postId)](SqlDatabase& db) -> std::optional<PostRowColumns> {
        auto statement = db.prepare(kReadRow);
        statement.bindAll(conversation, uniqueId);
        // A post without a messages row has nothing to present, even though the group still lists
        // it.
        if (!statement.step()) return std::nullopt;
        PostRowColumns row;
        row.filePath = statement.optionalText(0);
        row.fileHash = statement.optionalText(1);
        row.fileSize = statement.optionalInteger(2);
        row.messageType = statement.optionalText(3);
        // A NULL or any value other than 1 counts as received.
        row.sent = statement.optionalInteger(4) == std::int64_t{1};
        return row;
    };
    auto opening = openDatabase(m_inputs.database);
    co_await opening;
    auto reading = m_inputs.database->run(std::move(job));
    const std::optional<PostRowColumns> row = co_await reading;
    // An erasure or close may have begun during the read, so the permission is asked again before
    // anything from the row is shown.
    if (!row || !canReadHistory(groupId, postId)) co_return std::nullopt;
    const bool complete = completeRow(*row, attachment);

    // For this device's own post the row alone is enough: a matching row means all bytes are held,
    // any other means none. The stop comes from the post, since the author's request is recorded
    // there.
    if (row->sent) {
        GroupMediaPresentation own;
        if (complete) own.filePath = row->filePath;
        own.bytesHeld = complete ? attachment.fileSize() : 0;
        const Value* stop = post->find("attachmentStopRequested");
        own.stopped = stop && stop->boolean() && *stop->boolean();
        co_return own;
    }
    const std::string* author = textOf(*post, "author");
    if (!author) co_return unavailable();
    const GroupAttachmentBinding binding(attachment, *author, groupId, localId(), postId);
    // Handed to the store so that it can repeat the permission test during its own work.
    const auto readable = [this, groupId, postId] { return canReadHistory(groupId, postId); };
    if (!complete) {
        const auto& inputs = m_inputs.engine->inputs();
        const std::int64_t* expires = integerOf(*post, "expires");
        // An unfinished file is worth showing only while it can still arrive. Once the group is
        // declined or not permitted, or the post has expired, it is presented as unavailable.
        const bool open = record->accepted && !record->declined && (!inputs.permitted || inputs.permitted(*record)) &&
                          expires && nowMs() < *expires;
        if (!open) co_return unavailable();
        auto stating = m_attachmentStore->localState(binding, readable);
        const GroupMediaLocalState state = co_await stating;
        GroupMediaPresentation partial;
        // No inventory means that no block has been recorded yet, which is shown as zero bytes.
        partial.bytesHeld = state.inventory ? heldBytes(*state.inventory, attachment.fileSize()) : 0;
        partial.stopped = state.stopped;
        partial.read = state.read;
        co_return partial;
    }
    // A complete row is confirmed by the store, whose history supplies the path and both marks. If
    // it has none, nothing is presented, rather than a path taken from the row.
    auto reading2 = m_attachmentStore->completedHistory(binding, readable);
    const std::optional<GroupAttachmentHistory> history = co_await reading2;
    if (!history) co_return std::nullopt;
    GroupMediaPresentation whole;
    whole.filePath = history->filePath;
    whole.bytesHeld = attachment.fileSize();
    whole.stopped = history->stopped;
    whole.read = history->read;
    co_return whole;
}

// --- push-to-talk

QCoro::Task<std::optional<Message>> GroupMediaService::readTalkie(std::string groupId, std::string uniqueId) {
    auto starting = ready();
    co_await starting;
    auto steps = readTalkieSteps(std::move(groupId), std::move(uniqueId));
    std::optional<Message> message = co_await steps;
    co_return message;
}

QCoro::Task<std::optional<Message>> GroupMediaService::readTalkieSteps(std::string groupId, std::string uniqueId) {
    const auto record = group(groupId);
    if (!record) co_return std::nullopt;
    std::shared_ptr<const ValueMap> post;
    for (const auto& entry : record->messages) {
        const std::string* id = entry ? textOf(*entry, "id") : nullptr;
        // Builds the id of each post and compares it, so the incoming id never has to be split and
        // separators inside it cannot mislead the search.
        if (id && uniqueIdOf(groupId, *id) == uniqueId) {
            post = entry;
            break;
        }
    }
    const ValueMap* descriptor = post ? attachmentOf(*post) : nullptr;
    const std::string* author = post ? textOf(*post, "author") : nullptr;
    if (!descriptor || !author) co_return std::nullopt;
    const std::string postId = *textOf(*post, "id");
    const GroupAttachmentBinding binding(GroupAttachment::fromJson(*descriptor), *author, groupId, localId(), postId);
    // Combines the receiving rules with the close and erasure tests. It is asked after each await
    // below, because a clip must not be played once any of them has changed.
    const auto admitted = [this, binding, groupId, postId] {
        return !closing() && mayReceive(binding) && !erasing(groupId, postId);
    };
    if (!binding.attachment().ptt() || !admitted()) co_return std::nullopt;
    try {
        auto reading = m_attachmentStore->completedHistory(binding, admitted);
        const std::optional<GroupAttachmentHistory> history = co_await reading;
        if (!history || history->stopped || !admitted()) co_return std::nullopt;
        MessageRows rows(*m_inputs.database);
        auto finding = rows.readMessageByUniqueId(binding.id());
        const std::optional<Message> message = co_await finding;
        if (!admitted()) co_return std::nullopt;
        // The row is accepted only if it is a voice message from the same author in the same
        // conversation and names the path that the store confirmed. Any mismatch reads as no clip.
        if (!message || !message->ptt || message->fromDeviceId != binding.author() ||
            message->toDeviceId != binding.conversation() || message->filePath != history->filePath) {
            co_return std::nullopt;
        }
        co_return message;
    } catch (const StateError&) {
        // A state error of a clip that is no longer current means only that
        // it went away meanwhile.
        if (admitted()) throw;
    }
    co_return std::nullopt;
}

void GroupMediaService::received(const GroupAttachmentBinding& binding, const std::string& path) {
    const GroupAttachment& attachment = binding.attachment();
    // Only voice clips without an Opus offer are announced from here; other completed files pass
    // through silently.
    if (closing() || m_talkiesClosed || !attachment.ptt() || attachment.talkieOpus()) return;
    // Asked again at the moment of completion, since membership or the deadline may have changed
    // while the file was arriving.
    if (binding.author() == localId() || !mayReceive(binding)) return;
    const auto record = group(binding.group());
    Message message;
    // The time is that of the arrival, not of posting. A default MessageTime is the epoch, so
    // nowMs() of 1500 becomes 1,500,000 microseconds after it.
    message.dateTime = std::chrono::time_point_cast<std::chrono::microseconds>(MessageTime() +
                                                                               std::chrono::milliseconds(nowMs()));
    message.fromDeviceId = binding.author();
    // The author may have no member entry, in which case the display name stays empty and the clip
    // is still announced.
    const PeerProfile* member = record ? record->member(binding.author()) : nullptr;
    message.fromDisplayName = member ? member->name : std::string();
    message.sent = false;
    message.toDeviceId = binding.conversation();
    message.toDisplayName = record ? record->name() : std::string();
    message.uniqueId = binding.id();
    message.isDelivered = true;
    message.status = MessageStatus::delivered;
    message.messageType = MessageType::file;
    message.fileName = attachment.fileName();
    message.fileSize = attachment.fileSize();
    message.fileHash = attachment.fileHash();
    message.filePath = path;
    message.ptt = true;
    Q_EMIT readyTalkies(message);
}

// --- read marks and stops

QCoro::Task<void> GroupMediaService::markRead(std::string groupId, std::string postId, std::function<bool()> canAdmit) {
    auto starting = ready();
    co_await starting;
    // A refusal ends quietly here, as does a post that is gone or is this device's own; only a
    // received file can be marked.
    if (canAdmit && !canAdmit()) co_return;
    const auto record = group(groupId);
    const auto post = record ? findPost(*record, postId) : nullptr;
    const ValueMap* descriptor = post ? attachmentOf(*post) : nullptr;
    const std::string* author = post ? textOf(*post, "author") : nullptr;
    if (!descriptor || !author || *author == localId()) co_return;
    const GroupAttachmentBinding binding(GroupAttachment::fromJson(*descriptor), *author, groupId, localId(), postId);
    const auto readable = [this, canAdmit, groupId, postId] {
        return (!canAdmit || canAdmit()) && canReadHistory(groupId, postId);
    };
    // The extra true asks the store to set the read mark along with returning the history; the
    // reading methods leave it out.
    auto marking = m_attachmentStore->completedHistory(binding, readable, true);
    const std::optional<GroupAttachmentHistory> history = co_await marking;
    if (!history) throw StateError(kFileUnavailable);
    try {
        // The local mark is already set, so a failed acknowledgement is only reported through
        // warn() and does not fail the call.
        auto acknowledging = m_network->markRead(groupId, postId);
        co_await acknowledging;
    } catch (...) {
        warn(std::current_exception());
    }
    bump();
}

QCoro::Task<void> GroupMediaService::stopFile(std::string groupId, std::string postId) {
    auto starting = ready();
    co_await starting;
    if (!canReadHistory(groupId, postId)) throw GroupAdmissionCancelled();
    auto presenting = presentationSteps(groupId, postId);
    const std::optional<GroupMediaPresentation> shown = co_await presenting;
    // Looked up after the presentation's awaits, so the decision rests on the current record and
    // not on one from before them.
    const auto record = group(groupId);
    const auto post = record ? findPost(*record, postId) : nullptr;
    if (!post || !shown || shown->stopped) co_return;
    const std::string* author = textOf(*post, "author");
    const bool own = author && *author == localId();
    // A file from someone else that has fully arrived has nothing left to stop. The author's own
    // file has a path too, yet can still be stopped, because the others may not have it.
    if (!own && shown->filePath) co_return;
    auto stopping = m_network->stopFile(groupId, postId);
    co_await stopping;
    bump();
}

// --- revocation

QCoro::Task<void> GroupMediaService::revokePeer(std::string peerId) {
    // Entered first, so current() refuses the peer's headers while the awaits below retire its
    // posts, its transfer work and its receptions.
    m_revoking.insert(peerId);
    m_inbox->revokeTalkiePeer(peerId);
    auto retiringPosts = m_inputs.engine->retireMediaForPeer(peerId);
    co_await retiringPosts;
    auto retiringWork = m_network->retireWhere([peerId](const GroupMediaHeader& header) {
        return header.fields().sender == peerId || header.fields().recipient == peerId;
    });
    co_await retiringWork;
    auto draining = m_inbox->drainInvalid();
    co_await draining;
    // Erases through an iterator, which removes a single entry; erasing by value would remove
    // every equal one. Until here the peer stays refused.
    m_revoking.erase(m_revoking.find(peerId));
    bump();
}

// --- close

QCoro::Task<void> GroupMediaService::onClose() {
    // The close runs once, and later callers wait for the same result.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps());
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> GroupMediaService::closeSteps() {
    m_closeBegun = true;
    // Turns current() and canReadHistory() to refusal before the first await, so no new work is
    // admitted while the parts close.
    setStarted(false);
    std::exception_ptr first;
    // Must be called from inside a catch block, where current_exception() refers to the failure
    // being handled. Only the first one is kept.
    const auto keep = [&first] {
        if (!first) first = std::current_exception();
    };
    try {
        // The inbox closes the source, which closes the transfer and the files.
        auto closing = m_inbox->close();
        co_await closing;
    } catch (...) {
        keep();
    }
    try {
        // Both close once; this only waits when the source closed them,
        // and closes them when its close stopped short of it.
        auto closing = closeTransport(m_network, m_files);
        co_await closing;
    } catch (...) {
        keep();
    }
    // Each step has its own try, so one that throws does not keep the remaining ones from running.
    for (auto* step : {&m_detachTransport, &m_detachSource, &m_removeGuard}) {
        try {
            if (*step) (*step)();
        } catch (...) {
            keep();
        }
    }
    m_talkiesClosed = true;
    // The base class closes last, after all parts have been given their chance, and a kept failure
    // is raised only after it. If the base itself throws, its error is the one that leaves.
    auto base = AppLifecycle::onClose();
    co_await base;
    if (first) std::rethrow_exception(first);
}

}  // namespace ulvox
