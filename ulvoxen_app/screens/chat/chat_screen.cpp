/*
 * Opens a private conversation as a page and connects its controller to the application's
 * services. graphChatPorts builds the port objects the controller works through; most share one
 * ChatGraph of weak references taken at opening, so a service that has gone turns a question into
 * false, empty or offline, while some actions throw StateError. pushChat gives the ports a
 * ChatRouteHold, pushes the page with the controller, and only then can fill in the route and
 * view. keepChatController owns the controller until the route closes and then leaves it to the
 * page.
 */
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/chat/chat_screen.h"

#include <chrono>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/screens/bubbles/conversation_translation_slots.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/contact_card_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/contact_card_sheet_controller.h"
#include "ulvoxen_app/screens/bubbles/translation_views.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"
#include "ulvoxen_app/screens/chat/quick_conversation_pickers.h"
#include "ulvoxen_app/screens/conversation/express_picker.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/screens/conversation/reaction_notice.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/people/introduction_controller.h"
#include "ulvoxen_app/screens/people/people_views_bindings.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/contact_card_transport.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/live_video/contact_live_video_port.h"
#include "ulvoxen_app/screens/people/identity_change_ports.h"
#include "ulvoxen_app/screens/live_video/live_video_screen.h"
#include "ulvoxen_app/screens/monitor/baby_monitor_screens.h"
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/reactions/contact_reactions_port.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

#include "ulvoxen_app/screens/social/social_peer_profile_binding.h"
#include "ulvoxen_app/screens/social/social_profile_navigation.h"

