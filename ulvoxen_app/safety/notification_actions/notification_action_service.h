// NotificationActionService: takes the presses the user made on actionable
// notifications from the native shell, checks that each still belongs to
// this owner and lies within a day of its notification, has the executor
// carry it out and reports the outcome so that the shell shows "Saved on
// this device" or "Action unavailable. Open Ulvoxen.".
//
// A press stays with the shell until it is reported: one paused by a locked
// screen is neither completed nor deferred and is taken again by the next
// drain (the lock's every change starts one), so a press is never lost and,
// with the executor's idempotent message ids and trip tokens, never carried
// out twice.
//
// It also keeps notifications and erased history apart: every history
// erasure runs inside duringHistoryErasure, which holds the consumption,
// raises the stamps' counters and purges the shell's notifications of the
// erased history before and after it, and a notification prepared under a
// stamp taken before an erasure is not shown.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/notification_action.h"

namespace ulvox {

class PlatformNotificationActionBridge;
class Timer;
class TimerFactory;

namespace notification_actions {

class NotificationActionService final : public AppLifecycle, public ulvox::NotificationActionService {
    Q_OBJECT

public:
    // Scoped counters kept before the generation is raised and all cleared.
    static constexpr std::size_t kMaxCountedPairs = 1000;
    static constexpr std::chrono::seconds kDrainInterval{30};

    struct Inputs {
        // The application lock, whose every change starts a drain; none when
        // the application has no lock.
        std::shared_ptr<AppLifecycle> lock;
        // canCommunicate of the login controller.
        std::function<bool()> mayCommunicate;
        // The notification controller's bridge, shared with the service.
        std::shared_ptr<PlatformNotificationActionBridge> bridge;
        // The text the shell shows for an outcome.
        std::function<std::string(NotificationActionOutcome)> feedback;
        std::shared_ptr<ulvox::NotificationActionExecutor> executor;
        // The protocol clock.
        std::function<ProtocolTime()> now;
        std::function<void(const std::exception&)> failure;
        // The own public identifier; none without an identity.
        std::function<std::optional<std::string>()> owner;
        TimerFactory* timers = nullptr;
    };

    explicit NotificationActionService(Inputs inputs);
    ~NotificationActionService() override;

    // Consumes the pending presses now, unless closed, erasing or not
    // allowed to communicate (then completes at once); a drain asked for
    // while one runs runs once more after it.
    SharedResult<void> drain();

    NotificationStamp capture(NotificationScope scope, const std::string& target,
                              const std::string& reference) override;
    bool mayPublish(const NotificationStamp& stamp) const override;
    QCoro::Task<void> duringHistoryErasure(ErasureBody operation, std::optional<std::string> reference = std::nullopt,
                                           std::optional<NotificationScope> scope = std::nullopt,
                                           std::optional<std::string> target = std::nullopt) override;

    // Listens to the lock and the shell, starts the 30-second drain timer,
    // configures the shell with the owner and drains once.
    void onInit() override;
    QCoro::Task<void> onClose() override;

    bool erasing() const { return m_erasures > 0; }
    std::uint64_t generation() const { return m_generation; }
    std::size_t countedPairs() const { return m_counts.size(); }

private:
    bool admits() const;
    QCoro::Task<void> consume();
    QCoro::Task<void> consumeOnce(const std::optional<std::string>& owner);
    QCoro::Task<void> settle(NotificationCommand command);
    QCoro::Task<void> awaitConsumption();
    void startDrain();
    void report(const std::exception& error) const;

    Inputs m_inputs;
    std::size_t m_erasures = 0;
    std::uint64_t m_generation = 0;
    std::map<std::pair<NotificationScope, std::string>, std::uint64_t> m_counts;
    bool m_dirty = false;
    bool m_initialized = false;
    SingleFlight<void> m_consumption;
    std::unique_ptr<Timer> m_timer;
    QMetaObject::Connection m_lockConnection;
    QMetaObject::Connection m_bridgeConnection;
    TaskOwner m_tasks{"Notification actions closed"};
};

}  // namespace notification_actions
}  // namespace ulvox
