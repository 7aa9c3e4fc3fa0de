#include "ulvoxen_app/standins/safety_standins.h"

#include <QCoroTask>


namespace ulvox {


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

}  // namespace

NotificationActionBuilders standinNotificationActionBuilders() {
    NotificationActionBuilders builders;
    builders.executor = [](const NotificationActionHooks&) { return std::make_shared<StandinActionExecutor>(); };
    builders.service = [](const NotificationActionHooks&, std::shared_ptr<NotificationActionExecutor>) {
        return std::make_shared<StandinActionService>();
    };
    return builders;
}

}  // namespace ulvox
