// A 4 MiB group attachment received in 6144-byte blocks to completion through
// the group attachment store (each block one guarded transaction that checks
// the post and the authorization, then the verification, the write intent
// and the completion), against its bound: the same chunk rows inserted one
// durable transaction each with plain SQLCipher statements on a connection
// keyed and configured like the history's. Both run in the same iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::group_attachment_bench {

constexpr std::int64_t kSize = 4 * 1024 * 1024;
constexpr std::int64_t kBlock = GroupAttachmentBlock::kBlockBytes;

Bytes benchKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 5 + 2);
    return key;
}

void BM_GroupAttachmentReceive_StoreAgainstRawChunkInserts(benchmark::State& state) {
    bench::TempFolder folder;
    const std::string oursPath = folder.file("ours.db");
    const std::string boundPath = folder.file("bound.db");
    DatabaseService service(encryptedHistoryOptions(oursPath, SecretBytes(benchKey())));
    bench::runOnLoop(service.open());
    GroupDatabaseStore posts(service, [] { return std::string("me"); });
    GroupAttachmentStore store(service, [] { return std::string("me"); }, [](const GroupAttachmentBinding&) {
        return true;
    });

    auto raw = SqlDatabase::open(boundPath);
    raw->execute("PRAGMA cipher_log_level = NONE");
    raw->applyKey(benchKey());
    raw->execute("PRAGMA temp_store = MEMORY");
    raw->execute("PRAGMA synchronous = EXTRA");
    {
        SqlTransaction transaction(*raw);
        HistorySchema::createTables(*raw);
        raw->setUserVersion(HistorySchema::kVersion);
        transaction.commit();
    }

    const Bytes bytes = bench::pseudoRandomContent(static_cast<std::size_t>(kSize));
    const std::string digest = hexEncode(crypto::sha256(bytes));
    int round = 0;
    std::unique_ptr<GroupAttachmentBinding> binding;
    const auto setup = [&](bool ours) {
        if (!ours) {
            raw->execute("DELETE FROM incoming_chunks");
            return;
        }
        binding = std::make_unique<GroupAttachmentBinding>(
            GroupAttachment(digest, std::string("application/octet-stream"), "a.bin", false, kSize), "alice", "g",
            "me", "alice:r" + std::to_string(round++));
        const ValueMap post{{"id", binding->reference()},
                            {"author", "alice"},
                            {"text", ""},
                            {"time", std::int64_t{1'700'000'000'000}},
                            {"attachment", Value(binding->attachment().toJson())}};
        bench::runOnLoop(posts.commit({{"message|g|" + binding->reference(), toJsonText(Value(post))}}, {}, {}));
    };
    const auto ours = [&] {
        for (std::int64_t offset = 0; offset < kSize; offset += kBlock) {
            const std::int64_t end = std::min(kSize, offset + kBlock);
            GroupAttachmentBlock block(Bytes(bytes.begin() + offset, bytes.begin() + end), digest, offset,
                                       binding->reference(), kSize);
            bench::runOnLoop(store.persistBlock(*binding, std::move(block), {}));
        }
        const VerifiedGroupAttachment verified = bench::runOnLoop(store.verify(*binding, {}));
        const std::string path = "/files/" + binding->reference();
        bench::runOnLoop(store.prepareWrite(*binding, verified, path, {}));
        if (!bench::runOnLoop(store.complete(*binding, verified, path, {}))) std::abort();
    };
    const auto bound = [&] {
        for (std::int64_t offset = 0; offset < kSize; offset += kBlock) {
            SqlTransaction transaction(*raw);
            raw->prepare("INSERT INTO incoming_chunks (id, offset, bytes) VALUES (?1, ?2, ?3)")
                .bindAll("group:g:bound", offset,
                         ByteView(bytes.data() + offset, static_cast<std::size_t>(std::min(kBlock, kSize - offset))))
                .run();
            transaction.commit();
        }
    };
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_GroupAttachmentReceive_StoreAgainstRawChunkInserts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace ulvox::group_attachment_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv, [] {}); }
