// What the conversation screen reads and asks of the graph besides the
// messages controller, as named ports grouped by what answers them: the
// contact's facts (the transport, the contact book, the devices), the
// actions taken with the contact, the conversation's messages and
// translation, the other screens it opens, the route it stands on, the
// dialogs it shows, the bubbles' binding and the voice recorder.
//
// A method an implementation leaves out answers the safe way (no consent,
// not current, nothing offered, nothing shown), so a test's fake answers
// only what its case reads. The graph's implementations are in
// chat_screen.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QDateTime>
#include <QPropertyNotifier>
#include <QString>
#include <QStringList>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/groups/express_message.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/screens/chat/chat_menu.h"
#include "ulvoxen_app/screens/people/contact_renewal_scene.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/identity_change_ports.h"

class QQuickItem;

namespace ulvox {

class ChatBubbleController;
class ContactCardBubbleController;
class PeerConnectionRequest;

// The conversation menu's entries that open another feature's screen with
// the contact: whether the entry holds now, and its opener.
class ChatMenuPort {
public:
    virtual ~ChatMenuPort() = default;

    // The baby monitor with the contact.
    virtual bool babyMonitorAvailable(const std::string& deviceId) const = 0;
    virtual void openBabyMonitor(std::string deviceId, std::string name) = 0;
};

// The person the conversation is with, as the graph knows them now.
class ChatContactFacts {
public:
    virtual ~ChatContactFacts() = default;

    virtual std::string localDeviceId() const { return {}; }
    // The current device: among the discovered devices, else the known ones.
    virtual std::optional<Device> findDevice(const std::string& deviceId) const;
    virtual DeviceStatus deviceStatus(const std::string& deviceId) const;
    virtual bool hasConversationConsent(const std::string&) const { return false; }
    virtual bool waitingForConversationConsent(const std::string&) const { return false; }
    virtual bool consentExpired(const std::string&) const { return false; }
    virtual bool needsConversationResumption(const std::string&) const { return false; }
    virtual bool conversationResumed(const std::string&) const { return false; }
    virtual bool identityWait(const std::string&) const { return false; }
    // The person's pending confirmation of the new contact: their name.
    virtual std::optional<std::string> contactConfirmation(const std::string& deviceId) const;
    virtual std::optional<IdentityNoticeState> identityNotice(const std::string& deviceId) const;
    // Every pending connection request, in the service's order.
    virtual std::vector<std::shared_ptr<PeerConnectionRequest>> pendingRequests() const;
    virtual bool isBlacklisted(const std::string&) const { return false; }
    virtual bool contactsRestricted() const { return false; }
    virtual bool isAuthorizedContact(const std::string&) const { return false; }
    virtual bool hasReactionChannel(const std::string&) const { return false; }
    virtual bool hasVerifiedIdentity(const std::string&) const { return false; }
    virtual bool hasKnownIdentity(const std::string&) const { return false; }
    virtual bool verificationPending(const std::string&) const { return false; }
    virtual bool secureReady(const std::string&) const { return false; }
    // Someone can be introduced to the person.
    virtual bool introductions(const std::string&) const { return false; }
    // The contact card may be exchanged with the person: how ready it is.
    virtual std::optional<ChatCardReadiness> contactCard(const std::string& deviceId) const;
    // Who introduced the contact (their name, while the introduction
    // holds), and the introduction's state.
    virtual std::optional<std::string> introducer(const std::string& deviceId) const;
    virtual std::optional<IntroductionStatus> introductionStatus(const std::string& deviceId) const;
    // Until when texts may go over the Internet to the person, and whether
    // they may at all (the transport's switch).
    virtual std::optional<QDateTime> privateInternetExpiresAt(const std::string& deviceId) const;
    virtual bool privateInternetEnabled() const { return false; }
    // The person offers a live video; live media with them is allowed now;
    // a lapsed conversation's live video can be renewed.
    virtual bool liveVideoOffered(const std::string&) const { return false; }
    virtual bool liveVideoAllowed(const std::string&) const { return false; }
    virtual bool canRenewLiveVideo(const std::string&) const { return false; }
    // Calls `changed` whenever one of these facts changed; the answer keeps
    // the watch.
    virtual std::vector<QPropertyNotifier> watch(std::function<void()> changed);

protected:
    ChatContactFacts() = default;
};

// What the screen asks the transport and the devices to do with the person.
class ChatContactActions {
public:
    virtual ~ChatContactActions() = default;

    // Connects to the person's device over its endpoint.
    virtual void requestDevice(std::string deviceId, std::string endpoint);
    virtual QCoro::Task<void> requestVerification(std::string deviceId);
    virtual QCoro::Task<void> blockDevice(std::string deviceId);
    // The one-use renewal of the conversation, or none.
    virtual std::function<QCoro::Task<bool>(std::function<bool()> gesture)> captureRenewal(const std::string& deviceId);
    // The retry of a cancelled identity-change renewal; none while the
    // person cannot be reached.
    virtual std::function<QCoro::Task<bool>()> identityRetry(const std::string& deviceId);
    // The identity-change card's ports given the screen's renewal feedback
    // and route; none: the notice shows no card.
    virtual std::optional<IdentityChangeCardPorts> identityCardPorts(const std::string& deviceId,
                                                      std::function<ContactRenewalScene::Feedback()> feedback,
                                                      std::function<bool()> routeCurrent);

protected:
    ChatContactActions() = default;
};

// The conversation's messages beyond the list: what may be shown, quoted
// targets, reactions, and the automatic translation source.
class ChatConversationPort {
public:
    virtual ~ChatConversationPort() = default;

