/*
 * Keeps incoming group attachments in the local database, from the first received block to the
 * finished file recorded on its message row. Blocks enter through persistBlock, verify reads them
 * back and assembles the bytes, prepareWrite stores the destination path as a durable intent, and
 * complete requires that intent before it turns the message into a file message and drops the
 * partial data. No code here writes the file to its path; complete records the path it is given.
 * Operations on a binding mostly run as one database job built by guardedJob, which checks
 * authorization and the post row around the operation. Read and stopped flags, write intents and
 * slots share the feature_records table, keyed by namespace and post id.
 */
#include "ulvoxen_app/groups/group_attachment_store.h"

#include <utility>

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_records.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_slots.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

constexpr const char* kAuthorizationChanged = "Group attachment authorization changed";
constexpr const char* kMissingPost = "Missing group attachment post";
constexpr const char* kConflictingPost = "Conflicting group attachment post";
constexpr const char* kStopped = "Group attachment stopped";
constexpr const char* kDescriptorChanged = "Group attachment descriptor changed";
constexpr const char* kCompletionUnavailable = "Group attachment completion unavailable";
constexpr const char* kLocalStateUnavailable = "Group attachment local state unavailable";
constexpr const char* kPartialUnavailable = "Group attachment partial unavailable";
constexpr const char* kReceptionStopped = "Group attachment reception stopped";
constexpr const char* kAlreadyFinalized = "Group attachment already finalized";
constexpr const char* kNoLongerComplete = "Group attachment no longer complete";
constexpr const char* kUnboundCompletion = "Unbound group attachment completion";
constexpr const char* kUnavailableDestination = "Unavailable owned destination";
constexpr const char* kConflictingIntent = "Conflicting group write intent";
constexpr const char* kMissingIntent = "Missing durable group write intent";
constexpr const char* kUnboundIntent = "Unbound durable group write intent";
constexpr const char* kNotAvailableToOpen = "Group attachment is not available to open";
constexpr const char* kNotStopped = "Group attachment is not stopped";
constexpr const char* kHistoryUnavailable = "Group attachment history unavailable";
constexpr const char* kOwnershipChanged = "Group write ownership changed";

// readPost fetches these columns by position, from sent at 0 to fileSize at 9, so reordering the
// list means changing the indexes there too.
constexpr const char* kReadPost =
    "SELECT sent, fromDeviceId, toDeviceId, groupData, messageType, status, isRead, filePath, fileHash, fileSize "
    "FROM messages WHERE conversationId = ?1 AND uniqueId = ?2 LIMIT 1";
constexpr const char* kReadRecord = "SELECT data FROM feature_records WHERE namespace = ?1 AND id = ?2";
// Leaves one row per namespace and id: a second write replaces data and updated instead of
// failing. SQLite accepts this conflict target only if a unique index or key covers exactly that
// pair.
constexpr const char* kUpsertRecord =
    "INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (namespace, id) DO UPDATE SET data = excluded.data, updated = excluded.updated";

// The parts of a checked message row that later steps need. The optional fields keep SQL NULL
// apart from an empty string or zero, a difference completed relies on for filePath.
struct PostRow {
    ValueMap post;
    bool isRead = false;
    std::optional<std::string> messageType;
    std::optional<std::string> filePath;
    std::optional<std::string> fileHash;
    std::optional<std::int64_t> fileSize;
};

// Canonical text used to compare two descriptors. Both sides pass through toJson and the same
// serializer, so spacing in stored JSON cannot make equal attachments look different.
std::string descriptorText(const GroupAttachment& attachment) { return toJsonText(Value(attachment.toJson())); }

