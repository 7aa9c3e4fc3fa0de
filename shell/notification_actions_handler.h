// The Linux shell's answers on "fr.korvaldi.ulvoxen/notification_actions",
// over the desktop's notifications (FreedesktopNotifications):
//   - "configure" {"owner"}: remembers the owner;
//   - "post": false, so every notification goes the local path; actionable
//     notifications (reply, mark read) are not offered here;
//   - "purge": nothing to purge, no action is ever pending;
//   - "retireEnrichedPreviews" {"owner", "sosTitle", "sosBody",
//     "publicSos", "genericBody"}: shows every notification with real
//     content again with generic texts, then answers true;
//   - "pending": an empty list;
//   - "takeOpen": the payload of the last clicked notification, once, then
//     null;
//   - "resetLocalData": closes every notification of the application.
// A click on a notification is kept for "takeOpen" and announced to the
// application with one "pending" call.
#pragma once

#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class FreedesktopNotifications;
class PlatformChannels;
struct LocalNotification;

class NotificationActionsHandler : public QObject {
    Q_OBJECT
public:
    // Payload markers of a notification that shows generic texts and of one
    // that announces an SOS.
    static constexpr const char* kGenericMarker = "ulvoxGenericPreview";
    static constexpr const char* kSosMarker = "ulvoxPreviewSos";
    static constexpr const char* kGenericTitle = "Ulvoxen";

    // The channels and notifications must outlive the handler.
    NotificationActionsHandler(PlatformChannels& channels, FreedesktopNotifications& notifications);
    ~NotificationActionsHandler() override;

    // Answers the channel and follows clicks on notifications.
    void install();

    // One call. PlatformException "invalid-arguments" for arguments of the
    // wrong kind; MissingPluginException for an unknown method.
    QCoro::Task<Value> handle(std::string method, Value arguments);

    const std::optional<std::string>& owner() const { return m_owner; }

private:
    void clicked(std::int32_t id, const QString& payload);
    QCoro::Task<Value> retireEnrichedPreviews(Value arguments);

    PlatformChannels& m_channels;
    FreedesktopNotifications& m_notifications;
    bool m_installed = false;
    std::optional<std::string> m_owner;
    std::optional<std::string> m_open;
    TaskOwner m_tasks;
};

}  // namespace ulvox
