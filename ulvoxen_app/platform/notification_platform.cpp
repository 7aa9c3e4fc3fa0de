#include "ulvoxen_app/platform/notification_platform.h"

#include <QCoroTask>

namespace ulvox {

bool NotificationPlatform::hasPermissionDialog() const {
    return m_system == System::android || m_system == System::ios || m_system == System::macos;
}

QCoro::Task<std::optional<bool>> NotificationPlatform::permission(bool request) {
    // The facility here has no macOS part that could ask, so every system
    // answers none, the dialog systems included.
    static_cast<void>(request);
    co_return std::nullopt;
}

QCoro::Task<bool> NotificationPlatform::channelAvailable(std::string channel) {
    static_cast<void>(channel);
    co_return true;
}

QCoro::Task<void> NotificationPlatform::openSettings() { co_return; }

}  // namespace ulvox
