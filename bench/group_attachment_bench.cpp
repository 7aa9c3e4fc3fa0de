// A 4 MiB group attachment received in 6144-byte blocks to completion through
// the group attachment inbox (each block a reception chained behind the one
// before, stored by the group attachment store in one guarded transaction
// that checks the post and the authorization; then the verification, the
// write intent, the file write and the completion), against its bound: the same chunk rows inserted one
// durable transaction each with plain SQLCipher statements on a connection
// keyed and configured like the history's. Both run in the same iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/history_schema.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::group_attachment_bench {

constexpr std::int64_t kSize = 4 * 1024 * 1024;
// 4 MiB is not a multiple of the block size: with 6144 bytes a block, 682 full blocks cover
// 4,190,208 bytes and a 683rd carries the last 4,096. Both sides therefore have to clamp their
// final slice.
constexpr std::int64_t kBlock = GroupAttachmentBlock::kBlockBytes;

// Both databases are opened with this key, so neither side gains from a different cipher setup.
// The bytes run 2, 7, 12 up to 157 for index 31, so the cast to eight bits loses nothing.
Bytes benchKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 5 + 2);
    return key;
}

// Ownership without a lock behind it: it counts as held from construction until release() is
// called, and cannot be regained afterwards.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override { released = true; }
    bool holdsLock() const override { return !released; }
    bool released = false;
};

// The attachment files in memory: the benchmark measures the database side.
// Only what the inbox reaches is answered.
class MemoryAttachments final : public AttachmentStore {
public:
    // Being noreturn, it lets the overrides below have no return statement. They are ordinary
    // functions rather than coroutines, so the error is thrown at the call itself, before any task
    // exists to await.
    [[noreturn]] static void unused() { throw StateError("unused in this benchmark"); }
    QCoro::Task<std::string> ownedDirectory() override { unused(); }
    QCoro::Task<std::string> store(std::string, std::string, Bytes) override { unused(); }
    QCoro::Task<Bytes> read(std::string) override { unused(); }
    QCoro::Task<Bytes> readRange(std::string, std::int64_t, std::int64_t) override { unused(); }
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string) override { unused(); }
    QCoro::Task<std::int64_t> length(std::string) override { unused(); }
    QCoro::Task<StoredAttachment> inspect(std::string) override { unused(); }
    QCoro::Task<void> remove(std::string) override { unused(); }
    QCoro::Task<StoredAttachment> importFile(std::string, std::string, std::shared_ptr<PickedFile>, bool) override {
        unused();
    }
    QCoro::Task<std::shared_ptr<PartialAttachment>> openPartial(std::string, std::string,
                                                                FileChunkInventory) override {
        unused();
    }
    QCoro::Task<void> discardPartial(std::string, std::optional<std::string>) override { unused(); }
    QCoro::Task<void> prepareSpace(std::int64_t) override { unused(); }
    QCoro::Task<void> maintainProtectedAttachments(std::vector<std::string>, std::function<bool()>, bool) override {
        unused();
    }
    QCoro::Task<void> protectPending(std::string, std::string, FileChunkInventory) override { unused(); }

    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override {
        co_return std::make_shared<HeldOwnership>();
    }
    // The returned writer captures this object, so the store has to outlive every target it hands
    // out. The writer notes the size of the bytes and drops them, which leaves file cost out of
    // the measurement but lets the receiving side check that the whole file arrived.
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                               AttachmentStorageDomain) override {
        const std::string path = "/attachments/" + ownerKey + "/" + fileName;
        co_return OwnedAttachmentTarget{path, [this](Bytes bytes) -> QCoro::Task<void> {
                                            written = bytes.size();
                                            co_return;
                                        }};
    }
    QCoro::Task<void> discardPrepared(std::string, bool) override { co_return; }

    std::size_t written = 0;
};