namespace ulvox {
namespace {

// Keeps only a weak reference, so holding it never prolongs a service's life. A type that isn't
// registered gives an empty pointer whose lock() is null, so callers need a single test for a
// service that was absent at opening and for one that ended later.
template <typename T>
std::weak_ptr<T> weakRead(AppServices& services) {
    if (!services.contains<T>()) return {};
    return services.read<T>();
}

// A transport question that a transport not yet initialized answers false.
template <typename Ask>
bool askTransport(const std::weak_ptr<ChatScreenTransport>& weak, Ask ask) {
    // The locked pointer keeps the transport alive for the whole question. False therefore has
    // three meanings here: the transport said no, it has gone, or it threw StateError. Any other
    // exception passes through to the caller.
    const auto transport = weak.lock();
    if (!transport) return false;
    try {
        return ask(*transport);
    } catch (const StateError&) {
        return false;
    }
}

// The settings tab's sheet of private messages over the Internet, given
// the conversation's peer.
constexpr const char* kPrivateInternetSheetUrl = "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/PrivateInternetOptions.qml";

// Returns a copy of the first match, so the result stays valid when the list changes afterwards.
// With duplicate ids the earliest entry wins.
std::optional<Device> listedDevice(const std::vector<Device>& devices, const std::string& deviceId) {
    for (const Device& device : devices) {
        if (device.id == deviceId) return device;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The id is taken by value because the coroutine can still be suspended after the caller's string
// has gone. The registry is a plain reference and must outlive the task.
QCoro::Task<std::optional<std::string>> readTranslationSourceOf(AppServices& services, std::string deviceId) {
    auto reading = readConversationTranslation(
        services, TranslationConversationKey{std::move(deviceId), TranslationConversationKind::privateConversation});
    co_return co_await reading;
}

// The menu's entries over the graph: the baby monitor while its entry holds
// for the contact.
class GraphChatMenu final : public ChatMenuPort {
public:
    explicit GraphChatMenu(AppServices& graph) : m_graph(graph) {}

    bool babyMonitorAvailable(const std::string& deviceId) const override {
        return babyMonitorEntryOffered(m_graph, deviceId);
    }
    void openBabyMonitor(std::string deviceId, std::string name) override {
        // showBabyMonitor takes the name before the id, the reverse of this method's order. Both
        // are strings, so a swap would still compile.
        showBabyMonitor(m_graph, QString::fromStdString(name), QString::fromStdString(deviceId));
    }

private:
    // A plain reference, unlike the weak pointers in ChatGraph: the registry must outlive this
    // port.
    AppServices& m_graph;
};

}  // namespace

namespace {

// The route the screen stands on once pushChat made it, and the page the
// finding search opens over; none before, and for a screen the graph's
// ports serve outside a route.
struct ChatRouteHold {
    // Becomes null by itself when the navigator is destroyed, which is why the ports test it
    // before each use.
    QPointer<Navigator> navigator;
    // Empty until the push has returned, and routeCurrent answers false for as long as it is.
    std::optional<Navigator::RouteId> route;
    // Two levels can be null: the outer pointer until pushChat stores the push's result, the inner
    // one while there is no page object. Code that needs the page has to test both.
    std::shared_ptr<const QPointer<QObject>> view;
};

// The registry's services the graph's ports read, each as it stands when
// the screen opens; one that is missing or went answers the safe way.
struct ChatGraph {
    // Each service is looked up once, here. One registered after the screen opened isn't picked up
    // by these members, though code that asks the registry itself, such as contactCard, does see
    // it.
    explicit ChatGraph(AppServices& graph)
        : services(graph),
          profile(weakRead<LocalProfileSource>(graph)),
          devices(weakRead<DevicesController>(graph)),
          transport(weakRead<ChatScreenTransport>(graph)),
          blacklist(weakRead<BlacklistService>(graph)),
          access(weakRead<ContactAccessService>(graph)),
          repository(weakRead<MessageRepository>(graph)),
          messaging(weakRead<PrivateMessageService>(graph)),
          reactions(weakRead<ContactReactionsPort>(graph)),
          audio(weakRead<AudioRecordingService>(graph)),
          ui(weakRead<AppUi>(graph)),
          liveVideo(weakRead<ContactLiveVideoPort>(graph)),
          texts(graphTexts(graph)) {}

    // Held by reference for the helpers that need the whole registry, so the registry must outlive
    // every port that shares this graph.
    AppServices& services;
    std::weak_ptr<LocalProfileSource> profile;
    std::weak_ptr<DevicesController> devices;
    std::weak_ptr<ChatScreenTransport> transport;
    std::weak_ptr<BlacklistService> blacklist;
    std::weak_ptr<ContactAccessService> access;
    std::weak_ptr<MessageRepository> repository;
    std::weak_ptr<PrivateMessageService> messaging;
    std::weak_ptr<ContactReactionsPort> reactions;
    std::weak_ptr<AudioRecordingService> audio;
    std::weak_ptr<AppUi> ui;
    std::weak_ptr<ContactLiveVideoPort> liveVideo;
    AppLocalizations texts;

    // A question of the contact's live video, which a graph without the
    // port answers false.
    bool asksLiveVideo(bool (ContactLiveVideoPort::*question)(const std::string&) const,
                       const std::string& deviceId) const {
        // The question arrives as a pointer to a const member function, so one null test serves
        // every live-video question. The call goes through get() because shared_ptr has no ->*
        // operator.
        const auto held = liveVideo.lock();
        return held && (held.get()->*question)(deviceId);
    }
};

// The contact's facts from the transport, the devices controller, the
// blacklist, the contact access and the live video.
class GraphChatContact final : public ChatContactFacts {
public:
    explicit GraphChatContact(std::shared_ptr<const ChatGraph> graph) : m_graph(std::move(graph)) {}

    std::string localDeviceId() const override {
        const auto held = m_graph->profile.lock();
        return held ? held->localDeviceId() : std::string();
    }
    std::optional<Device> findDevice(const std::string& deviceId) const override {
        const auto held = m_graph->devices.lock();
        if (!held) return std::nullopt;
        // Discovered devices come before known ones, so a device in both lists is returned with
        // its discovery entry. The known list is read only when discovery has no match, the same
        // order openChat follows for an id.
        if (auto found = listedDevice(held->discoveredDevices(), deviceId)) return found;
        return listedDevice(held->knownDevices.value(), deviceId);
    }
    DeviceStatus deviceStatus(const std::string& deviceId) const override {
        const auto held = m_graph->devices.lock();
        // Without a devices controller a contact counts as offline, so callers need no separate
        // state for a missing controller.
        return held ? held->getDeviceStatus(deviceId) : DeviceStatus::offline;
    }
    bool hasConversationConsent(const std::string& deviceId) const override {
        // ask runs the lambda before it returns, so capturing the id by reference can't outlive
        // the argument. The other questions put through ask rely on the same thing.
        return ask([&](ChatScreenTransport& t) { return t.contactBook().hasConversationConsent(deviceId); });
    }
    bool waitingForConversationConsent(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return t.waitingForConversationConsent(deviceId); });
    }
    bool consentExpired(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return t.hasExpiredConversationConsent(deviceId); });
    }
    bool needsConversationResumption(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return t.needsConversationResumption(deviceId); });
    }
    bool conversationResumed(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return t.conversationResumed(deviceId); });
    }
    bool identityWait(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) {
            auto& changes = t.contactTrust().identityChanges();
            // A contact without an identity notice isn't waiting, so the second question is put
            // only for a notice that exists. It gets the very notice found here, which ties the
            // answer to that change.
            const auto notice = changes.contactIdentityChange(deviceId);
            return notice && changes.isWaitingForContactIdentityChange(notice);
        });
    }
    std::optional<std::string> contactConfirmation(const std::string& deviceId) const override {
        // ask carries only a bool, so methods with a richer answer repeat its pattern by hand:
        // lock, test, and turn StateError into an empty result. Here a missing transport, a
        // missing confirmation and a StateError all give nullopt.
        const auto held = m_graph->transport.lock();
        if (!held) return std::nullopt;
        try {
            const auto confirmation = held->contactTrust().inPerson().contactConfirmationFor(deviceId);
            if (!confirmation) return std::nullopt;
            return confirmation->name;
        } catch (const StateError&) {
            return std::nullopt;
        }
    }
    std::optional<IdentityNoticeState> identityNotice(const std::string& deviceId) const override {
        try {
            return identityNoticeState(m_graph->transport, deviceId);
        } catch (const StateError&) {
            return std::nullopt;
        }
    }
    std::vector<std::shared_ptr<PeerConnectionRequest>> pendingRequests() const override {
        const auto held = m_graph->transport.lock();
        if (!held) return {};
        try {
            // The list is returned as a copy, so the caller can go through it while the live list
            // changes. The shared pointers keep its requests alive meanwhile.
            return held->pairing().requests().connectionRequests.value();
        } catch (const StateError&) {
            return {};
        }
    }
    bool isBlacklisted(const std::string& deviceId) const override {
        const auto held = m_graph->blacklist.lock();
        return held && held->isBlacklisted(deviceId);
    }
    bool contactsRestricted() const override {
        const auto held = m_graph->access.lock();
        return held && held->restricted.value();
    }
    bool isAuthorizedContact(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return t.contactBook().isAuthorizedContact(deviceId); });
    }
    bool hasReactionChannel(const std::string& deviceId) const override {
        const auto held = m_graph->reactions.lock();
        return held && held->hasReactionChannel(deviceId);
    }
    bool hasVerifiedIdentity(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return t.contactBook().hasVerifiedIdentity(deviceId); });
    }
    bool hasKnownIdentity(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return t.contactBook().hasKnownIdentity(deviceId); });
    }
    bool verificationPending(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) {
            for (const auto& request : t.pairing().requests().connectionRequests.value()) {
                const auto& fields = request->fields();
                // All three conditions must hold on the same request. An incoming verification
                // from this contact, or an outgoing chat request to them, leaves the answer false;
                // only a verification this user asked for counts.
                if (fields.verificationOnly && fields.outgoing && fields.deviceId == deviceId) return true;
            }
            return false;
        });
    }
    bool secureReady(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return t.isSecureReady(deviceId); });
    }
    bool introductions(const std::string& deviceId) const override {
        return ask([&](ChatScreenTransport& t) { return !t.introductionChoices(deviceId).empty(); });
    }
    std::optional<ChatCardReadiness> contactCard(const std::string& deviceId) const override {
        // Nullopt means that no card can be exchanged with this contact at all, which differs from
        // nearbyRequired and updateRequired, where an exchange exists but isn't ready. The profile
        // is asked of the registry on each call, so registering it later changes the answer.
        if (!m_graph->services.contains<ContactDetailsProfile>()) return std::nullopt;
        const auto held = m_graph->transport.lock();
        if (!held) return std::nullopt;
        try {
            if (!held->contactCards().canExchangePrivateContactCard(deviceId)) return std::nullopt;
            switch (held->contactCards().privateContactCardReadiness(deviceId)) {
            case transport::ContactCardReadiness::ready: return ChatCardReadiness::ready;
            case transport::ContactCardReadiness::nearbyRequired: return ChatCardReadiness::nearbyRequired;
            // Every other readiness, including a value added to the transport's enum later, is
            // shown as updateRequired. Because of the default, the compiler won't point out such a
            // new value here.
            default: return ChatCardReadiness::updateRequired;
            }
        } catch (const StateError&) {
            return std::nullopt;
        }
    }
    std::optional<std::string> introducer(const std::string& deviceId) const override {
        const auto held = m_graph->transport.lock();
        if (!held) return std::nullopt;
        try {
            const auto presenter = held->introducedBy(deviceId);
            if (!presenter) return std::nullopt;
            // The transport gives the introducer's id only, so the name is looked up among the
            // known contacts. The first contact with that id supplies it.
            for (const PeerProfile& known : held->contactBook().knownContacts()) {
                if (known.id == *presenter) return known.name;
            }
        } catch (const StateError&) {
        }
        // An introducer who isn't among the known contacts and a StateError both end here, so the
        // caller gets a name or nothing, never a bare id.
        return std::nullopt;
    }
    std::optional<IntroductionStatus> introductionStatus(const std::string& deviceId) const override {
        const auto held = m_graph->transport.lock();
        if (!held) return std::nullopt;
        try {
            return held->contactIntroductions().presentationFor(deviceId);
        } catch (const StateError&) {
            return std::nullopt;
        }
    }
    std::optional<QDateTime> privateInternetExpiresAt(const std::string& deviceId) const override {
        const auto held = m_graph->transport.lock();
        if (!held) return std::nullopt;
        try {
            const auto until = held->privateInternetExpiresAt(deviceId);
            if (!until) return std::nullopt;
            // The cast drops the part below a millisecond: 1,999 microseconds after the epoch
            // become 1 millisecond. fromMSecsSinceEpoch counts from the Unix epoch, so the
            // transport's clock has to use that epoch too. The result is in UTC, and showing it in
            // local time is left to the reader of the value.
            const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(until->time_since_epoch());
            return QDateTime::fromMSecsSinceEpoch(milliseconds.count(), Qt::UTC);
        } catch (const StateError&) {
            return std::nullopt;
        }
    }
    bool privateInternetEnabled() const override {
        return ask([](ChatScreenTransport& t) { return t.privateInternetEnabled(); });
    }
    bool liveVideoOffered(const std::string& deviceId) const override {
        return m_graph->asksLiveVideo(&ContactLiveVideoPort::liveVideoOffered, deviceId);
    }
    bool liveVideoAllowed(const std::string& deviceId) const override {
        return m_graph->asksLiveVideo(&ContactLiveVideoPort::liveVideoAllowed, deviceId);
    }
    bool canRenewLiveVideo(const std::string& deviceId) const override {
        return m_graph->asksLiveVideo(&ContactLiveVideoPort::canRenewLiveVideo, deviceId);
    }
    // Each notifier works only while it exists, so the caller must keep the returned vector for as
    // long as it wants changes; dropping it ends them all. A service missing at this moment adds
    // no notifier and isn't watched later without a new call. Changing several of these properties
    // can run the callback several times in a row, so it should cope with repeats.
    std::vector<QPropertyNotifier> watch(std::function<void()> changed) override {
        std::vector<QPropertyNotifier> notifiers;
        if (const auto held = m_graph->devices.lock()) {
            notifiers.push_back(held->displayedDevices.addNotifier(changed));
            notifiers.push_back(held->knownDevices.addNotifier(changed));
            notifiers.push_back(held->nearbyDevices.addNotifier(changed));
        }
        if (const auto held = m_graph->access.lock()) notifiers.push_back(held->restricted.addNotifier(changed));
        if (const auto held = m_graph->transport.lock()) {
            // This is the list that pendingRequests and verificationPending read, so without this
            // notifier their answers could change unnoticed.
            notifiers.push_back(held->pairing().requests().connectionRequests.addNotifier(changed));
            notifiers.push_back(held->contactState().bindablePairingRevision().addNotifier(changed));
            notifiers.push_back(held->lifecycle().bindableIntroductionRevision().addNotifier(changed));
            // The foot's internet-delivery row.
            notifiers.push_back(held->privateInternet().bindablePrivateInternetRevision().addNotifier(changed));
        }
        // And its live-video row.
        if (const auto held = m_graph->liveVideo.lock()) notifiers.push_back(held->watchOffers(changed));
        return notifiers;
    }

