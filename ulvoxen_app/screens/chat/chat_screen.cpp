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

template <typename T>
std::weak_ptr<T> weakRead(AppServices& services) {
    if (!services.contains<T>()) return {};
    return services.read<T>();
}

// A transport question that a transport not yet initialized answers false.
template <typename Ask>
bool askTransport(const std::weak_ptr<ChatScreenTransport>& weak, Ask ask) {
    const auto transport = weak.lock();
    if (!transport) return false;
    try {
        return ask(*transport);
    } catch (const StateError&) {
        return false;
    }
}

// A question of the contact's live video, which a conversation without
// the port answers false.
std::function<bool(const std::string&)> askLiveVideo(std::weak_ptr<ContactLiveVideoPort> port,
                                                     bool (ContactLiveVideoPort::*question)(const std::string&) const) {
    return [port = std::move(port), question](const std::string& deviceId) {
        const auto held = port.lock();
        return held && (held.get()->*question)(deviceId);
    };
}

// The settings tab's sheet of private messages over the Internet, given
// the conversation's peer.
constexpr const char* kPrivateInternetSheetUrl = "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/PrivateInternetOptions.qml";

std::optional<Device> listedDevice(const std::vector<Device>& devices, const std::string& deviceId) {
    for (const Device& device : devices) {
        if (device.id == deviceId) return device;
    }
    return std::nullopt;
}

}  // namespace

namespace {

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
        showBabyMonitor(m_graph, QString::fromStdString(name), QString::fromStdString(deviceId));
    }

private:
    AppServices& m_graph;
};

}  // namespace

