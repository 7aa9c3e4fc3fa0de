// NotificationController: the one owner of the application's local
// notifications. It initialises the notification service once and lazily
// (retrying after a failure or a 10-second time-out), shows every
// notification through one display path that hides message content behind
// generic texts while the application lock asks for it, hands notifications
// with a tag to the native notification-action bridge first, and turns a
// tapped notification into navigation once the user interface is ready.
//
// Collaborators that may be missing in a service graph come in as functions
// that answer none or false then; the controller never fails a show
// operation: platform failures are logged and the operation reports that
// nothing was shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/notification_action.h"
#include "ulvoxen_app/platform/notification_platform.h"
#include "ulvoxen_app/contact_book/ports/notification_stamp.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"

namespace ulvox {

class AppLocalizations;
class AreaAlertSource;
class LocalNotifications;
class NotificationActionService;
class PlatformAttentionFeedback;
class PlatformNotificationActionBridge;
class TimerFactory;
struct AreaPost;
struct Message;

// The channels notifications are filed under.
namespace notification_channel {
inline constexpr const char* kChat = "chat_received_channel_id";
inline constexpr const char* kGroup = "group_received_channel_id";
inline constexpr const char* kFileTransfer = "file_transfer_channel_id";
inline constexpr const char* kNearby = "user_nearby_channel_id";
inline constexpr const char* kSos = "sos_received_channel_id";
inline constexpr const char* kAreaAlert = "area_alert_channel_id";
inline constexpr const char* kArrival = "arrival_check_in";
inline constexpr const char* kBabyMonitor = "baby_monitor_alerts_v1";
inline constexpr const char* kPrivateInternet = "private_internet_reminder_v1";
}  // namespace notification_channel

// The identifiers by which each kind replaces its own earlier notification.
// A contact's SOS and the Bitchat private message have identifiers of their
// own: sharing one with ordinary messages or with the arrival reminder let
// one replace (or cancel) the other.
namespace notification_id {
inline constexpr std::int32_t kNearby = 0;
inline constexpr std::int32_t kPrivateMessage = 1;
inline constexpr std::int32_t kFile = 2;
inline constexpr std::int32_t kAreaAlert = 3;
inline constexpr std::int32_t kArrivalReminder = 4;
inline constexpr std::int32_t kContactSos = 5;
inline constexpr std::int32_t kBitchatMessage = 6;
inline constexpr std::int32_t kBabyMonitorFirst = 890;
inline constexpr std::int32_t kBabyMonitorLast = 893;
// 1000 + the first four bytes of SHA-256 of the group identifier, read
// big-endian and masked with 0x3FFFFFFF: at least 1000, never one above.
std::int32_t group(const std::string& groupId);
}  // namespace notification_id

// The actions a tap can open.
namespace notification_action {
inline constexpr const char* kChat = "OPEN_CHAT_ACTIVITY";
inline constexpr const char* kGroup = "OPEN_GROUP_ACTIVITY";
inline constexpr const char* kArea = "OPEN_AREA_ACTIVITY";
inline constexpr const char* kDevice = "OPEN_DEVICE_ACTIVITY";
inline constexpr const char* kEmergency = "OPEN_EMERGENCY_ACTIVITY";
inline constexpr const char* kBitchat = "OPEN_BITCHAT_ACTIVITY";
}  // namespace notification_action

// One notification for the common display path.
struct NotificationShow {
    std::int32_t id = 0;
    std::string title;
    std::string body;
    std::string channel;
    std::optional<std::string> payload;
    // Given: the native bridge is offered the notification first.
    std::optional<std::string> tag;
    std::optional<NotificationActionContext> context;
    bool localOnly = false;
    std::optional<std::string> sender;
    // Asked before showing and again after each wait; false drops it.
    std::function<bool()> current;
    // Captured before the first wait: an erasure or an action on what the
    // notification announces since then drops it.
    std::optional<NotificationStamp> stamp;
};

struct NotificationShown {
    bool native = false;
    bool shown = false;
    bool operator==(const NotificationShown&) const = default;
};

// A screen a tap opens, by its target key ("chat:<device>", "group:<id>",
// "area:<post>", "emergency").
struct NotificationTarget {
    std::string key;
    std::string action;
    std::string id;
    // The name the opener already knows for what it opens (a Bitchat
    // peer's stored nickname), empty when it knows none; not part of the key.
    std::string title = {};
};

// A private group as the notifications read it: its identity and the
// local notification settings of the group.
struct NotificationGroup {
    std::string id;
    std::string name;
    std::int64_t epoch = 0;
    // "localNotificationsMuted" true.
    bool muted = false;
    // "localMentionAlerts" not false.
    bool mentionAlerts = true;
    // Member identifier to display name.
    std::map<std::string, std::string> memberNames;
    // The group's messages as the group engine holds them (an SOS with its
    // "sosFinalStatus" once it ended).
    std::vector<ValueMap> messages;
};

// A person who became reachable nearby.
struct NotificationPeer {
    std::string deviceId;
    std::string username;
    std::optional<std::int64_t> age;
};

struct NotificationControllerEnvironment {
    LocalNotifications* notifications = nullptr;
    PlatformNotificationActionBridge* bridge = nullptr;
    TimerFactory* timers = nullptr;
    // Played instead of a notification for what is on screen; made
    // disabled on the Linux desktop. None: nothing is played.
    PlatformAttentionFeedback* attention = nullptr;
    NotificationPlatform::System system = NotificationPlatform::kHere;
    // The texts of the current locale.
    std::function<AppLocalizations()> texts;
    // The transport identity's own public identifier; none without one.
    std::function<std::optional<std::string>()> ownPublicId;
    std::function<bool()> canCommunicate;
    // The protocol clock.
    std::function<ProtocolTime()> now;
    // The application lock is registered and on or being switched on.
    std::function<bool()> screenLockPreviews;
    // The stored private message of that unique identifier; empty without
    // the message history.
    std::function<QCoro::Task<std::optional<Message>>(std::string uniqueId)> storedMessage;
    // The received private SOS messages to this device that ended; empty
    // without the transport service or the message history.
    std::function<QCoro::Task<std::vector<Message>>()> endedIncomingSos;
    // The transport service allows exchanging private contact cards with
    // the device now.
    std::function<bool(const std::string& deviceId)> mayExchangeContactCard;
    // The registered notification action service; none without one.
    std::function<NotificationActionService*()> actions;
    // The public area's posts; none: no area alert is shown.
    AreaAlertSource* area = nullptr;
    // The user interface shows content and the navigator has a route.
    std::function<bool()> contentVisible;
    // Opening a conversation: consent, not blocked and its profile shown.
    std::function<bool(const std::string& deviceId)> mayOpenChat;
    // The device is in the devices list (else the devices screen opens).
    std::function<bool(const std::string& deviceId)> knowsDevice;
    // The group exists, is accepted and this device is a joined member,
    // and its screen is not visible already.
    std::function<bool(const std::string& groupId)> mayOpenGroup;
    // Pushes the target's screen; none when nothing is mounted, else a
    // result that settles when the screen is popped.
    std::function<std::optional<SharedResult<QVariant>>(const NotificationTarget& target)> openScreen;
    // Pops to the first route and shows the devices tab.
    std::function<void()> showDevices;
    // This device's identifier among devices and group members.
    std::function<std::optional<std::string>()> localDeviceId;
    std::function<bool(const std::string& deviceId)> blacklisted;
    // The community policy shows this person's profile.
    std::function<bool(const std::string& deviceId)> showsProfile;
    // The community policy shows this group message.
    std::function<bool(const ValueMap& message)> showsGroupMessage;
    // The contact's identity fingerprint while conversation consent holds;
    // none otherwise (then a notification offers no actions).
    std::function<std::optional<std::string>(const std::string& deviceId)> contactFingerprint;
    // The group as the transport holds it now; none when it has no such
    // group.
    std::function<std::optional<NotificationGroup>(const std::string& groupId)> liveGroup;
    // The group engine finds the local member mentioned in that message.
    std::function<bool(const std::string& groupId, const std::string& messageId)> mentionsLocalMember;
    std::function<bool(const std::string& groupId)> groupVisible;
    // The settings' notification cool-down.
    std::function<std::chrono::minutes()> cooldown;
    // Hands a Bitchat payload to the Bitchat notifications; they finish
    // with it by calling finishBitchatOpen.
    std::function<void(const ValueMap& payload)> openBitchat;
    // The Bitchat notifications follow the registered runtime (at start)
    // and stop following it (first when closing).
    std::function<void()> attachBitchat;
    std::function<QCoro::Task<void>()> closeBitchat;
};

class NotificationController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The service graph creates it with its environment.")
public:
    static constexpr std::chrono::milliseconds kInitializationLimit = std::chrono::seconds(10);
    static constexpr std::size_t kMaxPayloadLength = 4096;
    static constexpr const char* kGenericMarker = "ulvoxGenericPreview";
    static constexpr const char* kSosMarker = "ulvoxPreviewSos";