private:
    template <typename Ask>
    bool ask(Ask question) const {
        // Binds the graph's transport to askTransport, so that the yes-or-no methods above hold
        // nothing but their question. Null and StateError handling for them is in that one place.
        return askTransport(m_graph->transport, question);
    }

    std::shared_ptr<const ChatGraph> m_graph;
};

// What the transport and the devices controller do with the contact.
class GraphChatActions final : public ChatContactActions {
public:
    explicit GraphChatActions(std::shared_ptr<const ChatGraph> graph) : m_graph(std::move(graph)) {}

    void requestDevice(std::string deviceId, std::string endpoint) override {
        const auto held = m_graph->devices.lock();
        if (!held) return;
        // The refresh callback is handed to the controller itself, so it refers back weakly. A
        // strong reference there could let the controller keep itself alive through its own
        // callback.
        const std::weak_ptr<DevicesController> weak = held;
        auto refresh = [weak] {
            if (const auto current = weak.lock()) current->refreshDisplayedList();
        };
        // Owned by the devices controller's own request bookkeeping; the
        // list refreshes once connected and when the request ends.
        [](std::shared_ptr<DevicesController> controller, std::string id, std::string key,
           std::function<void()> done) -> QCoro::Task<void> {
            // Controller, id, key and callback come in as parameters because a coroutine frame
            // keeps its parameters but not the captures of a temporary lambda. The strong pointer
            // in the frame keeps the controller alive until the request ends. The callback is used
            // three times, once in a wrapper that drops the string argument, so the list may
            // refresh more than once for one request.
            auto requesting = controller->requestDevice(id, key, done, [done](const std::string&) { done(); }, nullptr);
            co_await requesting;
            done();
        }(held, std::move(deviceId), std::move(endpoint), std::move(refresh));
    }
    QCoro::Task<void> requestVerification(std::string deviceId) override {
        const auto held = m_graph->transport.lock();
        // Thrown inside a coroutine, the error reaches the caller when it awaits the task, not at
        // the call itself. requestDevice differs: it returns silently when its service has gone.
        if (!held) throw StateError("Transport is closed");
        auto requesting = held->requestVerification(std::move(deviceId));
        co_await requesting;
    }
    QCoro::Task<void> blockDevice(std::string deviceId) override {
        const auto held = m_graph->devices.lock();
        // Returning quietly here would look to the awaiting caller like a finished block, so a
        // missing controller is reported as an error.
        if (!held) throw StateError("Devices are closed");
        auto blocking = held->blockDevice(std::move(deviceId));
        co_await blocking;
    }
    // An empty function means that there is nothing to renew, so the caller must test the result
    // before calling it: calling an empty std::function throws. The renewal is captured now and
    // can run later, with the gesture check handed over only then.
    std::function<QCoro::Task<bool>(std::function<bool()> gesture)> captureRenewal(
        const std::string& deviceId) override {
        const auto held = m_graph->transport.lock();
        if (!held) return {};
        try {
            auto renewal = held->pairing().consent().captureConversationRenewal(deviceId);
            if (!renewal) return {};
            return *renewal;
        } catch (const StateError&) {
            return {};
        }
    }
    std::function<QCoro::Task<bool>()> identityRetry(const std::string& deviceId) override {
        return identityChangeRetry(m_graph->transport, deviceId);
    }
    std::optional<IdentityChangeCardPorts> identityCardPorts(const std::string& deviceId,
                                                             std::function<ContactRenewalScene::Feedback()> feedback,
                                                             std::function<bool()> routeCurrent) override {
        return identityChangeCardPorts(m_graph->services, deviceId, std::move(feedback), std::move(routeCurrent));
    }

private:
    std::shared_ptr<const ChatGraph> m_graph;
};