ChatPorts chatPorts(AppServices& services) {
    ChatPorts ports;
    const auto profile = weakRead<LocalProfileSource>(services);
    const auto devices = weakRead<DevicesController>(services);
    const auto transport = weakRead<ChatScreenTransport>(services);
    const auto blacklist = weakRead<BlacklistService>(services);
    const auto access = weakRead<ContactAccessService>(services);
    const auto repository = weakRead<MessageRepository>(services);
    const auto messaging = weakRead<PrivateMessageService>(services);
    const auto reactions = weakRead<ContactReactionsPort>(services);
    const auto audio = weakRead<AudioRecordingService>(services);
    const auto ui = weakRead<AppUi>(services);
    const auto liveVideo = weakRead<ContactLiveVideoPort>(services);

    ports.localDeviceId = [profile] {
        const auto held = profile.lock();
        return held ? held->localDeviceId() : std::string();
    };
    ports.findDevice = [devices](const std::string& deviceId) -> std::optional<Device> {
        const auto held = devices.lock();
        if (!held) return std::nullopt;
        if (auto found = listedDevice(held->discoveredDevices(), deviceId)) return found;
        return listedDevice(held->knownDevices.value(), deviceId);
    };
    ports.deviceStatus = [devices](const std::string& deviceId) {
        const auto held = devices.lock();
        return held ? held->getDeviceStatus(deviceId) : DeviceStatus::offline;
    };
    ports.hasConversationConsent = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) {
            return t.contactBook().hasConversationConsent(deviceId);
        });
    };
    ports.waitingForConversationConsent = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) { return t.waitingForConversationConsent(deviceId); });
    };
    ports.needsConversationResumption = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) { return t.needsConversationResumption(deviceId); });
    };
    ports.conversationResumed = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) { return t.conversationResumed(deviceId); });
    };
    ports.identityWait = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) {
            auto& changes = t.contactTrust().identityChanges();
            const auto notice = changes.contactIdentityChange(deviceId);
            return notice && changes.isWaitingForContactIdentityChange(notice);
        });
    };
    ports.contactConfirmation = [transport](const std::string& deviceId) -> std::optional<std::string> {
        const auto held = transport.lock();
        if (!held) return std::nullopt;
        try {
            const auto confirmation = held->contactTrust().inPerson().contactConfirmationFor(deviceId);
            if (!confirmation) return std::nullopt;
            return confirmation->name;
        } catch (const StateError&) {
            return std::nullopt;
        }
    };
    ports.identityNotice = [transport](const std::string& deviceId) -> std::optional<IdentityNoticeState> {
        try {
            return identityNoticeState(transport, deviceId);
        } catch (const StateError&) {
            return std::nullopt;
        }
    };
    ports.identityCardPorts = [&services](const std::string& deviceId,
                                          std::function<ContactRenewalScene::Feedback()> feedback,
                                          std::function<bool()> current) {
        return identityChangeCardPorts(services, deviceId, std::move(feedback), std::move(current));
    };
    ports.identityRetry = [transport](const std::string& deviceId) {
        return identityChangeRetry(transport, deviceId);
    };
    ports.privateInternetExpiresAt = [transport](const std::string& deviceId) -> std::optional<QDateTime> {
        const auto held = transport.lock();
        if (!held) return std::nullopt;
        try {
            const auto until = held->privateInternetExpiresAt(deviceId);
            if (!until) return std::nullopt;
            const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(until->time_since_epoch());
            return QDateTime::fromMSecsSinceEpoch(milliseconds.count(), Qt::UTC);
        } catch (const StateError&) {
            return std::nullopt;
        }
    };
    ports.openPrivateInternet = [ui](std::string deviceId) {
        if (const auto held = ui.lock()) {
            held->openDialog(QUrl(QString::fromLatin1(kPrivateInternetSheetUrl)),
                             {{QStringLiteral("peer"), QString::fromStdString(deviceId)}});
        }
    };
    ports.liveVideoOffered = askLiveVideo(liveVideo, &ContactLiveVideoPort::liveVideoOffered);
    ports.isBlacklisted = [blacklist](const std::string& deviceId) {
        const auto held = blacklist.lock();
        return held && held->isBlacklisted(deviceId);
    };
    ports.contactsRestricted = [access] {
        const auto held = access.lock();
        return held && held->restricted.value();
    };
    ports.isAuthorizedContact = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) {
            return t.contactBook().isAuthorizedContact(deviceId);
        });
    };
    ports.showsPrivateMessage = [repository](const Message& message) {
        const auto held = repository.lock();
        return !held || held->showsPrivateMessage(message, message.fromDeviceId);
    };
    ports.hasReactionChannel = [reactions](const std::string& deviceId) {
        const auto held = reactions.lock();
        return held && held->hasReactionChannel(deviceId);
    };
    ports.recording = [audio] {
        const auto held = audio.lock();
        return held && held->isRecording().value();
    };
    ports.recordingSeconds = [audio] {
        const auto held = audio.lock();
        return held ? held->recordingSeconds().value() : 0;
    };
    ports.quoteTarget = [messaging](std::string deviceId, std::string uniqueId) -> QCoro::Task<std::optional<Message>> {
        const auto held = messaging.lock();
        if (!held) co_return std::nullopt;
        auto looking = held->getPrivateQuoteTarget(std::move(deviceId), std::move(uniqueId));
        co_return co_await looking;
    };
    ports.sendReaction = [messaging](std::string deviceId, std::string uniqueId,
                                     std::optional<PrivateReactionChoice> choice,
                                     AdmissionCheck current) -> QCoro::Task<void> {
        const auto held = messaging.lock();
        if (!held) throw StateError("Messaging is closed");
        auto sending = held->sendPrivateReaction(std::move(deviceId), std::move(uniqueId), choice, std::move(current));
        co_await sending;
    };
    ports.requestDevice = [devices](std::string deviceId, std::string endpoint, std::function<void()>) {
        const auto held = devices.lock();
        if (!held) return;
        const std::weak_ptr<DevicesController> weak = held;
        auto refresh = [weak] {
            if (const auto current = weak.lock()) current->refreshDisplayedList();
        };
        // Owned by the devices controller's own request bookkeeping; the
        // list refreshes once connected and when the request ends.
        [](std::shared_ptr<DevicesController> controller, std::string id, std::string key,
           std::function<void()> done) -> QCoro::Task<void> {
            auto requesting = controller->requestDevice(id, key, done, [done](const std::string&) { done(); }, nullptr);
            co_await requesting;
            done();
        }(held, std::move(deviceId), std::move(endpoint), std::move(refresh));
    };
    ports.foregroundFocus = [] { return appHasForegroundFocus(); };
    ports.contentVisible = [ui] {
        const auto held = ui.lock();
        return held && held->hasVisibleContent();
    };
    ports.captureVisibleContent = [ui]() -> std::function<bool()> {
        const auto held = ui.lock();
        if (!held) return [] { return false; };
        return held->captureVisibleContent();
    };
    ports.homeArea = [ui]() -> std::function<void(std::optional<QString>)> {
        const auto held = ui.lock();
        if (!held || !held->openPeople() || !held->hasContext() || !dynamic_cast<ScreensRoot*>(held->root())) return {};
        return [ui](std::optional<QString> renewalName) {
            const auto current = ui.lock();
            if (!current || !current->openPeople() || !current->hasContext()) return;
            auto* root = dynamic_cast<ScreensRoot*>(current->root());
            if (root == nullptr) return;
            // The area tab is the home's, under every other route.
            Navigator& navigator = root->navigator();
            while (navigator.depth() > 1 && navigator.pop()) {
            }
            current->openPeople()(std::move(renewalName));
        };
    };
    ports.message = [ui](const QString& title, const QString& text) {
        if (const auto held = ui.lock()) held->message(title.toStdString(), text.toStdString());
    };
    ports.snack = [ui](const QString& text) {
        if (const auto held = ui.lock()) held->message(std::string(), text.toStdString());
    };
    ports.reactionFailed = [ui] {
        if (const auto held = ui.lock()) showReactionSendFailure(*held);
    };
    ports.watchRecorder = [audio](std::function<void()> changed) {
        std::vector<QPropertyNotifier> notifiers;
        if (const auto held = audio.lock()) {
            notifiers.push_back(held->isRecording().addNotifier(changed));
            notifiers.push_back(held->recordingSeconds().addNotifier(changed));
        }
        return notifiers;
    };
    ports.watch = [devices, transport, access, liveVideo](std::function<void()> changed) {
        std::vector<QPropertyNotifier> notifiers;
        if (const auto held = devices.lock()) {
            notifiers.push_back(held->displayedDevices.addNotifier(changed));
            notifiers.push_back(held->knownDevices.addNotifier(changed));
            notifiers.push_back(held->nearbyDevices.addNotifier(changed));
        }
        if (const auto held = access.lock()) notifiers.push_back(held->restricted.addNotifier(changed));
        if (const auto held = transport.lock()) {
            notifiers.push_back(held->pairing().requests().connectionRequests.addNotifier(changed));
            notifiers.push_back(held->contactState().bindablePairingRevision().addNotifier(changed));
            notifiers.push_back(held->lifecycle().bindableIntroductionRevision().addNotifier(changed));
            // The foot's internet-delivery row.
            notifiers.push_back(held->privateInternet().bindablePrivateInternetRevision().addNotifier(changed));
        }
        // And its live-video row.
        if (const auto held = liveVideo.lock()) notifiers.push_back(held->watchOffers(changed));
        return notifiers;
    };
    ports.pendingRequests = [transport]() -> std::vector<std::shared_ptr<PeerConnectionRequest>> {
        const auto held = transport.lock();
        if (!held) return {};
        try {
            return held->pairing().requests().connectionRequests.value();
        } catch (const StateError&) {
            return {};
        }
    };
    ports.openRequest = [ui, transport](std::shared_ptr<PeerConnectionRequest> request) {
        const auto shown = ui.lock();
        const auto held = transport.lock();
        if (!shown || !held) return;
        [](std::shared_ptr<AppUi> on, std::shared_ptr<ChatScreenTransport> service,
           std::shared_ptr<PeerConnectionRequest> chosen) -> QCoro::Task<void> {
            auto showing = showPairingDialog(*on, std::move(service), std::move(chosen));
            co_await showing;
        }(shown, held, std::move(request));
    };
    ports.consentExpired = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) { return t.hasExpiredConversationConsent(deviceId); });
    };
    ports.hasVerifiedIdentity = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) {
            return t.contactBook().hasVerifiedIdentity(deviceId);
        });
    };
    ports.hasKnownIdentity = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) {
            return t.contactBook().hasKnownIdentity(deviceId);
        });
    };
    ports.verificationPending = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) {
            for (const auto& request : t.pairing().requests().connectionRequests.value()) {
                const auto& fields = request->fields();
                if (fields.verificationOnly && fields.outgoing && fields.deviceId == deviceId) return true;
            }
            return false;
        });
    };
    ports.secureReady = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) { return t.isSecureReady(deviceId); });
    };
    ports.contactCard = [transport, &services](const std::string& deviceId) -> std::optional<ChatCardReadiness> {
        if (!services.contains<ContactDetailsProfile>()) return std::nullopt;
        const auto held = transport.lock();
        if (!held) return std::nullopt;
        try {
            if (!held->contactCards().canExchangePrivateContactCard(deviceId)) return std::nullopt;
            switch (held->contactCards().privateContactCardReadiness(deviceId)) {
            case transport::ContactCardReadiness::ready: return ChatCardReadiness::ready;
            case transport::ContactCardReadiness::nearbyRequired: return ChatCardReadiness::nearbyRequired;
            default: return ChatCardReadiness::updateRequired;
            }
        } catch (const StateError&) {
            return std::nullopt;
        }
    };
    ports.introductions = [transport](const std::string& deviceId) {
        return askTransport(transport, [&](ChatScreenTransport& t) { return !t.introductionChoices(deviceId).empty(); });
    };
    ports.introducer = [transport](const std::string& deviceId) -> std::optional<std::string> {
        const auto held = transport.lock();
        if (!held) return std::nullopt;
        try {
            const auto presenter = held->introducedBy(deviceId);
            if (!presenter) return std::nullopt;
            for (const PeerProfile& known : held->contactBook().knownContacts()) {
                if (known.id == *presenter) return known.name;
            }
        } catch (const StateError&) {
        }
        return std::nullopt;
    };
    ports.introductionStatus = [transport](const std::string& deviceId) -> std::optional<IntroductionStatus> {
        const auto held = transport.lock();
        if (!held) return std::nullopt;
        try {
            return held->contactIntroductions().presentationFor(deviceId);
        } catch (const StateError&) {
            return std::nullopt;
        }
    };
    ports.profileAvailable = [graph = &services](const std::string& deviceId) {
        return socialProfileEntryAvailable(*graph, deviceId);
    };
    // Its chat button only closes the profile: the conversation is under it.
    ports.openProfile = [graph = &services](const Device& device) {
        openSocialPeerProfile(*graph, SocialPeerProfileOpening{device, [] {}, {}});
    };
    ports.openTalkie = [graph = &services](std::string deviceId, std::string name) {
        openPrivateTalkie(*graph, std::move(name), std::move(deviceId));
    };
    ports.openLiveVideo = [graph = &services](std::string deviceId, std::string name) {
        openLiveVideo(*graph, std::move(deviceId), std::nullopt, std::move(name));
    };
    ports.menu = std::make_shared<GraphChatMenu>(services);
    ports.introduce = [ui, transport, texts = graphTexts(services)](std::string deviceId, std::string name) {
        const auto shown = ui.lock();
        const auto held = transport.lock();
        if (!shown || !held) return;
        [](std::shared_ptr<AppUi> on, AppLocalizations catalogue, IntroductionSheetPorts sheet, std::string subjectName,
           std::string subjectId) -> QCoro::Task<void> {
            auto introducing = showContactIntroduction(*on, std::move(catalogue), std::move(sheet),
                                                       std::move(subjectName), std::move(subjectId));
            co_await introducing;
        }(shown, texts, introductionSheetPorts(held, deviceId), std::move(name), deviceId);
    };
    // The sheet is one of the navigator's screens, so that it ends with the
    // navigator like the conversation does.
    ports.exchangeContactCard = [ui, graph = &services](std::string deviceId, std::string name) {
        const auto held = ui.lock();
        if (!held || !held->root()) return;
        screensRootOf(*held).navigator().startScreen(
            [graph, id = std::move(deviceId), shown = std::move(name)] {
                return showContactCardExchange(*graph, contactCardExchangePortsOf(*graph), shown, id);
            },
            "contact card exchange");
    };
    ports.confirm = [ui, texts = graphTexts(services)](QString title, QString text, QString confirm) -> QCoro::Task<bool> {
        const auto held = ui.lock();
        if (!held) co_return false;
        std::vector<AlertAction> actions{{QStringLiteral("cancel"), texts.cancel()}, {QStringLiteral("yes"), confirm}};
        auto asking = showAlertDialogBox(*held, std::move(title), std::move(text), std::move(actions));
        const std::optional<QString> answer = co_await asking;
        co_return answer && *answer == QStringLiteral("yes");
    };
    ports.requestVerification = [transport](std::string deviceId) -> QCoro::Task<void> {
        const auto held = transport.lock();
        if (!held) throw StateError("Transport is closed");
        auto requesting = held->requestVerification(std::move(deviceId));
        co_await requesting;
    };
    ports.blockDevice = [devices](std::string deviceId) -> QCoro::Task<void> {
        const auto held = devices.lock();
        if (!held) throw StateError("Devices are closed");
        auto blocking = held->blockDevice(std::move(deviceId));
        co_await blocking;
    };
    ports.captureRenewal = [transport](const std::string& deviceId)
        -> std::function<QCoro::Task<bool>(std::function<bool()> gesture)> {
        const auto held = transport.lock();
        if (!held) return {};
        try {
            auto renewal = held->pairing().consent().captureConversationRenewal(deviceId);
            if (!renewal) return {};
            return *renewal;
        } catch (const StateError&) {
            return {};
        }
    };
    ports.pickExpress = [ui, texts = graphTexts(services)](QString recipient) -> QCoro::Task<std::optional<ExpressMessage>> {
        const auto held = ui.lock();
        if (!held) co_return std::nullopt;
        static SystemTimerFactory timers;
        auto picking = showExpressPicker(*held, texts, timers, std::move(recipient));
        co_return co_await picking;
    };
    ports.meetingPoint = [ui, texts = graphTexts(services), access](QString recipient)
        -> QCoro::Task<std::optional<std::pair<std::string, std::optional<SharedLocation>>>> {
        const auto held = ui.lock();
        if (!held) co_return std::nullopt;
        auto asking = showMeetingPointDialog(*held, texts, std::move(recipient), [access] {
            const auto current = access.lock();
            return current && !current->restricted.value();
        });
        const std::optional<MeetingPointDraft> draft = co_await asking;
        if (!draft) co_return std::nullopt;
        co_return std::make_pair(draft->wireText(), draft->location);
    };
    ports.viewShown = [&services](QQuickItem* view) {
        if (!view || !view->window() || !qmlEngine(view) || !services.contains<ConversationPickers>()) return;
        if (auto* pickers = dynamic_cast<QuickConversationPickers*>(services.read<ConversationPickers>().get())) {
            pickers->setWindow(qmlEngine(view), view->window());
        }
    };
    ports.readTranslationSource = [&services](std::string deviceId) {
        return readTranslationSourceOf(services, std::move(deviceId));
    };
    ports.chooseTranslationSource = [ui, texts = graphTexts(services)](QStringList offered,
                                                                       std::optional<QString> selected) {
        return chooseTranslationSourceSheet(ui, texts, std::move(offered), std::move(selected));
    };
    ports.translationPreferences = [&services] { return services.contains<TranslationPreferences>(); };
    ports.changeTranslationSource = [&services](std::string deviceId, std::optional<std::string> current) {
        return changeConversationTranslationSource(
            services,
            TranslationConversationKey{std::move(deviceId), TranslationConversationKind::privateConversation},
            std::move(current));
    };
    ports.privateInternetEnabled = [transport] {
        return askTransport(transport, [](ChatScreenTransport& t) { return t.privateInternetEnabled(); });
    };
    ports.liveVideoAllowed = askLiveVideo(liveVideo, &ContactLiveVideoPort::liveVideoAllowed);
    ports.canRenewLiveVideo = askLiveVideo(liveVideo, &ContactLiveVideoPort::canRenewLiveVideo);
    ports.attachBubble = [&services](ChatBubbleController& bubble) { bubble.attach(services); };
    ports.attachCard = [&services](ContactCardBubbleController& card) { card.attach(services); };
    return ports;
}