    explicit NotificationController(NotificationControllerEnvironment environment);
    ~NotificationController() override;

    // Starts the initialisation and, where the bridge reports taps, follows
    // its changes.
    void onInit();
    QCoro::Task<void> onClose();
    bool closed() const { return m_closed; }

    // Completes when an initialisation has run; available() tells its
    // outcome. After a failure the next call starts again.
    QCoro::Task<void> ready();
    bool available() const { return m_available; }

    bool canRequestPermission() const;
    QCoro::Task<std::optional<bool>> requestPermission();
    QCoro::Task<std::optional<bool>> permissionGranted();

    // The common display path. Never fails.
    QCoro::Task<NotificationShown> show(NotificationShow notification);
    // Withdraws a notification; failures are logged.
    QCoro::Task<void> cancel(std::int32_t id);

    // Jobs of one kind of notification run one after the other; a failing
    // job is logged and the next still runs.
    SharedResult<void> runPrivate(std::function<QCoro::Task<void>()> job);
    SharedResult<void> runArea(std::function<QCoro::Task<void>()> job);
    SharedResult<void> runMonitor(std::function<QCoro::Task<void>()> job);

    // Turns every shown enriched notification generic (the lock is being
    // switched on): true only when the bridge confirmed it and nothing
    // changed meanwhile.
    QCoro::Task<bool> retireEnrichedPreviews();
    // The texts of the action buttons, in the native side's order.
    ValueMap actionLabels() const;
    // Generic texts while the lock asks for them.
    bool genericPreview() const;

