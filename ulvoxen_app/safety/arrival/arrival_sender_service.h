// ArrivalSenderService: the traveller's side of arrival check-ins. It keeps
// the one current outgoing check-in (the plan) with its chosen contacts and
// private groups, and one delivery record per target and revision; hands
// each delivery to the private outbox or the group engine and follows it
// until it is delivered or fails; and changes the plan on the user's (or a
// notification's) behalf: create, extend, finish, retry, abandon.
//
// Every read or change of the records runs on one ordered chain, after the
// first load. The resume pass is single flight and held while the arrival
// runtime erases history (pauseWhile). A coordinator over its companions:
// the stored forms (arrival_sender_records.h), the rules of the operations
// (arrival_plan_rules.h), the delivery table, and the ports it reaches the
// application through (arrival_sender_ports.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QMetaObject>
#include <QProperty>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/safety/arrival/arrival_plan_rules.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_ports.h"
#include "ulvoxen_app/safety/arrival_history_transaction.h"

namespace ulvox {

class PrivateMessageStream;
class Timer;
class TimerFactory;

namespace arrival {

class ArrivalSenderService final : public AppLifecycle, public ulvox::ArrivalSenderService {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kResumeInterval{30};
    static constexpr std::chrono::seconds kCheckpointInterval{300};

    using TextFor = std::function<std::string(const ArrivalCheckIn&)>;
    using Operation = std::function<QCoro::Task<void>()>;

    struct Inputs {
        std::shared_ptr<ArrivalReach> reach;
        std::shared_ptr<ArrivalCarrier> carrier;
        std::shared_ptr<ArrivalRecordStore> store;
        TimerFactory* timers = nullptr;
        // The message service's stream of changed messages; none in tests
        // that need no updates.
        PrivateMessageStream* updatedMessages = nullptr;
        // The secure random source's tokens.
        std::function<std::string()> newToken;
        // Where failures that the sender carries on after are told.
        std::function<void(const std::string&)> warn;
    };

    // An erasure's share: the records to change inside the deletion's
    // transaction with what follows its commit, and the step to run before
    // the transaction (the journey reminders' hook), when one is set.
    struct Erasure {
        ArrivalErasurePlan plan;
        Operation prepare;
    };

    explicit ArrivalSenderService(Inputs inputs);
    ~ArrivalSenderService() override;

    // A 24-character token from the secure random source.
    static std::string token();

    // Completes once the first load has run; a failed load sets workFailed
    // and still completes (the next ordered operation loads again).
    SharedResult<void> ready();

    // The user's operations.
    QCoro::Task<void> create(std::chrono::microseconds duration, std::string note, std::vector<PrivateTarget> targets,
                             TextFor textFor);
    QCoro::Task<void> extend(std::chrono::microseconds duration, TextFor textFor, NotificationContext context = {});
    QCoro::Task<void> finish(ArrivalState state, TextFor textFor, NotificationContext context = {});
    QCoro::Task<void> abandon(std::string token);
    QCoro::Task<void> retry(std::string token);
    std::vector<PrivateTarget> availableTargets() const;

    // This sender's share of an erasure of one message, one peer's history
    // or everything (neither), on the ordered chain.
    QCoro::Task<Erasure> prepareHistoryErasure(std::optional<std::string> messageId, std::optional<std::string> peerId);
    // Runs the operation while all sender work is held.
    QCoro::Task<void> pauseWhile(Operation operation);
    // Set by the journey reminders; run before an erasure's transaction.
    void setBeforeHistoryErasure(Operation hook) { m_beforeHistoryErasure = std::move(hook); }

    // One pass over every delivery: admits what is due, refreshes what is
    // queued, checkpoints the plan. Shared by concurrent callers; completes
    // at once while paused.
    SharedResult<void> resume();
    // Why the target cannot receive a check-in now, or none.
    std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget& target) const;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    std::optional<OutgoingArrival> outgoing() const override { return m_currentPlan.value(); }

    // The cells the screens read.
    QBindable<std::optional<OutgoingArrival>> currentPlan() { return &m_currentPlan; }
    QBindable<std::vector<ArrivalDelivery>> deliveries() { return &m_deliveries; }
    QBindable<std::int64_t> unreadableRecords() { return &m_unreadableRecords; }
    QBindable<bool> workFailed() { return &m_workFailed; }
    QBindable<bool> busy() { return &m_busy; }
    bool planUnreadable() const { return m_planUnreadable; }

private:
    template <typename Action>
    SharedResult<detail::OperationResultT<Action>> ordered(Action action);
    QCoro::Task<void> gesture(Operation operation);
    QCoro::Task<void> load();
    QCoro::Task<void> firstLoad();
    QCoro::Task<void> resumePass();
    QCoro::Task<void> stage(OutgoingArrival plan, TextFor textFor, std::optional<ProtocolTime> activityAt);
    QCoro::Task<std::string> admit(ArrivalDelivery delivery, bool retryFailed);
    QCoro::Task<void> replace(ArrivalDelivery delivery);
    QCoro::Task<void> refreshQueued(ArrivalDelivery delivery);
    QCoro::Task<void> saveCheckpoint();
    QCoro::Task<void> messageUpdated(Message message);
    void startResume();
    void warn(const std::string& text) const;
    void publish();
    std::vector<ArrivalDelivery> table() const;
    const ArrivalDelivery* find(const std::string& token) const;
    void put(ArrivalDelivery delivery);
    ProtocolTime now() const;

    Inputs m_inputs;
    QProperty<std::optional<OutgoingArrival>> m_currentPlan;
    QProperty<std::vector<ArrivalDelivery>> m_deliveries;
    QProperty<std::int64_t> m_unreadableRecords{0};
    QProperty<bool> m_workFailed{false};
    QProperty<bool> m_busy{false};
    Operation m_beforeHistoryErasure;
    // The delivery table in insertion order.
    std::vector<std::string> m_order;
    std::unordered_map<std::string, ArrivalDelivery> m_table;
    std::optional<SharedResult<void>> m_ready;
    std::optional<ProtocolTime> m_lastCheckpoint;
    bool m_loaded = false;
    bool m_planUnreadable = false;
    // Closing: passes stop and nothing new starts; closed: ordered work fails.
    bool m_closing = false;
    bool m_closed = false;
    bool m_initialized = false;
    std::int64_t m_gestures = 0;
    std::int64_t m_pauseDepth = 0;
    std::unique_ptr<Timer> m_timer;
    // Held by what an erasure's completion captures, to see the service is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
    QMetaObject::Connection m_subscription;
    OperationChain m_chain;
    SingleFlight<void> m_resume;
    TaskOwner m_tasks{kSenderClosed};
};

}  // namespace arrival
}  // namespace ulvox
