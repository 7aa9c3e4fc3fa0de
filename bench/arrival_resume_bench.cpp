// The arrival sender's resume pass over 1,000 queued contact deliveries, each
// followed by reading its private message by unique id from an encrypted
// history of those 1,000 messages (none delivered yet, so the pass writes
// nothing), as the application's own carrier reads them.
//
// bound: the same 1,000 reads of the messages by unique id alone, through
// the same storage worker; ratio = bound time / our time, from alternating
// runs in one process. The pass should cost little beyond its reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/safety/arrival/arrival_record_store.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

// A named namespace: the jobs become members of coroutine frames defined in
// a header, which wants types with linkage.
namespace ulvox::arrival_resume_bench {

// The same id answers localMemberId(), is the sender of each message and is passed to savedJob, so
// the three always agree.
constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr int kDeliveries = 1000;
// The clock stands still: now() returns this instant, and each message and delivery carries it
// too, so a later run sees nothing older than the first did.
const ProtocolTime kNow = ProtocolTime(std::chrono::seconds(1'800'000'000));

// Pads the index with zeros to 12 places, so 7 gives "arrivalbench000000000007". A non-negative
// int has at most 10 digits, so the count of zeros can't go below zero and each token has 24
// characters.
std::string tokenOf(int index) {
    auto digits = std::to_string(index);
    return "arrivalbench" + std::string(12 - digits.size(), '0') + digits;
}

std::string peerOf(int index) { return "peer-" + std::to_string(index); }

// Permits every contact and names no contacts or groups, so the resume pass has only the saved
// contact deliveries to work on.
class BenchReach final : public arrival::ArrivalReach {
public:
    ProtocolTime now() const override { return kNow; }
    std::string localMemberId() const override { return kMe; }
    std::string userName() const override { return "Ann"; }
    bool canCommunicate() const override { return true; }
    std::vector<PrivateTarget> knownContacts() const override { return {}; }
    bool contactBlocked(const std::string&) const override { return false; }
    bool hasConversationConsent(const std::string&) const override { return true; }
    bool groupsReady() const override { return true; }
    bool groupQuarantined(const std::string&) const override { return false; }
    bool groupPermitted(const std::string&) const override { return true; }
    std::optional<arrival::ArrivalGroupView> group(const std::string&) const override { return std::nullopt; }
    std::vector<arrival::ArrivalGroupView> groups() const override { return {}; }
};

// Reads the way the application's carrier reads: the private message by its
// unique id.
class BenchCarrier final : public arrival::ArrivalCarrier {
public:
    explicit BenchCarrier(DatabaseService& database) : m_database(database) {}

    // Returns the id the message already carries and stores nothing, so a call would leave the
    // history as it was.
    QCoro::Task<std::string> queueControl(Message message, bool) override { co_return message.uniqueId; }
    QCoro::Task<std::string> postGroup(std::string, std::string, std::int64_t, ArrivalCheckIn,
                                       std::string token) override {
        co_return token;
    }
    // The id is taken by value, so the coroutine frame owns it while the read is suspended. The
    // temporary MessageRows lasts until the whole co_await expression ends.
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override {
        co_return co_await MessageRows(m_database).readMessageByUniqueId(std::move(uniqueId), true);
    }
    QCoro::Task<void> retryMessage(Message) override { co_return; }
    QCoro::Task<void> retryGroupArrival(std::string, std::string, std::int64_t) override { co_return; }
    std::optional<std::vector<std::string>> groupPostStatuses(const std::string&, const std::string&) const override {
        return std::nullopt;
    }
    QCoro::Task<void> recordLocalMessage(std::string, std::optional<ProtocolTime>) override { co_return; }

private:
    // Not owned: the database must outlive the sender that holds this carrier.
    DatabaseService& m_database;
};

Message messageOf(int index) {
    Message message;
    message.sent = true;
    message.fromDeviceId = kMe;
    message.toDeviceId = peerOf(index);
    message.fromDisplayName = "Ann";
    message.toDisplayName = "Peer";
    // This is the key both sides read by, and it equals the token of the delivery with the same
    // index.
    message.uniqueId = tokenOf(index);
    message.message = "Arrival check-in";
    // Must be set, because ResumeBed dereferences it to build the matching delivery.
    message.arrival = ArrivalCheckIn("Abc_def-0123456789ABCDEF", 0, ArrivalState::active, 1800);
    message.dateTime = kNow;
    message.status = MessageStatus::sent;
    return message;
}

struct InsertJob {
    MessageInsertContext context;

    // One transaction spans the 1,000 inserts, and commit is reached only if none of them throws.
    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int index = 0; index < kDeliveries; ++index) MessageRows::insertInJob(database, messageOf(index), context);
        transaction.commit();
    }
};

class ResumeBed {
public:
    ResumeBed() {
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
        bench::runOnLoop(database->open());
        MessageInsertContext context;
        // Taken here because the job is given only the SqlDatabase, not the service. All the
        // messages share this one value.
        context.createdAt = database->messageCreationTimestamp();
        bench::runOnLoop(database->run(InsertJob{context}));
        store = std::make_shared<FeatureStore>(*database);
        FeatureUpserts upserts;
        for (int index = 0; index < kDeliveries; ++index) {
            const ArrivalDelivery delivery(tokenOf(index), PrivateTarget(peerOf(index), "Peer"),
                                           *messageOf(index).arrival, "Arrival check-in", kNow, "Ann",
                                           ArrivalDeliveryState::queued, std::nullopt, tokenOf(index));
            upserts.emplace_back(delivery.token(), arrival::savedJob(delivery, kMe));
        }
        // The deliveries are saved before the sender is built, so they are already there for
        // whatever it loads from the store.
        bench::runOnLoop(store->commit(arrival::ArrivalRecordStore::kNameSpace, std::move(upserts), {}));
        arrival::ArrivalSenderService::Inputs inputs;
        inputs.reach = std::make_shared<BenchReach>();
        inputs.carrier = std::make_shared<BenchCarrier>(*database);
        inputs.store = std::make_shared<arrival::FeatureArrivalRecords>(store);
        inputs.timers = &timers;
        sender = std::make_shared<arrival::ArrivalSenderService>(std::move(inputs));
        // Waiting here keeps the sender's start-up out of the first timed pass.
        bench::runOnLoop(awaitReady());
    }
    // The destructor body runs before any member is destroyed, so the store, database and timers
    // still exist while the sender closes.
    ~ResumeBed() { bench::runOnLoop(sender->onClose()); }

