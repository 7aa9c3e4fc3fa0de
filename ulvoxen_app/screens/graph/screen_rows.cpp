/*
 * Registers the notification, settings, messages, dates and loading overlay services, each through
 * a callback that screenControllerRows hands to the service graph. The notification callback
 * builds its controller from small closures that look up other services when asked, and returns an
 * adapter that forwards transport events to that controller. The adapters hold services through
 * weak pointers and fall back to a neutral answer once one is gone. The notification callback has
 * to run before the settings and messages ones, which look for its controller as they register.
 * For a pressed notification, open rules judge the target and openScreen turns its key into a
 * page.
 */
#include "ulvoxen_app/screens/area/content_report_screen.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_page_screen.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_source.h"
#include "ulvoxen_app/screens/graph/screen_rows.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/media/audio/recorded_clip_check.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/screens/chat/chat_screen.h"
#include "ulvoxen_app/screens/chat/quick_conversation_pickers.h"
#include "ulvoxen_app/screens/conversation/attachment_notices.h"
#include "ulvoxen_app/screens/groups/groups_screens.h"
#include "ulvoxen_app/screens/kit/quick_loading_overlay.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/notifications/bitchat_notifications.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"
#include "ulvoxen_app/transport_service/ports/contact_card_ports.h"
#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"
#include "ulvoxen_app/transport_service/ports/screen_rows_ports.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"

namespace ulvox {

// The locked pointer lives in the coroutine frame, so the recording service stays alive until the
// start has been answered. False covers both a service that is gone and a start that the service
// itself reports as failed.
QCoro::Task<bool> AudioVoiceNoteRecorder::startRecording() {
    const auto audio = m_audio.lock();
    if (!audio) co_return false;
    const SharedResult<bool> starting = audio->startRecording();
    co_return co_await starting;
}

// An empty result means there is nothing to send: either the audio service is gone or stopping it
// produced no file. A file that exists but fails the check is reported by an exception instead, so
// callers have to handle both ways out.
QCoro::Task<std::optional<std::string>> AudioVoiceNoteRecorder::stopRecording() {
    const auto audio = m_audio.lock();
    if (!audio) co_return std::nullopt;
    const AudioRecordingService::FileResult stopping = audio->stopRecording();
    std::optional<std::string> file = co_await stopping;
    if (!file) co_return std::nullopt;
    // A note is offered for sending only as a whole file with sound, whatever
    // recorder wrote it: the receiver could not play anything else.
    try {
        requireCompleteRecording(*file);
    } catch (const FormatError&) {
        // The error code overload keeps a failed deletion from throwing, which would replace the
        // FormatError being handled. The rejected file is removed before the rethrow because the
        // caller gets no path to clean up with. Other exception types pass this handler by and
        // leave the file in place.
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
        throw;
    }
    co_return file;
}

void AudioVoiceNoteRecorder::cancelRecording() {
    if (const auto audio = m_audio.lock()) audio->cancelRecording();
}

namespace {

// The controller's Bitchat notifications, made right after the controller:
// its environment holds them, the graph's hooks only look.
using HeldBitchatNotifications = std::shared_ptr<std::unique_ptr<BitchatNotifications>>;

// The holder is taken by value, so the coroutine frame keeps it, and the object inside it, alive
// while the closing is awaited. An empty holder, as it is before registerNotificationController
// fills it, ends the task at once.
QCoro::Task<void> closeBitchatNotifications(HeldBitchatNotifications held) {
    if (!*held) co_return;
    auto closing = (*held)->close();
    co_await closing;
}

// What the graph hands the notification controller, in the controller's
// own terms where they match.
class ControllerNotifications final : public GraphNotifications {
public:
    // The person found nearby, by device identifier, as the list of
    // discovered devices holds it now.
    using NearbyPeer = std::function<std::optional<NotificationPeer>(const std::string& deviceId)>;

    ControllerNotifications(std::weak_ptr<NotificationController> controller,
                            std::weak_ptr<std::unique_ptr<BitchatNotifications>> bitchat,
                            std::weak_ptr<AreaAlertSource> area, NearbyPeer nearbyPeer)
        : m_controller(std::move(controller)),
          m_bitchat(std::move(bitchat)),
          m_area(std::move(area)),
          m_nearbyPeer(std::move(nearbyPeer)) {}

