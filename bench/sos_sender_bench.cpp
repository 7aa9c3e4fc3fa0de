// The SOS sender over an encrypted history in a temporary folder:
//  - a resumption pass over 128 stored batches of 1000 settled jobs each
//    (nothing is due), against listing the two record namespaces alone;
//  - a dispatch to 1000 contacts with the pass that hands each job over
//    (to an outbox that takes it at once), against one guarded commit of
//    the same batch record. The pass saves the batch after each job, so
//    "commits_per_job" counts the syncs each job costs.
// Counters (bench/bound_ratio.h): ours_us, bound_us and ratio = bound / ours.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoroTask>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sender/feature_sos_records.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::sos_sender_bench {

// Turns a shared result into a task that runOnLoop can drive. The result is taken by value, so the
// coroutine frame keeps it alive while it is suspended.
template <typename T>
QCoro::Task<T> awaitShared(SharedResult<T> result) {
    co_return co_await result;
}

// The host's clock stands still at this instant, which is also the creation time of the stored
// batches and their jobs. No job can become due merely because a run takes long.
constexpr ProtocolTime kNow{std::chrono::microseconds(1'766'000'000'000'000)};

// Owns a fresh folder and deletes it with its contents at the end of the scope. The benchmarks
// declare it first, so it is destroyed last, after the database whose file lies in it.
class BenchFolder {
public:
    BenchFolder() {
        // mkdtemp needs the six trailing X characters and overwrites them in place with a unique
        // suffix, which is why it is handed the string's own buffer and the path is stored only
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-sos-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~BenchFolder() { std::filesystem::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Every contact consented and unblocked; every hand-over taken at once.
class BenchHost final : public sos::SosSenderHost {
public:
    ProtocolTime now() const override { return kNow; }
    // Tokens are unique and of one length: the counter is followed by padding, so the first is
    // "t1" and 22 times "A". The padding starts with a letter, so "t1" and "t11" stay distinct.
    // The resumption benchmark draws at least 128 * 1001 = 128,128 tokens, seven characters with
    // the "t", so resize() pads and does not cut.
    std::string newToken() override {
        std::string token = "t" + std::to_string(++m_tokens);
        token.resize(24, 'A');
        return token;
    }
    std::string localDeviceId() const override { return "device-me"; }
    // settledBatchRecord() writes this same text as the owner of its records; the two have to
    // change together.
    std::string ownPublicId() const override { return "public-me"; }
    std::string groupSigningDigest() const override { return std::string(64, 'd'); }
    std::string authorName() const override { return "Ada"; }
    bool canCommunicate() const override { return true; }
    // With no safety groups, and no known contacts or groups below, the host adds no recipients of
    // its own to the targets a request names.
    std::vector<std::string> safetyGroups() const override { return {}; }
    bool contactsRestricted() const override { return false; }
    std::vector<PrivateTarget> knownContacts() const override { return {}; }
    bool contactBlocked(const std::string&) const override { return false; }
    bool hasConversationConsent(const std::string&) const override { return true; }
    bool hasVerifiedIdentity(const std::string&) const override { return true; }
    bool isAuthorizedContact(const std::string&) const override { return true; }
    bool groupsStarted() const override { return true; }
    bool groupsAvailable() const override { return true; }
    bool groupQuarantined(const std::string&) const override { return false; }
    std::optional<sos::SosGroupView> group(const std::string&) const override { return std::nullopt; }
    std::vector<sos::SosGroupView> groups() const override { return {}; }
    bool groupHoldsPost(const std::string&, const std::string&) const override { return false; }
    std::string publicSosAlias() const override { return "alias"; }
    bool holdsOwnAreaPost(const std::string&) const override { return false; }
    // This and the other hand-overs finish without suspending, so the measured pass contains the
    // sender's own work and its commits, but no delivery.
    QCoro::Task<void> queueControl(sos::SosControlMessage) override { co_return; }
    QCoro::Task<void> recordActivity(std::string, ProtocolTime) override { co_return; }
    QCoro::Task<void> postGroup(sos::SosGroupPost) override { co_return; }
    QCoro::Task<void> publishSos(sos::SosPublicCopy) override { co_return; }
    QCoro::Task<void> publishAreaUpdate(std::string, std::string, AuthorUpdateStatus, std::string) override {
        co_return;
    }
    QCoro::Task<std::optional<Message>> readPrivateMessage(std::string) override { co_return std::nullopt; }

private:
    std::int64_t m_tokens = 0;
};

// The records, counting commits.
class CountingRecords final : public sos::SosRecordStore {
public:
    // Forwards each call to the real records and returns the inner task as it is, without a
    // coroutine of its own that would add to the measured time.
    explicit CountingRecords(FeatureStore store) : m_inner(store) {}
    QCoro::Task<std::vector<sos::StoredSosRecord>> list(std::string nameSpace) override {
        return m_inner.list(std::move(nameSpace));
    }
    QCoro::Task<void> commit(std::string nameSpace, std::vector<std::pair<std::string, std::string>> upserts,
                             std::vector<std::string> deletes) override {
        // Counted when the call is made, before the write has finished, so a commit that fails or
        // is refused by its check counts as well.
        ++commits;
        return m_inner.commit(std::move(nameSpace), std::move(upserts), std::move(deletes));
    }
    QCoro::Task<void> commitGuarded(std::string nameSpace, std::vector<std::pair<std::string, std::string>> upserts,
                                    std::vector<std::string> deletes, AdmissionCheck check) override {
        ++commits;
        return m_inner.commitGuarded(std::move(nameSpace), std::move(upserts), std::move(deletes), std::move(check));
    }
    std::int64_t commits = 0;

private:
    sos::FeatureSosRecords m_inner;
};

// Ids run from "c0" to "c999" for a count of 1000, so no two targets are the same contact.
std::vector<PrivateTarget> contacts(std::size_t count) {
    std::vector<PrivateTarget> targets;
    for (std::size_t index = 0; index < count; ++index) targets.emplace_back("c" + std::to_string(index), "C");
    return targets;
}

// Builds the stored JSON of one batch whose jobs have all been handed over. It draws one token for
// the batch and one for each job, 1001 for 1000 jobs.
std::string settledBatchRecord(BenchHost& host, std::size_t jobs) {
    SosBatch batch;
    batch.id = host.newToken();
    batch.text = "SOS\nhelp";
    batch.authorName = "Ada";
    batch.created = kNow;
    for (PrivateTarget& target : contacts(jobs)) {
        const std::string id = host.newToken();
        // The same id goes into the job, its reference and the admitted list. A job left out of
        // the admitted list would no longer be settled, and the resumption pass would have work to
        // do.
        batch.jobs.push_back(PendingSos{id, batch.text, batch.authorName, std::move(target), kNow, std::nullopt});
        batch.references.emplace_back(id, id);
        batch.admitted.push_back(id);
    }
    return toJsonText(Value(ValueMap{{Value("owner"), Value("public-me")}, {Value("batch"), batch.toJson()}}));
}

void BM_SosResumeSettledBatches(benchmark::State& state) {
    BenchFolder folder;
    DatabaseService database(encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
    bench::runOnLoop(database.open());
    FeatureStore store(database);
    BenchHost host;
    std::vector<std::pair<std::string, std::string>> upserts;
    for (int index = 0; index < 128; ++index) {
        const std::string record = settledBatchRecord(host, 1000);
        // The record is stored under its batch's id. settledBatchRecord() returns only the text,
        // so the id is parsed back out of it.
        upserts.emplace_back(SosBatch::parse(parseJson(record).asMap().get("batch")).id, record);
    }
    // All 128 records are written in one commit, before the service exists, so that it finds them
    // when it loads. The write goes past CountingRecords.
    bench::runOnLoop(store.commit(sos::kBatchNamespace, std::move(upserts), {}));
    CountingRecords records(store);
    VirtualTimerFactory timers;
    sos::SosSenderService service(host, records, timers);
    bench::runOnLoop(awaitShared(service.ready()));
    // Without this check, a change in the record format could leave the service with no batches
    // and the benchmark timing an empty pass.
    if (service.batches().size() != 128) state.SkipWithError("the batches did not load");
    bench::runAgainstBound(
        state, [&] { bench::runOnLoop(awaitShared(service.resume())); },
        [&] {
            benchmark::DoNotOptimize(bench::runOnLoop(store.list(sos::kPendingNamespace)));
            benchmark::DoNotOptimize(bench::runOnLoop(store.list(sos::kBatchNamespace)));
        });
    // The service is closed while the database is still open, since its records are written
    // through it; only then is the database closed and waited for.
    bench::runOnLoop(service.onClose());
    bench::runOnLoop(database.closeAndWait());
}
// The iteration count is fixed because each pass covers 128,000 jobs. Real time is used so that
// waiting for storage counts, not just this thread's processor time.
BENCHMARK(BM_SosResumeSettledBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SosDispatchToThousand(benchmark::State& state) {
    BenchFolder folder;
    DatabaseService database(encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
    bench::runOnLoop(database.open());
    FeatureStore store(database);
    BenchHost host;
    CountingRecords records(store);
    VirtualTimerFactory timers;
    sos::SosSenderService service(host, records, timers);
    bench::runOnLoop(awaitShared(service.ready()));
    // Built once, outside the timing, with as many jobs as each dispatch has targets, so the bound
    // pays for writing a record of like size but not for composing it.
    const std::string sameRecord = settledBatchRecord(host, 1000);
    std::int64_t dispatched = 0;
    std::int64_t commitsBefore = 0;
    bench::runAgainstBound(
        state,
        [&] {
            // The pass after the dispatch hands every job over and saves
            // the batch after each.
            sos::SosDispatchRequest request;
            // Built inside the measured part, so making the 1000 targets counts towards the
            // dispatch.
            request.targets = contacts(1000);
            request.text = "SOS\nhelp";
            bench::runOnLoop(service.dispatch(request));
            bench::runOnLoop(awaitShared(service.resume()));
            ++dispatched;
        },
        [&] {
            // Goes straight to the store, so the bound leaves the commit counter alone. The key
            // stays the same, so repeated runs rewrite one record instead of adding more, and the
            // check admits every write.
            bench::runOnLoop(
                store.commitGuarded(sos::kBatchNamespace, {{"bound", sameRecord}}, {}, [] { return true; }));
        });
    // The divisor is the number of jobs: 3 dispatches make 3000, so 3000 commits would give 1.0.
    // The lower limit of one dispatch avoids a division by zero when the measured part has not
    // run.
    state.counters["commits_per_job"] = static_cast<double>(records.commits - commitsBefore) /
                                        static_cast<double>(std::max<std::int64_t>(dispatched, 1) * 1000);
    bench::runOnLoop(service.onClose());
    bench::runOnLoop(database.closeAndWait());
}
BENCHMARK(BM_SosDispatchToThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace ulvox::sos_sender_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