void BM_GroupAttachmentReceive_InboxAgainstRawChunkInserts(benchmark::State& state) {
    // Declared before the databases so that it is destroyed after them, once their files are no
    // longer in use.
    bench::TempFolder folder;
    const std::string oursPath = folder.file("ours.db");
    const std::string boundPath = folder.file("bound.db");
    DatabaseService service(encryptedHistoryOptions(oursPath, SecretBytes(benchKey())));
    bench::runOnLoop(service.open());
    GroupDatabaseStore posts(service, [] { return std::string("me"); });
    // The authorization callback always agrees, so its call is part of the measured path but a
    // real policy decision is not.
    GroupAttachmentStore store(service, [] { return std::string("me"); }, [](const GroupAttachmentBinding&) {
        return true;
    });
    MemoryAttachments attachments;
    MessageHistoryGuards guards;
    SystemTimerFactory timers;
    // Declared after the attachments, guards, store and timers it is given, so it is destroyed
    // before them.
    GroupAttachmentInbox inbox(attachments, guards, store, timers);

    auto raw = SqlDatabase::open(boundPath);
    raw->execute("PRAGMA cipher_log_level = NONE");
    // SQLCipher needs the key before the first statement that touches the database content, so
    // this comes ahead of the table creation below.
    raw->applyKey(benchKey());
    raw->execute("PRAGMA temp_store = MEMORY");
    // SQLite refuses to change the synchronous level inside a transaction, so this has to be set
    // before the schema transaction opens.
    raw->execute("PRAGMA synchronous = EXTRA");
    {
        // The inner scope ends the schema transaction before the measured inserts open theirs on
        // the same connection.
        SqlTransaction transaction(*raw);
        HistorySchema::createTables(*raw);
        raw->setUserVersion(HistorySchema::kVersion);
        transaction.commit();
    }

    const Bytes bytes = bench::pseudoRandomContent(static_cast<std::size_t>(kSize));
    const std::string digest = hexEncode(crypto::sha256(bytes));
    // Makes each reference unique: alice:r0, then alice:r1. Content and digest stay the same, so
    // the reference is what tells one reception from the next.
    int round = 0;
    std::unique_ptr<GroupAttachmentBinding> binding;
    const auto setup = [&](bool ours) {
        if (!ours) {
            // The plain inserts use one fixed id, so without this a second run would write the
            // same id and offset pairs again into a table already holding 683 rows.
            raw->execute("DELETE FROM incoming_chunks");
            return;
        }
        binding = std::make_unique<GroupAttachmentBinding>(
            GroupAttachment(digest, std::string("application/octet-stream"), "a.bin", false, kSize), "alice", "g",
            "me", "alice:r" + std::to_string(round++));
        // The post has to be stored before its first block arrives, because the store checks it.
        // Its id equals the reference in the binding, and the record key repeats it, as in
        // message|g|alice:r0.
        const ValueMap post{{"id", binding->reference()},
                            {"author", "alice"},
                            {"text", ""},
                            {"time", std::int64_t{1'700'000'000'000}},
                            {"attachment", Value(binding->attachment().toJson())}};
        bench::runOnLoop(posts.commit({{"message|g|" + binding->reference(), toJsonText(Value(post))}}, {}, {}));
    };
    const auto ours = [&] {
        std::optional<GroupAttachmentReception> last;
        for (std::int64_t offset = 0; offset < kSize; offset += kBlock) {
            const std::int64_t end = std::min(kSize, offset + kBlock);
            // Slicing and encoding the block happen inside the receiving side, so their cost
            // counts towards it.
            const Bytes plaintext = GroupAttachmentBlock(Bytes(bytes.begin() + offset, bytes.begin() + end), digest,
                                                         offset, binding->reference(), kSize)
                                        .encode();
            GroupInboxParcel parcel{"block",
                                    false,
                                    binding->attachment(),
                                    binding->author(),
                                    binding->group(),
                                    binding->recipient(),
                                    binding->reference(),
                                    std::nullopt,
                                    [] { return true; },
                                    [plaintext]() -> QCoro::Task<Bytes> { co_return plaintext; }};
            // Waits for each reception before building the next, so blocks arrive strictly in
            // offset order with one in flight.
            last = bench::runOnLoop(inbox.receive(std::move(parcel)));
        }
        // Completion is expected from the last block. Stopping the process keeps a partial
        // transfer from being reported as a fast one.
        if (!last || !last->completed || attachments.written != static_cast<std::size_t>(kSize)) std::abort();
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
    // Counts the file once per iteration, although both sides handle it.
    state.SetBytesProcessed(state.iterations() * kSize);
    // The inbox was given the guards, so it is closed first. Both closings need the loop and must
    // finish before the destructors run.
    bench::runOnLoop(inbox.close());
    bench::runOnLoop(guards.close());
}
BENCHMARK(BM_GroupAttachmentReceive_InboxAgainstRawChunkInserts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace ulvox::group_attachment_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv, [] {}); }