    // A stamp of the action service now; none without the service.
    std::optional<NotificationStamp> capture(NotificationScope scope, const std::string& target,
                                             const std::string& reference) const;
    // False once closed; true without a stamp; otherwise whether the action
    // service still accepts it.
    bool mayPublish(const std::optional<NotificationStamp>& stamp) const;

    // A payload with the markers of a generic and of an SOS notification.
    static std::optional<std::string> previewPayload(const std::optional<std::string>& payload, bool generic,
                                                     bool sos);

    // ---- Conversations, groups and people nearby ----
    SharedResult<void> showChatReceivedNotification(std::string senderName, std::string text, std::string appUser,
                                                    std::string deviceId, std::optional<std::int64_t> express,
                                                    std::string uniqueId, bool sos);
    // The message's conversation is on screen: attention feedback instead
    // of a notification, once per message.
    QCoro::Task<void> foregroundMessage(std::string uniqueId, bool sos);
    // Withdraws the notification of a contact's SOS once the stored SOS
    // that this message is or updates has ended.
    SharedResult<void> syncPrivateSos(Message message);
    QCoro::Task<void> showFileTransferNotification(std::string senderName, std::string fileName);
    SharedResult<void> showGroupReceivedNotification(NotificationGroup group, ValueMap message);
    QCoro::Task<void> showUserNearbyNotification(NotificationPeer peer);
    // The person's cool-down follows them to their new identifier.
    void recognizePeer(const std::string& previousId, const std::string& currentId);
    // A reminder to meet again for private messages over the Internet, due
    // at `at`: true once the service holds it as pending.
    QCoro::Task<bool> schedulePrivateInternetReminder(std::int32_t id, ProtocolTime at,
                                                      std::function<bool()> stillWanted);
    // StateError "Local notifications unavailable" when notifications are.
    QCoro::Task<void> cancelPrivateInternetReminder(std::int32_t id);
    // The text, or "Quick message · " and the express message's text.
    std::string notificationText(const std::string& text, std::optional<std::int64_t> express) const;

    // ---- Area alerts ----
    // An alert or SOS of the public area, announced once; an ended one
    // withdraws what announced it.
    SharedResult<void> showAreaAlertNotification(AreaPost post);
    // The post whose alert is on screen now.
    const std::optional<std::string>& areaAlertShown() const { return m_areaShown; }

    // ---- Arrival reminders and finding ----
    // The overdue check-in: a map with an optional "tag" text and
    // "context" object, or none.
    QCoro::Task<void> showArrivalReminder(std::optional<ValueMap> reminder);
    // Whether finding may rely on notifications; a check that failed once
    // fails for the rest of the call.
    QCoro::Task<bool> prepareFindingNotifications(std::function<bool()> allowed);

