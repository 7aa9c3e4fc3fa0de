// PayloadManager: routes the payloads and transfer updates of accepted
// Nearby endpoints. Bytes of an endpoint that runs a Nearby session feed
// that session's channel through the transport service; files and their
// updates go to the message service's file entries; other bytes go to the
// message service's byte receive, except a block notice, which blocks the
// sender here. A block notice counts only from a device that an admitted
// secure session authenticated: the name an endpoint announces proves
// nothing, and a notice from anyone else is dropped.
//
// Nothing is thrown back to the platform.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/links/nearby/nearby_connections.h"

namespace ulvox {

class DiscoveredDeviceList;
enum class LogLevel : std::uint8_t;

class PayloadManager : public AppComponent {
    Q_OBJECT
public:
    static constexpr const char* kBlockNoticeType = "blacklist_notification";
    static constexpr const char* kBlockedTitle = "Blocked";
    static constexpr const char* kBlockedText = "You have been blocked by this user.";
    static constexpr const char* kBlockedButton = "OK";
    // The page of a one-button notice dialog (title, text, button).
    static constexpr const char* kNoticeDialog = "qrc:/qt-project.org/imports/Ulvoxen/Kit/NoticeDialog.qml";

    PayloadManager(AppServices& services, std::shared_ptr<DiscoveredDeviceList> devices);
    ~PayloadManager() override;

    QCoro::Task<void> onClose() override;

    QCoro::Task<void> handleIncomingPayload(std::string endpointId, NearbyPayload payload);
    QCoro::Task<void> handleTransferUpdate(std::string endpointId, NearbyTransferUpdate update);
    // The two handlers for accepting a connection: each runs as owned work.
    NearbyPayloadHandlers handlers();

private:
    std::optional<std::string> deviceIdOf(const std::string& endpointId) const;
    QCoro::Task<void> handleBlacklistNotification(std::string deviceId);
    void log(LogLevel level, const std::string& text) const;

    std::shared_ptr<DiscoveredDeviceList> m_devices;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Last, so it goes first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