// Loads the message row for the binding and throws unless it still describes the same post. Absent
// or contradicting state gives a StateError, while a group payload of the wrong shape gives a
// FormatError, so callers can tell the two apart. The row is filled in only after the last check
// has passed.
PostRow readPost(SqlDatabase& db, const GroupAttachmentBinding& binding) {
    auto statement = db.prepare(kReadPost);
    statement.bindAll(binding.conversation(), binding.id());
    if (!statement.step()) throw StateError(kMissingPost);
    const std::optional<std::string> groupData = statement.optionalText(3);
    const std::optional<std::string> status = statement.optionalText(5);
    // The row has to be a received message (sent is 0) from the binding's author in its
    // conversation. A NULL status passes, because an empty optional never equals "cancelled"; NULL
    // groupData does not, since there is nothing to parse.
    if (statement.integer(0) != 0 || statement.text(1) != binding.author() ||
        statement.text(2) != binding.conversation() || status == "cancelled" || !groupData) {
        throw StateError(kConflictingPost);
    }
    PostRow row;
    Value parsed;
    try {
        parsed = parseJson(*groupData);
    } catch (const FormatError&) {
        // Replaces the parser's own message with the fixed one also used below for a wrong
        // structure, so both kinds of bad payload look the same to the caller.
        throw FormatError("Invalid group attachment post");
    }
    const ValueMap* post = parsed.map();
    // The null test comes first because the remaining conditions dereference post. Each text value
    // is likewise tested for null before it is compared.
    if (!post || post->get("id").text() == nullptr || *post->get("id").text() != binding.reference() ||
        post->get("author").text() == nullptr || *post->get("author").text() != binding.author() ||
        post->get("attachment").map() == nullptr) {
        throw FormatError("Invalid group attachment post");
    }
    const Value& contentType = post->get("contentType");
    // An attachment is accepted only on a plain post: contentType is absent or "text", and none of
    // the special payloads is set. For example, a post with contentType "text" and a non-null
    // location is refused.
    const bool ordinary = (contentType.isNull() || (contentType.text() && *contentType.text() == "text")) &&
                          !post->get("sos").isTrue() && !post->get("safety").isTrue() &&
                          post->get("sosUpdate").isNull() && post->get("arrival").isNull() &&
                          post->get("location").isNull() && post->get("express").isNull();
    if (!ordinary) throw FormatError("Conflicting group attachment content");
    // This mark lives in the post itself and is separate from the local stopped flag in
    // feature_records. It stops every operation that goes through readPost, completedHistory
    // included.
    if (post->get("attachmentStopped").isTrue()) throw StateError(kStopped);
    std::string stored;
    try {
        // The stored attachment is parsed and serialized again before the comparison. A descriptor
        // that no longer parses is reported as changed, just like one that parses to different
        // content.
        stored = descriptorText(GroupAttachment::fromJson(*post->get("attachment").map()));
    } catch (const FormatError&) {
        throw StateError(kDescriptorChanged);
    }
    if (stored != descriptorText(binding.attachment())) throw StateError(kDescriptorChanged);
    row.post = *post;
    row.isRead = statement.integer(6) != 0;
    row.messageType = statement.optionalText(4);
    row.filePath = statement.optionalText(7);
    row.fileHash = statement.optionalText(8);
    row.fileSize = statement.optionalInteger(9);
    return row;
}

// Three outcomes: a NULL filePath means not finished and returns false, a path with matching type,
// hash and size returns true, and anything in between throws. For example, a row with a path but a
// NULL fileHash throws, so a half-matching row is not taken for an unfinished one and received
// again.
bool completed(const PostRow& row, const GroupAttachment& attachment) {
    if (!row.filePath) return false;
    if (!row.filePath->empty() && row.messageType == "file" && row.fileHash == attachment.fileHash() &&
        row.fileSize == attachment.fileSize()) {
        return true;
    }
    throw StateError(kCompletionUnavailable);
}

// Both flags default to false, which is also what a post without a stored flag record reads as.
struct Flags {
    bool read = false;
    bool stopped = false;
};

// Returns the local flags for the binding. A missing row means both are false, but a row that does
// not parse or belongs to another author, recipient, hash or size throws instead of falling back
// to false, so a damaged record cannot silently lift a stop.
Flags readFlags(SqlDatabase& db, const GroupAttachmentBinding& binding) {
    auto statement = db.prepare(kReadRecord);
    statement.bindAll(std::string(GroupAttachmentStore::kLocalStateNamespace), binding.id());
    if (!statement.step()) return {};
    Value parsed;
    try {
        parsed = parseJson(statement.text(0));
    } catch (const FormatError&) {
        throw StateError(kLocalStateUnavailable);
    }
    const ValueMap* map = parsed.map();
    // Dereferences map without a check, so it may be called only after the null test that opens
    // the condition below; short-circuit evaluation guarantees that order.
    const auto textIs = [&](const char* key, const std::string& expected) {
        const std::string* value = map->get(key).text();
        return value && *value == expected;
    };
    if (!map || !map->get("version").integer() || *map->get("version").integer() != 1 ||
        !textIs("author", binding.author()) || !textIs("recipient", binding.recipient()) ||
        !textIs("digest", binding.attachment().fileHash()) || !map->get("size").integer() ||
        *map->get("size").integer() != binding.attachment().fileSize() || !map->get("read").isBool() ||
        !map->get("stopped").isBool()) {
        throw StateError(kLocalStateUnavailable);
    }
    return {map->get("read").isTrue(), map->get("stopped").isTrue()};
}

// Replaces the whole record, so the caller must pass both flags and merge in the stored ones
// first. The identity fields written beside them are the ones readFlags compares, and the two
// lists have to stay in step.
void writeFlags(SqlDatabase& db, const GroupAttachmentBinding& binding, Flags flags, std::int64_t nowMs) {
    const ValueMap data{{"version", 1},
                        {"author", binding.author()},
                        {"recipient", binding.recipient()},
                        {"digest", binding.attachment().fileHash()},
                        {"size", binding.attachment().fileSize()},
                        {"read", flags.read},
                        {"stopped", flags.stopped}};
    db.prepare(kUpsertRecord)
        .bindAll(std::string(GroupAttachmentStore::kLocalStateNamespace), binding.id(), toJsonText(Value(data)), nowMs)
        .run();
}