// The conversation's messages through the message service and the
// repository, and its translation source through the translation slots.
class GraphChatConversation final : public ChatConversationPort {
public:
    explicit GraphChatConversation(std::shared_ptr<const ChatGraph> graph) : m_graph(std::move(graph)) {}

    bool showsPrivateMessage(const Message& message) const override {
        const auto held = m_graph->repository.lock();
        // Without a repository the message is shown, so only an explicit answer from the
        // repository hides one. The sender's id is passed as the peer.
        return !held || held->showsPrivateMessage(message, message.fromDeviceId);
    }
    QCoro::Task<std::optional<Message>> quoteTarget(std::string deviceId, std::string uniqueId) override {
        const auto held = m_graph->messaging.lock();
        // A lookup without a messaging service ends as not found, whereas sendReaction throws in
        // the same situation.
        if (!held) co_return std::nullopt;
        auto looking = held->getPrivateQuoteTarget(std::move(deviceId), std::move(uniqueId));
        co_return co_await looking;
    }
    QCoro::Task<void> sendReaction(std::string deviceId, std::string uniqueId,
                                   std::optional<PrivateReactionChoice> choice, AdmissionCheck current) override {
        const auto held = m_graph->messaging.lock();
        // A plain return would tell the awaiting caller that the reaction was sent.
        if (!held) throw StateError("Messaging is closed");
        auto sending = held->sendPrivateReaction(std::move(deviceId), std::move(uniqueId), choice, std::move(current));
        co_await sending;
    }
    QCoro::Task<std::optional<std::string>> readTranslationSource(std::string deviceId) override {
        return readTranslationSourceOf(m_graph->services, std::move(deviceId));
    }
    bool translationPreferences() const override { return m_graph->services.contains<TranslationPreferences>(); }
    // The nested optionals keep three outcomes apart: no outer value, an outer value holding no
    // source, and an outer value holding a source. Flattening them would merge the first two.
    QCoro::Task<std::optional<std::optional<std::string>>> changeTranslationSource(
        std::string deviceId, std::optional<std::string> current) override {
        // The key is built like the one in readTranslationSourceOf. Both must stay alike, or a
        // changed source would belong to another key than the one read back.
        return changeConversationTranslationSource(
            m_graph->services,
            TranslationConversationKey{std::move(deviceId), TranslationConversationKind::privateConversation},
            std::move(current));
    }

private:
    std::shared_ptr<const ChatGraph> m_graph;
};

