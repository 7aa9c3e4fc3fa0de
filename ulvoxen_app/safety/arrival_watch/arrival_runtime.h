// ArrivalRuntime: keeps both sides of arrival check-ins current and runs
// every message-history erasure with their records. Whenever what the
// access policy or the sender depends on changes (ArrivalChanges), and after
// each erasure, one cycle refreshes the inbox, drains the ingress and
// resumes the sender, each step counted in `failedSteps` when it fails. An
// erasure holds the cycles, the ingress and the sender, prepares both
// sides' plans and hands them to the deletion as one transaction, so the
// arrival records go exactly when the messages go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox::arrival {

class ArrivalInboxService;
class ArrivalIngressService;
class ArrivalSenderService;

// Tells of every change the arrival feature must follow: the user's right
// to communicate, the community policy, the blacklist, the known, authorized
// and restricted contacts, the groups and whether they are ready.
class ArrivalChanges {
public:
    virtual ~ArrivalChanges() = default;
    // `changed` runs on each change until the answer is dropped.
    virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;
};

class ArrivalRuntime final : public AppLifecycle, public ulvox::ArrivalRuntime {
    Q_OBJECT

public:
    struct Inputs {
        std::shared_ptr<ArrivalInboxService> inbox;
        std::shared_ptr<ArrivalIngressService> ingress;
        std::shared_ptr<ArrivalSenderService> sender;
        std::shared_ptr<ArrivalChanges> changes;
        std::function<void(const std::string&)> warn;
    };

    explicit ArrivalRuntime(Inputs inputs);
    ~ArrivalRuntime() override;

    SharedResult<void> refresh();
    QCoro::Task<void> eraseHistory(ErasureBody body, std::optional<std::string> messageId = std::nullopt,
                                   std::optional<std::string> peerId = std::nullopt) override;
    // Whether arrival history that still matters exists for the peer (its
    // private check-ins received, the trip shared with it) or, with none, at all.
    bool hasActiveHistory(const std::optional<std::string>& peerId = std::nullopt) const override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    QBindable<std::int64_t> failedSteps() { return &m_failedSteps; }
    bool erasing() const { return m_erasing; }
    // The cycle running now, if any.
    std::optional<SharedResult<void>> running() const { return m_cycle.current(); }

private:
    QCoro::Task<void> cycle();
    QCoro::Task<void> erase(ErasureBody body, std::optional<std::string> messageId,
                            std::optional<std::string> peerId);
    void startRefresh();
    void warn(const std::string& text) const;

    Inputs m_inputs;
    QProperty<std::int64_t> m_failedSteps{0};
    SingleFlight<void> m_cycle;
    std::shared_ptr<void> m_watch;
    bool m_again = false;
    bool m_erasing = false;
    bool m_closed = false;
    bool m_initialized = false;
    TaskOwner m_tasks{kErasureUnavailable};
};

}  // namespace ulvox::arrival
