// The moment journal on an in-memory history: a page of 50 visible moments,
// each verified again, against 50 Ed25519 verifications of the same packets
// plus the page's query; and a maintenance pass over 10,000 rows against
// reading those rows alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/social/moments/moment_database_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bench {
namespace {

using namespace std::chrono_literals;

// Holds one owner's journal in an in-memory database, plus a second identity that writes the
// moments. Each asynchronous call goes through runOnLoop, so a benchmark body can use the fixture
// as plain sequential code.
struct Journal {
    // The order matters: the profiles are filled first because the store is created for owner.id,
    // and the database is open before the store gets it. Waiting for ready() last keeps start-up
    // work out of what a benchmark times.
    explicit Journal(MomentJournalBounds bounds = {}) {
        owner.id = ownerIdentity.id();
        owner.identity = ownerIdentity.publicKeys();
        author.id = authorIdentity.id();
        author.identity = authorIdentity.publicKeys();
        database = std::make_unique<DatabaseService>(HistoryDatabaseOptions{.configure = {}, .path = ":memory:"});
        runOnLoop(database->open());
        store = MomentDatabaseStore::create(owner.id, *database, guards, {}, timers, bounds);
        runOnLoop(awaitReady());
    }
    // Closes in the reverse order of use: the store was given the guards and the database, so both
    // must still be open while it closes.
    ~Journal() {
        runOnLoop(store->close());
        runOnLoop(guards.close());
        runOnLoop(database->closeAndWait());
    }
    QCoro::Task<void> awaitReady() {
        // The awaitable is kept in a local, so it lives in the coroutine frame for as long as the
        // wait lasts.
        auto ready = store->ready();
        co_await ready;
    }
    // Signs a moment from the author to the owner. The id is padded with x to 24 characters: n = 7
    // gives "benchmoment7" and twelve x. As x is no digit, 1 and 10 still give different ids, and
    // any int fits before the padding length could wrap.
    SignedMoment moment(int n) const {
        std::string id = "benchmoment" + std::to_string(n);
        id += std::string(24 - id.size(), 'x');
        return SignedMoment::publish(
            MomentAudience::contact(owner.id), author, [] { return true; }, authorIdentity,
            "A moment of the benchmark, number " + std::to_string(n), id);
    }
    // Names the same audience and author as moment() does, so the packet and its admission agree.
    // The last callback answers 12 hours, 43,200,000,000 microseconds, on every call.
    void admit(const SignedMoment& packet) {
        runOnLoop(store->admit(
            MomentAudience::contact(owner.id), author, [] { return true; }, packet,
            [] { return std::chrono::microseconds(12h); }));
    }

    MeshIdentity ownerIdentity = MeshIdentity::create();
    MeshIdentity authorIdentity = MeshIdentity::create();
    PeerProfile owner;
    PeerProfile author;
    std::unique_ptr<DatabaseService> database;
    MessageHistoryGuards guards;
    SystemTimerFactory timers;
    // Declared last, so this reference is dropped before the timers, guards and database it was
    // created with are destroyed.
    std::shared_ptr<MomentDatabaseStore> store;
};

// The query half of the page's bound: the first 50 rows by id, read as raw text with nothing
// decoded or verified. The byte total gives the caller a result to keep, so the reads count as
// used.
QCoro::Task<std::size_t> rawPage(DatabaseService& database, std::string nameSpace) {
    auto reading = database.run([nameSpace](SqlDatabase& db) {
        auto statement =
            db.prepare("SELECT id, data FROM feature_records WHERE namespace = ?1 ORDER BY id ASC LIMIT 50");
        statement.bind(1, nameSpace);
        std::size_t bytes = 0;
        while (statement.step()) bytes += statement.text(1).size();
        return bytes;
    });
    co_return co_await reading;
}

// Reads the whole namespace in pages of 50, each starting after the last id of the one before, so
// no page skips over rows already read as an OFFSET would.
QCoro::Task<std::size_t> allRows(DatabaseService& database, std::string nameSpace) {
    auto reading = database.run([nameSpace](SqlDatabase& db) {
        std::size_t bytes = 0;
        std::string after;
        for (;;) {
            auto statement = db.prepare(
                "SELECT id, data FROM feature_records WHERE namespace = ?1 AND id > ?2 ORDER BY id ASC LIMIT 50");
            statement.bindAll(nameSpace, after);
            int rows = 0;
            while (statement.step()) {
                ++rows;
                // Each row overwrites this, so after the loop it holds the page's last id, in a
                // string of its own that outlives the statement.
                after = statement.text(0);
                bytes += statement.text(1).size();
            }
            // A short page is the end. A row count that divides by 50 costs one more, empty query:
            // 10,000 rows take 200 full pages and a 201st with none.
            if (rows < 50) break;
        }
        return bytes;
    });
    co_return co_await reading;
}

void BM_PageOf50VerifiedMoments(benchmark::State& state) {
    Journal journal;
    std::vector<SignedMoment> packets;
    for (int n = 0; n < 50; ++n) {
        packets.push_back(journal.moment(n));
        journal.admit(packets.back());
    }
    const ValueMap keys = *journal.author.identity;
    runAgainstBound(
        state,
        [&] {
            // Without a cursor this asks for the first page, which must hold all 50 admitted
            // moments; a shorter one would make the comparison with 50 verifications meaningless,
            // so the run aborts.
            const auto page = runOnLoop(journal.store->page(std::nullopt));
            if (page.items.size() != 50) std::abort();
        },
        [&] {
            benchmark::DoNotOptimize(runOnLoop(rawPage(*journal.database, journal.store->nameSpace())));
            for (const auto& packet : packets) {
                // Rebuilds the signed input, a list of the label and the content in canonical
                // CBOR, so the bound pays for encoding as well as for the signature check. A label
                // or content that differs from what was signed fails the check below and aborts.
                const Bytes input = CanonicalCbor::encode(
                    Value(Value::List{Value("ulvox/moment/content/v1"), Value(packet.content())}));
                if (!MeshIdentity::verifyBytes(input, base64Encode(packet.signature()), keys)) std::abort();
            }
        });
}
BENCHMARK(BM_PageOf50VerifiedMoments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// All 10,000 moments share one author and one audience, so the per-contact limits need as much
// room as the totals. The count limits are twice the rows admitted, and 64 MiB leaves about 6,700
// bytes for each row.
void BM_MaintenanceOver10000Rows(benchmark::State& state) {
    MomentJournalBounds bounds;
    bounds.activePerContact = 20'000;
    bounds.activeBytesPerContact = 64 * 1024 * 1024;
    bounds.activeReceived = 20'000;
    bounds.activeReceivedBytes = 64 * 1024 * 1024;
    bounds.rows = 20'000;
    Journal journal(bounds);
    // Signing and admitting happen here, before the measured part, so the rounds below start from
    // a filled journal.
    for (int n = 0; n < 10'000; ++n) journal.admit(journal.moment(n));
    runAgainstBound(
        state, [&] { runOnLoop(journal.store->refresh()); },
        [&] { benchmark::DoNotOptimize(runOnLoop(allRows(*journal.database, journal.store->nameSpace()))); });
}
BENCHMARK(BM_MaintenanceOver10000Rows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace ulvox::bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
