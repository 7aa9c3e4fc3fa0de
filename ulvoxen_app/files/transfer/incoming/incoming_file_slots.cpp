/*
 * Decides which files may receive by combining two sources: lease rows in feature_records, and
 * incoming_files rows too large for memory, which count without a lease. A claim first clears dead
 * leases through active, then tries up to two evictions, then checks the byte budget, and writes
 * its own lease last. No state is kept outside the database. A claim that throws may already have
 * deleted leases, and those deletions are undone only when the caller rolls back.
 */
#include "ulvoxen_app/files/transfer/incoming/incoming_file_slots.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

// Whole milliseconds since the epoch, rounded down.
std::int64_t epochMilliseconds(MessageTime time) {
    const auto micros = time.time_since_epoch().count();
    // Integer division cuts towards zero, so negative times need their own formula to round down:
    // -1 gives -((1 + 999) / 1000) = -1, and -1001 gives -2.
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

// The oldest lease (by its time, then id) that the statement selects, deleted
// and dropped from the active set; false when there is none.
bool evictOldest(SqlDatabase& database, SqlStatement& select, std::set<std::string>& active) {
    if (!select.step()) return false;
    const std::string victim = select.text(0);
    select.reset();
    database.prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2")
        .bindAll(IncomingFileSlots::kNamespace, victim)
        .run();
    // The set has to shrink together with the table, since the claim decides from the set's size
    // whether a slot came free.
    active.erase(victim);
    return true;
}

}  // namespace

std::set<std::string> IncomingFileSlots::active(SqlTransaction& transaction, MessageTime now) {
    auto& database = transaction.database();
    const std::int64_t nowMs = epochMilliseconds(now);
    // A lease from the future means the clock went back: it could otherwise
    // hold its slot for as long as the clock needs to catch up.
    database
        .prepare(
            "DELETE FROM feature_records WHERE namespace = ?1 AND (updated <= ?2 OR updated > ?3 "
            "OR id NOT IN (SELECT id FROM incoming_files))")
        .bindAll(kNamespace, nowMs - kLeaseMilliseconds, nowMs)
        .run();
    std::set<std::string> ids;
    // UNION drops duplicates, so a large file that also has a lease counts as one slot.
    auto select = database.prepare(
        "SELECT id FROM feature_records WHERE namespace = ?1 UNION SELECT id FROM incoming_files WHERE size > ?2");
    select.bindAll(kNamespace, kMaxMemoryTransferBytes);
    while (select.step()) ids.insert(select.text(0));
    return ids;
}

std::set<std::string> IncomingFileSlots::claim(SqlTransaction& transaction, const std::string& id, MessageTime now,
                                               const IncomingFileClaim& options) {
    auto& database = transaction.database();
    auto ids = active(transaction, now);
    // A file that already holds a slot never counts as full, so it evicts nobody. A claimant
    // without a slot has no lease, so neither query below can pick the claimant itself.
    const bool held = ids.contains(id);
    const auto full = [&] { return !held && ids.size() >= kActiveSlots; };

    if (full() && options.replacingDomain != IncomingFileDomain::public_) {
        auto select = database.prepare(
            "SELECT s.id FROM feature_records s JOIN incoming_files f ON f.id = s.id "
            "WHERE s.namespace = ?1 AND f.domain = ?2 ORDER BY s.updated ASC, s.id ASC LIMIT 1");
        select.bindAll(kNamespace, static_cast<std::int64_t>(IncomingFileDomain::public_));
        evictOldest(database, select, ids);
    }
    if (full() && options.replacingSender) {
        auto select = database.prepare(
            "SELECT s.id FROM feature_records s JOIN incoming_files f ON f.id = s.id "
            "WHERE s.namespace = ?1 AND f.domain = ?2 AND f.sender = ?3 AND f.size <= ?4 "
            "ORDER BY s.updated ASC, s.id ASC LIMIT 1");
        // The size limit matters because a large file holds its slot through its row, and deleting
        // its lease would free nothing.
        select.bindAll(kNamespace, static_cast<std::int64_t>(options.replacingDomain), *options.replacingSender,
                       kMaxMemoryTransferBytes);
        evictOldest(database, select, ids);
    }
    if (full()) throw IncomingFileCapacityReached();

    // Reaching the budget exactly is allowed: 67,100,672 held bytes take one more chunk of 6144,
    // but not two. A claim without new bytes skips the count.
    if (options.newBytes > 0 && heldChunkBytes(transaction) + options.newBytes > kChunkBudgetBytes) {
        throw IncomingFileCapacityReached();
    }
    // A holder that reports no progress keeps its old lease time, so repeated claims alone cannot
    // keep an idle file in its slot.
    if (!held || options.progress) {
        database
            .prepare("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, '{}', ?3)")
            .bindAll(kNamespace, id, epochMilliseconds(now))
            .run();
    }
    ids.insert(id);
    return ids;
}

std::int64_t IncomingFileSlots::heldChunkBytes(SqlTransaction& transaction) {
    // An estimate from the row count, corrected by the stored short last
    // chunks: summing the blobs would read every chunk.
    auto statement = transaction.database().prepare(
        "SELECT (SELECT count(*) FROM incoming_chunks) * ?1 - COALESCE((SELECT SUM(?1 - f.size % ?1) "
        "FROM incoming_files f WHERE f.size % ?1 != 0 AND EXISTS (SELECT 1 FROM incoming_chunks c "
        "WHERE c.id = f.id AND c.\"offset\" = (f.size / ?1) * ?1)), 0)");
    // A file of 10,000 bytes with both chunks stored counts 2 * 6144 = 12,288, less 6144 - 3856 =
    // 2288, which is 10,000. With only its first chunk stored, no correction applies.
    statement.bind(1, kFileChunkBytes);
    statement.step();
    return statement.integer(0);
}

}  // namespace ulvox