// Makes sure the binding's partial file exists (creating it when asked) and is this attachment's.
void partial(SqlTransaction& transaction, const GroupAttachmentBinding& binding, bool create, MessageTime now) {
    auto statement = transaction.database().prepare("SELECT sender, size, hash FROM incoming_files WHERE id = ?1");
    statement.bindAll(binding.id());
    if (!statement.step()) {
        if (!create) throw StateError(kPartialUnavailable);
        // The new record takes sender, size and hash from the binding, the same three values that
        // the comparison below checks on later calls.
        IncomingFileRecords::create(transaction, binding.id(), binding.author(), binding.attachment().fileSize(),
                                    binding.attachment().fileHash(), now, IncomingFileDomain::group);
        return;
    }
    // A NULL hash counts as a mismatch, because the column is read as an optional. An existing
    // record is refused here rather than overwritten, even when create is true.
    if (statement.text(0) != binding.author() || statement.integer(1) != binding.attachment().fileSize() ||
        statement.optionalText(2) != binding.attachment().fileHash()) {
        throw StateError(kPartialUnavailable);
    }
}

// Reads at most kMaxChunkRows offsets in ascending order. Rows past that limit stay unseen, so the
// limit has to cover the largest attachment for an inventory to become complete.
std::vector<std::int64_t> heldOffsets(SqlDatabase& db, const std::string& id) {
    auto statement = db.prepare("SELECT offset FROM incoming_chunks WHERE id = ?1 ORDER BY offset LIMIT ?2");
    statement.bindAll(id, GroupAttachmentStore::kMaxChunkRows);
    std::vector<std::int64_t> offsets;
    while (statement.step()) offsets.push_back(statement.integer(0));
    return offsets;
}

// Builds the inventory from the rows stored at this moment. Called inside the job's transaction,
// it also sees chunks written earlier in the same job.
FileChunkInventory chunkInventory(SqlDatabase& db, const GroupAttachmentBinding& binding) {
    const auto offsets = heldOffsets(db, binding.id());
    return FileChunkInventory::fromOffsets(binding.attachment().fileHash(), offsets, binding.attachment().fileSize());
}

// Inventory for a finished attachment, computed from the size alone without looking at chunk rows.
// With block size B, a file of 2B + 1 bytes gives offsets 0, B and 2B, one of exactly 2B bytes
// gives 0 and B, and an empty file gives none.
FileChunkInventory fullInventory(const GroupAttachmentBinding& binding) {
    std::vector<std::int64_t> offsets;
    for (std::int64_t offset = 0; offset < binding.attachment().fileSize(); offset += GroupAttachmentBlock::kBlockBytes) {
        offsets.push_back(offset);
    }
    return FileChunkInventory::fromOffsets(binding.attachment().fileHash(), offsets, binding.attachment().fileSize());
}

bool missingChunk(const FileChunkInventory& inventory) { return !inventory.complete(); }

// Ties verified bytes to the binding they are about to be used for, comparing id, author,
// recipient and the full descriptor. Without it, bytes verified for one post could complete
// another.
void requireProof(const GroupAttachmentBinding& binding, const VerifiedGroupAttachment& verified) {
    const GroupAttachmentBinding& proof = verified.binding();
    if (proof.id() != binding.id() || proof.author() != binding.author() || proof.recipient() != binding.recipient() ||
        descriptorText(proof.attachment()) != descriptorText(binding.attachment())) {
        throw StateError(kUnboundCompletion);
    }
}

// Returns the raw intent text, or nullopt when none is stored. Parsing is left to the caller,
// since prepareWrite and complete treat a malformed intent differently.
std::optional<std::string> readIntent(SqlDatabase& db, const std::string& id) {
    auto statement = db.prepare(kReadRecord);
    statement.bindAll(std::string(GroupAttachmentWrite::kIncomingNamespace), id);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

// Compares path, author, recipient and descriptor. The id is left out because both callers look
// the intent up by binding.id() and restore it with that same id.
bool intentMatches(const GroupAttachmentWrite& write, const GroupAttachmentBinding& binding, const std::string& path) {
    const GroupAttachmentBinding& stored = write.binding();
    return write.path() == path && stored.author() == binding.author() && stored.recipient() == binding.recipient() &&
           descriptorText(stored.attachment()) == descriptorText(binding.attachment());
}

// Turns a refused check into a StateError carrying the caller's message. Inside a job the throw
// comes before commit.
void requireCheck(const AdmissionCheck& check, const char* message) {
    if (!admits(check)) throw StateError(message);
}

}  // namespace

