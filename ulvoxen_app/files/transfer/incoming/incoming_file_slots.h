// IncomingFileSlots: which incoming files may receive at all. At most two
// files receive at a time; a small file holds its slot through a lease that
// every batch of new bytes renews and that lapses after 90 seconds without
// progress, while a large file (above 32 MiB, received to disk) holds one for
// as long as its row exists. When both slots are taken, a claim may evict a
// public voice post, then an older small file of the same sender; and the
// chunk bytes kept in the database stay within 64 MiB.
//
// Leases are feature records of the namespace "private_file_slots", shared
// by all local scopes. Every operation runs inside the caller's transaction,
// so a claim's count, eviction and lease are atomic against other claims.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ulvoxen_app/model/message_time.h"
#include "ulvoxen_app/files/transfer/incoming/incoming_file_records.h"

namespace ulvox {

class SqlTransaction;

// The named options of a claim.
struct IncomingFileClaim {
    // Chunk bytes the claimant is about to store; checked against the budget.
    std::int64_t newBytes = 0;
    // The claimant made progress: its lease is renewed even when it holds one.
    bool progress = false;
    // The claimant's scope: any claimant but a public one may evict a public
    // voice post.
    IncomingFileDomain replacingDomain = IncomingFileDomain::private_;
    // When given, the claimant may evict an older small file of this sender
    // in its own scope.
    std::optional<std::string> replacingSender;
};

class IncomingFileSlots {
public:
    static constexpr std::string_view kNamespace = "private_file_slots";
    static constexpr std::size_t kActiveSlots = 2;
    static constexpr std::int64_t kLeaseMilliseconds = 90'000;
    // Chunk bytes that may be held in the database.
    static constexpr std::int64_t kChunkBudgetBytes = 67'108'864;

    // The ids of the files that hold a slot at now, after deleting the
    // leases that lapsed, lie in the future (a clock that went back) or
    // belong to no file row.
    static std::set<std::string> active(SqlTransaction& transaction, MessageTime now);

    // Takes or keeps a slot for the file id and answers the ids that hold
    // one afterwards, the claimant included; callers drop the in-memory work
    // of every file no longer among them. An evicted file keeps its row and
    // chunks and must claim again. IncomingFileCapacityReached when no slot
    // is free after eviction or the chunk budget cannot take newBytes.
    static std::set<std::string> claim(SqlTransaction& transaction, const std::string& id, MessageTime now,
                                       const IncomingFileClaim& options = {});

    // The estimated chunk bytes held: 6144 per stored chunk, less the unused
    // tail of every stored last chunk that is shorter.
    static std::int64_t heldChunkBytes(SqlTransaction& transaction);
};

}  // namespace ulvox
