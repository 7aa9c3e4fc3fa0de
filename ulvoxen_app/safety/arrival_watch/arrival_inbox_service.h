// ArrivalInboxService: the watcher's received check-ins, one per traveller,
// group (or none) and check-in. Each is stored in the feature store
// ("arrival_inbox"), follows its deadline and alert moments, and keeps a
// platform alarm for its alert moment while it is active and its sender is
// permitted. A sender that is revoked suppresses the entry for good. The
// screens read `arrivals`; the ingress hands in what arrived (`receive`);
// the runtime erases with the history. Everything that reads or changes
// the entries runs on one ordered chain after the first load.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QProperty>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/safety/arrival_history_transaction.h"

namespace ulvox {

class FeatureStore;
class Timer;
class TimerFactory;

namespace arrival {

class ArrivalAccessPolicy;
class PlatformArrivalAlarm;

struct ReceivedArrival {
    std::string id;
    ArrivalOrigin origin;
    ArrivalWatch watch;
    bool suppressed = false;

    bool operator==(const ReceivedArrival&) const = default;
};

// What the ingress hands check-ins to.
class ArrivalReceiver {
public:
    virtual ~ArrivalReceiver() = default;
    virtual QCoro::Task<void> receive(ArrivalOrigin origin, ArrivalCheckIn update) = 0;
};

class ArrivalInboxService final : public AppLifecycle, public ArrivalReceiver {
    Q_OBJECT

public:
    static constexpr const char* kNamespace = "arrival_inbox";
    static constexpr std::size_t kMaxEntries = 1000;
    static constexpr std::size_t kMaxEntriesPerAuthor = 100;
    static constexpr std::chrono::seconds kRefreshInterval{300};
    static constexpr const char* kUnavailable = "Arrival inbox unavailable";
    static constexpr const char* kFull = "Arrival inbox full for this sender";
    static constexpr const char* kNotYetPermitted = "Arrival permission temporarily unavailable";
    static constexpr const char* kInvalidOrigin = "Invalid authenticated arrival origin";
    static constexpr const char* kNeedsRecovery = "Some arrival records require recovery";

    struct Inputs {
        std::shared_ptr<FeatureStore> store;
        std::function<ProtocolTime()> now;
        std::shared_ptr<ArrivalAccessPolicy> policy;
        std::shared_ptr<PlatformArrivalAlarm> alarm;
        TimerFactory* timers = nullptr;
        std::function<void(const std::string&)> warn;
    };

    // The inbox's share of one erasure: what the deletion's transaction
    // applies, and the alarm cancellations to run before it.
    struct Erasure {
        ArrivalErasurePlan plan;
        std::function<QCoro::Task<void>()> prepare;
    };

    explicit ArrivalInboxService(Inputs inputs);
    ~ArrivalInboxService() override;

    // SHA-256, in lower-case hex, of the JSON text [author, group or null, check-in id].
    static std::string recordKey(const ArrivalOrigin& origin, const std::string& checkInId);

    // The first load; a failed load sets workFailed and still completes.
    SharedResult<void> ready();

    QCoro::Task<void> receive(ArrivalOrigin origin, ArrivalCheckIn update) override;
    // Records reached alerts, suppresses revoked senders, stores and syncs
    // every alarm. Shared by concurrent callers.
    SharedResult<void> refresh();
    // Forgets one received check-in with its alarm; an unknown id changes nothing.
    QCoro::Task<void> remove(std::string id);
    QCoro::Task<Erasure> prepareHistoryErasure(std::optional<std::string> messageId,
                                               std::optional<std::string> peerId);

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The entries shown: neither suppressed nor refused by the policy now.
    QBindable<std::vector<ReceivedArrival>> arrivals() { return &m_arrivals; }
    QBindable<std::int64_t> unreadableRecords() { return &m_unreadableRecords; }
    QBindable<std::int64_t> alarmFailures() { return &m_alarmFailures; }
    QBindable<bool> workFailed() { return &m_workFailed; }
    // The refresh running now, if any.
    std::optional<SharedResult<void>> refreshing() const { return m_refresh.current(); }
    // The refresh passes that ran to their end since start.
    std::uint64_t refreshPasses() const { return m_refreshPasses; }
    // Every entry, suppressed ones included, in insertion order.
    std::vector<ReceivedArrival> entries() const;

private:
    template <typename Action>
    SharedResult<detail::OperationResultT<Action>> ordered(Action action);
    QCoro::Task<void> firstLoad();
    QCoro::Task<void> load();
    QCoro::Task<void> receiveNow(ArrivalOrigin origin, ArrivalCheckIn update);
    QCoro::Task<void> refreshPass();
    QCoro::Task<void> persist(const ReceivedArrival& arrival);
    QCoro::Task<void> syncAlarm(ReceivedArrival arrival);
    void put(ReceivedArrival arrival);
    void erase(const std::string& id);
    std::size_t fromAuthor(const std::string& author) const;
    void publish();
    void warn(const std::string& text) const;

    Inputs m_inputs;
    QProperty<std::vector<ReceivedArrival>> m_arrivals;
    QProperty<std::int64_t> m_unreadableRecords{0};
    QProperty<std::int64_t> m_alarmFailures{0};
    QProperty<bool> m_workFailed{false};
    std::vector<std::string> m_order;
    std::map<std::string, ReceivedArrival> m_table;
    std::set<std::string> m_alarmFailed;
    std::optional<SharedResult<void>> m_ready;
    bool m_loaded = false;
    bool m_refreshAgain = false;
    std::uint64_t m_refreshPasses = 0;
    bool m_closed = false;
    bool m_initialized = false;
    std::unique_ptr<Timer> m_timer;
    OperationChain m_chain;
    SingleFlight<void> m_refresh;
    TaskOwner m_tasks{kUnavailable};
};

}  // namespace arrival
}  // namespace ulvox