GroupAttachmentStore::GroupAttachmentStore(DatabaseService& database, std::function<std::string()> localId,
                                           MayReceive mayReceive)
    : m_database(database), m_localId(std::move(localId)), m_mayReceive(std::move(mayReceive)) {}

// Evaluated left to right, so mayReceive and current are asked only once the local id is the
// recipient and differs from the author. An unset mayReceive or current adds no restriction,
// whereas an unset local id source yields an empty string that has to equal the recipient.
bool GroupAttachmentStore::authorized(const GroupAttachmentBinding& binding, const Current& current) const {
    const std::string local = m_localId ? m_localId() : std::string();
    return local == binding.recipient() && binding.author() != binding.recipient() &&
           (!m_mayReceive || m_mayReceive(binding)) && (!current || current());
}

QCoro::Task<void> GroupAttachmentStore::openDatabase() {
    if (m_database.isOpen()) co_return;
    auto opening = m_database.open();
    co_await opening;
}

// Returns the shared check together with the wrapper a database job calls. The callers keep the
// shared pointer in their coroutine frame until the job has finished, although they do not use it
// by name. The check captures this, so the store must outlive it.
std::pair<std::shared_ptr<const std::function<bool()>>, std::function<bool()>> GroupAttachmentStore::authorization(
    const GroupAttachmentBinding& binding, Current current) const {
    auto check = std::make_shared<const AdmissionCheck>(
        [this, binding, current = std::move(current)] { return authorized(binding, current); });
    AdmissionCheck onLoop = m_database.checkOnLoop(check);
    return {std::move(check), std::move(onLoop)};
}

// The guarded transaction around one operation on a binding: the
// authorization asked on the loop at its start and its end, the partial
// file's domain, the post row read and checked, then the operation.
namespace {

// Returns a job that owns copies of its inputs and hands op the open transaction and the checked
// row. A throw from any step leaves before commit is reached. Op must return a value, because the
// result is held across the second authorization check.
template <typename Op>
auto guardedJob(GroupAttachmentBinding binding, AdmissionCheck authorized, Op op) {
    return [binding = std::move(binding), authorized = std::move(authorized), op = std::move(op)](SqlDatabase& db) {
        SqlTransaction transaction(db);
        requireCheck(authorized, kAuthorizationChanged);
        IncomingFileRecords::requireDomain(transaction, binding.id(), IncomingFileDomain::group);
        PostRow row = readPost(db, binding);
        auto result = op(transaction, row);
        // Asked again because authorization may have been withdrawn while op was running. It has
        // to come before commit, or changes made for a recipient who is no longer authorized would
        // be kept.
        requireCheck(authorized, kAuthorizationChanged);
        transaction.commit();
        return result;
    };
}

}  // namespace

// Stores one received block and returns the updated inventory. The reference and block checks run
// before the database is opened, so a block that does not belong to this attachment costs no
// transaction. Parameters are taken by value because the coroutine still needs them after it
// suspends.
QCoro::Task<FileChunkInventory> GroupAttachmentStore::persistBlock(GroupAttachmentBinding binding,
                                                                   GroupAttachmentBlock block, Current current) {
    if (block.postId() != binding.reference()) throw FormatError("Group attachment reference changed");
    binding.attachment().checkBlock(block);
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    const MessageTime now = m_database.incomingFileNow();
    // The job captures values and not this, so the time is taken before it is queued and no store
    // member is read while it runs.
    auto job = guardedJob(binding, onLoop, [binding, block, now](SqlTransaction& transaction, PostRow& row) {
        SqlDatabase& db = transaction.database();
        // The stop flag is tested before anything is written, so a block that arrives after a stop
        // cannot create or extend the partial file.
        if (readFlags(db, binding).stopped) throw StateError(kReceptionStopped);
        if (completed(row, binding.attachment())) throw StateError(kAlreadyFinalized);
        // Creates the file record for the first block and compares it for later ones. It must come
        // before persistChunks, which stores the chunk under the same id and author.
        partial(transaction, binding, true, now);
        const IncomingFileChunk chunk{block.bytes(), block.offset()};
        IncomingFileRecords::persistChunks(transaction, binding.id(), binding.author(), std::span(&chunk, 1), now,
                                           IncomingFileDomain::group);
        return chunkInventory(db, binding);
    });
    auto running = m_database.run(std::move(job));
    FileChunkInventory inventory = co_await running;
    co_return inventory;
}

