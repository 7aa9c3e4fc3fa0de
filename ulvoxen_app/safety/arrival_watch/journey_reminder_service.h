// JourneyReminderService: the traveller's one reminder for their own active
// trip, at its due moment, on the journey instance of the platform alarm.
// It follows the sender's current plan: a new revision (an extension)
// replaces the reminder and withdraws the old notification; a finished
// trip, a trip no target can receive, or a user who may not communicate
// leaves none. The sender runs `cancel` before every arrival history erasure.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox::arrival {

class ArrivalChanges;
class ArrivalSenderService;
class PlatformArrivalAlarm;

// Withdraws the journey reminder's notification from the shell.
class JourneyNotices {
public:
    virtual ~JourneyNotices() = default;
    virtual QCoro::Task<void> purge(std::string key) = 0;
};

class JourneyReminderService final : public AppLifecycle, public ulvox::JourneyReminderService {
    Q_OBJECT

public:
    struct Inputs {
        std::shared_ptr<PlatformArrivalAlarm> alarm;
        std::shared_ptr<ArrivalSenderService> sender;
        std::function<ProtocolTime()> now;
        std::function<bool()> mayCommunicate;
        std::function<std::optional<std::string>()> owner;
        std::shared_ptr<JourneyNotices> notices;
        // The contacts, groups and policies the targets' issues depend on.
        std::shared_ptr<ArrivalChanges> changes;
        std::function<void(const std::exception&)> failure;
    };

    explicit JourneyReminderService(Inputs inputs);
    ~JourneyReminderService() override;

    // SHA-256, in lower-case hex, of "ulvox/journey-reminder/v1:" + owner + ":" + check-in id.
    static std::string key(const std::string& owner, const std::string& checkInId);

    SharedResult<void> refresh();
    // Waits for a running refresh, then removes the reminder.
    QCoro::Task<void> cancel();

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The reminder scheduled now, if any.
    const std::optional<std::string>& scheduledKey() const { return m_key; }
    const std::optional<std::int64_t>& scheduledRevision() const { return m_revision; }
    std::optional<SharedResult<void>> refreshing() const { return m_refresh.current(); }

private:
    QCoro::Task<void> pass();
    QCoro::Task<void> cancelScheduled();
    void startRefresh();

    Inputs m_inputs;
    std::optional<std::string> m_key;
    std::optional<std::int64_t> m_revision;
    SingleFlight<void> m_refresh;
    bool m_again = false;
    bool m_closed = false;
    bool m_initialized = false;
    std::shared_ptr<void> m_watch;
    QPropertyNotifier m_planNotifier;
    QPropertyNotifier m_failedNotifier;
    TaskOwner m_tasks{"Journey reminders closed"};
};

}  // namespace ulvox::arrival
