/*
 * Keeps the rows and chunks of incoming files in SQL, working inside a transaction that the caller
 * owns, so nothing here commits or rolls back. A file's row must be created before its chunks are
 * persisted, because the size stored in the row decides which offsets and lengths are accepted.
 * Both steps check the file's domain first and make a claim with IncomingFileSlots before they
 * insert into the file tables. Deleting a file also removes its feature record under the slots'
 * namespace.
 */
#include "ulvoxen_app/files/transfer/incoming/incoming_file_records.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_slots.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

std::int64_t domainIndex(IncomingFileDomain domain) { return static_cast<std::int64_t>(domain); }

}  // namespace

std::string IncomingFileRecords::timeText(MessageTime now) { return formatLocalIsoDateTime(now); }

// Returns zero for an offset at which no chunk of the file can start. With a size of two full
// chunks plus 10 bytes, the offset of two chunks gives 10, while an offset one byte further gives
// 0 because it is off the chunk boundary.
std::int64_t IncomingFileRecords::expectedChunkLength(std::int64_t size, std::int64_t offset) {
    if (offset < 0 || offset >= size || offset % kFileChunkBytes != 0) return 0;
    return std::min(kFileChunkBytes, size - offset);
}

// An unknown id passes, so create can call this before the row exists. A stored domain of null is
// refused like a different one.
void IncomingFileRecords::requireDomain(SqlTransaction& transaction, const std::string& id, IncomingFileDomain domain) {
    auto statement = transaction.database().prepare("SELECT domain FROM incoming_files WHERE id = ?1 LIMIT 1");
    statement.bind(1, id);
    if (!statement.step()) return;
    const auto stored = statement.optionalInteger(0);
    if (stored != domainIndex(domain)) throw StateError("Incoming file belongs to another local scope");
}