// The other screens, opened on the graph's navigator.
class GraphChatNavigation final : public ChatNavigation {
public:
    GraphChatNavigation(std::shared_ptr<const ChatGraph> graph, std::shared_ptr<const ChatRouteHold> route)
        : m_graph(std::move(graph)), m_route(std::move(route)) {}

    void openRequest(std::shared_ptr<PeerConnectionRequest> request) override {
        const auto shown = m_graph->ui.lock();
        const auto held = m_graph->transport.lock();
        // Both services are needed, so with either one gone the tap has no effect. The coroutine
        // below holds them strongly for as long as the dialog is up.
        if (!shown || !held) return;
        [](std::shared_ptr<AppUi> on, std::shared_ptr<ChatScreenTransport> service,
           std::shared_ptr<PeerConnectionRequest> chosen) -> QCoro::Task<void> {
            // Nobody awaits this outer task. It starts when called and goes on by itself, and its
            // frame keeps the interface and the transport alive until the dialog ends.
            auto showing = showPairingDialog(*on, std::move(service), std::move(chosen));
            co_await showing;
        }(shown, held, std::move(request));
    }
    void openPrivateInternet(std::string deviceId) override {
        if (const auto held = m_graph->ui.lock()) {
            held->openDialog(QUrl(QString::fromLatin1(kPrivateInternetSheetUrl)),
                             {{QStringLiteral("peer"), QString::fromStdString(deviceId)}});
        }
    }
    void introduce(std::string deviceId, std::string name) override {
        const auto shown = m_graph->ui.lock();
        const auto held = m_graph->transport.lock();
        if (!shown || !held) return;
        [](std::shared_ptr<AppUi> on, AppLocalizations catalogue, IntroductionSheetPorts sheet, std::string subjectName,
           std::string subjectId) -> QCoro::Task<void> {
            auto introducing = showContactIntroduction(*on, std::move(catalogue), std::move(sheet),
                                                       std::move(subjectName), std::move(subjectId));
            // The arguments that follow use the device id twice, once to build the sheet's ports
            // and once as the subject's id. It is copied, not moved, because the order in which
            // arguments are evaluated isn't fixed, and a move could empty the string before the
            // ports are built.
            co_await introducing;
        }(shown, m_graph->texts, introductionSheetPorts(held, deviceId), std::move(name), deviceId);
    }
    // The sheet is one of the navigator's screens, so that it ends with the
    // navigator like the conversation does.
    void exchangeContactCard(std::string deviceId, std::string name) override {
        const auto held = m_graph->ui.lock();
        if (!held || !held->root()) return;
        // The screen's lambda captures the registry's address and its own strings, not this port,
        // so it doesn't depend on how long the port lives. The registry has to outlive the screen.
        AppServices* graph = &m_graph->services;
        screensRootOf(*held).navigator().startScreen(
            [graph, id = std::move(deviceId), shown = std::move(name)] {
                // The name goes before the id here, opposite to the order in which this method
                // receives them.
                return showContactCardExchange(*graph, contactCardExchangePortsOf(*graph), shown, id);
            },
            "contact card exchange");
    }
    bool profileAvailable(const std::string& deviceId) const override {
        return socialProfileEntryAvailable(m_graph->services, deviceId);
    }
    // Its chat button only closes the profile: the conversation is under it.
    void openProfile(const Device& device) override {
        openSocialPeerProfile(m_graph->services, SocialPeerProfileOpening{device, [] {}, {}});
    }
    // The finding search opens over the conversation's own page, once the
    // root has made it: only for a screen on its route.
    bool findingAvailable(const std::string& deviceId) const override {
        return m_route && findingSearchOffered(m_graph->services, deviceId);
    }
    void openFinding(std::string deviceId, std::string name) override {
        // Each test guards the next step: no hold for ports made outside a route, a navigator
        // already destroyed, a view not yet stored by pushChat, and a page that doesn't exist at
        // this moment. In each of these cases nothing opens.
        if (!m_route || !m_route->navigator || !m_route->view || !*m_route->view) return;
        const FindingCaller caller = FindingCaller::of(m_route->view->data());
        // The lambda copies the caller and both strings, so it needs neither this method's
        // arguments nor the port when it runs.
        m_route->navigator->startScreen(
            [caller, deviceId, name] { return showFindingSearch(caller, QString::fromStdString(name), deviceId); },
            "finding search from the conversation");
    }
    bool openTalkie(std::string deviceId, std::string name) override {
        // This helper wants the name first, while openLiveVideo below passes the id first. The
        // true returned afterwards doesn't depend on what the helper did.
        openPrivateTalkie(m_graph->services, std::move(name), std::move(deviceId));
        return true;
    }
    bool openLiveVideo(std::string deviceId, std::string name) override {
        // The namespace is spelled out because the bare name would find this method instead of the
        // free function. The id goes first here, and the optional between id and name is left
        // empty.
        ulvox::openLiveVideo(m_graph->services, std::move(deviceId), std::nullopt, std::move(name));
        return true;
    }
    bool homeAreaAvailable() const override {
        const auto held = m_graph->ui.lock();
        // These are the conditions showHomeArea needs. It checks them again on its own, since the
        // interface may change between showing the entry and using it.
        return held && held->openPeople() && held->hasContext() && dynamic_cast<ScreensRoot*>(held->root());
    }
    void showHomeArea(std::optional<QString> renewalName) override {
        const auto current = m_graph->ui.lock();
        if (!current || !current->openPeople() || !current->hasContext()) return;
        auto* root = dynamic_cast<ScreensRoot*>(current->root());
        if (root == nullptr) return;
        // The area tab is the home's, under every other route.
        Navigator& navigator = root->navigator();
        // Pops until only the bottom route is left: from a depth of 3 it pops twice and stops at
        // 1. A pop that answers false ends the loop too, so a route that stays put can't make it
        // spin forever.
        while (navigator.depth() > 1 && navigator.pop()) {
        }
        // Runs after the pops, so the area isn't opened beneath routes that still cover it. The
        // local strong reference keeps the interface alive while they close.
        current->openPeople()(std::move(renewalName));
    }

private:
    std::shared_ptr<const ChatGraph> m_graph;
    std::shared_ptr<const ChatRouteHold> m_route;
};