    // The transport names the alert by its post id: the post is the one its
    // area keeps now, with the updates that may have ended it.
    void showAreaAlert(std::string postId) override {
        // Both pointers are locked before the lookup, and the alert is dropped if either service
        // is gone. The locked controller then travels into the pending task, which keeps it alive
        // until the notification has been shown.
        const auto controller = m_controller.lock();
        const auto area = m_area.lock();
        if (!controller || !area) return;
        // The list is a local copy, so the matching post can be moved out of it below without
        // touching what the area keeps. A post id that the area no longer holds shows nothing.
        std::vector<AreaPost> posts = area->areaPosts();
        const auto post =
            std::find_if(posts.begin(), posts.end(), [&postId](const AreaPost& kept) { return kept.id == postId; });
        if (post == posts.end()) return;
        m_pending.start([controller, post = std::move(*post)]() { return showAreaAlertOn(controller, post); },
                        "Area alert notification");
    }
    // FIXME: the transport hands the group's identifier and the message as
    // JSON text where the controller takes the group as the group engine
    // holds it (name, members, messages); this waits for a reader of the
    // group engine's groups in the notification's terms.
    void showGroupReceived(std::string, std::string) override {}
    // The transport names the person by device identifier once it added the
    // device to the list of discovered devices: the name and age the notice
    // shows come from that list's entry. One that is gone again by now is
    // not announced.
    void showUserNearby(std::string deviceId) override {
        // The person is looked up now and the copy is moved into the task, so a later change to
        // the list of discovered devices does not alter a notice already under way.
        const auto controller = m_controller.lock();
        if (!controller || !m_nearbyPeer) return;
        std::optional<NotificationPeer> peer = m_nearbyPeer(deviceId);
        if (!peer) return;
        m_pending.start([controller, peer = std::move(*peer)]() { return controller->showUserNearbyNotification(peer); },
                        "Nearby user notification");
    }
    void recognizePeer(std::string previousId, std::string currentId) override {
        if (const auto controller = m_controller.lock()) controller->recognizePeer(previousId, currentId);
    }
    QCoro::Task<bool> schedulePrivateInternetReminder(std::int64_t id, ProtocolTime due,
                                                      std::function<bool()> current) override {
        // The id is narrowed to 32 bits here and in cancelPrivateInternetReminder alike, so both
        // calls reach the controller with the same number for one reminder. A change to one
        // conversion has to be made in the other as well. False also stands for a controller that
        // is gone.
        const auto controller = m_controller.lock();
        if (!controller) co_return false;
        auto scheduling =
            controller->schedulePrivateInternetReminder(static_cast<std::int32_t>(id), due, std::move(current));
        co_return co_await scheduling;
    }
    void cancelPrivateInternetReminder(std::int64_t id) override {
        if (const auto controller = m_controller.lock()) {
            m_pending.start(
                [controller, id]() { return controller->cancelPrivateInternetReminder(static_cast<std::int32_t>(id)); },
                "Private internet reminder cancellation");
        }
    }
    void receiveBitchatPrivate(std::string owner, std::string persona, std::string noise,
                               std::string messageId) override {
        // Two things can be absent: the holder itself, which goes away with the controller's
        // environment, and the object inside it, which is filled in after the controller is built.
        // Both are tested before the message is passed on.
        const auto held = m_bitchat.lock();
        if (held && *held) (*held)->receive(owner, persona, noise, messageId);
    }
    void refreshBitchatNotifications() override {
        const auto held = m_bitchat.lock();
        if (held && *held) (*held)->refresh();
    }
    QCoro::Task<void> showArrivalReminder(std::optional<ValueMap> reminder) override {
        const auto controller = m_controller.lock();
        if (!controller) co_return;
        auto showing = controller->showArrivalReminder(std::move(reminder));
        co_await showing;
    }
    // Without a controller the answer is true, as no controller is left whose previews would need
    // retiring. This differs from schedulePrivateInternetReminder, where a missing controller
    // means that nothing was scheduled and the answer is false.
    QCoro::Task<bool> retirePreviews() override {
        const auto controller = m_controller.lock();
        if (!controller) co_return true;
        auto retiring = controller->retireEnrichedPreviews();
        co_return co_await retiring;
    }
    ValueMap actionLabels() const override {
        const auto controller = m_controller.lock();
        return controller ? controller->actionLabels() : ValueMap{};
    }

private:
    // Static and taking its arguments by value, so the coroutine frame owns the controller and the
    // post. The task therefore does not depend on the lambda or on this adapter once it has
    // started.
    static QCoro::Task<void> showAreaAlertOn(std::shared_ptr<NotificationController> controller, AreaPost post) {
        const SharedResult<void> showing = controller->showAreaAlertNotification(std::move(post));
        co_await showing;
    }