// Reports which blocks are held. With prepare set it also readies reception: it refuses a stopped
// attachment, creates a missing partial record and claims a slot. Without prepare it changes
// nothing, and it throws if no partial record exists.
QCoro::Task<FileChunkInventory> GroupAttachmentStore::inventory(GroupAttachmentBinding binding, Current current,
                                                                bool prepare) {
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    const MessageTime now = m_database.incomingFileNow();
    auto job = guardedJob(binding, onLoop, [binding, prepare, now](SqlTransaction& transaction, PostRow& row) {
        SqlDatabase& db = transaction.database();
        if (prepare && readFlags(db, binding).stopped) throw StateError(kReceptionStopped);
        // A finished attachment needs no partial record, so this returns before partial could
        // throw or create one, and before a slot is claimed.
        if (completed(row, binding.attachment())) return fullInventory(binding);
        partial(transaction, binding, prepare, now);
        FileChunkInventory held = chunkInventory(db, binding);
        if (prepare) {
            IncomingFileClaim claim;
            // Not a real byte count: 1 says that something is still to be received, 0 that the
            // held blocks already cover the file.
            claim.newBytes = missingChunk(held) ? 1 : 0;
            claim.replacingDomain = IncomingFileDomain::group;
            IncomingFileSlots::claim(transaction, binding.id(), now, claim);
        }
        return held;
    });
    auto running = m_database.run(std::move(job));
    FileChunkInventory held = co_await running;
    co_return held;
}

// Returns the stored chunks in offset order, at most kMaxChunkRows of them. It never creates a
// partial record and does not ask whether the blocks are complete; gaps are left for the assembly
// step to deal with.
QCoro::Task<std::vector<GroupAttachmentChunk>> GroupAttachmentStore::readChunks(GroupAttachmentBinding binding,
                                                                                Current current) {
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    const MessageTime now = m_database.incomingFileNow();
    auto job = guardedJob(binding, onLoop, [binding, now](SqlTransaction& transaction, PostRow&) {
        partial(transaction, binding, false, now);
        auto statement = transaction.database().prepare(
            "SELECT offset, bytes FROM incoming_chunks WHERE id = ?1 ORDER BY offset ASC LIMIT ?2");
        statement.bindAll(binding.id(), kMaxChunkRows);
        std::vector<GroupAttachmentChunk> chunks;
        while (statement.step()) {
            // Each row is rebuilt as a block from the binding's hash, reference and size, so
            // stored data goes through the same type as a block that has just arrived.
            const GroupAttachmentBlock block(statement.blob(1), binding.attachment().fileHash(), statement.integer(0),
                                             binding.reference(), binding.attachment().fileSize());
            chunks.push_back({block.bytes(), block.offset()});
        }
        return chunks;
    });
    auto running = m_database.run(std::move(job));
    std::vector<GroupAttachmentChunk> chunks = co_await running;
    co_return chunks;
}

// Uses only its arguments and no member state, which lets verify call it from a worker thread.
Bytes GroupAttachmentStore::assemble(std::int64_t size, const std::string& digest,
                                     const std::vector<GroupAttachmentChunk>& chunks) {
    FileAssembler assembler(size);
    assembler.setHash(digest);
    for (const auto& chunk : chunks) assembler.add(chunk.offset, chunk.bytes);
    return assembler.finish();
}

// Reads the chunks, assembles them and returns the bytes bound to this attachment, the proof that
// prepareWrite and complete ask for. The whole file is held in memory while this runs.
QCoro::Task<VerifiedGroupAttachment> GroupAttachmentStore::verify(GroupAttachmentBinding binding, Current current) {
    auto reading = readChunks(binding, current);
    std::vector<GroupAttachmentChunk> chunks = co_await reading;
    // The job's own checks ended with its transaction, and the coroutine may have been suspended
    // since, so authorization is asked again before the assembly.
    if (!authorized(binding, current)) throw StateError(kAuthorizationChanged);
    const std::int64_t size = binding.attachment().fileSize();
    const std::string digest = binding.attachment().fileHash();
    Bytes bytes;
    // Sizes up to and including kInPlaceAssemblyBytes are assembled right here; larger ones go to
    // the Qt thread pool so that the calling thread is not blocked.
    if (size <= kInPlaceAssemblyBytes) {
        bytes = assemble(size, digest, chunks);
    } else {
        ++m_backgroundAssemblies;
        // The chunks are moved into the task and may not be used afterwards. Size and digest are
        // copies, so the worker does not touch the binding.
        auto future = QtConcurrent::run(
            [size, digest, chunks = std::move(chunks)] { return assemble(size, digest, chunks); });
        bytes = co_await future;
    }
    // Covers the time spent waiting for a background assembly; the bytes are dropped if
    // authorization ended meanwhile.
    if (!authorized(binding, current)) throw StateError(kAuthorizationChanged);
    co_return VerifiedGroupAttachment(std::move(binding), std::move(bytes));
}

// Deletes the stored chunks so that the attachment can be received again. The incoming_files
// record stays, so the next persistBlock finds it and fills it from an empty inventory. A finished
// attachment is refused.
QCoro::Task<void> GroupAttachmentStore::discardCorruptChunks(GroupAttachmentBinding binding, Current current) {
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    const MessageTime now = m_database.incomingFileNow();
    auto job = guardedJob(binding, onLoop, [binding, now](SqlTransaction& transaction, PostRow& row) {
        if (completed(row, binding.attachment())) throw StateError(kAlreadyFinalized);
        partial(transaction, binding, false, now);
        transaction.database().prepare("DELETE FROM incoming_chunks WHERE id = ?1").bindAll(binding.id()).run();
        return true;
    });
    auto running = m_database.run(std::move(job));
    co_await running;
}