    virtual bool showsPrivateMessage(const Message&) const { return true; }
    virtual QCoro::Task<std::optional<Message>> quoteTarget(std::string deviceId, std::string uniqueId);
    // Without a reaction channel: StateError "No reaction channel".
    virtual QCoro::Task<void> sendReaction(std::string deviceId, std::string uniqueId,
                                           std::optional<PrivateReactionChoice> choice, AdmissionCheck current);
    // The conversation's stored automatic translation source, or none.
    virtual QCoro::Task<std::optional<std::string>> readTranslationSource(std::string deviceId);
    // The translation preferences are registered; the conversation's
    // translation sheet given the current automatic source: the source it
    // saved (none: translation switched off), or nothing when dismissed.
    virtual bool translationPreferences() const { return false; }
    virtual QCoro::Task<std::optional<std::optional<std::string>>> changeTranslationSource(
        std::string deviceId, std::optional<std::string> current);

protected:
    ChatConversationPort() = default;
};

// The other screens the conversation opens with its contact.
class ChatNavigation {
public:
    virtual ~ChatNavigation() = default;

    // The pairing dialog of a pending connection request.
    virtual void openRequest(std::shared_ptr<PeerConnectionRequest>) {}
    // That conversation's private-internet options.
    virtual void openPrivateInternet(std::string) {}
    virtual void introduce(std::string, std::string) {}
    virtual void exchangeContactCard(std::string, std::string) {}
    // "View profile" from the conversation, while it may be opened.
    virtual bool profileAvailable(const std::string&) const { return false; }
    virtual void openProfile(const Device&) {}
    // The finding search for the contact, while it may be entered now.
    virtual bool findingAvailable(const std::string&) const { return false; }
    virtual void openFinding(std::string, std::string) {}
    // The walkie-talkie and the live video of the conversation: whether
    // the screen opened.
    virtual bool openTalkie(std::string, std::string) { return false; }
    virtual bool openLiveVideo(std::string, std::string) { return false; }
    // The home's area tab as this screen reaches it: none while the home
    // has not registered it or no navigator is mounted. Showing it closes
    // every route above the first and shows the tab, given the name of a
    // person to renew with (none: the tab alone).
    virtual bool homeAreaAvailable() const { return false; }
    virtual void showHomeArea(std::optional<QString>) {}

protected:
    ChatNavigation() = default;
};

// The route the screen stands on and the application's window around it.
class ChatRoutePort {
public:
    virtual ~ChatRoutePort() = default;

    // The screen's route is the navigator's current one.
    virtual bool routeCurrent() const { return false; }
    virtual bool foregroundFocus() const { return true; }
    virtual bool contentVisible() const { return true; }
    // A guard that holds while the content stays visible as it is now;
    // none: nothing guards it.
    virtual std::function<bool()> captureVisibleContent() { return {}; }

protected:
    ChatRoutePort() = default;
};

// What the screen shows over itself: messages, questions and pickers.
class ChatDialogs {
public:
    virtual ~ChatDialogs() = default;

    // The application message: a bold title above the text.
    virtual void message(const QString&, const QString&) {}
    // A short snack bar, read out.
    virtual void snack(const QString&) {}
    virtual void reactionFailed() {}
    virtual QCoro::Task<bool> confirm(QString title, QString text, QString confirm);
    // The quick-message picker for the recipient; the chosen phrase or none.
    virtual bool quickMessagesOffered() const { return false; }
    virtual QCoro::Task<std::optional<ExpressMessage>> pickExpress(QString recipient);
    // The meeting-point dialog for the recipient: the message's wire text
    // and its position, or none when cancelled.
    virtual bool meetingPointOffered() const { return false; }
    virtual QCoro::Task<std::optional<std::pair<std::string, std::optional<SharedLocation>>>> meetingPoint(
        QString recipient);
    // The sheet in which the user picks a text's original language among
    // the offered tags (none when dismissed), while the bubbles offer it.
    virtual bool translationSourceOffered() const { return false; }
    virtual QCoro::Task<std::optional<QString>> chooseTranslationSource(QStringList offered,
                                                                        std::optional<QString> selected);
    // The screen's view was shown: the file pickers open over its window.
    virtual void viewShown(QQuickItem*) {}

protected:
    ChatDialogs() = default;
};

// Makes the bubbles' controllers work on the graph.
class ChatBubbleBinding {
public:
    virtual ~ChatBubbleBinding() = default;

    virtual void attachBubble(ChatBubbleController&) {}
    virtual void attachCard(ContactCardBubbleController&) {}

protected:
    ChatBubbleBinding() = default;
};

// The voice recorder's flag and seconds, which change no bubble.
class ChatRecorderPort {
public:
    virtual ~ChatRecorderPort() = default;

    virtual bool recording() const { return false; }
    // The running recording's whole seconds.
    virtual int recordingSeconds() const { return 0; }
    virtual std::vector<QPropertyNotifier> watchRecorder(std::function<void()> changed);

protected:
    ChatRecorderPort() = default;
};

// The screen's ports; a missing one answers the safe way throughout.
struct ChatPorts {
    std::shared_ptr<ChatContactFacts> contact;
    std::shared_ptr<ChatContactActions> actions;
    std::shared_ptr<ChatConversationPort> conversation;
    std::shared_ptr<ChatNavigation> navigation;
    std::shared_ptr<ChatRoutePort> route;
    std::shared_ptr<ChatDialogs> dialogs;
    std::shared_ptr<ChatBubbleBinding> bubbles;
    std::shared_ptr<ChatRecorderPort> recorder;
    // Absent: the menu offers none of its entries.
    std::shared_ptr<ChatMenuPort> menu;
};

}  // namespace ulvox
