// ChatController: the state of one private conversation's screen. It opens
// the conversation in the messages controller, keeps it while its route is
// current (a conversation opened above it and closed again leaves the
// controller without it: the screen reopens its own when it is current
// again), marks what the user sees read, asks for older pages at the top of
// the list, and lists the conversation through ChatListModel. It chooses
// the input bar, sends typed texts (with the 12,000-byte limit and the
// quoted send that stays current only while nothing it relied on changed),
// keeps the quote being answered, sends reactions one per message, and
// hands each bubble what it may offer.
//
// What it reads of the service graph comes through the named ports of
// ChatPorts (chat_ports.h), answered by the registry through chatPorts()
// and by small fakes in tests; the conversation itself is the graph's
// MessagesController.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/express_message.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/screens/chat/chat_list_model.h"
#include "ulvoxen_app/screens/chat/chat_menu.h"
#include "ulvoxen_app/screens/chat/chat_ports.h"
#include "ulvoxen_app/screens/conversation/composer_model.h"
#include "ulvoxen_app/screens/people/contact_renewal_scene.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/identity_change_ports.h"

namespace ulvox {

class AppServices;
class ChatBubbleController;
class ComposerModel;
class ContactCardBubbleController;
class MessagesController;
class PeerConnectionRequest;

// The largest typed text, as its JSON string in UTF-8 (quotation marks
// included).
inline constexpr std::size_t kChatLargestTextBytes = 12000;
// The length of the text written as a JSON string, in UTF-8 bytes.
std::size_t chatJsonStringBytes(const QString& text);

// Which bar stands under the list.
enum class ChatInputBar : std::uint8_t { recording, review, readOnly, connect, none, composer };
QString chatInputBarName(ChatInputBar bar);

// The registry's answers; what the graph lacks stays empty.
ChatPorts chatPorts(AppServices& services);

class ChatController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by openChat")
    Q_PROPERTY(QAbstractItemModel* entries READ entries CONSTANT)
    Q_PROPERTY(QString deviceId READ deviceIdText CONSTANT)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(int status READ statusValue NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY changed)
    Q_PROPERTY(QString inputBar READ inputBarName NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool attachmentBusy READ attachmentBusy NOTIFY changed)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
    Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY changed)
    Q_PROPERTY(bool hasQuote READ hasQuote NOTIFY changed)
    Q_PROPERTY(QVariant quoteText READ quoteText NOTIFY changed)
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)
    // The request cards above the list, and the waiting ones in it:
    // [{request, title, icon}].
    Q_PROPERTY(QVariantList topRequests READ topRequests NOTIFY changed)
    Q_PROPERTY(QVariantList waitingRequests READ waitingRequests NOTIFY changed)
    Q_PROPERTY(QString resumedText READ resumedText NOTIFY changed)
    Q_PROPERTY(QString introductionText READ introductionText NOTIFY changed)
    Q_PROPERTY(QVariantList attachmentEntries READ attachmentEntries NOTIFY changed)
    Q_PROPERTY(ComposerModel* composer READ composer WRITE setComposer NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(bool menuBusy READ menuBusy NOTIFY changed)
    // The app bar's avatar opens the person's profile while it may be opened.
    Q_PROPERTY(bool profileAvailable READ profileAvailable NOTIFY changed)
    Q_PROPERTY(QString profileText READ profileText NOTIFY changed)
    Q_PROPERTY(QString recordingText READ recordingText NOTIFY changed)
    Q_PROPERTY(bool voiceSendEnabled READ voiceSendEnabled NOTIFY changed)
    Q_PROPERTY(bool consentExpired READ consentExpired NOTIFY changed)
    Q_PROPERTY(bool renewalRequesting READ renewalRequesting NOTIFY changed)
    // The card under the newest message: the contact's confirmation, else
    // the identity change, else a cancelled renewal (by its own controller).
    Q_PROPERTY(QString confirmationText READ confirmationText NOTIFY changed)
    Q_PROPERTY(QObject* identityCard READ identityCard NOTIFY footCardsChanged)
    Q_PROPERTY(QObject* cancelledCard READ cancelledCard NOTIFY footCardsChanged)
    Q_PROPERTY(QString privateInternetText READ privateInternetText NOTIFY changed)
    Q_PROPERTY(bool liveVideoShown READ liveVideoShown NOTIFY changed)
public:
    ChatController(std::shared_ptr<MessagesController> messages, Device device, ChatPorts ports,
                   AppLocalizations texts, QObject* parent = nullptr);
    // Closed: the conversation leaves the messages controller when it is
    // still this screen's.
    ~ChatController() override;

    QAbstractItemModel* entries() { return &m_entries; }
    ChatListModel& list() { return m_entries; }
    const std::string& deviceId() const { return m_device.id; }
    QString deviceIdText() const { return QString::fromStdString(m_device.id); }
    // The current device: the screen's device as the devices controller
    // knows it now, else as it was opened.
    Device currentDevice() const;
    QString name() const;
    DeviceStatus status() const;
    int statusValue() const { return static_cast<int>(status()); }
    QString statusText() const;
    bool compact() const { return m_compact; }
    void setCompact(bool compact);
    ChatInputBar inputBar() const;
    QString inputBarName() const { return chatInputBarName(inputBar()); }
    bool canSend() const;
    bool sending() const { return m_sending; }
    bool attachmentBusy() const;
    bool connectEnabled() const { return !currentDevice().endpointId.empty(); }
    bool loadingMore() const;
    bool hasQuote() const { return m_quote.has_value(); }
    // The quote's text, or nothing while it is unavailable.
    QVariant quoteText();
    QString waitingText() const;
    // "Waiting for … to confirm" while the person has yet to confirm the
    // new contact, else empty.
    QString confirmationText() const;
    bool hasConfirmation() const;
    ContactIdentityChangeCardController* identityCard() const { return m_identityCard.get(); }
    ContactRenewalCancelledCardController* cancelledCard() const { return m_cancelledCard.get(); }
    // A card stands under the newest message (the input bar is told).
    bool footCardShown() const { return hasConfirmation() || m_identityCard || m_cancelledCard; }
    ContactRenewalScene& renewalScene() { return *m_scene; }
    // "Internet delivery is available until …", or empty (also when compact).
    QString privateInternetText() const;
    Q_INVOKABLE void privateInternetChosen();
    bool liveVideoShown() const;
    Q_INVOKABLE void liveVideoChosen();
    QVariantList topRequests() const { return requestCards(false); }
    QVariantList waitingRequests() const { return requestCards(true); }
    // A request card was tapped: its pairing dialog, while it is pending.
    Q_INVOKABLE void requestChosen(QObject* request);
    QString resumedText() const;
    // "Introduced by … · Not verified · <status>", or empty; none when compact.
    QString introductionText() const;
    QVariantList attachmentEntries() const;
    ComposerModel* composer() const { return m_composer; }
    void setComposer(ComposerModel* composer);
    QVariantMap texts() const;
    const std::optional<std::string>& quote() const { return m_quote; }

    // The screen was shown: open the conversation, then mark it read.
    Q_INVOKABLE void start();
    // The page's item, once it is in its window.
    Q_INVOKABLE void setView(QQuickItem* view) {
        m_view = view;
        m_ports.dialogs->viewShown(view);
    }
    // The page's item while it exists; null before setView and once it went.
    QQuickItem* view() const { return m_view; }
    // The route became current or was covered.
    Q_INVOKABLE void routeChanged();
    // The application's content visibility changed.
    void contentVisibilityChanged();
    // The list reached its top end (the oldest loaded message).
    Q_INVOKABLE void scrolledToTop();
    Q_INVOKABLE void chooseQuote(const QString& uniqueId);
    Q_INVOKABLE void clearQuote();
    // The composer's send.
    Q_INVOKABLE void send();
    Q_INVOKABLE void connectDevice();
    // "gallery" or "file".
    Q_INVOKABLE void attach(const QString& entry);
    // The composer's quick-message button: the picker, then the phrase.
    Q_INVOKABLE void express();
    // The id is a copy: marking the message pending changes its row, and the
    // bubble that asked takes new inputs, dropping the callback that held it.
    void react(std::string uniqueId, std::optional<PrivateReactionChoice> choice);

    // The app bar's menu, built each time it opens: [{value, label,
    // detail, enabled, key}].
    std::vector<ChatMenuEntry> menuEntries() const;
    const std::optional<std::string>& translationSource() const { return m_translationSource; }
    Q_INVOKABLE QVariantList menu() const;
    // Runs the entry's action; one at a time.
    Q_INVOKABLE void menuChosen(const QString& value);
    bool profileAvailable() const { return m_ports.navigation->profileAvailable(m_device.id); }
    QString profileText() const { return m_texts.socialProfileShowProfile(); }
    Q_INVOKABLE void openProfile();
    bool menuBusy() const { return m_menuBusy; }

    // The renewal prompt: the one at the bottom of the list while consent
    // expired (an empty id), or the one under the retained text.
    bool consentExpired() const;
    bool renewalRequesting() const { return m_renewalRequesting; }
    Q_INVOKABLE QString renewalText(const QString& uniqueId) const;
    Q_INVOKABLE bool renewalOffered(const QString& uniqueId) const;
    // "Ask again".
    Q_INVOKABLE void askAgain(const QString& uniqueId);

    // Voice notes: the composer's voice button and the recording bar's stop
    // (a press while a start runs does nothing), the bars' delete, and the
    // review bar's send.
    Q_INVOKABLE void voicePressed();
    Q_INVOKABLE void cancelVoice();
    Q_INVOKABLE void sendVoice();
    // "12s" while recording.
    QString recordingText() const;
    bool voiceSendEnabled() const;
    // Called when the recorder's state changed.
    void recorderChanged() { refresh(); }

    // What a bubble shows and offers for the listed message.
    void fillBubble(ChatBubbleController& bubble, const std::string& uniqueId);
    void fillCard(ContactCardBubbleController& card, const std::string& uniqueId);
    void attachBubble(ChatBubbleController& bubble) {
        m_ports.bubbles->attachBubble(bubble);
    }
    void attachCard(ContactCardBubbleController& card) {
        m_ports.bubbles->attachCard(card);
    }

    bool quoteReadable() const;
    bool quoteAllowed() const;
    bool quoteVisible(const Message& message) const;
    // A sent own text the contact has not received.
    bool isRetainedText(const Message& message) const;
    // Work the screen started and that still runs.
    std::size_t pendingWork() const { return m_tasks.pendingCount(); }

    // The text being written (the composer's, when one is bound).
    QString entryText() const;
    void setEntryText(const QString& text);

Q_SIGNALS:
    void changed();
    // Another identity-change or cancelled-renewal card, or none.
    void footCardsChanged();
    void scrollToBottom(bool animated);
    // The app bar's back button.
    void closeRequested();
    // The composer's field shows this text.
    void entryReplaced(const QString& text);

private:
    bool routeCurrent() const { return m_ports.route->routeCurrent(); }
    bool foregroundFocus() const { return m_ports.route->foregroundFocus(); }
    bool consent() const { return m_ports.contact->hasConversationConsent(m_device.id); }
    bool holdsConversation() const;
    void showMessage(const QString& title, const QString& text);
    void refresh();
    void updateRetained();
    std::optional<QString> quoteCard(const std::string& uniqueId);
    QCoro::Task<void> openSteps();
    QCoro::Task<void> loadTranslationSource();
    QCoro::Task<void> changeTranslationSource();
    // Brings the renewal prompt at the bottom of the list into view while
    // it is shown, the route current and the application focused.
    void showConversationRenewal();
    QCoro::Task<void> quotedSend(QString typed, QString trimmed, std::string quote, std::function<bool()> guard);
    QCoro::Task<void> reactionSteps(std::string uniqueId, std::optional<PrivateReactionChoice> choice);
    QCoro::Task<void> lookUpQuote(std::string uniqueId);
    QCoro::Task<void> menuSteps(std::string value);
    QCoro::Task<void> voiceSteps(bool stop);
    QCoro::Task<void> expressSteps();
    QCoro::Task<void> meetingSteps();
    QCoro::Task<void> renewalSteps(std::string uniqueId,
                                   std::function<QCoro::Task<bool>(std::function<bool()> gesture)> action);
    // "Ask again" with no renewal to send: the area tab, for the person.
    void toTheArea();
    bool babyMonitorAvailable() const { return m_ports.menu && m_ports.menu->babyMonitorAvailable(m_device.id); }
    std::function<void()> sizeLimitPrompt();
    QVariantList requestCards(bool waiting) const;
    std::vector<std::shared_ptr<PeerConnectionRequest>> pendingRequests() const;
    // The confirmation, identity-change and cancelled-renewal cards as the
    // transport and the renewal scene tell them now.
    void updateFootCards();
    bool identityWaiting() const;

    std::shared_ptr<MessagesController> m_messages;
    Device m_device;
    ChatPorts m_ports;
    AppLocalizations m_texts;
    ChatListModel m_entries;
    // The automatic translation source handed to every bubble; the
    // generation lets a later change win over an older load.
    std::optional<std::string> m_translationSource;
    std::uint64_t m_translationGeneration = 0;
    QPointer<ComposerModel> m_composer;
    QPointer<QQuickItem> m_view;
    QString m_entry;
    bool m_compact = false;
    bool m_sending = false;
    bool m_menuBusy = false;
    bool m_voiceBusy = false;
    bool m_renewalRequesting = false;
    bool m_started = false;
    bool m_wasCurrent = false;
    std::optional<std::string> m_quote;
    std::function<bool()> m_quoteGuard;
    std::uint64_t m_quoteGeneration = 0;
    // Quoted ids looked up: none while the lookup runs or when it found nothing.
    std::map<std::string, std::optional<Message>> m_quoteTargets;
    std::vector<QMetaObject::Connection> m_connections;
    std::vector<QPropertyNotifier> m_notifiers;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    std::unique_ptr<ContactRenewalScene> m_scene;
    const void* m_identityNotice = nullptr;
    std::unique_ptr<ContactIdentityChangeCardController, void (*)(QObject*)> m_identityCard{nullptr, &deleteLaterObject};
    std::function<bool()> m_cancelledCurrent;
    std::unique_ptr<ContactRenewalCancelledCardController, void (*)(QObject*)> m_cancelledCard{nullptr,
                                                                                               &deleteLaterObject};
    TaskOwner m_tasks;
    static void deleteLaterObject(QObject* object) {
        if (object) object->deleteLater();
    }
};

}  // namespace ulvox