// Records where the verified file is going to be written, before complete may rely on it.
// Repeating the call with the same path returns the stored intent, while a different path for the
// same post throws.
QCoro::Task<GroupAttachmentWrite> GroupAttachmentStore::prepareWrite(GroupAttachmentBinding binding,
                                                                     VerifiedGroupAttachment verified,
                                                                     std::string path, Current current) {
    requireProof(binding, verified);
    // An embedded NUL is refused along with an empty path, because file system calls that take C
    // strings would cut the name short at that point.
    if (path.empty() || path.find('\0') != std::string::npos) throw StateError(kUnavailableDestination);
    std::string data = binding.writeIntentData(path);
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    const MessageTime now = m_database.incomingFileNow();
    const std::int64_t nowMs = m_database.nowMilliseconds();
    auto job = guardedJob(binding, onLoop, [binding, path, data, now, nowMs](SqlTransaction& transaction,
                                                                             PostRow& row) {
        SqlDatabase& db = transaction.database();
        if (completed(row, binding.attachment())) throw StateError(kAlreadyFinalized);
        partial(transaction, binding, false, now);
        // Verified bytes alone are not enough: the chunks may have been discarded since verify
        // read them, so the inventory is checked again inside this transaction.
        if (missingChunk(chunkInventory(db, binding))) throw StateError(kNoLongerComplete);
        // Looked up before the capacity check, so a repeated call still succeeds when the number
        // of intents has reached its limit.
        if (const auto stored = readIntent(db, binding.id())) {
            GroupAttachmentWrite write = GroupAttachmentWrite::restore(binding.id(), *stored);
            if (!intentMatches(write, binding, path)) throw StateError(kConflictingIntent);
            return write;
        }
        auto counting = db.prepare("SELECT COUNT(*) FROM feature_records WHERE namespace = ?1");
        counting.bindAll(std::string(GroupAttachmentWrite::kIncomingNamespace));
        counting.step();
        // The limit applies to new intents across all posts. With kMaxWriteIntents rows already
        // stored the next one is refused, and with one fewer it is still accepted. Count and
        // insert share a transaction, so no other intent slips in between.
        if (counting.integer(0) >= static_cast<std::int64_t>(kMaxWriteIntents)) throw IncomingFileCapacityReached();
        db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)")
            .bindAll(std::string(GroupAttachmentWrite::kIncomingNamespace), binding.id(), data, nowMs)
            .run();
        return GroupAttachmentWrite::restore(binding.id(), data);
    });
    auto running = m_database.run(std::move(job));
    GroupAttachmentWrite write = co_await running;
    co_return write;
}

// Marks the message as a finished file and removes the partial data, slot and intent in one
// transaction. Returns true when this call did so and false when the row was already complete, in
// which case nothing is changed.
QCoro::Task<bool> GroupAttachmentStore::complete(GroupAttachmentBinding binding, VerifiedGroupAttachment verified,
                                                 std::string path, Current current) {
    requireProof(binding, verified);
    auto opening = openDatabase();
    co_await opening;
    // Held as a local so that it lives until the coroutine returns, spanning the whole job.
    const DatabaseService::MessageMutation mutation(m_database);
    auto [check, onLoop] = authorization(binding, current);
    const MessageTime now = m_database.incomingFileNow();
    const std::string updatedAt = formatLocalIsoDateTime(m_database.now());
    auto job = guardedJob(binding, onLoop, [binding, path, now, updatedAt](SqlTransaction& transaction,
                                                                           PostRow& row) {
        SqlDatabase& db = transaction.database();
        // Comes before the completed test, so a stopped attachment throws here even if its row is
        // already complete.
        if (readFlags(db, binding).stopped) throw StateError(kReceptionStopped);
        if (completed(row, binding.attachment())) return false;
        const auto stored = readIntent(db, binding.id());
        if (!stored) throw StateError(kMissingIntent);
        std::optional<GroupAttachmentWrite> write;
        try {
            // An intent that cannot be parsed is reported as unbound, the same error as one made
            // for another path or attachment.
            write.emplace(GroupAttachmentWrite::restore(binding.id(), *stored));
        } catch (const FormatError&) {
            throw StateError(kUnboundIntent);
        }
        if (!intentMatches(*write, binding, path)) throw StateError(kUnboundIntent);
        partial(transaction, binding, false, now);
        if (missingChunk(chunkInventory(db, binding))) throw StateError(kNoLongerComplete);
        ValueMap post = row.post;
        // Works on a copy of the checked post, so its other fields are written back to groupData
        // unchanged.
        post.set("attachmentComplete", true);
        const GroupAttachment& attachment = binding.attachment();
        // filePath, messageType, fileSize and fileHash are set together because completed throws
        // when a path is present without the matching other three. Status follows the existing
        // read mark: isRead gives "read", otherwise "delivered".
        db.prepare(
              "UPDATE messages SET messageType = 'file', filePath = ?1, fileName = ?2, fileSize = ?3, fileHash = ?4, "
              "ptt = ?5, pttPlayed = 0, isDelivered = 1, status = ?6, updatedAt = ?7, groupData = ?8 "
              "WHERE conversationId = ?9 AND uniqueId = ?10")
            .bindAll(path, attachment.fileName(), attachment.fileSize(), attachment.fileHash(), attachment.ptt() ? 1 : 0,
                     row.isRead ? "read" : "delivered", updatedAt, toJsonText(Value(post)), binding.conversation(),
                     binding.id())
            .run();
        // Must directly follow the update, as the deletes below change the count. Zero changed
        // rows would mean the post is gone, and the throw then keeps the partial data and the
        // intent.
        if (db.changes() != 1) throw StateError(kMissingPost);
        IncomingFileRecords::deleteFile(transaction, binding.id());
        db.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2")
            .bindAll(std::string(IncomingFileSlots::kNamespace), binding.id())
            .run();
        // Matching on data as well removes only the exact intent that was checked above.
        db.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2 AND data = ?3")
            .bindAll(std::string(GroupAttachmentWrite::kIncomingNamespace), binding.id(), write->data())
            .run();
        return true;
    });
    auto running = m_database.run(std::move(job));
    const bool done = co_await running;
    co_return done;
}

