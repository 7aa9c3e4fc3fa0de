// PlatformNotificationActionBridge: the application's end of the channel
// "fr.korvaldi.ulvoxen/notification_actions". Through it the native shell
// hands over the notification that opened the application and the actions
// the user took on actionable notifications, and the application posts
// actionable notifications, purges them and turns enriched ones generic.
//
// A shell without the channel has nothing to report: every operation then
// completes quietly (none, false or an empty list), except the reports
// "complete" and "deferred", whose loss would leave a press pending; other
// failures reach the caller. Entries of the pending list that do not read as a
// NotificationCommand are dropped one by one.
//
// The handler for the shell's calls is installed by the first operation or
// the first connection to `changes`, never before, and at most once; after
// dispose() it is gone and every operation answers false, none or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/notification_action.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

// What an ended alert withdraws from the shell: a contact's SOS
// ("endedContact"), a group's SOS ("endedGroup") or an area post ("public").
enum class NotificationPurge : std::uint8_t { endedContact, endedGroup, publicArea };

class PlatformNotificationActionBridge : public QObject {
    Q_OBJECT
public:
    // The Linux shell offers the channel as well as Android, iOS and macOS.
    explicit PlatformNotificationActionBridge(PlatformChannels& channels, bool supported = true);
    ~PlatformNotificationActionBridge() override;

    bool supported() const { return m_supported; }
    bool listening() const { return m_listening; }
    bool disposed() const { return m_disposed; }

    // Sends "configure" with {"owner"}.
    QCoro::Task<void> configure(std::string owner);
    // The payload of the notification that opened the application ("takeOpen").
    QCoro::Task<std::optional<std::string>> takeOpen();
    // True only when the shell answers "post" with true: it shows the
    // notification itself.
    QCoro::Task<bool> post(ValueMap notification);
    // Sends "purge" with {"scope", "target", "reference"}.
    QCoro::Task<void> purge(NotificationScope scope, std::optional<std::string> target = std::nullopt,
                            std::optional<std::string> reference = std::nullopt);
    // "purge" without a scope: every notification of the erased history, or
    // of the one message `reference`.
    QCoro::Task<void> purgeAll(std::optional<std::string> reference = std::nullopt);
    QCoro::Task<void> purge(NotificationPurge scope, std::optional<std::string> target = std::nullopt,
                            std::optional<std::string> reference = std::nullopt);
    // "retireEnrichedPreviews" with {"owner", "sosTitle", "sosBody",
    // "publicSos", "genericBody"}: the shell shows every enriched
    // notification with generic texts (the SOS texts for an SOS, "Ulvoxen"
    // and `genericBody` otherwise) and answers true once they all are.
    QCoro::Task<bool> retireEnrichedPreviews(std::string owner, std::vector<std::string> publicSos,
                                             std::string sosBody, std::string sosTitle, std::string genericBody);
    // The actions the user took ("pending" with "now" in UTC milliseconds).
    QCoro::Task<std::vector<NotificationCommand>> pending(ProtocolTime now);
    // "complete" with {"token", "feedback"}: the action was carried out or
    // refused; the shell forgets it and shows the feedback.
    QCoro::Task<void> complete(std::string token, std::string feedback);
    // "deferred" with {"token", "feedback"}: carrying the action out failed;
    // the shell forgets it and shows the feedback.
    QCoro::Task<void> deferred(std::string token, std::string feedback);
    // Removes the handler and ends `changes`.
    void dispose();

Q_SIGNALS:
    // The shell reported waiting actions; never after dispose().
    void changes();

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    bool active() const { return m_supported && !m_disposed; }
    void listen();
    // An action's report must reach the shell, or the press would be offered
    // again and carried out twice: a missing handler fails too.
    QCoro::Task<void> report(std::string method, std::string token, std::string feedback);
    QCoro::Task<void> purgeNamed(std::optional<std::string> scope, std::optional<std::string> target,
                                 std::optional<std::string> reference);

    MethodChannel m_channel;
    const bool m_supported;
    bool m_listening = false;
    bool m_disposed = false;
};

}  // namespace ulvox