// The route pushChat made, and the application's window.
class GraphChatRoute final : public ChatRoutePort {
public:
    GraphChatRoute(std::shared_ptr<const ChatGraph> graph, std::shared_ptr<const ChatRouteHold> route)
        : m_graph(std::move(graph)), m_route(std::move(route)) {}

    bool routeCurrent() const override {
        // The order of the tests guards each dereference. The answer is false for ports without a
        // route, before pushChat has stored the id, and once the navigator has gone; only then
        // does the navigator itself decide.
        return m_route && m_route->navigator && m_route->route && m_route->navigator->isCurrent(*m_route->route);
    }
    bool foregroundFocus() const override { return appHasForegroundFocus(); }
    bool contentVisible() const override {
        const auto held = m_graph->ui.lock();
        return held && held->hasVisibleContent();
    }
    std::function<bool()> captureVisibleContent() override {
        const auto held = m_graph->ui.lock();
        if (!held) return [] { return false; };
        return held->captureVisibleContent();
    }

private:
    std::shared_ptr<const ChatGraph> m_graph;
    std::shared_ptr<const ChatRouteHold> m_route;
};

// The user interface's messages, dialogs and pickers.
class GraphChatDialogs final : public ChatDialogs {
public:
    explicit GraphChatDialogs(std::shared_ptr<const ChatGraph> graph) : m_graph(std::move(graph)) {}

