#include "ulvoxen_app/standins/safety_standins.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/history/message_erasure.h"

namespace ulvox {

PlatformArrivalAlarm::PlatformArrivalAlarm(ArrivalAlarmTexts texts, std::function<ProtocolTime()> now,
                                           std::function<void(std::string)> showReminder, std::string owner)
    : m_texts(std::move(texts)),
      m_now(std::move(now)),
      m_showReminder(std::move(showReminder)),
      m_owner(std::move(owner)) {}

ArrivalAccessPolicy::ArrivalAccessPolicy(std::shared_ptr<transport::TransportService> transport,
                                         std::shared_ptr<BlacklistService> blacklist,
                                         std::shared_ptr<CommunityPolicyService> community,
                                         std::function<bool()> canMaintainAlarms)
    : m_transport(std::move(transport)),
      m_blacklist(std::move(blacklist)),
      m_community(std::move(community)),
      m_canMaintainAlarms(std::move(canMaintainAlarms)) {}

bool ArrivalAccessPolicy::permits(const std::string&) const { return false; }

bool ArrivalAccessPolicy::revoked(const std::string&) const { return true; }

ArrivalInboxService::ArrivalInboxService(std::shared_ptr<PlatformArrivalAlarm> alarm, std::function<ProtocolTime()>,
                                         std::function<bool(const std::string&)>,
                                         std::function<bool(const std::string&)>, std::shared_ptr<FeatureStore> store)
    : m_alarm(std::move(alarm)), m_store(std::move(store)) {}

QCoro::Task<void> ArrivalInboxService::ready() { co_return; }

ArrivalIngressService::ArrivalIngressService(std::shared_ptr<DatabaseService>,
                                             std::shared_ptr<ArrivalInboxService> inbox,
                                             std::shared_ptr<FeatureStore> store)
    : m_inbox(std::move(inbox)), m_store(std::move(store)) {}

StandinArrivalRuntime::StandinArrivalRuntime(std::shared_ptr<ArrivalInboxService> inbox,
                                             std::shared_ptr<ArrivalIngressService> ingress,
                                             std::shared_ptr<ArrivalAccessPolicy> policy,
                                             std::shared_ptr<ArrivalSenderService> sender)
    : m_inbox(std::move(inbox)),
      m_ingress(std::move(ingress)),
      m_policy(std::move(policy)),
      m_sender(std::move(sender)) {}

QCoro::Task<void> StandinArrivalRuntime::eraseHistory(ErasureBody body, std::optional<std::string>,
                                                      std::optional<std::string>) {
    if (isClosed()) throw StateError(kErasureUnavailable);
    auto running = body(HistoryErasureContext{});
    co_await running;
}

namespace {

class StandinActionExecutor final : public NotificationActionExecutor {
public:
    QCoro::Task<NotificationActionOutcome> call(NotificationCommand) override {
        co_return NotificationActionOutcome::refused;
    }
};

class StandinActionService final : public NotificationActionService {
public:
    QCoro::Task<void> duringHistoryErasure(ErasureBody operation, std::optional<std::string>,
                                           std::optional<NotificationScope>, std::optional<std::string>) override {
        auto running = operation();
        co_await running;
    }
    NotificationStamp capture(NotificationScope scope, const std::string& target,
                              const std::string& reference) override {
        NotificationStamp stamp;
        stamp.scope = scope;
        stamp.target = target;
        stamp.reference = reference;
        return stamp;
    }
    bool mayPublish(const NotificationStamp&) const override { return false; }
};

class StandinJourneyReminders final : public JourneyReminderService {};

}  // namespace

NotificationActionBuilders standinNotificationActionBuilders() {
    NotificationActionBuilders builders;
    builders.executor = [](const NotificationActionHooks&) { return std::make_shared<StandinActionExecutor>(); };
    builders.service = [](const NotificationActionHooks&, std::shared_ptr<NotificationActionExecutor>) {
        return std::make_shared<StandinActionService>();
    };
    builders.journeyReminders = [](const NotificationActionHooks&) {
        return std::make_shared<StandinJourneyReminders>();
    };
    return builders;
}

}  // namespace ulvox