    // ---- Baby monitor ----
    // The monitor runtime's own alarms: one enumeration for both.
    using BabyMonitorAlarm = ::ulvox::BabyMonitorAlarm;
    QCoro::Task<bool> prepareBabyMonitorNotifications();
    QCoro::Task<bool> prepareBabyMonitorAlerts();
    // Whether the alarm is on screen: one whose check turns false while it
    // is being shown is withdrawn again.
    SharedResult<bool> showBabyMonitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current,
                                            std::string monitorId);
    // Every alarm of that monitor, or only the given one.
    SharedResult<void> clearBabyMonitorAlarms(std::optional<BabyMonitorAlarm> alarm, std::string monitorId);

    // ---- Taps and navigation ----
    // A tapped notification's payload (also the one that opened the
    // application): kept as the pending navigation when valid.
    void onSelectNotification(const std::optional<std::string>& payload);
    void uiReady();
    void uiUnavailable();
    void navigateToChat(const std::string& deviceId);
    // The Bitchat notifications finished with the pending navigation.
    void finishBitchatOpen();
    QCoro::Task<void> readNativeOpen();

    bool uiIsReady() const { return m_uiReady; }
    const std::optional<ValueMap>& pendingNavigation() const { return m_pending; }
    const std::optional<std::string>& openingTarget() const { return m_opening; }
    // Opens a private Bitchat conversation on the path a tapped Bitchat
    // notification takes ("bitchat:<owner>:<persona>:<noise>"), so every
    // opener lands on the same page. `nickname`: the peer's stored one, the
    // page's title (a tapped notification knows none).
    void openBitchatConversation(const std::string& owner, const std::string& persona, const std::string& noise,
                                 const std::string& nickname = {});

private:
    friend class BitchatNotifications;

    // A warning of the fixed text, the error's type name and ")".
    static void warn(const char* what, const std::exception& error);
    QCoro::Task<void> initialize();
    // Withdraws what still announces alerts that ended while the
    // application was not running.
    QCoro::Task<void> reconcileEndedAlerts();
    QCoro::Task<bool> initializeService();
    QCoro::Task<NotificationShown> display(NotificationShow notification);
    QCoro::Task<bool> retire();
    SharedResult<void> runOn(OperationChain& chain, std::function<QCoro::Task<void>()> job);
    void drainNavigation();
    void openTarget(NotificationTarget target);
    std::optional<std::string> ownId() const;

    QCoro::Task<void> chatReceived(std::string senderName, std::string text, std::string appUser,
                                   std::string deviceId, std::optional<std::int64_t> express, std::string uniqueId,
                                   bool sos);
    QCoro::Task<void> groupReceived(NotificationGroup group, ValueMap message);
    std::optional<NotificationActionContext> actionContext(NotificationScope scope, const std::string& target,
                                                           const std::string& reference, bool sos,
                                                           std::int64_t revision = 0) const;
    bool mayNotifyPeer(const std::string& deviceId) const;
    QCoro::Task<void> syncPrivateSosNow(Message message);
    // Purges the ended SOS at the shell and cancels the notification that
    // announced exactly that SOS.
    QCoro::Task<void> withdrawSos(NotificationScope scope, std::string target, std::string reference,
                                  std::int32_t id);
    void recordShown(std::int32_t id, bool native, NotificationScope scope, const std::string& target,
                     const std::string& reference);
    QCoro::Task<void> syncAreaAlert(AreaPost post);
    std::vector<std::string> publicSos() const;
    QCoro::Task<bool> babyMonitorAlarm(BabyMonitorAlarm alarm, std::function<bool()> current, std::string monitorId);

    NotificationControllerEnvironment m_env;
    NotificationPlatform m_platform;
    bool m_closed = false;
    bool m_available = false;
    bool m_uiReady = false;
    // Insertion-ordered, bounded: the oldest goes first.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> m_nearbyTimes;
    std::vector<std::string> m_notifiedGroupMessages;
    std::vector<std::string> m_notifiedAreaPosts;
    std::vector<std::string> m_foregroundMessages;
    // The notifications that may offer actions, oldest first: what an ended
    // SOS needs to find the notification that announced it.
    struct ShownActionable {
        std::int32_t id = 0;
        bool native = false;
        NotificationScope scope = NotificationScope::contact;
        std::string target;
        std::string reference;
    };
    std::vector<ShownActionable> m_shownActionable;
    // The area alert on screen, and whether the native side shows it.
    std::optional<std::string> m_areaShown;
    bool m_areaShownNative = false;
    // Baby-monitor alarm notification to its monitor.
    std::map<std::int32_t, std::string> m_monitorAlarms;
    std::optional<ValueMap> m_pending;
    std::optional<std::string> m_opening;
    bool m_bitchatOpening = false;
    std::size_t m_enrichedInFlight = 0;
    SharedResult<void> m_enrichedIdle = SharedResult<void>::completed();
    SingleFlight<void> m_initialization;
    SingleFlight<bool> m_retirement;
    SingleFlight<void> m_nativeOpen;
    OperationChain m_privateChain;
    OperationChain m_areaChain;
    OperationChain m_monitorChain;
    TaskOwner m_tasks;
};

}  // namespace ulvox
