/*
 * Keeps the database side of private file transfers: a row per file in incoming_files, its pieces
 * in incoming_chunks, and records of cancelled files in feature_records. The methods pack their
 * arguments into a job for the database service; where statements belong together, the job opens
 * one SqlTransaction, and an error leaves it before commit(). A transfer starts in
 * beginIncomingFile or incomingFileInventory, which create the row, and goes on through the chunk
 * methods. It ends in completeIncomingFile or cancelIncomingFile, which change the message and
 * remove the transfer's rows in the same transaction.
 */
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_slots.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

// Handed to the domain checks and to row creation, and bound as an integer in the list queries, so
// these methods work on one kind of incoming file only.
constexpr IncomingFileDomain kScope = IncomingFileDomain::private_;

// 64 lower-case hexadecimal digits: a SHA-256 as files carry it.
bool isDigest(std::string_view text) {
    // Upper-case digits are refused, which lets the rest of the code compare digests as plain
    // text.
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Rounds towards the past on both sides of the epoch: 1500 gives 1, and -1500 gives -((1500 + 999)
// / 1000) = -2, where plain division would give -1.
std::int64_t toEpochMilliseconds(ProtocolTime time) {
    const auto micros = time.time_since_epoch().count();
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

// Jobs call this after opening their transaction and again shortly before commit(), so consent
// withdrawn while the statements ran becomes an exception and the writes are not committed.
void requireIncomingAdmission(const AdmissionCheck& canAdmit) {
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
}

// The offsets a resumption request may name. The limit is fixed, so it is
// part of the text and the plan is made knowing it, once.
const std::string& incomingHeldOffsetsQuery() {
    static const std::string query =
        "SELECT \"offset\" FROM incoming_chunks WHERE id = ?1 ORDER BY \"offset\" ASC LIMIT " +
        std::to_string(PrivateIncomingFiles::kMaxPersistedOffsets);
    return query;
}

// The stored file row of an id and sender: its size and digest.
struct SenderRow {
    std::int64_t size = 0;
    std::optional<std::string> hash;
};

// Matches id and sender together, so a file registered under another sender reads as absent and
// callers refuse it exactly like an unknown id. Callers run it inside the transaction that then
// acts on the row.
std::optional<SenderRow> senderRow(SqlDatabase& database, const std::string& id, const std::string& sender) {
    auto statement = database.prepare("SELECT size, hash FROM incoming_files WHERE id = ?1 AND sender = ?2 LIMIT 1");
    statement.bindAll(id, sender);
    if (!statement.step()) return std::nullopt;
    return SenderRow{statement.integer(0), statement.optionalText(1)};
}

// The stop records a limit counts: one sender's, or those of every sender.
enum class StopScope { sender, all };

// Makes room for one more stop in the scope: deletes its oldest count - limit
// + 1 records (by time, then id), unless the file's own stop is among them
// already and is only replaced.
void trimStops(SqlDatabase& database, StopScope scope, const std::string& nameSpace, const std::string& uniqueId,
               std::int64_t limit) {
    // Both forms use ?1 alone, so the three statements below can share this text and number their
    // own parameters from ?2 on.
    const std::string condition =
        scope == StopScope::sender ? "namespace = ?1" : "substr(namespace, 1, length(?1)) = ?1";
    const std::string bound =
        scope == StopScope::sender ? nameSpace : std::string(PrivateIncomingFiles::kStopNamespacePrefix);
    {
        auto own = database.prepare("SELECT 1 FROM feature_records WHERE " + condition +
                                    " AND namespace = ?2 AND id = ?3 LIMIT 1");
        own.bindAll(bound, nameSpace, uniqueId);
        if (own.step()) return;
    }
    std::int64_t excess = 0;
    {
        auto count = database.prepare("SELECT count(*) FROM feature_records WHERE " + condition);
        count.bind(1, bound);
        count.step();
        // The + 1 leaves room for the record about to be inserted: with a limit of 100 and 100
        // stops the excess is 1, with 99 stops it is 0 and nothing is deleted.
        excess = count.integer(0) - limit + 1;
    }
    if (excess <= 0) return;
    // The subquery picks the rows because SQLite, as normally built, takes no ORDER BY or LIMIT on
    // a DELETE. Ordering by id and namespace after the time makes the choice definite among stops
    // of the same millisecond.
    database
        .prepare("DELETE FROM feature_records WHERE rowid IN (SELECT rowid FROM feature_records WHERE " + condition +
                 " ORDER BY updated ASC, id ASC, namespace ASC LIMIT ?2)")
        .bindAll(bound, excess)
        .run();
}

}  // namespace

// Each sender has a namespace of its own, so one sender's stops are found by equality and those of
// all senders by the common prefix.
std::string PrivateIncomingFiles::stopNamespace(std::string_view sender) {
    return std::string(kStopNamespacePrefix) + std::string(sender);
}

// Registers a file or confirms an earlier registration. Size and digest form are checked before
// the job is queued. In the job the first call creates the row; a repeated call must agree with
// its sender, size and known digest, but may supply a digest the row did not have yet.
QCoro::Task<void> PrivateIncomingFiles::beginIncomingFile(std::string uniqueId, std::string sender, std::int64_t size,
                                                          std::optional<std::string> digest) {
    // The methods here that write to the messages table hold such an object. As a local of the
    // coroutine it lives until the awaited job has ended.
    const DatabaseService::MessageMutation mutation(m_service);
    if (size < 0 || size > kMaxAttachmentBytes) throw ArgumentError("Invalid attachment size");
    if (digest && !isDigest(*digest)) throw FormatError("Invalid attachment digest");
    // The time is taken when the job is built, so a job that waits in the queue still works with
    // the time of the request.
    auto job = [uniqueId = std::move(uniqueId), sender = std::move(sender), size, digest = std::move(digest),
                now = m_service.incomingFileNow()](SqlDatabase& database) {
        SqlTransaction transaction(database);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);

        if (digest) {
            auto message = database.prepare(
                "SELECT sent, fromDeviceId, fileSize, fileHash FROM messages WHERE uniqueId = ?1 LIMIT 1");
            message.bind(1, uniqueId);
            // The message must exist, be received and not sent, and name this sender and size. A
            // NULL column gives an empty optional, which equals no value, so NULL is refused for
            // these three; only a NULL fileHash is let through, to be filled in below.
            if (!message.step() || message.optionalInteger(0) != 0 || message.optionalText(1) != sender ||
                message.optionalInteger(2) != size || (!message.isNull(3) && message.optionalText(3) != digest)) {
                throw StateError("Conflicting attachment digest");
            }
            message.reset();
            database.prepare("UPDATE messages SET fileHash = ?1 WHERE uniqueId = ?2").bindAll(*digest, uniqueId).run();
        }

        std::optional<IncomingFileRow> row;
        {
            auto select = database.prepare("SELECT sender, size, hash FROM incoming_files WHERE id = ?1 LIMIT 1");
            select.bind(1, uniqueId);
            if (select.step()) {
                // Only sender, size and hash are compared below; the last two fields are not read
                // from the table.
                row = IncomingFileRow{uniqueId, select.text(0), select.integer(1), select.optionalText(2), {}, 0};
            }
        }
        if (!row) {
            IncomingFileRecords::create(transaction, uniqueId, sender, size, digest, now, kScope);
            // The first registration ends here; the slot claim further down is reached only for a
            // row that was there before.
            transaction.commit();
            return;
        }
        // A digest missing on either side is no conflict. If only the caller has one, the next
        // step adds it to the row.
        if (row->sender != sender || row->size != size || (row->hash && digest && *row->hash != *digest)) {
            throw StateError("Conflicting file metadata");
        }
        if (!row->hash && digest) {
            database.prepare("UPDATE incoming_files SET hash = ?1 WHERE id = ?2").bindAll(*digest, uniqueId).run();
        }
        // A large file holds its slot through its row.
        if (size <= kMaxMemoryTransferBytes) IncomingFileSlots::claim(transaction, uniqueId, now);
        transaction.commit();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

// Claims a slot for a small file already registered for this sender and returns the set that the
// claim answers with. A missing row and a size above kMaxMemoryTransferBytes give the same error;
// a size equal to the limit still counts as small.
QCoro::Task<std::set<std::string>> PrivateIncomingFiles::reserveIncomingFileSlot(std::string uniqueId,
                                                                                 std::string sender) {
    auto job = [uniqueId = std::move(uniqueId), sender = std::move(sender),
                now = m_service.incomingFileNow()](SqlDatabase& database) {
        SqlTransaction transaction(database);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);
        const auto row = senderRow(database, uniqueId, sender);
        if (!row || row->size > kMaxMemoryTransferBytes) throw StateError("Small attachment binding unavailable");
        auto active = IncomingFileSlots::claim(transaction, uniqueId, now);
        transaction.commit();
        return active;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

// Stores either one chunk or the sender's closing digest. write.hash decides: when it is set,
// offset and bytes are not looked at. Sending the same chunk or digest twice succeeds, while
// different content for something already stored is an error.
QCoro::Task<void> PrivateIncomingFiles::persistIncomingChunk(std::string uniqueId, std::string sender,
                                                             AdmissionCheck canAdmit, IncomingChunkWrite write) {
    // The pointer is a local of the coroutine, so the check lives at least until the awaited job
    // is done with it.
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    auto job = [uniqueId = std::move(uniqueId), sender = std::move(sender), write = std::move(write),
                now = m_service.incomingFileNow(), canAdmit = m_service.checkOnLoop(check)](SqlDatabase& database) {
        SqlTransaction transaction(database);
        requireIncomingAdmission(canAdmit);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);
        const auto row = senderRow(database, uniqueId, sender);
        if (!row) throw StateError("Missing file metadata");

        if (write.hash) {
            // The sender's final message: the digest the assembled file must have.
            if (!isDigest(*write.hash) || (row->hash && *row->hash != *write.hash)) {
                throw StateError("Conflicting file hash");
            }
            // A digest brings neither a slot claim nor a new updated time; in this method only a
            // chunk that was not stored before counts as progress.
            database.prepare("UPDATE incoming_files SET hash = ?1 WHERE id = ?2 AND sender = ?3")
                .bindAll(*write.hash, uniqueId, sender)
                .run();
        } else {
            if (!write.offset || !write.bytes) throw FormatError("Invalid file chunk");
            const std::int64_t offset = *write.offset;
            const Bytes& bytes = *write.bytes;
            const auto expected = IncomingFileRecords::expectedChunkLength(row->size, offset);
            // An expected length of 0 refuses the offset itself. Otherwise the chunk must have
            // exactly the length that file size and offset call for, so stored chunks can neither
            // overlap nor leave part of their range empty.
            if (expected == 0 || static_cast<std::int64_t>(bytes.size()) != expected) {
                throw FormatError("Invalid file chunk");
            }
            std::optional<Bytes> stored;
            {
                auto select =
                    database.prepare("SELECT bytes FROM incoming_chunks WHERE id = ?1 AND \"offset\" = ?2 LIMIT 1");
                select.bindAll(uniqueId, offset);
                if (select.step()) stored = select.blob(0);
            }
            if (stored) {
                // A repeated chunk with equal bytes passes without a claim or a write, so a sender
                // may repeat itself after a lost receipt. Different bytes never replace the stored
                // ones.
                if (*stored != bytes) throw StateError("Conflicting file chunk");
            } else {
                IncomingFileClaim claim;
                claim.progress = true;
                claim.newBytes = static_cast<std::int64_t>(bytes.size());
                // Claimed before the insert and with the chunk's size, so that a refused claim
                // throws while the chunk is still unwritten.
                IncomingFileSlots::claim(transaction, uniqueId, now, claim);
                database.prepare("INSERT INTO incoming_chunks (id, \"offset\", bytes) VALUES (?1, ?2, ?3)")
                    .bindAll(uniqueId, offset, bytes)
                    .run();
                database.prepare("UPDATE incoming_files SET updated = ?1 WHERE id = ?2 AND sender = ?3")
                    .bindAll(IncomingFileRecords::timeText(now), uniqueId, sender)
                    .run();
            }
        }
        requireIncomingAdmission(canAdmit);
        transaction.commit();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

// Stores one batch as a whole: commit() is reached only after persistChunks has returned, so an
// error in one chunk keeps the entire batch out. The shape of the batch is checked before the job
// is queued.
QCoro::Task<void> PrivateIncomingFiles::persistIncomingChunks(std::string uniqueId, std::string sender,
                                                              std::vector<IncomingFileChunk> chunks) {
    IncomingFileRecords::validateChunks(chunks);
    auto job = [uniqueId = std::move(uniqueId), sender = std::move(sender), chunks = std::move(chunks),
                now = m_service.incomingFileNow()](SqlDatabase& database) {
        SqlTransaction transaction(database);
        IncomingFileRecords::persistChunks(transaction, uniqueId, sender, chunks, now, kScope);
        transaction.commit();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

// Stores several batches in one job and reports on each by its position: a null outcome for a
// stored batch, the exception for a refused one. With three batches of which the second is
// malformed, the first and third can still be stored. An error from the domain check or the slot
// claim, by contrast, fails the whole call.
QCoro::Task<PrivateIncomingFiles::ChunkBatchesStored> PrivateIncomingFiles::storeIncomingChunkBatches(
    std::string uniqueId, std::string sender, std::vector<std::vector<IncomingFileChunk>> batches, bool claimSlot) {
    // Checked on the loop, as a single batch is, so a malformed one never
    // reaches the worker.
    ChunkBatchesStored checked;
    // New entries are null exception pointers, which from here on mean that nothing has gone wrong
    // with the batch.
    checked.outcomes.resize(batches.size());
    for (std::size_t index = 0; index < batches.size(); ++index) {
        try {
            IncomingFileRecords::validateChunks(batches[index]);
        } catch (...) {
            checked.outcomes[index] = std::current_exception();
        }
    }
    auto job = [uniqueId = std::move(uniqueId), sender = std::move(sender), batches = std::move(batches),
                checked = std::move(checked), claimSlot, now = m_service.incomingFileNow()](SqlDatabase& database) {
        // The lambda is not mutable, so its captures are const; the job adds its results to a
        // copy.
        ChunkBatchesStored stored = checked;
        SqlTransaction transaction(database);
        if (claimSlot) {
            IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);
            const auto row = senderRow(database, uniqueId, sender);
            if (!row) {
                // A missing row is an answer here, not an exception. The job returns before any
                // batch is tried, so null outcomes then do not mean stored batches and rowFound
                // has to be looked at first.
                stored.rowFound = false;
                return stored;
            }
            if (row->size > kMaxMemoryTransferBytes) throw StateError("Small attachment binding unavailable");
            stored.holders = IncomingFileSlots::claim(transaction, uniqueId, now);
        }
        for (std::size_t index = 0; index < batches.size(); ++index) {
            // A batch refused on the loop keeps its error and is not tried.
            if (stored.outcomes[index]) continue;
            try {
                // The inner transaction covers one batch. An error leaves it before its commit(),
                // and the outer transaction goes on with the next batch.
                SqlTransaction batch(database);
                IncomingFileRecords::persistChunks(batch, uniqueId, sender, batches[index], now, kScope);
                batch.commit();
            } catch (const DatabaseException&) {
                // The database itself failed: the transaction as a whole is
                // in doubt, so nothing of it is kept.
                throw;
            } catch (...) {
                // The handler above comes first and takes the database's own errors, so what
                // arrives here concerns this batch alone, such as a chunk that conflicts with a
                // stored one.
                stored.outcomes[index] = std::current_exception();
            }
        }
        // Reached even when every batch was refused, so a slot claimed above stays claimed.
        transaction.commit();
        return stored;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

// Returns the stored chunks by rising offset, so their bytes can be joined in the order given.
// They are all loaded into memory at once. The result is empty both for an unknown file and for
// one without chunks yet.
QCoro::Task<std::vector<IncomingChunkRow>> PrivateIncomingFiles::incomingChunks(std::string uniqueId) {
    auto job = [uniqueId = std::move(uniqueId)](SqlDatabase& database) {
        SqlTransaction transaction(database);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);
        std::vector<IncomingChunkRow> chunks;
        {
            auto select = database.prepare(
                "SELECT c.id, c.\"offset\", c.bytes FROM incoming_chunks c JOIN incoming_files f ON f.id = c.id "
                "WHERE c.id = ?1 AND f.domain = ?2 ORDER BY c.\"offset\" ASC");
            select.bindAll(uniqueId, static_cast<std::int64_t>(kScope));
            while (select.step()) chunks.push_back({select.text(0), select.integer(1), select.blob(2)});
        }
        transaction.commit();
        return chunks;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

// Looks a file up by id alone, so the row returned may belong to any sender; an unknown id gives
// an empty optional.
QCoro::Task<std::optional<IncomingFileRow>> PrivateIncomingFiles::incomingFile(std::string uniqueId) {
    auto job = [uniqueId = std::move(uniqueId)](SqlDatabase& database) {
        SqlTransaction transaction(database);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);
        std::optional<IncomingFileRow> row;
        {
            // The braces end this select before commit(). It is stepped only once, and in SQLite a
            // select that has not finished keeps its read transaction open even after a COMMIT.
            auto select = database.prepare(
                "SELECT id, sender, size, hash, updated, domain FROM incoming_files WHERE id = ?1 LIMIT 1");
            select.bind(1, uniqueId);
            if (select.step()) {
                row = IncomingFileRow{select.text(0),         select.text(1), select.integer(2),
                                      select.optionalText(3), select.text(4), select.integer(5)};
            }
        }
        transaction.commit();
        return row;
    };
    auto running = m_service.runQuick(std::move(job));
    co_return co_await running;
}

// Lists one sender's files that are strictly larger than minSize; a file of exactly that size is
// left out. A single select needs no transaction around it.
QCoro::Task<std::vector<IncomingFileRow>> PrivateIncomingFiles::incomingFilesFrom(std::string sender,
                                                                           std::int64_t minSize) {
    auto job = [sender = std::move(sender), minSize](SqlDatabase& database) {
        auto select = database.prepare(
            "SELECT id, sender, size, hash, updated, domain FROM incoming_files WHERE sender = ?1 AND size > ?2 "
            "AND domain = ?3 ORDER BY id");
        select.bindAll(sender, minSize, static_cast<std::int64_t>(kScope));
        std::vector<IncomingFileRow> rows;
        while (select.step()) {
            rows.push_back(IncomingFileRow{select.text(0), select.text(1), select.integer(2), select.optionalText(3),
                                           select.text(4), select.integer(5)});
        }
        return rows;
    };
    auto running = m_service.runQuick(std::move(job));
    co_return co_await running;
}

// Rows of other domains are filtered out by the query, whereas the methods that take an id go
// through requireDomain.
QCoro::Task<std::vector<IncomingFileRow>> PrivateIncomingFiles::incomingFiles() {
    auto job = [](SqlDatabase& database) {
        std::vector<IncomingFileRow> rows;
        auto select = database.prepare(
            "SELECT id, sender, size, hash, updated, domain FROM incoming_files WHERE domain = ?1 ORDER BY id");
        select.bind(1, static_cast<std::int64_t>(kScope));
        while (select.step()) {
            rows.push_back(IncomingFileRow{select.text(0), select.text(1), select.integer(2), select.optionalText(3),
                                           select.text(4), select.integer(5)});
        }
        return rows;
    };
    auto running = m_service.runQuick(std::move(job));
    co_return co_await running;
}

// Tells which chunks of a file are held and prepares for the rest. The message decides first: a
// cancelled one gives an empty inventory marked stopped, one with a file path gives a full
// inventory. Only otherwise is the transfer's row checked or created, its chunk offsets read and a
// slot claimed.
QCoro::Task<FileChunkInventory> PrivateIncomingFiles::incomingFileInventory(std::string digest, std::string uniqueId,
                                                                            std::string recipient, std::string sender,
                                                                            std::int64_t size) {
    // The empty inventory checks the size and the digest before any read.
    FileChunkInventory::fromOffsets(digest, {}, size);
    auto job = [digest = std::move(digest), uniqueId = std::move(uniqueId), recipient = std::move(recipient),
                sender = std::move(sender), size, now = m_service.incomingFileNow()](SqlDatabase& database) {
        SqlTransaction transaction(database);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);

        bool cancelled = false;
        bool stored = false;
        {
            auto message = database.prepare(
                "SELECT sent, fromDeviceId, toDeviceId, messageType, conversationId, fileSize, fileHash, filePath, "
                "status FROM messages WHERE uniqueId = ?1 LIMIT 1");
            message.bind(1, uniqueId);
            if (!message.step()) throw StateError("Missing attachment metadata");
            // Stricter than the match in beginIncomingFile: recipient, message type and an unset
            // conversationId count as well, and a NULL fileHash is a conflict, not a gap to fill.
            if (message.optionalInteger(0) != 0 || message.optionalText(1) != sender ||
                message.optionalText(2) != recipient || !message.isNull(4) || message.optionalText(3) != "file" ||
                message.optionalInteger(5) != size || message.optionalText(6) != digest) {
                throw StateError("Conflicting attachment inventory");
            }
            cancelled = message.optionalText(8) == "cancelled";
            stored = !message.isNull(7);
        }
        // Tested before the file path, so a message that is cancelled and also has a path is
        // answered as stopped.
        if (cancelled) {
            transaction.commit();
            return FileChunkInventory::fromOffsets(digest, {}, size, {.stopped = true});
        }
        if (stored) {
            std::vector<std::int64_t> every;
            // Lists the multiples of kFileChunkBytes below the size: a file of two and a half
            // chunks gets 0, 1 and 2 times that constant, an empty file gets no offset.
            for (std::int64_t offset = 0; offset < size; offset += kFileChunkBytes) every.push_back(offset);
            transaction.commit();
            return FileChunkInventory::fromOffsets(digest, every, size);
        }

        {
            auto select = database.prepare("SELECT sender, size, hash FROM incoming_files WHERE id = ?1 LIMIT 1");
            select.bind(1, uniqueId);
            // A file asked about before its first chunk gets its row here, since
            // persistIncomingChunk refuses chunks without one. An existing row must agree in all
            // three values, and a row without a digest is refused too.
            if (!select.step()) {
                select.reset();
                IncomingFileRecords::create(transaction, uniqueId, sender, size, digest, now, kScope);
            } else if (select.text(0) != sender || select.integer(1) != size || select.optionalText(2) != digest) {
                throw StateError("Attachment resume binding unavailable");
            }
        }

        std::vector<std::int64_t> held;
        {
            auto select = database.prepare(incomingHeldOffsetsQuery());
            select.bind(1, uniqueId);
            while (select.step()) held.push_back(select.integer(0));
        }
        auto inventory = FileChunkInventory::fromOffsets(digest, held, size);
        // One byte of demand while chunks are missing: a file that could not
        // store its next chunk is refused before its sender starts sending.
        IncomingFileClaim claim;
        claim.newBytes = inventory.complete() ? 0 : 1;
        // The claim is committed together with a row created above. If it throws, neither is kept
        // and no inventory is returned.
        IncomingFileSlots::claim(transaction, uniqueId, now, claim);
        transaction.commit();
        return inventory;
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

// Points the message at the finished file and removes the transfer's rows in one transaction, so
// neither is seen without the other. inTransaction lets the caller add writes of its own to the
// same commit; if it throws, the completion is not committed either.
QCoro::Task<void> PrivateIncomingFiles::completeIncomingFile(std::string uniqueId, std::string filePath,
                                                             AdmissionCheck canAdmit,
                                                             std::function<void(SqlTransaction&)> inTransaction) {
    const DatabaseService::MessageMutation mutation(m_service);
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    auto job = [uniqueId = std::move(uniqueId), filePath = std::move(filePath),
                inTransaction = std::move(inTransaction), now = formatLocalIsoDateTime(m_service.now()),
                canAdmit = m_service.checkOnLoop(check)](SqlDatabase& database) {
        SqlTransaction transaction(database);
        requireIncomingAdmission(canAdmit);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);
        std::optional<std::string> hash;
        {
            auto select = database.prepare("SELECT hash FROM incoming_files WHERE id = ?1 LIMIT 1");
            select.bind(1, uniqueId);
            if (select.step()) hash = select.optionalText(0);
        }
        // Without a row the message keeps the digest it was registered with.
        database
            .prepare(
                "UPDATE messages SET filePath = ?1, fileHash = COALESCE(?2, fileHash), status = 'delivered', "
                "isDelivered = 1, updatedAt = ?3 WHERE uniqueId = ?4 AND status IS NOT 'cancelled'")
            .bindAll(filePath, hash, now, uniqueId)
            .run();
        // Read directly after the update, because the deletes below would change the count. IS NOT
        // also matches a NULL status, which <> would skip. No changed row means that the message
        // is gone or cancelled; both give this error, and the transfer's rows stay.
        if (database.changes() != 1) throw StateError("Missing file message");
        IncomingFileRecords::deleteFile(transaction, uniqueId);
        if (inTransaction) inTransaction(transaction);
        // Asked after the callback, so that its writes too depend on consent that still holds.
        requireIncomingAdmission(canAdmit);
        transaction.commit();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

// Removes the chunks but keeps the row with its size and digest, so the same file can be received
// again from the start. Sender and digest must match the row; a row without a digest does not
// match.
QCoro::Task<void> PrivateIncomingFiles::discardIncomingChunks(std::string uniqueId, std::string sender,
                                                              std::string digest) {
    auto job = [uniqueId = std::move(uniqueId), sender = std::move(sender),
                digest = std::move(digest)](SqlDatabase& database) {
        SqlTransaction transaction(database);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);
        const auto row = senderRow(database, uniqueId, sender);
        if (!row || row->hash != digest) throw StateError("Attachment reset binding unavailable");
        database.prepare("DELETE FROM incoming_chunks WHERE id = ?1").bind(1, uniqueId).run();
        transaction.commit();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

// Records that the sender stopped a file and, if its message exists and is undelivered, cancels
// the message and removes the transfer's rows. The stop is written without a message as well, so
// it is remembered when it arrives before the message does.
QCoro::Task<void> PrivateIncomingFiles::cancelIncomingFile(std::string uniqueId, std::string sender, ProtocolTime now,
                                                           AdmissionCheck canAdmit) {
    const DatabaseService::MessageMutation mutation(m_service);
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    auto job = [uniqueId = std::move(uniqueId), sender = std::move(sender), now,
                canAdmit = m_service.checkOnLoop(check)](SqlDatabase& database) {
        SqlTransaction transaction(database);
        requireIncomingAdmission(canAdmit);
        IncomingFileRecords::requireDomain(transaction, uniqueId, kScope);

        bool messageExists = false;
        {
            auto message = database.prepare(
                "SELECT fromDeviceId, sent, messageType, filePath, isDelivered FROM messages WHERE uniqueId = ?1 "
                "LIMIT 1");
            message.bind(1, uniqueId);
            if (message.step()) {
                messageExists = true;
                // A stop is valid only for a received file message from this very sender; NULL in
                // one of these columns fails the comparison as well.
                if (message.optionalText(0) != sender || message.optionalInteger(1) != 0 ||
                    message.optionalText(2) != "file") {
                    throw StateError("Invalid incoming file stop");
                }
                // A delivered file is not cancelled.
                if (!message.isNull(3) || message.optionalInteger(4) == 1) {
                    message.reset();
                    // The early return comes before the stop is written, so for a delivered file
                    // the call succeeds and records nothing.
                    transaction.commit();
                    return;
                }
            }
        }

        const std::int64_t nowMs = toEpochMilliseconds(now);
        const std::string nameSpace = stopNamespace(sender);
        // The namespace prefix holds "_", a LIKE wildcard: compare the prefix itself.
        database.prepare("DELETE FROM feature_records WHERE substr(namespace, 1, length(?1)) = ?1 AND updated < ?2")
            .bindAll(kStopNamespacePrefix, nowMs - kStopMilliseconds)
            .run();
        // Expired stops were deleted just before, so they cannot push out ones that still count.
        // The sender's own limit goes first, since a record removed there also lowers the count
        // for the overall limit. Both run ahead of the insert, which then fills the place made
        // free.
        trimStops(database, StopScope::sender, nameSpace, uniqueId, kMaxStopsPerSender);
        trimStops(database, StopScope::all, nameSpace, uniqueId, kMaxStops);
        // A repeated stop replaces its record and so gets a new time, from which its lifetime runs
        // again. The data stays an empty object, because the lookup asks only whether the record
        // exists and how old it is.
        database
            .prepare("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, '{}', ?3)")
            .bindAll(nameSpace, uniqueId, nowMs)
            .run();
        requireIncomingAdmission(canAdmit);

        if (messageExists) {
            database
                .prepare(
                    "UPDATE messages SET status = 'cancelled' WHERE uniqueId = ?1 AND filePath IS NULL "
                    "AND isDelivered = 0")
                .bind(1, uniqueId)
                .run();
            // The count is taken before another statement can change it. A message that is already
            // cancelled matches the update too, so a repeated stop still removes rows left from
            // the transfer.
            const bool changed = database.changes() > 0;
            requireIncomingAdmission(canAdmit);
            if (changed) IncomingFileRecords::deleteFile(transaction, uniqueId);
            requireIncomingAdmission(canAdmit);
        }
        transaction.commit();
    };
    auto running = m_service.run(std::move(job));
    co_await running;
}

// Tells whether a stop of this sender for this file still counts. A stop exactly kStopMilliseconds
// old does, in line with cancelIncomingFile, which deletes only older ones. The age has to be
// tested here because an expired record can remain in the table until another cancellation clears
// it.
QCoro::Task<bool> PrivateIncomingFiles::wasIncomingFileStopped(std::string uniqueId, std::string sender,
                                                               ProtocolTime now) {
    auto job = [uniqueId = std::move(uniqueId), nameSpace = stopNamespace(sender),
                since = toEpochMilliseconds(now) - kStopMilliseconds](SqlDatabase& database) {
        auto select = database.prepare(
            "SELECT 1 FROM feature_records WHERE namespace = ?1 AND id = ?2 AND updated >= ?3 LIMIT 1");
        select.bindAll(nameSpace, uniqueId, since);
        return select.step();
    };
    auto running = m_service.runQuick(std::move(job));
    co_return co_await running;
}

// Sets only the message's path, status and time. The transfer's rows are not touched, and an id
// without a message changes nothing and raises no error.
QCoro::Task<void> PrivateIncomingFiles::updateMessageWithFile(std::string uniqueId, std::string filePath) {
    const DatabaseService::MessageMutation mutation(m_service);
    try {
        auto job = [uniqueId = std::move(uniqueId), filePath = std::move(filePath),
                    now = formatLocalIsoDateTime(m_service.now())](SqlDatabase& database) {
            database
                .prepare("UPDATE messages SET filePath = ?1, status = 'delivered', updatedAt = ?2 WHERE uniqueId = ?3")
                .bindAll(filePath, now, uniqueId)
                .run();
        };
        auto running = m_service.run(std::move(job));
        co_await running;
    } catch (const OperationCancelled&) {
        // Passed on unchanged, so a cancelled operation is not reported as a database failure.
        throw;
    } catch (const std::exception& error) {
        // Any other standard exception from the job reaches the caller as a DatabaseException that
        // keeps the original text after the prefix. The mutation object is created outside the try
        // block, so an error from its constructor would not be wrapped.
        throw DatabaseException(std::string("Failed to update message with file: ") + error.what());
    }
}

}  // namespace ulvox
