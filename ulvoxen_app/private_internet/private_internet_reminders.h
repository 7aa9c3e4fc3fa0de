// PrivateInternetReminders: one local notification per active route, 48
// hours before it expires, asking the user to meet the contact again; it is
// cancelled when the route goes away. Feature records say which notification
// belongs to which route, so reminders are cancelled even after a restart.
// The desktop keeps its notifications in the process, so after a restart a
// record marked scheduled whose notification is not pending is scheduled
// again by the run's first reconciliation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/private_internet/private_internet_route_catalog.h"

namespace ulvox::private_internet {

inline constexpr const char* kRemindersNamespacePrefix = "private_internet_reminders_v1:";
inline constexpr const char* kInvalidReminder = "Invalid private Internet reminder";
inline constexpr std::int64_t kFirstReminderId = 0x4A000000;
inline constexpr std::int64_t kLastReminderId = 0x4AFFFFFF;
inline constexpr std::chrono::seconds kReminderLead{172800};
inline constexpr std::chrono::seconds kReminderRetry{60};

class PrivateInternetReminders final : public transport::PrivateInternetReminders {
public:
    struct Hooks {
        std::function<QCoro::Task<bool>(std::int64_t id, ProtocolTime due, std::function<bool()> current)> schedule;
        std::function<void(std::int64_t id)> cancel;
        // The ids of pending notifications, where the platform lists them;
        // absent, none survives the process.
        std::function<std::set<std::int64_t>()> pending;
    };

    PrivateInternetReminders(FeatureStore& store, std::string account,
                             std::shared_ptr<PrivateInternetRouteCatalog> catalog,
                             std::function<void(const std::string&)> warn, Hooks hooks);

    void update() override;
    QCoro::Task<void> close() override;

    // The first free notification id from the proposal id's first six
    // hexadecimal digits, wrapping within the range.
    static std::int64_t notificationId(const std::string& proposalId, const std::set<std::int64_t>& inUse);
    static ProtocolTime reminderMoment(const PrivateInternetRoute& route) { return route.expiresAt() - kReminderLead; }
    const std::string& nameSpace() const { return m_nameSpace; }
    bool running() const { return m_running.has_value(); }

private:
    QCoro::Task<void> reconcile();
    void ended(bool failed, const std::string& why);

    FeatureStore& m_store;
    std::string m_nameSpace;
    std::shared_ptr<PrivateInternetRouteCatalog> m_catalog;
    std::function<void(const std::string&)> m_warn;
    Hooks m_hooks;
    std::map<std::string, RouteRef> m_watched;
    std::optional<SharedResult<void>> m_running;
    bool m_dirty = true;
    bool m_firstRun = true;
    std::optional<ProtocolTime> m_retryAt;
    bool m_closed = false;
};

}  // namespace ulvox::private_internet