namespace {

// The screen's state lives as long as its route, and as long as its page:
// the route settles before the page's pop transition ends, and the page's
// bindings read the controller until the page itself is destroyed. When the
// navigator goes from under the route, the wait ends at once and the
// controller goes with its page, or at once without one.
QCoro::Task<void> keepChatController(Navigator& navigator, std::unique_ptr<ChatController> held,
                                     Navigator::Pushed pushed) {
    try {
        auto closing = navigator.routeClosed(pushed);
        co_await closing;
    } catch (const OperationCancelled&) {
        // The navigator was unmounted or destroyed.
    }
    if (QQuickItem* view = held->view()) held.release()->setParent(view);
}

}  // namespace

std::optional<SharedResult<QVariant>> pushChat(AppServices& services, Device device) {
    if (!services.contains<AppUi>() || !services.contains<MessagesController>()) return std::nullopt;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    if (!ui->root()) return std::nullopt;
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    auto shown = std::make_shared<std::optional<Navigator::RouteId>>();
    ChatPorts ports = chatPorts(services);
    ports.routeCurrent = [guarded, shown] { return guarded && *shown && guarded->isCurrent(**shown); };
    // The finding search opens over the conversation's own page, once the
    // root has made it.
    auto findingView = std::make_shared<std::shared_ptr<const QPointer<QObject>>>();
    ports.findingAvailable = [graph = &services](const std::string& deviceId) {
        return findingSearchOffered(*graph, deviceId);
    };
    ports.openFinding = [findingView, guarded](std::string deviceId, std::string name) {
        if (!guarded || !*findingView || !**findingView) return;
        const FindingCaller caller = FindingCaller::of((**findingView).data());
        guarded->startScreen(
            [caller, deviceId, name] { return showFindingSearch(caller, QString::fromStdString(name), deviceId); },
            "finding search from the conversation");
    };
    auto controller = std::make_unique<ChatController>(services.read<MessagesController>(), std::move(device),
                                                       std::move(ports), graphTexts(services));
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kChatPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) return std::nullopt;
    *shown = pushed->id;
    *findingView = pushed->view;
    const auto route = pushed->id;
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), route](quint64 id, bool) {
                         if (id == route) raw->routeChanged();
                     });
    QObject::connect(controller.get(), &ChatController::closeRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    QObject::connect(ui.get(), &AppUi::contentVisibleChanged, controller.get(),
                     [raw = controller.get()](bool) { raw->contentVisibilityChanged(); });
    navigator.startScreen(
        [on = &navigator, held = std::move(controller), shownRoute = *pushed]() mutable {
            return keepChatController(*on, std::move(held), shownRoute);
        },
        "chat");
    return pushed->result;
}

QCoro::Task<void> showChat(AppServices& services, Device device) {
    const auto pushed = pushChat(services, std::move(device));
    if (!pushed) co_return;
    const SharedResult<QVariant> closed = *pushed;
    co_await closed;
}

void openChat(AppServices& services, const Device& device) { pushChat(services, device); }

void openChat(AppServices& services, const std::string& deviceId) {
    Device device;
    device.id = deviceId;
    if (services.contains<DevicesController>()) {
        const auto devices = services.read<DevicesController>();
        if (auto found = listedDevice(devices->discoveredDevices(), deviceId)) {
            device = *found;
        } else if (auto known = listedDevice(devices->knownDevices.value(), deviceId)) {
            device = *known;
        }
    }
    openChat(services, device);
}

std::optional<SharedResult<QVariant>> ChatScreens::openConversation(const Device& device) {
    return pushChat(m_services, device);
}

}  // namespace ulvox