    void message(const QString& title, const QString& text) override {
        if (const auto held = m_graph->ui.lock()) held->message(title.toStdString(), text.toStdString());
    }
    void snack(const QString& text) override {
        if (const auto held = m_graph->ui.lock()) held->message(std::string(), text.toStdString());
    }
    void reactionFailed() override {
        if (const auto held = m_graph->ui.lock()) showReactionSendFailure(*held);
    }
    QCoro::Task<bool> confirm(QString title, QString text, QString confirm) override {
        const auto held = m_graph->ui.lock();
        // With no interface to ask on, the answer is no, so the action that needed the
        // confirmation doesn't go ahead.
        if (!held) co_return false;
        const AppLocalizations texts = m_graph->texts;
        // The first string of each action is the key the dialog answers with, the second its
        // label. The comparison below depends on the key "yes", so the two must change together,
        // while labels are free to vary with the language.
        std::vector<AlertAction> actions{{QStringLiteral("cancel"), texts.cancel()}, {QStringLiteral("yes"), confirm}};
        auto asking = showAlertDialogBox(*held, std::move(title), std::move(text), std::move(actions));
        const std::optional<QString> answer = co_await asking;
        // Only the "yes" key confirms. The "cancel" key gives false, and so does a dialog that
        // ends without an answer. No member is read after the wait, so the result doesn't need the
        // port to be there still.
        co_return answer && *answer == QStringLiteral("yes");
    }
    bool quickMessagesOffered() const override { return true; }
    QCoro::Task<std::optional<ExpressMessage>> pickExpress(QString recipient) override {
        const auto held = m_graph->ui.lock();
        if (!held) co_return std::nullopt;
        // Static, so that the factory outlives every picker that might still use it; a local would
        // end with this coroutine's frame. All pickers share the one instance.
        static SystemTimerFactory timers;
        auto picking = showExpressPicker(*held, m_graph->texts, timers, std::move(recipient));
        co_return co_await picking;
    }
    bool meetingPointOffered() const override { return true; }
    QCoro::Task<std::optional<std::pair<std::string, std::optional<SharedLocation>>>> meetingPoint(
        QString recipient) override {
        const auto held = m_graph->ui.lock();
        if (!held) co_return std::nullopt;
        // The check below captures this weak copy instead of the port, so it neither needs the
        // port nor keeps the access service alive.
        const std::weak_ptr<ContactAccessService> access = m_graph->access;
        auto asking = showMeetingPointDialog(*held, m_graph->texts, std::move(recipient), [access] {
            const auto current = access.lock();
            // Reads the restriction anew on each call, so a change while the dialog is open
            // counts. It answers false for a missing service as well as for restricted contacts,
            // whereas contactsRestricted treats a missing service as no restriction.
            return current && !current->restricted.value();
        });
        const std::optional<MeetingPointDraft> draft = co_await asking;
        if (!draft) co_return std::nullopt;
        // The draft leaves here as its wire text with the location beside it, so the caller needs
        // no knowledge of the draft type. A dialog closed without a draft has already returned
        // nullopt above.
        co_return std::make_pair(draft->wireText(), draft->location);
    }
    bool translationSourceOffered() const override { return true; }
    QCoro::Task<std::optional<QString>> chooseTranslationSource(QStringList offered,
                                                                std::optional<QString> selected) override {
        return chooseTranslationSourceSheet(m_graph->ui, m_graph->texts, std::move(offered), std::move(selected));
    }
    void viewShown(QQuickItem* view) override {
        AppServices& services = m_graph->services;
        // An item has a window only once it is part of a scene, so a call that comes before that
        // changes nothing. The page has to be in its window when it reports itself shown.
        if (!view || !view->window() || !qmlEngine(view) || !services.contains<ConversationPickers>()) return;
        // Only this implementation takes a window, so any other registered one is left alone. The
        // raw pointer relies on the registry keeping the service alive for the rest of the call.
        if (auto* pickers = dynamic_cast<QuickConversationPickers*>(services.read<ConversationPickers>().get())) {
            pickers->setWindow(qmlEngine(view), view->window());
        }
    }

private:
    std::shared_ptr<const ChatGraph> m_graph;
};

// The bubbles' controllers work on the graph itself.
class GraphChatBubbles final : public ChatBubbleBinding {
public:
    explicit GraphChatBubbles(AppServices& services) : m_services(services) {}

    void attachBubble(ChatBubbleController& bubble) override { bubble.attach(m_services); }
    void attachCard(ContactCardBubbleController& card) override { card.attach(m_services); }

private:
    // This port goes without ChatGraph: each controller is given the registry when attached, which
    // therefore has to outlive the bubbles as well as the port.
    AppServices& m_services;
};

// The audio recording service's flag and seconds.
class GraphChatRecorder final : public ChatRecorderPort {
public:
    explicit GraphChatRecorder(std::shared_ptr<const ChatGraph> graph) : m_graph(std::move(graph)) {}

    bool recording() const override {
        const auto held = m_graph->audio.lock();
        return held && held->isRecording().value();
    }
    int recordingSeconds() const override {
        const auto held = m_graph->audio.lock();
        // Without a recording service the counter reads 0, in step with recording(), which then
        // answers false.
        return held ? held->recordingSeconds().value() : 0;
    }
    // Follows the same ownership rule as the contact's watch: the notifiers end with the returned
    // vector. The callback runs on each change of the counter as well as on start and stop, so it
    // should stay cheap.
    std::vector<QPropertyNotifier> watchRecorder(std::function<void()> changed) override {
        std::vector<QPropertyNotifier> notifiers;
        if (const auto held = m_graph->audio.lock()) {
            notifiers.push_back(held->isRecording().addNotifier(changed));
            notifiers.push_back(held->recordingSeconds().addNotifier(changed));
        }
        return notifiers;
    }

private:
    std::shared_ptr<const ChatGraph> m_graph;
};

ChatPorts graphChatPorts(AppServices& services, std::shared_ptr<const ChatRouteHold> route) {
    // One graph is shared by the ports that take it, so they all work from the same services and
    // texts. Building one for each port could give them different views if the registry changed in
    // between.
    const auto graph = std::make_shared<const ChatGraph>(services);
    ChatPorts ports;
    ports.contact = std::make_shared<GraphChatContact>(graph);
    ports.actions = std::make_shared<GraphChatActions>(graph);
    ports.conversation = std::make_shared<GraphChatConversation>(graph);
    ports.navigation = std::make_shared<GraphChatNavigation>(graph, route);
    // The hold is moved at its last use; the navigation port above took a copy. Reordering these
    // two lines without changing the move would leave the navigation port with a null hold.
    ports.route = std::make_shared<GraphChatRoute>(graph, std::move(route));
    ports.dialogs = std::make_shared<GraphChatDialogs>(graph);
    ports.bubbles = std::make_shared<GraphChatBubbles>(services);
    ports.recorder = std::make_shared<GraphChatRecorder>(graph);
    ports.menu = std::make_shared<GraphChatMenu>(services);
    return ports;
}

}  // namespace