    QCoro::Task<void> awaitReady() { co_await sender->ready(); }
    QCoro::Task<void> resume() { co_await sender->resume(); }

    // Members are destroyed in reverse order: the sender first, then the store and database it
    // works through, then the timers it points to, and last the folder holding history.db. Keep
    // this order when adding members.
    bench::TempFolder folder;
    SystemTimerFactory timers;
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<arrival::ArrivalSenderService> sender;
};

// Holds a pointer rather than the bed itself, so that main can destroy the bed before static
// destruction.
std::unique_ptr<ResumeBed>& bedSlot() {
    static std::unique_ptr<ResumeBed> instance;
    return instance;
}

// Builds the bed on first use. With no fixed iteration count the library may call the benchmark
// function several times, and the later calls reuse the same 1,000 rows.
ResumeBed& bed() {
    auto& slot = bedSlot();
    if (!slot) slot = std::make_unique<ResumeBed>();
    return *slot;
}

void BM_ResumeOverQueuedContactDeliveries(benchmark::State& state) {
    auto& resumeBed = bed();
    MessageRows rows(*resumeBed.database);
    // The captures live in the lambda object, not in the coroutine frame, so the lambda must stay
    // a named local that outlasts each run of its task.
    const auto reads = [&]() -> QCoro::Task<void> {
        for (int index = 0; index < kDeliveries; ++index) {
            // Takes the same arguments as the carrier's read and waits for each before starting
            // the next, so the two sides differ only in the sender's own work.
            auto message = co_await rows.readMessageByUniqueId(tokenOf(index), true);
            benchmark::DoNotOptimize(message);
        }
    };
    // Our side comes first, the bound second. No setup step is needed, since neither side changes
    // what the next run reads.
    bench::runAgainstBound(
        state, [&] { bench::runOnLoop(resumeBed.resume()); }, [&] { bench::runOnLoop(reads()); });
    state.counters["deliveries"] = kDeliveries;
}
// Real time is measured because the reads run on the storage worker, whose CPU time the calling
// thread's clock would miss.
BENCHMARK(BM_ResumeOverQueuedContactDeliveries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::arrival_resume_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    // Destroying the bed runs the event loop once more to close the sender. If no benchmark ran,
    // the slot is empty and reset does nothing.
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::arrival_resume_bench::bedSlot().reset(); });
}