void IncomingFileRecords::create(SqlTransaction& transaction, const std::string& id, const std::string& sender,
                                 std::int64_t size, const std::optional<std::string>& hash, MessageTime now,
                                 IncomingFileDomain domain) {
    requireDomain(transaction, id, domain);
    auto& database = transaction.database();

    // Rows idle for a day make room before the count, whatever their scope.
    std::vector<std::string> stale;
    {
        // The ids are gathered first and the statement ends with this block, so no row is deleted
        // while the select is still stepping through the table.
        auto select = database.prepare("SELECT id FROM incoming_files WHERE updated < ?1");
        select.bind(1, timeText(now - std::chrono::seconds(kStaleRowSeconds)));
        while (select.step()) stale.push_back(select.text(0));
    }
    for (const auto& staleId : stale) deleteFile(transaction, staleId);

    {
        auto count = database.prepare("SELECT count(*) FROM incoming_files");
        count.step();
        const std::int64_t limit = domain == IncomingFileDomain::public_ ? kMaxPublicFileRows : kMaxFileRows;
        // The count spans all domains, although the limit depends on the domain of the new file.
        // Reaching the limit is already refused, since the new row is not counted yet.
        if (count.integer(0) >= limit) throw IncomingFileCapacityReached();
    }

    // A large file holds its slot for as long as its row exists, so it never
    // takes the place of another small file of its sender.
    IncomingFileClaim claim;
    claim.replacingDomain = domain;
    if (size <= kMaxMemoryTransferBytes) claim.replacingSender = sender;
    IncomingFileSlots::claim(transaction, id, now, claim);

    auto insert = database.prepare(
        "INSERT INTO incoming_files (id, sender, domain, size, hash, updated) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bindAll(id, sender, domainIndex(domain), size, hash, timeText(now)).run();
}

// Keeps a batch non-empty, bounded and free of repeated offsets. persistChunks depends on this: an
// empty batch would build an empty IN list, each chunk takes a placeholder in the query, and a
// repeated offset would be counted and inserted twice.
std::set<std::int64_t> IncomingFileRecords::validateChunks(std::span<const IncomingFileChunk> chunks) {
    if (chunks.empty() || chunks.size() > kMaxChunksPerBatch) throw FormatError("Invalid file chunk batch");
    std::set<std::int64_t> offsets;
    for (const auto& chunk : chunks) {
        if (!offsets.insert(chunk.offset).second) throw FormatError("Duplicate file chunk offset");
    }
    return offsets;
}

void IncomingFileRecords::persistChunks(SqlTransaction& transaction, const std::string& id, const std::string& sender,
                                        std::span<const IncomingFileChunk> chunks, MessageTime now,
                                        IncomingFileDomain domain) {
    requireDomain(transaction, id, domain);
    validateChunks(chunks);
    auto& database = transaction.database();

    std::int64_t size = 0;
    {
        auto row = database.prepare("SELECT size FROM incoming_files WHERE id = ?1 AND sender = ?2 LIMIT 1");
        row.bindAll(id, sender);
        if (!row.step()) throw StateError("Missing file metadata");
        size = row.integer(0);
    }
    for (const auto& chunk : chunks) {
        const auto expected = expectedChunkLength(size, chunk.offset);
        // Zero is tested on its own because an empty chunk at an invalid offset would otherwise
        // match its expected length.
        if (expected == 0 || static_cast<std::int64_t>(chunk.bytes.size()) != expected) {
            throw FormatError("Invalid file chunk");
        }
    }

    // The chunks already stored at the batch's offsets, in one query.
    std::unordered_map<std::int64_t, Bytes> stored;
    {
        std::string sql = "SELECT \"offset\", bytes FROM incoming_chunks WHERE id = ?1 AND \"offset\" IN (";
        for (std::size_t index = 0; index < chunks.size(); ++index) {
            // Placeholder 1 is the id, so the offsets start at 2: a batch of three gives ?2, ?3,
            // ?4, and the binding loop below must add the same 2.
            sql += (index == 0 ? "?" : ", ?") + std::to_string(index + 2);
        }
        sql += ")";
        auto select = database.prepare(sql);
        select.bind(1, id);
        for (std::size_t index = 0; index < chunks.size(); ++index) {
            select.bind(static_cast<int>(index) + 2, chunks[index].offset);
        }
        while (select.step()) stored.emplace(select.integer(0), select.blob(1));
    }

    std::int64_t newBytes = 0;
    for (const auto& chunk : chunks) {
        // Repeats cost nothing: in a batch of three chunks with two already stored, the claim asks
        // for the bytes of the third alone.
        if (!stored.contains(chunk.offset)) newBytes += static_cast<std::int64_t>(chunk.bytes.size());
    }

    IncomingFileClaim claim;
    claim.newBytes = newBytes;
    claim.progress = newBytes > 0;
    claim.replacingDomain = domain;
    IncomingFileSlots::claim(transaction, id, now, claim);

    // Every repeat is checked before the first write, so a conflicting batch
    // writes nothing even for a caller that goes on with its transaction.
    for (const auto& chunk : chunks) {
        const auto found = stored.find(chunk.offset);
        if (found != stored.end() && found->second != chunk.bytes) throw StateError("Conflicting file chunk");
    }
    for (const auto& chunk : chunks) {
        if (stored.contains(chunk.offset)) continue;
        auto insert = database.prepare("INSERT INTO incoming_chunks (id, \"offset\", bytes) VALUES (?1, ?2, ?3)");
        insert.bindAll(id, chunk.offset, chunk.bytes).run();
    }
    // A batch made only of repeats leaves the time as it was, so resending stored chunks does not
    // keep a file from going stale in create.
    if (newBytes > 0) {
        auto touch = database.prepare("UPDATE incoming_files SET updated = ?1 WHERE id = ?2 AND sender = ?3");
        touch.bindAll(timeText(now), id, sender).run();
    }
}

void IncomingFileRecords::deleteFile(SqlTransaction& transaction, const std::string& id) {
    auto& database = transaction.database();
    database.prepare("DELETE FROM incoming_chunks WHERE id = ?1").bind(1, id).run();
    database.prepare("DELETE FROM incoming_files WHERE id = ?1").bind(1, id).run();
    database.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2")
        .bindAll(IncomingFileSlots::kNamespace, id)
        .run();
}

}  // namespace ulvox
