// The Linux shell's answers on "fr.korvaldi.ulvoxen/notification_actions",
// over the desktop's notifications (FreedesktopNotifications):
//   - "configure" {"owner"}: remembers the owner;
//   - "post": with a press journal, a notification whose context allows
//     answers is shown with one button per answer (mark as read, each quick
//     reply, "I'm on my way" and "Where are you?" for an SOS, "I have
//     arrived" and each "Add time" for a trip), and answers true; a typed
//     reply ("inline-reply") only where the service announces that
//     capability, kept as a reply press of the text typed. Without a
//     journal or a context: false, and
//     the notification goes the local path;
//   - a button press is kept in the journal under a new token and
//     announced with one "pending" call;
//   - "complete" / "deferred" {"token", "feedback"}: the press leaves the
//     journal and its notification shows the feedback without buttons;
//   - "purge" {"scope", "target", "reference"}: closes the matching
//     notifications and drops their presses (no scope: every scope);
//   - "retireEnrichedPreviews" {"owner", "sosTitle", "sosBody",
//     "publicSos", "genericBody"}: shows every notification with real
//     content again with generic texts, then answers true;
//   - "pending" {"now"}: the journal's presses less than a day old;
//   - "takeOpen": the payload of the last clicked notification, once, then
//     null;
//   - "resetLocalData": closes every notification of the application.
// A click on a notification is kept for "takeOpen" and announced to the
// application with one "pending" call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/notification_action.h"

namespace ulvox {

class FreedesktopNotifications;
class NotificationPressJournal;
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
    // The action key under which a service with typed replies shows its field.
    static constexpr const char* kInlineReplyKey = "inline-reply";

    // The channels and notifications must outlive the handler. Without a
    // journal no notification is posted with buttons.
    NotificationActionsHandler(PlatformChannels& channels, FreedesktopNotifications& notifications,
                               std::shared_ptr<NotificationPressJournal> journal = nullptr,
                               std::function<ProtocolTime()> clock = {});
    ~NotificationActionsHandler() override;

    // Answers the channel and follows clicks on notifications.
    void install();

    // One call. PlatformException "invalid-arguments" for arguments of the
    // wrong kind; MissingPluginException for an unknown method.
    QCoro::Task<Value> handle(std::string method, Value arguments);

    const std::optional<std::string>& owner() const { return m_owner; }

private:
    struct Posted {
        std::string tag;
        NotificationActionContext context;
        std::string title;
        // What a click on the notification itself opens, as for the others.
        std::optional<std::string> payload;
        // The buttons as shown, and whether the texts are generic already.
        QStringList actions;
        bool generic = false;
        // Button key to the kind and input of its press.
        std::map<QString, std::pair<NotificationActionKind, std::string>> presses;
    };

    void clicked(std::int32_t id, const QString& payload);
    void pressed(std::uint32_t serverId, const QString& key);
    void replied(std::uint32_t serverId, const QString& text);
    void keep(std::uint32_t serverId, NotificationActionKind kind, std::string input);
    void announce();
    QCoro::Task<Value> post(Value arguments);
    QCoro::Task<Value> report(Value arguments);
    QCoro::Task<Value> purge(Value arguments);
    QCoro::Task<Value> retireEnrichedPreviews(Value arguments);

    PlatformChannels& m_channels;
    FreedesktopNotifications& m_notifications;
    bool m_installed = false;
    std::optional<std::string> m_owner;
    std::optional<std::string> m_open;
    std::shared_ptr<NotificationPressJournal> m_journal;
    std::function<ProtocolTime()> m_clock;
    std::map<std::uint32_t, Posted> m_posted;
    // The notification each kept press came from.
    std::map<std::string, std::uint32_t> m_pressNotices;
    TaskOwner m_tasks;
};

}  // namespace ulvox