// Returns the recorded path, or nullopt while the attachment is unfinished. A row with a path but
// mismatching details throws instead of giving nullopt.
QCoro::Task<std::optional<std::string>> GroupAttachmentStore::completedPath(GroupAttachmentBinding binding,
                                                                            Current current) {
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    auto job = guardedJob(binding, onLoop, [binding](SqlTransaction&, PostRow& row) -> std::optional<std::string> {
        if (completed(row, binding.attachment())) return row.filePath;
        return std::nullopt;
    });
    auto running = m_database.run(std::move(job));
    std::optional<std::string> path = co_await running;
    co_return path;
}

// Reads the state without changing it. Read is reported only together with complete, so a stored
// read flag has no effect while the file is unfinished.
QCoro::Task<GroupMediaLocalState> GroupAttachmentStore::localState(GroupAttachmentBinding binding, Current current) {
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    const MessageTime now = m_database.incomingFileNow();
    auto job = guardedJob(binding, onLoop, [binding, now](SqlTransaction& transaction, PostRow& row) {
        SqlDatabase& db = transaction.database();
        const Flags flags = readFlags(db, binding);
        GroupMediaLocalState state;
        state.complete = completed(row, binding.attachment());
        state.read = state.complete && flags.read;
        state.stopped = flags.stopped;
        if (state.complete) {
            state.inventory = fullInventory(binding);
            return state;
        }
        // A post for which nothing has arrived yet is a normal state here, so a missing record
        // yields an empty inventory. Calling partial straight away would throw instead.
        auto exists = db.prepare("SELECT 1 FROM incoming_files WHERE id = ?1");
        exists.bindAll(binding.id());
        if (!exists.step()) {
            state.inventory = FileChunkInventory::fromOffsets(binding.attachment().fileHash(), {},
                                                              binding.attachment().fileSize());
            return state;
        }
        partial(transaction, binding, false, now);
        state.inventory = chunkInventory(db, binding);
        return state;
    });
    auto running = m_database.run(std::move(job));
    GroupMediaLocalState state = co_await running;
    co_return state;
}

// Can set flags but not clear them, since false means leave as it is. With stopped already stored,
// a call with read true and stopped false saves both as true.
QCoro::Task<void> GroupAttachmentStore::setLocalState(GroupAttachmentBinding binding, Current current, bool read,
                                                      bool stopped) {
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    const std::int64_t nowMs = m_database.nowMilliseconds();
    auto job = guardedJob(binding, onLoop, [binding, read, stopped, nowMs](SqlTransaction& transaction, PostRow& row) {
        SqlDatabase& db = transaction.database();
        // Only an attachment whose file is recorded can be marked read; setting stopped alone has
        // no such condition.
        if (read && !completed(row, binding.attachment())) throw StateError(kNotAvailableToOpen);
        const Flags stored = readFlags(db, binding);
        writeFlags(db, binding, {read || stored.read, stopped || stored.stopped}, nowMs);
        return true;
    });
    auto running = m_database.run(std::move(job));
    co_await running;
}