// The null hold makes a screen without a route: routeCurrent and findingAvailable answer false and
// openFinding does nothing. The other ports work as they do for a pushed chat.
ChatPorts chatPorts(AppServices& services) { return graphChatPorts(services, nullptr); }

namespace {

// The screen's state lives as long as its route, and as long as its page:
// the route settles before the page's pop transition ends, and the page's
// bindings read the controller until the page itself is destroyed. When the
// navigator goes from under the route, the wait ends at once and the
// controller goes with its page, or at once without one.
QCoro::Task<void> keepChatController(Navigator& navigator, std::unique_ptr<ChatController> held,
                                     Navigator::Pushed pushed) {
    // Catching the cancellation lets the handover below run in that case too. Any other exception
    // would leave the coroutine and destroy the controller with its frame.
    try {
        auto closing = navigator.routeClosed(pushed);
        co_await closing;
    } catch (const OperationCancelled&) {
        // The navigator was unmounted or destroyed.
    }
    // With a page, ownership passes from the unique_ptr to Qt's parent tree, so the controller has
    // one owner at each moment and is deleted with its parent. Without a page the pointer isn't
    // released, and the controller is destroyed when this coroutine ends.
    if (QQuickItem* view = held->view()) held.release()->setParent(view);
}

}  // namespace

std::optional<SharedResult<QVariant>> pushChat(AppServices& services, Device device) {
    // Nullopt means that no page was opened: a service is missing, the interface has no root yet,
    // or the navigator refused the push. The first two are tested before anything is built.
    if (!services.contains<AppUi>() || !services.contains<MessagesController>()) return std::nullopt;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    if (!ui->root()) return std::nullopt;
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // The hold is shared with the ports while still incomplete. The controller needs its ports at
    // construction and the page needs the controller at the push, yet the route id comes out of
    // that push, so the ports see it only through this shared object.
    auto hold = std::make_shared<ChatRouteHold>();
    hold->navigator = guarded;
    ChatPorts ports = graphChatPorts(services, hold);
    auto controller = std::make_unique<ChatController>(services.read<MessagesController>(), std::move(device),
                                                       std::move(ports), graphTexts(services));
    // The page gets the controller as a raw pointer, which passes no ownership, so the controller
    // has to exist before the push and stay alive as long as the page reads it.
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kChatPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    // On a refused push the unique_ptr destroys the controller and its ports on the way out, and
    // no connection has been made yet.
    if (!pushed) return std::nullopt;
    // Up to this line routeCurrent answers false, so whatever asks during the push itself finds a
    // chat that isn't current.
    hold->route = pushed->id;
    hold->view = pushed->view;
    const auto route = pushed->id;
    // The signal carries the id of the route concerned, so the id test drops news about other
    // pages. With the controller as context object, Qt cuts the connection when the controller is
    // destroyed, and the raw pointer isn't used after that.
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), route](quint64 id, bool) {
                         if (id == route) raw->routeChanged();
                     });
    // Closing names this route by its id instead of popping whatever is on top, since another page
    // may stand above the conversation when the request comes.
    QObject::connect(controller.get(), &ChatController::closeRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    // Visibility concerns the whole interface, so no route test is needed. Here too the controller
    // as context ends the connection in time.
    QObject::connect(ui.get(), &AppUi::contentVisibleChanged, controller.get(),
                     [raw = controller.get()](bool) { raw->contentVisibilityChanged(); });
    // Comes after the connections, because the move empties the local unique_ptr they read from.
    // The lambda is mutable so that it can move the controller on into the coroutine, which makes
    // it good for one call only.
    navigator.startScreen(
        [on = &navigator, held = std::move(controller), shownRoute = *pushed]() mutable {
            return keepChatController(*on, std::move(held), shownRoute);
        },
        "chat");
    // The lambda took its own copy of the push's details, so the result is still there to return.
    // Callers may drop it: the running screen doesn't depend on it.
    return pushed->result;
}

QCoro::Task<void> showChat(AppServices& services, Device device) {
    const auto pushed = pushChat(services, std::move(device));
    // A conversation that couldn't be opened ends the task at once, so the caller can't tell this
    // from one that was opened and closed.
    if (!pushed) co_return;
    // The copy lives in this frame for the whole wait. The value the route closes with is ignored.
    const SharedResult<QVariant> closed = *pushed;
    co_await closed;
}

// Dropping the result doesn't close the page, because keepChatController holds the controller on
// its own.
void openChat(AppServices& services, const Device& device) { pushChat(services, device); }

void openChat(AppServices& services, const std::string& deviceId) {
    // A device found in neither list still opens, with its id set and the other fields at their
    // defaults. A match replaces the whole object, id included, which is equal by the search.
    Device device;
    device.id = deviceId;
    if (services.contains<DevicesController>()) {
        const auto devices = services.read<DevicesController>();
        // An id in both lists opens with the discovery entry; the known list is searched only
        // after a miss, as in findDevice.
        if (auto found = listedDevice(devices->discoveredDevices(), deviceId)) {
            device = *found;
        } else if (auto known = listedDevice(devices->knownDevices.value(), deviceId)) {
            device = *known;
        }
    }
    // The Device argument selects the overload above, so this doesn't call itself.
    openChat(services, device);
}

std::optional<SharedResult<QVariant>> ChatScreens::openConversation(const Device& device) {
    // Passes the push's result on as it is, so nullopt tells the caller that no conversation was
    // opened.
    return pushChat(m_services, device);
}

}  // namespace ulvox