    // Weak, because the service registry owns the controller: the graph may keep this adapter
    // longer than the controller lives, and each method then becomes a no-op or returns its
    // fallback.
    std::weak_ptr<NotificationController> m_controller;
    std::weak_ptr<std::unique_ptr<BitchatNotifications>> m_bitchat;
    std::weak_ptr<AreaAlertSource> m_area;
    NearbyPeer m_nearbyPeer;
    // Owns the tasks started by methods that return nothing to await. Declared last, it is
    // destroyed first, while the other members still exist.
    TaskOwner m_pending;
};

// The root navigator of the ui, when a screens root is attached and mounted.
Navigator* mountedNavigator(const std::shared_ptr<AppUi>& ui) {
    if (!ui || !ui->hasContext()) return nullptr;
    // Yields null when the ui's root is missing or is of another type, so callers need to test
    // just one pointer for every way in which there is nowhere to navigate.
    auto* root = dynamic_cast<ScreensRoot*>(ui->root());
    return root != nullptr ? &root->navigator() : nullptr;
}

// Closes every route above the first one.
void closeDownToFirst(Navigator& navigator) {
    while (navigator.depth() > 1) {
        // A route that refuses to close ends the loop, which would otherwise spin forever on the
        // same depth. Callers therefore cannot rely on the depth being 1 afterwards. With a depth
        // of 3 and no refusal, two routes are popped.
        if (!navigator.pop()) return;
    }
}

// The length must match exactly and capital A to F are rejected, so one identifier has a single
// accepted spelling. An empty text passes only for a size of 0.
bool lowerHex(const std::string& text, std::size_t size) {
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The private page a Bitchat notification key names; none for a key of
// another form.
std::optional<BitchatPrivatePageConfig> bitchatNotificationPage(const std::string& key) {
    // The key is split from the right, so an owner that itself contains colons is still read
    // correctly. In "bitchat:me:<persona>:<noise>" with 16 and 64 hex characters, the last colon
    // is at 27 and the one before the persona at 10. The "bitchat:" prefix is not checked here;
    // the caller has already tested it.
    const std::size_t noiseAt = key.rfind(':');
    // A colon at position 0 has to be refused before the next search: noiseAt - 1 would wrap
    // around to the largest value and make rfind search the whole key again.
    if (noiseAt == std::string::npos || noiseAt < 1) return std::nullopt;
    const std::size_t personaAt = key.rfind(':', noiseAt - 1);
    // A non-empty owner stands between "bitchat:" and the persona.
    if (personaAt == std::string::npos || personaAt <= 8) return std::nullopt;
    const std::string noise = key.substr(noiseAt + 1);
    // The length leaves out both colons: with them at 10 and 27, the persona is the 27 - 10 - 1 =
    // 16 characters from position 11 on. The "bitchat:" prefix takes positions 0 to 7, so
    // "bitchat::<persona>:<noise>", whose owner is empty, has this colon at 8 and has already been
    // refused.
    const std::string persona = key.substr(personaAt + 1, noiseAt - personaAt - 1);
    if (!lowerHex(noise, 64) || !lowerHex(persona, 16)) return std::nullopt;
    return BitchatPrivatePageConfig{noise.substr(0, 16), std::string(), persona, noise};
}

// Wraps the page's task so that it ends in an empty QVariant, the result type that openScreen has
// to return for every page. The arguments are taken by value because the task outlives the call
// that starts it.
QCoro::Task<QVariant> openBitchatPrivate(std::shared_ptr<AppUi> ui,
                                         std::function<std::unique_ptr<BitchatPrivateSource>()> sources,
                                         BitchatPrivatePageConfig config) {
    // The factory can be called even when no sources function was given; it then returns a null
    // source rather than calling an empty std::function, which would throw.
    BitchatPrivateSourceFactory factory = [sources] {
        return sources ? sources() : std::unique_ptr<BitchatPrivateSource>();
    };
    co_await showBitchatPrivatePage(std::move(ui), std::move(factory), std::move(config));
    co_return QVariant();
}

// The page a target opens; a screen not built yet names itself.
QVariantMap targetPage(const NotificationTarget& target) {
    // An empty map means that the key belongs to no page here, and openScreen then opens nothing.
    // Once the notification registration has put its own openScreen in front, "chat:" and "group:"
    // keys get this far just when the conversation screens or the transport are not registered.
    QString name;
    if (target.key == "emergency") {
        name = QStringLiteral("EmergencyPage");
    } else if (target.key.rfind("group:", 0) == 0) {
        // Searching backwards from position 0 can match only at the very start, which makes rfind
        // a prefix test: "group:7" matches, "my-group:7" does not.
        name = QStringLiteral("GroupChatPage");
    } else if (target.key.rfind("chat:", 0) == 0) {
        name = QStringLiteral("Chat");
    } else {
        return {};
    }
    return {{QStringLiteral("pageName"), name}, {QStringLiteral("detail"), QString::fromStdString(target.id)}};
}

NotificationOpenSources graphOpenSources(AppServices& services) {
    // The services are captured weakly so that these closures, which end up inside the
    // notification controller's environment, do not keep them alive past the registry. The
    // closures that capture the registry by reference instead need it to outlive the controller.
    const std::weak_ptr<ScreenRowsTransport> transport = services.read<ScreenRowsTransport>();
    const std::weak_ptr<BlacklistService> blacklist = services.read<BlacklistService>();
    const std::weak_ptr<CommunityPolicyService> community = services.read<CommunityPolicyService>();
    const std::weak_ptr<LoginController> login = services.read<LoginController>();
    NotificationOpenSources sources;
    sources.hasConversationConsent = [transport](const std::string& deviceId) {
        const auto service = transport.lock();
        if (!service) return false;
        try {
            // Asking for consent throws StateError while the transport is not initialized. That is
            // turned into a refusal here, so a press on a notification during startup does not
            // fail with an exception.
            return service->contactBook().hasConversationConsent(deviceId);
        } catch (const StateError&) {
            return false;  // not initialized: no contact yet
        }
    };
    // A missing blacklist counts as not blacklisted, and a missing community policy below as
    // showing the profile. Neither lets a chat open by itself, since mayOpenChat also demands
    // conversation consent, which is false without the transport.
    sources.blacklisted = [blacklist](const std::string& deviceId) {
        const auto list = blacklist.lock();
        return list && list->isBlacklisted(deviceId);
    };
    sources.showsProfile = [community](const std::string& deviceId) {
        const auto policy = community.lock();
        return !policy || policy->showsProfile(deviceId);
    };
    // The devices controller is registered after this row: read at the tap.
    sources.listedDevices = [&services] {
        // A device in both lists appears twice in the result. That does no harm, because
        // knowsDevice just searches for one identifier; a caller that counts the entries would
        // have to remove the duplicates first.
        std::vector<std::string> ids;
        if (!services.contains<DevicesController>()) return ids;
        const auto devices = services.read<DevicesController>();
        for (const Device& device : devices->displayedDevices.value()) ids.push_back(device.id);
        for (const Device& device : devices->conversationDevices()) ids.push_back(device.id);
        return ids;
    };
    sources.groups = [transport] {
        std::vector<NotificationOpenSources::Group> groups;
        const auto service = transport.lock();
        if (!service) return groups;
        for (const GroupRecord& group : service->groupState().groups()) {
            // A record can be null and is skipped. The accepted flag and the joined members are
            // copied as they stand at the moment of the call, so each press is judged on current
            // membership.
            if (group) groups.push_back({group->id(), group->accepted, group->joined});
        }
        return groups;
    };
    sources.localDeviceId = [login]() -> std::optional<std::string> {
        const auto current = login.lock();
        // Before login the identifier is an empty string. It is reported as no identifier, so
        // mayOpenGroup refuses instead of looking for an empty member name.
        if (!current || current->userId.value().isEmpty()) return std::nullopt;
        return current->userId.value().toStdString();
    };
    // The ui is looked up once, at registration. If none is registered by then, the weak pointer
    // stays empty and groupVisible keeps answering false, even if a ui is added later.
    const std::weak_ptr<AppUi> ui = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    sources.groupVisible = [ui](const std::string& groupId) {
        const auto shown = ui.lock();
        return shown && shown->isGroupVisible(QString::fromStdString(groupId));
    };
    return sources;
}

// Fills the environment first, then builds and registers the controller, then makes the Bitchat
// notifications that need the controller, and initializes it last. The registry is captured by
// reference in many of the closures, so it must outlive the controller.
std::shared_ptr<GraphNotifications> registerNotificationController(AppServices& services,
                                                                   const ScreenRowsPlatform& platform) {
    const std::weak_ptr<LoginController> login = services.read<LoginController>();
    const std::weak_ptr<ScreenRowsTransport> transport = services.read<ScreenRowsTransport>();
    const std::weak_ptr<BlacklistService> blacklist = services.read<BlacklistService>();
    const std::weak_ptr<CommunityPolicyService> community = services.read<CommunityPolicyService>();
    const std::weak_ptr<MessageRepository> repository = services.read<MessageRepository>();
    NotificationControllerEnvironment environment;
    environment.notifications = platform.notifications;
    environment.bridge = platform.bridge;
    environment.timers = platform.timers;
    environment.attention = platform.attention;
    environment.texts = [&services] { return graphTexts(services); };
    environment.ownPublicId = [transport]() -> std::optional<std::string> {
        const auto service = transport.lock();
        if (!service) return std::nullopt;
        return MeshIdentity::publicId(service->identity()->publicKeys());
    };
    environment.canCommunicate = [login] {
        const auto current = login.lock();
        return current && current->canCommunicate();
    };
    // Falls back to the system's wall clock when the transport is gone, so the controller still
    // gets a time to compare reminders and messages against.
    environment.now = [transport] {
        const auto service = transport.lock();
        return service ? service->now() : ProtocolClock::systemWallClock();
    };
    // A lock that is still being turned on already counts as on, so the answer does not lag behind
    // while the switch is in progress. Without a registered lock the answer is false.
    environment.screenLockPreviews = [&services] {
        if (!services.contains<ApplicationLock>()) return false;
        const auto lock = services.read<ApplicationLock>();
        return lock->enabled() || lock->enabling();
    };
    environment.storedMessage = [repository](std::string uniqueId) -> QCoro::Task<std::optional<Message>> {
        // The captured pointer is read before the first suspension, and the locked copy sits in
        // the coroutine frame. The repository thus stays alive during the read even if the
        // registry lets go of it meanwhile.
        const auto messages = repository.lock();
        if (!messages) co_return std::nullopt;
        auto reading = messages->getMessageByUniqueId(std::move(uniqueId));
        co_return co_await reading;
    };
    // The ended SOS of contacts addressed to this device, which the
    // controller withdraws once ready: read from the history while the
    // transport and the history are there and the device has an identifier.
    environment.endedIncomingSos = [&services, transport, login]() -> QCoro::Task<std::vector<Message>> {
        const auto current = login.lock();
        // The transport is only tested for presence and not used further. Any missing piece gives
        // an empty list, so the controller has nothing to withdraw rather than an error to handle.
        if (!transport.lock() || !current || !services.contains<DatabaseService>()) co_return std::vector<Message>{};
        const std::string own = current->userId.value().toStdString();
        if (own.empty()) co_return std::vector<Message>{};
        const std::shared_ptr<DatabaseService> database = services.read<DatabaseService>();
        auto reading = MessageHistory(*database).endedIncomingSos(own);
        co_return co_await reading;
    };
    // A received contact card is announced only while a card may still be
    // exchanged with its sender, as the transport's contact cards answer.
    environment.mayExchangeContactCard = [&services](const std::string& deviceId) {
        if (!services.contains<ContactCardsSource>()) return false;
        try {
            return services.read<ContactCardsSource>()->contactCards().canExchangePrivateContactCard(deviceId);
        } catch (const StateError&) {
            // The transport is not initialized: nothing may be exchanged.
            return false;
        }
    };
    // The transport's public area, registered beside the service.
    const std::shared_ptr<AreaAlertSource> area =
        services.contains<AreaAlertSource>() ? services.read<AreaAlertSource>() : nullptr;
    // A bare pointer that may be null and carries no ownership. The local shared pointer ends with
    // this function, so the registry has to keep the area alive for as long as the controller uses
    // it. The adapter returned at the end gets a weak pointer to the same object.
    environment.area = area.get();
    // Looked up at each call instead of once, so an action service registered after this row is
    // still found. Null means that there is none at that moment.
    environment.actions = [&services]() -> NotificationActionService* {
        return services.contains<NotificationActionService>() ? services.read<NotificationActionService>().get()
                                                              : nullptr;
    };
    // This has to come before the next assignment to openScreen, which copies the function set
    // here as its fallback and then replaces it. In the other order, the navigation version would
    // overwrite the one that opens conversations and groups.
    if (services.contains<AppUi>()) {
        joinNotificationNavigation(environment, services.read<AppUi>(),
                                   [&services] { return bitchatRuntimePrivateSource(services); });
    }
    // A conversation target opens the conversation screen, when the graph
    // holds one, for the device as the devices controller lists it.
    environment.openScreen = [&services, others = environment.openScreen](
                                 const NotificationTarget& target) -> std::optional<SharedResult<QVariant>> {
        if (target.key.rfind("chat:", 0) == 0 && services.contains<ConversationScreens>()) {
            // Starts with nothing but the identifier. If neither list below knows the device, the
            // conversation still opens, on this bare entry.
            Device device;
            device.id = target.id;
            if (services.contains<DevicesController>()) {
                const auto devices = services.read<DevicesController>();
                // Discovered devices are searched before known ones, so a device in both is opened
                // with its nearby entry. The match is copied out before the loop moves on, because
                // the lists are temporaries of this loop.
                for (const auto& listed : {devices->discoveredDevices(), devices->knownDevices.value()}) {
                    const auto found = std::find_if(listed.begin(), listed.end(),
                                                    [&](const Device& each) { return each.id == target.id; });
                    if (found != listed.end()) {
                        device = *found;
                        break;
                    }
                }
            }
            return services.read<ConversationScreens>()->openConversation(device);
        }
        if (target.key.rfind("group:", 0) == 0 && services.contains<ScreenRowsTransport>()) {
            return openGroupChat(services, target.id);
        }
        // Every other target goes to the navigation version. Without a ui at registration that
        // function is empty, so it is tested, and the target opens nothing.
        return others ? others(target) : std::nullopt;
    };
    // Installs mayOpenChat, knowsDevice and mayOpenGroup. Like the other parts of the environment,
    // they must be in place before it is moved into the controller below.
    joinNotificationOpenRules(environment, graphOpenSources(services));
    environment.localDeviceId = [login]() -> std::optional<std::string> {
        const auto current = login.lock();
        if (!current || current->userId.value().isEmpty()) return std::nullopt;
        return current->userId.value().toStdString();
    };
    environment.blacklisted = [blacklist](const std::string& deviceId) {
        const auto list = blacklist.lock();
        return list && list->isBlacklisted(deviceId);
    };
    environment.showsProfile = [community](const std::string& deviceId) {
        const auto policy = community.lock();
        return !policy || policy->showsProfile(deviceId);
    };
    environment.showsGroupMessage = [](const ValueMap&) { return true; };
    // The contact's identity as the notification saw it: a press on its
    // buttons is refused once the contact's identity changed since.
    environment.contactFingerprint = [transport](const std::string& deviceId) -> std::optional<std::string> {
        const auto service = transport.lock();
        if (!service) return std::nullopt;
        return service->contactBook().contactIdentityFingerprint(deviceId);
    };
    environment.liveGroup = [](const std::string&) -> std::optional<NotificationGroup> { return std::nullopt; };
    environment.mentionsLocalMember = [](const std::string&, const std::string&) { return false; };
    // The group conversation on screen gets an attention signal only.
    environment.groupVisible = [ui = services.contains<AppUi>() ? std::weak_ptr<AppUi>(services.read<AppUi>())
                                                                 : std::weak_ptr<AppUi>()](const std::string& groupId) {
        const auto current = ui.lock();
        return current && current->isGroupVisible(QString::fromStdString(groupId));
    };
    // The setting is read at each call, so a changed cooldown applies from the next question on.
    // The settings controller registers after this row, and until then the default number of
    // minutes is used.
    environment.cooldown = [&services] {
        return services.contains<SettingsController>()
                   ? services.read<SettingsController>()->notificationCooldown()
                   : std::chrono::minutes(SettingsController::kDefaultCooldownMinutes);
    };
    // Breaks a circle: the Bitchat notifications need the finished controller, while the
    // controller's environment needs a way to reach them. The closures share this empty holder
    // now, and it is filled once the controller exists. Until then they find it empty and do
    // nothing.
    const auto bitchat = std::make_shared<std::unique_ptr<BitchatNotifications>>();
    environment.openBitchat = [bitchat](const ValueMap& payload) {
        if (*bitchat) (*bitchat)->open(payload);
    };
    environment.attachBitchat = [bitchat] {
        if (*bitchat) (*bitchat)->attachExisting();
    };
    environment.closeBitchat = [bitchat] { return closeBitchatNotifications(bitchat); };

    // The environment is moved away here, so anything the controller should see has to be set
    // above. The second argument is the registry's closing step, which hands back the controller's
    // own onClose task.
    auto controller = services.registerService(std::make_shared<NotificationController>(std::move(environment)),
                                               [](NotificationController& closing) { return closing.onClose(); });
    *bitchat = std::make_unique<BitchatNotifications>(*controller, services);
    // Initialization comes after the holder has been filled, so an environment callback that the
    // controller makes from here on already finds the Bitchat notifications.
    controller->onInit();
    // The devices controller is registered after this row: read when asked.
    auto nearbyPeer = [&services](const std::string& deviceId) -> std::optional<NotificationPeer> {
        if (!services.contains<DevicesController>()) return std::nullopt;
        for (const Device& device : services.read<DevicesController>()->discoveredDevices()) {
            if (device.id == deviceId) return NotificationPeer{device.id, device.username, device.age};
        }
        return std::nullopt;
    };
    // The adapter stores the controller, the holder and the area as weak pointers. The graph can
    // keep it without prolonging the life of any of them.
    return std::make_shared<ControllerNotifications>(controller, bitchat, area, std::move(nearbyPeer));
}

void registerSettingsController(AppServices& services) {
    // Looked up once. If the notification controller is not registered by now, the permission
    // ports below stay without one for good: they answer false or no value, even if a controller
    // appears later.
    const std::weak_ptr<NotificationController> notifications =
        services.contains<NotificationController>() ? services.read<NotificationController>() : nullptr;
    SettingsControllerPorts ports;
    // The settings controller gets a bare pointer and no ownership, so the registered preferences
    // store must outlive it.
    ports.preferences = services.read<PreferencesStore>().get();
    ports.canRequestPermission = [notifications] {
        const auto controller = notifications.lock();
        return controller && controller->canRequestPermission();
    };
    // No value means that there was no controller to ask, which stays distinguishable from a false
    // that the controller answered. requestPermission below follows the same convention.
    ports.permissionGranted = [notifications]() -> QCoro::Task<std::optional<bool>> {
        const auto controller = notifications.lock();
        if (!controller) co_return std::nullopt;
        auto asking = controller->permissionGranted();
        co_return co_await asking;
    };
    ports.requestPermission = [notifications]() -> QCoro::Task<std::optional<bool>> {
        const auto controller = notifications.lock();
        if (!controller) co_return std::nullopt;
        auto asking = controller->requestPermission();
        co_return co_await asking;
    };
    // The system's notification settings of the application open only where
    // a permission dialog exists (Android, iOS, macOS); the Linux desktop has
    // none, so a refused permission opens nothing here.
    ports.openPermissionSettings = []() -> QCoro::Task<void> { co_return; };
    ports.hasRequiredPermissions = [] { return true; };
    const std::weak_ptr<ErrorHandlerService> errors = services.read<ErrorHandlerService>();
    ports.reportError = [errors](const AppError& error) {
        if (const auto handler = errors.lock()) handler->handleError(error);
    };
    // The ports are moved in, so all of them have to be set before this point. The controller is
    // registered first and initialized afterwards, so it can already be found in the registry
    // while onInit runs.
    auto settings = services.registerService(std::make_shared<SettingsController>(std::move(ports)));
    settings->onInit();
}

// The notices of incoming private messages, raised by the notification
// controller.
class NotificationMessageNotifier final : public PrivateMessageNotifier {
public:
    explicit NotificationMessageNotifier(std::weak_ptr<NotificationController> notifications)
        : m_notifications(std::move(notifications)) {}

    void foregroundMessage(const std::string& uniqueId, bool sos) override {
        if (const auto held = m_notifications.lock()) held->foregroundMessage(uniqueId, sos);
    }
    QCoro::Task<void> syncPrivateSos(Message message) override {
        // The message is taken by value and moved on, and the locked pointer stays in the
        // coroutine frame, so the controller survives until the update is done. With no controller
        // the task simply ends, and the caller cannot tell the difference.
        const auto held = m_notifications.lock();
        if (!held) co_return;
        const SharedResult<void> syncing = held->syncPrivateSos(std::move(message));
        co_await syncing;
    }
    void showFileTransferNotification(const std::string& senderName, const std::string& fileName) override {
        if (const auto held = m_notifications.lock()) held->showFileTransferNotification(senderName, fileName);
    }
    void showChatReceivedNotification(const std::string& senderName, const std::string& text,
                                      const std::string& appUser, const std::string& deviceId,
                                      std::optional<std::int64_t> express, const std::string& uniqueId,
                                      bool sos) override {
        if (const auto held = m_notifications.lock()) {
            held->showChatReceivedNotification(senderName, text, appUser, deviceId, express, uniqueId, sos);
        }
    }

private:
    std::weak_ptr<NotificationController> m_notifications;
};

void registerMessagesController(AppServices& services) {
    if (services.contains<NotificationController>()) {
        services.registerService<PrivateMessageNotifier>(
            std::make_shared<NotificationMessageNotifier>(services.read<NotificationController>()));
    }
    services.registerService<ConversationNotices>(std::make_shared<ConversationNoticeDialogs>(services.read<AppUi>()));
    // The bubbles' report entry opens the area's report dialog.
    services.registerService<ContentReporter>(makeContentReporter(services.read<AppUi>()));
    services.registerService<VoiceNoteRecorder>(
        std::make_shared<AudioVoiceNoteRecorder>(services.read<AudioRecordingService>()));
    // The controller receives the whole registry, so the notices, reporter and recorder above are
    // registered first and can be found from its constructor on. ConversationScreens follows; its
    // presence is what lets a "chat:" notification open a real conversation instead of the
    // placeholder page.
    services.registerService(std::make_shared<MessagesController>(services));
    services.registerService<ConversationScreens>(std::make_shared<ChatScreens>(services));
    const std::weak_ptr<ScreenRowsTransport> transport =
        services.contains<ScreenRowsTransport>() ? services.read<ScreenRowsTransport>() : nullptr;
    services.registerService<ConversationPickers>(
        std::make_shared<QuickConversationPickers>([transport](const std::string& deviceId) {
            // Once the transport is gone, the pickers are told that the device has no secure
            // transport, the more cautious of the two answers.
            const auto held = transport.lock();
            return held && held->usesSecureTransport(deviceId);
        }));
}

}  // namespace

void joinNotificationNavigation(NotificationControllerEnvironment& environment, std::weak_ptr<AppUi> ui,
                                std::function<std::unique_ptr<BitchatPrivateSource>()> bitchatSources) {
    // Visible content alone is not enough: the navigator must be mounted and have a current route
    // as well. While the ui is starting up or being torn down, the answer is therefore false.
    environment.contentVisible = [ui] {
        const auto current = ui.lock();
        if (!current || !current->hasVisibleContent()) return false;
        const Navigator* navigator = mountedNavigator(current);
        return navigator != nullptr && navigator->currentRoute().has_value();
    };
    environment.showDevices = [ui] {
        const auto current = ui.lock();
        Navigator* navigator = mountedNavigator(current);
        // This test also covers a ui that is gone, since mountedNavigator returns null for it. The
        // uses of current below rely on that.
        if (navigator == nullptr) return;
        closeDownToFirst(*navigator);
        // The pages above the first are closed beforehand, so the people list opens over the home
        // page and not over whatever was on screen. The callback may be unset, hence the test
        // before calling it.
        if (current->openPeople()) current->openPeople()(std::nullopt);
    };
    environment.openScreen = [ui, bitchatSources](const NotificationTarget& target)
        -> std::optional<SharedResult<QVariant>> {
        const auto current = ui.lock();
        Navigator* navigator = mountedNavigator(current);
        if (navigator == nullptr) return std::nullopt;
        if (target.key == "devices") {
            // The devices screen is the home itself, under every other page.
            closeDownToFirst(*navigator);
            // No value means that there is no page result to wait for, not that the press failed:
            // for this target the work has already been done by closing the pages.
            return std::nullopt;
        }
        // The public area opens on the post of the notification, which it
        // scrolls into view once it is shown.
        if (target.key.rfind("area:", 0) == 0) {
            return current->open(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Area/PublicAreaPage.qml")),
                                 {{QStringLiteral("postId"), QString::fromStdString(target.id)}});
        }
        // "bitchat:<owner>:<persona>:<noise>": the private page of that
        // thread, its peer the key's first 16 characters.
        if (target.key.rfind("bitchat:", 0) == 0) {
            std::optional<BitchatPrivatePageConfig> config = bitchatNotificationPage(target.key);
            if (!config) return std::nullopt;
            // The Chats line knows the peer's stored nickname; a tapped
            // notification does not, and its page says "Bitchat".
            config->nickname = target.title;
            return SharedResult<QVariant>::fromTask(openBitchatPrivate(current, bitchatSources, *config));
        }
        // A key of "emergency" becomes pageName "EmergencyPage" with the target's id as detail,
        // and the placeholder page is opened with both. An unknown key gives an empty map and
        // opens nothing.
        const QVariantMap page = targetPage(target);
        if (page.isEmpty()) return std::nullopt;
        return current->open(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Home/PlaceholderPage.qml")),
                             page);
    };
}

void joinNotificationOpenRules(NotificationControllerEnvironment& environment, NotificationOpenSources sources) {
    // The three rules share one constant copy of the sources, which lives as long as any of them
    // does, so the environment can be copied or moved freely.
    auto shared = std::make_shared<const NotificationOpenSources>(std::move(sources));
    environment.mayOpenChat = [shared](const std::string& deviceId) {
        const NotificationOpenSources& s = *shared;
        // Every source must be set and must agree, so an unset one refuses the chat instead of
        // letting it through. The checks run from left to right and stop at the first refusal;
        // testing each function before calling it avoids the exception that an empty std::function
        // throws.
        return s.hasConversationConsent && s.hasConversationConsent(deviceId) && s.blacklisted &&
               !s.blacklisted(deviceId) && s.showsProfile && s.showsProfile(deviceId);
    };
    environment.knowsDevice = [shared](const std::string& deviceId) {
        if (!shared->listedDevices) return false;
        const std::vector<std::string> listed = shared->listedDevices();
        return std::find(listed.begin(), listed.end(), deviceId) != listed.end();
    };
    environment.mayOpenGroup = [shared](const std::string& groupId) {
        const NotificationOpenSources& s = *shared;
        // A group that is already on screen is refused, since opening it again would put a second
        // copy over it. A missing source refuses too.
        if (!s.groups || !s.localDeviceId || !s.groupVisible || s.groupVisible(groupId)) return false;
        const std::optional<std::string> self = s.localDeviceId();
        if (!self) return false;
        for (const NotificationOpenSources::Group& group : s.groups()) {
            if (group.id != groupId) continue;
            // The first group with this id decides, and later ones are not looked at. An accepted
            // group joined by "a" and "b" opens for "b" but not for "c", and a group that was not
            // accepted opens for nobody. An unknown group falls through to the refusal below.
            return group.accepted && std::find(group.joined.begin(), group.joined.end(), *self) != group.joined.end();
        }
        return false;
    };
}

ServiceGraphScreens screenControllerRows(ScreenRowsPlatform platform) {
    // Checked when the rows are put together, so a faulty setup fails here and not later, when the
    // graph runs the callback. The attention port is not part of the check and may be null.
    if (!platform.notifications || !platform.bridge || !platform.timers) {
        throw ArgumentError("The notification controller needs the platform's notifications, bridge and timers");
    }
    ServiceGraphScreens screens;
    // The platform is captured by value, so the callback can run after this function has returned
    // and its argument is gone.
    screens.notificationController = [platform](AppServices& services) {
        return registerNotificationController(services, platform);
    };
    screens.datesController = [](AppServices& services) {
        services.registerService(std::make_shared<DatesController>());
    };
    // This row and the next look for the notification controller when they run, so the graph has
    // to run the notification row before them. Otherwise the permission ports stay empty and no
    // message notifier is registered.
    screens.settingsController = registerSettingsController;
    screens.messagesController = registerMessagesController;
    screens.loadingOverlay = [](AppServices& services) {
        services.registerService<LoadingOverlay>(std::make_shared<QuickLoadingOverlay>(services.read<AppUi>()));
    };
    return screens;
}

}  // namespace ulvox