// Frees the reception slot but leaves partial chunks and flags in place. The stop has to be stored
// first, through setLocalState, or this throws. Releasing a slot that is already gone is not an
// error.
QCoro::Task<void> GroupAttachmentStore::releaseStoppedSlot(GroupAttachmentBinding binding, Current current) {
    auto opening = openDatabase();
    co_await opening;
    auto [check, onLoop] = authorization(binding, current);
    auto job = guardedJob(binding, onLoop, [binding](SqlTransaction& transaction, PostRow&) {
        SqlDatabase& db = transaction.database();
        if (!readFlags(db, binding).stopped) throw StateError(kNotStopped);
        db.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2")
            .bindAll(std::string(IncomingFileSlots::kNamespace), binding.id())
            .run();
        return true;
    });
    auto running = m_database.run(std::move(job));
    co_await running;
}

// Returns path and flags of a finished attachment, optionally marking it read, or nullopt if
// unfinished. It builds its own job instead of using guardedJob: mayReceive and the file domain
// are not consulted, so a finished file stays available as long as the local id is the recipient
// and current agrees.
QCoro::Task<std::optional<GroupAttachmentHistory>> GroupAttachmentStore::completedHistory(
    GroupAttachmentBinding binding, Current current, bool markRead) {
    auto opening = openDatabase();
    co_await opening;
    auto localId = m_localId;
    // Captures a copy of the id source rather than this, so the check does not depend on the
    // store.
    auto check = std::make_shared<const AdmissionCheck>([localId, binding, current] {
        return (localId ? localId() : std::string()) == binding.recipient() && (!current || current());
    });
    const AdmissionCheck onLoop = m_database.checkOnLoop(check);
    const std::int64_t nowMs = m_database.nowMilliseconds();
    auto job = [binding, onLoop, markRead, nowMs](SqlDatabase& db) -> std::optional<GroupAttachmentHistory> {
        SqlTransaction transaction(db);
        requireCheck(onLoop, kHistoryUnavailable);
        const PostRow row = readPost(db, binding);
        // Leaves without a commit, which loses nothing because no write has happened yet.
        if (!completed(row, binding.attachment())) return std::nullopt;
        const Flags flags = readFlags(db, binding);
        // The stored stopped value is passed along because writeFlags replaces the whole record;
        // false in its place would lift the stop.
        if (markRead) writeFlags(db, binding, {true, flags.stopped}, nowMs);
        requireCheck(onLoop, kHistoryUnavailable);
        transaction.commit();
        // Flags were read before the write above, so markRead is combined in to report the new
        // state.
        return GroupAttachmentHistory{*row.filePath, markRead || flags.read, flags.stopped};
    };
    auto running = m_database.run(std::move(job));
    std::optional<GroupAttachmentHistory> history = co_await running;
    co_return history;
}

// Returns the stored write intents as raw text keyed by post id. They are neither parsed nor
// checked against a binding, so one malformed record does not hide the others.
QCoro::Task<std::map<std::string, std::string>> GroupAttachmentStore::writeRecords() {
    auto opening = openDatabase();
    co_await opening;
    auto job = [](SqlDatabase& db) {
        auto statement = db.prepare("SELECT id, data FROM feature_records WHERE namespace = ?1");
        statement.bindAll(std::string(GroupAttachmentWrite::kIncomingNamespace));
        std::map<std::string, std::string> out;
        while (statement.step()) out.emplace(statement.text(0), statement.text(1));
        return out;
    };
    auto running = m_database.run(std::move(job));
    std::map<std::string, std::string> records = co_await running;
    co_return records;
}

// Tells whether any message in any conversation still refers to the path. The comparison is on
// exact text, so another spelling of the same location does not count.
QCoro::Task<bool> GroupAttachmentStore::retainsPath(std::string path) {
    auto opening = openDatabase();
    co_await opening;
    auto job = [path = std::move(path)](SqlDatabase& db) {
        auto statement = db.prepare("SELECT 1 FROM messages WHERE filePath = ?1 LIMIT 1");
        statement.bindAll(path);
        return statement.step();
    };
    auto running = m_database.run(std::move(job));
    const bool retained = co_await running;
    co_return retained;
}

// Deletes an intent only while its stored text equals the one held by the caller. If it has been
// removed or replaced in the meantime, no row matches and the call throws, so a later owner's
// intent is left alone.
QCoro::Task<void> GroupAttachmentStore::removeWrite(GroupAttachmentWrite write) {
    auto opening = openDatabase();
    co_await opening;
    auto job = [id = write.binding().id(), data = write.data()](SqlDatabase& db) {
        db.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2 AND data = ?3")
            .bindAll(std::string(GroupAttachmentWrite::kIncomingNamespace), id, data)
            .run();
        if (db.changes() != 1) throw StateError(kOwnershipChanged);
    };
    auto running = m_database.run(std::move(job));
    co_await running;
}

}  // namespace ulvox
