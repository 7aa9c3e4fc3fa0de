// Draining 1,000 received check-ins from the ingress queue into the inbox,
// as the watcher's device does after they arrived: each row read, handed to
// the inbox (which stores its record and keeps its alarm, on the desktop in
// the profile's ledger) and removed from the queue, in an encrypted history.
//
// bound: 1,000 writes of an inbox record and 1,000 deletes of an ingress row
// alone, through the same feature store and storage worker; ratio = bound
// time / our time, from alternating runs in one process. The drain should
// cost little beyond its writes; its alarm ledger adds a third write per
// check-in.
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
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_access_policy.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_alarm_ledger.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_ingress_service.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

// A named namespace: the jobs become members of coroutine frames defined in
// a header, which wants types with linkage.
namespace ulvox::arrival_drain_bench {

constexpr int kRecords = 1000;
constexpr int kAuthors = 10;
const ProtocolTime kNow = ProtocolTime(std::chrono::seconds(1'800'000'000));

class OpenFacts final : public arrival::ArrivalAccessFacts {
public:
    bool mayKeepAlarms() const override { return true; }
    bool contactsRestricted() const override { return false; }
    bool authorizedContact(const std::string&) const override { return true; }
    bool blacklisted(const std::string&) const override { return false; }
    bool showsProfile(const std::string&) const override { return true; }
    bool contentHidden(const std::string&) const override { return false; }
    bool knownIdentity(const std::string&) const override { return true; }
    bool groupsReady() const override { return true; }
    bool groupQuarantined(const std::string&) const override { return false; }
    bool contactRestrictionSelected() const override { return false; }
    bool groupPermitted(const std::string&) const override { return true; }
    std::optional<arrival::ArrivalGroupStanding> group(const std::string&, const std::string&) const override {
        return std::nullopt;
    }
};

class StillBootClock final : public arrival::BootClock {
public:
    std::string bootId() const override { return "boot"; }
    std::chrono::microseconds sinceBoot() const override { return std::chrono::hours(1); }
};

std::string checkInOf(int index) {
    auto digits = std::to_string(index);
    return "arrivalbench" + std::string(12 - digits.size(), '0') + digits;
}
std::string authorOf(int index) { return "author-" + std::to_string(index % kAuthors); }
std::string messageOf(int index) { return "m-" + std::to_string(index); }

struct QueueJob {
    int operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int index = 0; index < kRecords; ++index) {
            ArrivalIngress::record(transaction, authorOf(index), "Traveller", messageOf(index),
                                   ArrivalCheckIn(checkInOf(index), 1, ArrivalState::active, 1800), 1000);
        }
        transaction.commit();
        return 0;
    }
};

struct ClearJob {
    int operator()(SqlDatabase& database) const {
        database.prepare("DELETE FROM feature_records").run();
        return 0;
    }
};

class DrainBed {
public:
    DrainBed() {
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
        bench::runOnLoop(database->open());
        store = std::make_shared<FeatureStore>(*database);
        policy = std::make_shared<arrival::ArrivalAccessPolicy>(std::make_shared<OpenFacts>());
    }
    ~DrainBed() { bench::runOnLoop(closeWatcher()); }

    // A queue of 1,000 rows and, for ours, an empty inbox over it.
    void prepare(bool ours) {
        bench::runOnLoop(closeWatcher());
        bench::runOnLoop(database->run(ClearJob{}));
        bench::runOnLoop(database->run(QueueJob{}));
        if (ours) bench::runOnLoop(openWatcher());
    }

    QCoro::Task<void> openWatcher() {
        arrival::PlatformArrivalAlarm::Inputs alarm;
        alarm.platform = arrival::AlarmPlatform::desktop;
        alarm.now = [] { return kNow; };
        alarm.show = [](std::optional<Value>) -> QCoro::Task<void> { co_return; };
        alarm.timers = &timers;
        alarm.ledger = std::make_shared<arrival::FeatureArrivalAlarmLedger>(store, arrival::kWatchAlarmNamespace);
        alarm.bootClock = std::make_shared<StillBootClock>();
        arrival::ArrivalInboxService::Inputs inboxInputs;
        inboxInputs.store = store;
        inboxInputs.now = [] { return kNow; };
        inboxInputs.policy = policy;
        inboxInputs.alarm = std::make_shared<arrival::PlatformArrivalAlarm>(std::move(alarm));
        inbox = std::make_shared<arrival::ArrivalInboxService>(std::move(inboxInputs));
        co_await inbox->ready();
        arrival::ArrivalIngressService::Inputs ingressInputs;
        ingressInputs.store = store;
        ingressInputs.inbox = inbox;
        ingress = std::make_shared<arrival::ArrivalIngressService>(std::move(ingressInputs));
    }
    QCoro::Task<void> closeWatcher() {
        if (ingress) co_await ingress->onClose();
        if (inbox) co_await inbox->onClose();
        ingress.reset();
        inbox.reset();
    }
    QCoro::Task<void> drain() { co_await ingress->drain(); }
    // The same writes and deletes, alone.
    QCoro::Task<void> writesAndDeletes() {
        const std::string data =
            R"({"origin":{"author":"author-1","authorName":"Traveller"},"watch":{},"suppressed":false})";
        const std::string ingressNamespace(ArrivalIngress::kNamespace);
        for (int index = 0; index < kRecords; ++index) {
            co_await store->put(arrival::ArrivalInboxService::kNamespace, checkInOf(index), data);
            co_await store->remove(ingressNamespace, R"([null,")" + authorOf(index) + R"(",")" + messageOf(index) +
                                                         R"("])");
        }
    }

    bench::TempFolder folder;
    SystemTimerFactory timers;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<arrival::ArrivalAccessPolicy> policy;
    std::shared_ptr<arrival::ArrivalInboxService> inbox;
    std::shared_ptr<arrival::ArrivalIngressService> ingress;
};

std::unique_ptr<DrainBed>& bedSlot() {
    static std::unique_ptr<DrainBed> instance;
    return instance;
}

DrainBed& bed() {
    auto& slot = bedSlot();
    if (!slot) slot = std::make_unique<DrainBed>();
    return *slot;
}

void BM_DrainIngressIntoInbox(benchmark::State& state) {
    auto& drainBed = bed();
    bench::runAgainstBoundWithSetup(
        state, [&](bool ours) { drainBed.prepare(ours); }, [&] { bench::runOnLoop(drainBed.drain()); },
        [&] { bench::runOnLoop(drainBed.writesAndDeletes()); });
    state.counters["records"] = kRecords;
}
BENCHMARK(BM_DrainIngressIntoInbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace ulvox::arrival_drain_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::arrival_drain_bench::bedSlot().reset(); });
}
