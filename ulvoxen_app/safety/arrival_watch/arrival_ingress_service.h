// ArrivalIngressService: drains the durable queue of received check-ins
// (ArrivalIngress, "arrival_ingress") into the inbox. A row leaves the queue
// only once the inbox took it; a row that does not read stays and is
// counted on every pass; a hand-over that fails keeps the row for a later
// pass. Drains are single flight with an again flag; the database wakes
// one after each message that queued a check-in, a 30-second timer and the
// runtime do too. An erasure holds the drain while it runs (pauseWhile).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class DatabaseService;
class FeatureStore;
class Timer;
class TimerFactory;

namespace arrival {

class ArrivalReceiver;

class ArrivalIngressService final : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kDrainInterval{30};
    using Operation = std::function<QCoro::Task<void>()>;

    struct Inputs {
        std::shared_ptr<DatabaseService> database;
        std::shared_ptr<FeatureStore> store;
        std::shared_ptr<ArrivalReceiver> inbox;
        TimerFactory* timers = nullptr;
        std::function<void(const std::string&)> warn;
    };

    explicit ArrivalIngressService(Inputs inputs);
    ~ArrivalIngressService() override;

    SharedResult<void> drain();
    // Runs the operation while no drain runs; the last pause's end drains.
    QCoro::Task<void> pauseWhile(Operation operation);

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The drain running now, if any.
    std::optional<SharedResult<void>> running() const { return m_drain.current(); }

    QBindable<std::int64_t> malformedRecords() { return &m_malformedRecords; }
    QBindable<std::int64_t> failedRecords() { return &m_failedRecords; }

private:
    QCoro::Task<void> run();
    void wake();
    void warn(const std::string& text) const;

    Inputs m_inputs;
    QProperty<std::int64_t> m_malformedRecords{0};
    QProperty<std::int64_t> m_failedRecords{0};
    SingleFlight<void> m_drain;
    bool m_again = false;
    bool m_closed = false;
    bool m_initialized = false;
    std::int64_t m_pauseDepth = 0;
    std::unique_ptr<Timer> m_timer;
    // Held while the database's callback may wake this service.
    std::shared_ptr<int> m_wakeToken = std::make_shared<int>(0);
    TaskOwner m_tasks{"Arrival ingress closed"};
};

}  // namespace arrival
}  // namespace ulvox
