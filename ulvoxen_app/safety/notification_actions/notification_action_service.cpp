/*
 * Fetches pending presses from the bridge and settles them one after another. Lock changes, shell
 * changes, the timer and the end of an erasure all go through drain(), which keeps a single
 * consumption running and uses m_dirty to ask it for another pass. A running erasure makes
 * admits() false, so the current pass stops before its next press and no new one begins until the
 * last erasure ends. Stamps compare m_generation and a count per scope and target, so raising
 * either outdates the notifications prepared earlier. onInit() connects the sources of drains, and
 * onClose() cuts them off before it waits for the work.
 */
#include "ulvoxen_app/safety/notification_actions/notification_action_service.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"

namespace ulvox::notification_actions {

NotificationActionService::NotificationActionService(Inputs inputs) : m_inputs(std::move(inputs)) {}

NotificationActionService::~NotificationActionService() {
    QObject::disconnect(m_lockConnection);
    QObject::disconnect(m_bridgeConnection);
}

bool NotificationActionService::admits() const {
    return !isClosed() && m_erasures == 0 && m_inputs.mayCommunicate && m_inputs.mayCommunicate();
}

void NotificationActionService::report(const std::exception& error) const {
    if (m_inputs.failure) m_inputs.failure(error);
}

SharedResult<void> NotificationActionService::drain() {
    if (!admits()) return SharedResult<void>::completed();
    // A caller that arrives mid-run shares the running result, which also covers the extra pass if
    // the loop in consume() still sees m_dirty.
    if (m_consumption.isRunning()) {
        m_dirty = true;
        return *m_consumption.current();
    }
    auto running = m_consumption.run([this]() -> QCoro::Task<void> {
        auto owned = m_tasks.run([this] { return consume(); }, "notification action consumption");
        co_await owned;
    });
    // A drain asked for at the very end of a consumption is not lost.
    m_tasks.start(
        [this, running]() -> QCoro::Task<void> {
            try {
                co_await running.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception&) {
                // Reported by the consumption.
            }
            // consume() tests m_dirty once after each pass. A request made after its last test
            // still finds the flight running and starts nothing itself, so it is picked up here,
            // once the flight is over.
            if (m_dirty && admits()) startDrain();
        },
        "notification action follow-up");
    return running;
}

void NotificationActionService::startDrain() { static_cast<void>(drain()); }

QCoro::Task<void> NotificationActionService::consume() {
    try {
        do {
            // Cleared before the pass, so that a request made while the pass is suspended sets it
            // again; clearing it afterwards would drop that request.
            m_dirty = false;
            const auto owner = m_inputs.owner ? m_inputs.owner() : std::nullopt;
            auto once = consumeOnce(owner);
            co_await once;
        } while (m_dirty && admits());
    } catch (const std::exception& error) {
        report(error);
    }
}

QCoro::Task<void> NotificationActionService::consumeOnce(const std::optional<std::string>& owner) {
    auto asking = m_inputs.bridge->pending(m_inputs.now());
    const std::vector<NotificationCommand> commands = co_await asking;
    for (const auto& command : commands) {
        // Settling a press suspends, so the owner and the admission may have changed since the
        // list was fetched. Returning here leaves the remaining presses unreported, for a later
        // pass to ask for again.
        const auto current = m_inputs.owner ? m_inputs.owner() : std::nullopt;
        if (!admits() || current != owner) co_return;
        // Another profile's press stays with the shell for that profile.
        if (!owner || command.context().owner() != *owner) continue;
        auto settling = settle(command);
        co_await settling;
    }
}

QCoro::Task<void> NotificationActionService::settle(NotificationCommand command) {
    bool failed = false;
    try {
        const auto now = m_inputs.now();
        const auto issued = command.context().issuedAt();
        NotificationActionOutcome outcome = NotificationActionOutcome::refused;
        // The start is included and the end is not: a press handled exactly at issued goes to the
        // executor, while one at issued + kLifetime keeps the preset refused and is completed
        // without a call.
        if (!(now < issued) && now < issued + NotificationActionContext::kLifetime) {
            auto calling = m_inputs.executor->call(command);
            outcome = co_await calling;
        }
        // A paused press comes back with the next "pending".
        if (outcome != NotificationActionOutcome::paused) {
            auto completing = m_inputs.bridge->complete(command.token(), m_inputs.feedback(outcome));
            co_await completing;
        }
    } catch (const std::exception& error) {
        report(error);
        // A catch handler may not contain co_await, so this flag carries the failure out to where
        // deferred() can be awaited.
        failed = true;
    }
    if (!failed) co_return;
    try {
        auto deferring =
            m_inputs.bridge->deferred(command.token(), m_inputs.feedback(NotificationActionOutcome::refused));
        co_await deferring;
    } catch (const std::exception& error) {
        report(error);
    }
}

NotificationStamp NotificationActionService::capture(NotificationScope scope, const std::string& target,
                                                     const std::string& reference) {
    NotificationStamp stamp;
    stamp.scope = scope;
    stamp.target = target;
    stamp.reference = reference;
    stamp.erasures = m_generation;
    // find() instead of operator[] keeps a mere capture from adding a pair to the counted ones; a
    // missing pair reads as 0.
    const auto found = m_counts.find({scope, target});
    stamp.targetGeneration = found == m_counts.end() ? 0 : found->second;
    return stamp;
}

bool NotificationActionService::mayPublish(const NotificationStamp& stamp) const {
    if (isClosed() || m_erasures > 0 || stamp.erasures != m_generation) return false;
    const auto found = m_counts.find({stamp.scope, stamp.target});
    return stamp.targetGeneration == (found == m_counts.end() ? 0 : found->second);
}

QCoro::Task<void> NotificationActionService::awaitConsumption() {
    if (auto running = m_consumption.current()) {
        try {
            co_await *running;
        } catch (const std::exception&) {
            // Reported by the consumption.
        }
    }
}

QCoro::Task<void> NotificationActionService::duringHistoryErasure(ErasureBody operation,
                                                                  std::optional<std::string> reference,
                                                                  std::optional<NotificationScope> scope,
                                                                  std::optional<std::string> target) {
    ++m_erasures;
    if (!scope) {
        ++m_generation;
        m_counts.clear();
    } else {
        ++m_counts[{*scope, target.value_or(std::string())}];
        // Clearing the counts alone would revive old stamps: one taken at count 0, before an
        // erasure raised it to 1, would match the missing entry again. Raising the generation as
        // well keeps it refused.
        if (m_counts.size() > kMaxCountedPairs) {
            ++m_generation;
            m_counts.clear();
        }
    }
    // Held until the end so that m_erasures comes down after a failure too; otherwise admits()
    // would stay false. A throw from the first purge means that operation() is not run.
    std::exception_ptr failure;
    try {
        auto waiting = awaitConsumption();
        co_await waiting;
        const auto scopeName = scope ? std::optional<std::string>(notificationScopeName(*scope)) : std::nullopt;
        // Purged before and after: a notification posted while the history
        // was being erased goes too.
        if (scope) {
            auto purging = m_inputs.bridge->purge(*scope, target, reference);
            co_await purging;
        } else {
            auto purging = m_inputs.bridge->purgeAll(reference);
            co_await purging;
        }
        auto erasing = operation();
        co_await erasing;
        if (scope) {
            auto purging = m_inputs.bridge->purge(*scope, target, reference);
            co_await purging;
        } else {
            auto purging = m_inputs.bridge->purgeAll(reference);
            co_await purging;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    --m_erasures;
    if (m_erasures == 0 && !isClosed()) startDrain();
    if (failure) std::rethrow_exception(failure);
}

void NotificationActionService::onInit() {
    if (m_initialized) return;
    m_initialized = true;
    if (m_inputs.lock) {
        m_lockConnection = QObject::connect(m_inputs.lock.get(), &AppLifecycle::changed, this,
                                            [this] { startDrain(); });
    }
    m_bridgeConnection = QObject::connect(m_inputs.bridge.get(), &PlatformNotificationActionBridge::changes, this,
                                          [this] { startDrain(); });
    if (m_inputs.timers) {
        m_timer = m_inputs.timers->createPeriodic(kDrainInterval);
        QObject::connect(m_timer.get(), &Timer::fired, this, [this] { startDrain(); });
        m_timer->start();
    }
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            // A failure to configure the shell is reported here and does not keep the first drain
            // from running.
            try {
                const auto owner = m_inputs.owner ? m_inputs.owner() : std::nullopt;
                if (owner) {
                    auto configuring = m_inputs.bridge->configure(*owner);
                    co_await configuring;
                }
            } catch (const std::exception& error) {
                report(error);
            }
            auto first = drain();
            co_await first.wait(m_tasks.token());
        },
        "notification actions start");
}

QCoro::Task<void> NotificationActionService::onClose() {
    co_await AppLifecycle::onClose();
    // The lock, the shell and the timer are silenced before the wait, so that none of them asks
    // for another pass while the running one finishes.
    QObject::disconnect(m_lockConnection);
    QObject::disconnect(m_bridgeConnection);
    if (m_timer) m_timer->stop();
    auto waiting = awaitConsumption();
    co_await waiting;
    co_await m_tasks.close();
}

}  // namespace ulvox::notification_actions
