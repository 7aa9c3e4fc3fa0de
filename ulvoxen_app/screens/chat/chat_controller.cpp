/*
 * Drives one conversation screen: message list, contact facts, recorder and route state become
 * what the view shows, and taps become calls on the ports and on the shared MessagesController.
 * refresh() is the common step after a change: it updates the foot cards, passes the send state to
 * the composer and emits changed(). Longer actions run as coroutines in m_tasks, and those that go
 * on using the screen after a wait first test the weak alive token. start() opens the
 * conversation; because another screen can take the MessagesController over, holdsConversation()
 * tells whether its current conversation is still this one.
 */
#include "ulvoxen_app/screens/chat/chat_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>
#include <QDateTime>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/contact_card_bubble_controller.h"
#include "ulvoxen_app/screens/chat/chat_request_cards.h"
#include "ulvoxen_app/screens/conversation/composer_model.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/utils/express_labels.h"

namespace ulvox {

// Counts the UTF-8 bytes the text takes as a JSON string without building that string. For the
// three characters a, quotation mark and é the sum is 2 + 1 + 2 + 2 = 7: the enclosing marks, one
// plain byte, an escaped mark and a two-byte letter.
std::size_t chatJsonStringBytes(const QString& text) {
    std::size_t bytes = 2;  // the quotation marks
    const auto units = text.size();
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit == u'"' || unit == u'\\') {
            bytes += 2;
        } else if (unit == u'\b' || unit == u'\f' || unit == u'\n' || unit == u'\r' || unit == u'\t') {
            // These five have two-character escapes and must be tested before the general control
            // range, which would count a newline as 6 instead of 2.
            bytes += 2;
        } else if (unit < 0x20) {
            bytes += 6;  // \u00XX
        } else if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < units && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            // A surrogate pair is one code point of four UTF-8 bytes. Skipping the low half keeps
            // it from being counted again as three, so a single emoji gives 2 + 4 = 6.
            bytes += 4;
            ++i;
        } else {
            // Every other unit, a lone surrogate too (written as U+FFFD).
            bytes += 3;
        }
    }
    return bytes;
}

QString chatInputBarName(ChatInputBar bar) {
    // No default case, so a compiler can warn when an enumerator is added without a name; the
    // empty string at the end is for a value outside the enumeration.
    switch (bar) {
    case ChatInputBar::recording: return QStringLiteral("recording");
    case ChatInputBar::review: return QStringLiteral("review");
    case ChatInputBar::readOnly: return QStringLiteral("readOnly");
    case ChatInputBar::connect: return QStringLiteral("connect");
    case ChatInputBar::none: return QStringLiteral("none");
    case ChatInputBar::composer: return QStringLiteral("composer");
    }
    return {};
}

namespace {

// The ports a screen was given none of: every answer the safe one.
struct UnansweredContact final : ChatContactFacts {};
struct UnansweredActions final : ChatContactActions {};
struct UnansweredConversation final : ChatConversationPort {};
struct UnansweredNavigation final : ChatNavigation {};
struct UnansweredRoute final : ChatRoutePort {};
struct UnansweredDialogs final : ChatDialogs {};
struct UnansweredBubbles final : ChatBubbleBinding {};
struct UnansweredRecorder final : ChatRecorderPort {};

template <typename Unanswered, typename Port>
void answer(std::shared_ptr<Port>& port) {
    // Only a null port is replaced, so the ports filled here can be called later without a null
    // test.
    if (!port) port = std::make_shared<Unanswered>();
}

ChatPorts answered(ChatPorts ports) {
    answer<UnansweredContact>(ports.contact);
    answer<UnansweredActions>(ports.actions);
    answer<UnansweredConversation>(ports.conversation);
    answer<UnansweredNavigation>(ports.navigation);
    answer<UnansweredRoute>(ports.route);
    answer<UnansweredDialogs>(ports.dialogs);
    answer<UnansweredBubbles>(ports.bubbles);
    answer<UnansweredRecorder>(ports.recorder);
    return ports;
}

}  // namespace

ChatController::ChatController(std::shared_ptr<MessagesController> messages, Device device, ChatPorts ports,
                               AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_messages(std::move(messages)),
      m_device(std::move(device)),
      m_ports(answered(std::move(ports))),
      m_texts(std::move(texts)) {
    // The predicate holds the conversation port itself, not the controller, so calling it does not
    // depend on this object.
    m_entries.setShows([conversation = m_ports.conversation](const Message& message) {
        return conversation->showsPrivateMessage(message);
    });
    // The entries read the MessagesController's own list through this pointer; m_messages must
    // therefore stay held as long as they do.
    m_entries.setMessages(&m_messages->messages());
    const LocaleCode locale = LocaleCode::parse(m_texts.localeName());
    m_entries.setDayFormat([locale](const QDate& day) {
        // Noon instead of midnight: in some time zones the clock change skips midnight, and a time
        // that does not exist could move to another hour or day.
        const QDateTime when(day, QTime(12, 0));
        const auto written = formatDateSkeleton(locale, u"yMMMMEEEEd", when);
        return written ? *written : day.toString(Qt::ISODate);
    });
    // The retained row is worked out first, because refresh() makes the view and the composer ask
    // inputBar(), which reads it.
    m_connections.push_back(connect(m_messages.get(), &MessagesController::changed, this, [this] {
        updateRetained();
        refresh();
    }));
    m_connections.push_back(connect(m_messages.get(), &MessagesController::events, this,
                                    [this] { Q_EMIT scrollToBottom(true); }));
    // Bubbles depend on contact facts too, such as consent and the reaction channel, so all rows
    // are marked as touched and not just the header.
    m_notifiers = m_ports.contact->watch([this] {
        m_entries.touchAll();
        updateRetained();
        refresh();
    });
    // Kept in the same list as the contact notifiers, so the destructor drops both with one clear.
    for (auto& notifier : m_ports.recorder->watchRecorder([this] { refresh(); })) {
        m_notifiers.push_back(std::move(notifier));
    }
    ContactRenewalScene::Host host;
    // The scene's callbacks test this token before they use the controller; the order inside the
    // conditions matters, since routeCurrent() is a member call.
    const std::weak_ptr<const int> alive = m_alive;
    host.mounted = [alive] { return !alive.expired(); };
    host.routeCurrent = [this, alive] { return !alive.expired() && routeCurrent(); };
    host.captureVisibleContent = [route = m_ports.route]() -> ContactRenewalScene::Check {
        auto guard = route->captureVisibleContent();
        // An empty guard is replaced by a check that is constantly true, so the scene can call
        // what it gets without testing it.
        if (!guard) return [] { return true; };
        return guard;
    };
    m_scene = std::make_unique<ContactRenewalScene>(std::move(host));
    connect(m_scene.get(), &ContactRenewalScene::changed, this, [this] {
        updateRetained();
        refresh();
    });
    // Needs m_scene, which updateFootCards asks for a cancelled renewal, so it comes after the
    // scene is made.
    updateFootCards();
}

ChatController::~ChatController() {
    // Goes first, so a callback that still runs during the rest of the destructor finds the token
    // expired.
    m_alive.reset();
    for (const auto& connection : m_connections) disconnect(connection);
    m_notifiers.clear();
    if (m_composer) disconnect(m_composer, nullptr, this, nullptr);
    // A conversation opened above this one and still open stays open.
    if (m_started && holdsConversation()) m_messages->closeChat();
}

// The MessagesController has one current conversation for all screens that share it. No current
// conversation counts as not held.
bool ChatController::holdsConversation() const {
    const auto& current = m_messages->currentChatDeviceId();
    return current && *current == m_device.id;
}

// The id is fixed for the life of the screen, but name and endpoint can change, so the record is
// looked up on each call. The device given at construction serves only when the lookup finds none.
Device ChatController::currentDevice() const {
    if (auto found = m_ports.contact->findDevice(m_device.id)) return *found;
    return m_device;
}

QString ChatController::name() const {
    return QString::fromStdString(sanitizeNickname(currentDevice().username));
}

DeviceStatus ChatController::status() const {
    return m_ports.contact->deviceStatus(m_device.id);
}

QString ChatController::statusText() const {
    switch (status()) {
    case DeviceStatus::online: return m_texts.filter_online();
    case DeviceStatus::nearby: return m_texts.filter_nearby();
    default: return m_texts.filter_offline();
    }
}

void ChatController::setCompact(bool compact) {
    if (compact == m_compact) return;
    m_compact = compact;
    Q_EMIT changed();
}

// The order of the tests is the order of precedence: a recording hides a review, and both hide the
// read-only bar. Missing consent matters only for a device that is nearby; for an offline one
// without consent the answer is still the composer.
ChatInputBar ChatController::inputBar() const {
    if (m_ports.recorder->recording()) return ChatInputBar::recording;
    if (m_messages->isReviewingVoiceMessage()) return ChatInputBar::review;
    if (identityWaiting()) return ChatInputBar::readOnly;
    if (status() == DeviceStatus::nearby && !consent()) {
        const bool resuming = m_ports.contact->needsConversationResumption(m_device.id);
        // The renewal prompt under the retained text takes over, unless a
        // card stands under the newest message.
        if (!footCardShown() && resuming && m_entries.retained()) return ChatInputBar::none;
        return ChatInputBar::connect;
    }
    return ChatInputBar::composer;
}

bool ChatController::canSend() const { return inputBar() == ChatInputBar::composer; }

bool ChatController::attachmentBusy() const { return m_messages->isSending(); }

bool ChatController::loadingMore() const { return m_messages->isLoadingMore(); }

// Either source is enough: a notice marked as waiting, or the contact port's own wait for this
// device. A notice that is not waiting does not end the test.
bool ChatController::identityWaiting() const {
    const auto notice = m_ports.contact->identityNotice(m_device.id);
    if (notice && notice->waiting) return true;
    return m_ports.contact->identityWait(m_device.id);
}

bool ChatController::hasConfirmation() const {
    return m_ports.contact->contactConfirmation(m_device.id).has_value();
}

QString ChatController::confirmationText() const {
    const auto name = m_ports.contact->contactConfirmation(m_device.id);
    if (!name) return {};
    return m_texts.waitingForContactConfirmation(QString::fromStdString(isolatedNickname(*name)));
}

// Narrower than the port's answer of the same name: an expired consent is reported only while no
// foot card, waiting text or pending request already deals with it.
bool ChatController::consentExpired() const {
    if (footCardShown() || !waitingText().isEmpty() || !pendingRequests().empty()) return false;
    return m_ports.contact->consentExpired(m_device.id);
}

QString ChatController::privateInternetText() const {
    if (m_compact) return {};
    const auto until = m_ports.contact->privateInternetExpiresAt(m_device.id);
    if (!until) return {};
    // The day is taken in local time. An end at 23:30 UTC falls at 00:30 in a zone one hour ahead,
    // so the following day is shown there.
    const QDateTime local = until->toLocalTime();
    const auto written = formatDateSkeleton(LocaleCode::parse(m_texts.localeName()), u"yMMMMEEEEd", local);
    return m_texts.privateInternetExpiry(written ? *written : local.date().toString(Qt::ISODate));
}

void ChatController::privateInternetChosen() {
    // The text is asked for again, so a tap that arrives after the line has gone, or in compact
    // mode, opens nothing.
    if (privateInternetText().isEmpty()) return;
    m_ports.navigation->openPrivateInternet(m_device.id);
}

bool ChatController::liveVideoShown() const { return !m_compact && m_ports.contact->liveVideoOffered(m_device.id); }

void ChatController::liveVideoChosen() {
    if (!liveVideoShown()) return;
    m_ports.navigation->openLiveVideo(m_device.id, currentDevice().username);
}

// Brings the cards under the newest message in line with the current notices. A card is kept while
// its record holds, so repeated calls from refresh() update it in place instead of rebuilding it.
void ChatController::updateFootCards() {
    // Used only for the comparison at the end and not dereferenced, because the cards they point
    // to may be released in between.
    const QObject* identityBefore = m_identityCard.get();
    const QObject* cancelledBefore = m_cancelledCard.get();
    // The identity-change card stands only without a confirmation; another
    // notice gets a card of its own, and a card goes once its notice does.
    const auto notice = !hasConfirmation() ? m_ports.contact->identityNotice(m_device.id) : std::nullopt;
    if (!notice || notice->notice != m_identityNotice) {
        m_identityCard.reset();
        m_identityNotice = nullptr;
    }
    if (notice && !m_identityCard) {
        // The card may ask for feedback after the scene has gone; the guarded pointer then gives
        // an empty Feedback.
        const QPointer<ContactRenewalScene> scene(m_scene.get());
        const std::string deviceId = m_device.id;
        auto feedback = [scene, deviceId] {
            return scene ? scene->captureContactRenewalFeedback(deviceId) : ContactRenewalScene::Feedback{};
        };
        const std::weak_ptr<const int> alive = m_alive;
        auto current = [this, alive] { return !alive.expired() && routeCurrent(); };
        // Without ports no card is made and m_identityNotice stays null, so the next call tries
        // again.
        if (auto card = m_ports.actions->identityCardPorts(m_device.id, std::move(feedback), std::move(current))) {
            m_identityCard.reset(new ContactIdentityChangeCardController(std::move(*card), m_texts, notice->name));
            m_identityNotice = notice->notice;
        }
    }
    // A card that still stands here implies a notice, since the step above drops it when there is
    // none. Waiting and sending therefore change in place.
    if (m_identityCard) m_identityCard->setState(notice->waiting, notice->sending, routeCurrent());
    // The cancelled renewal only when neither card above stands; a card
    // stays while the record it was made for still holds.
    std::optional<ContactRenewalScene::CancelledCard> cancelled;
    if (!hasConfirmation() && !notice) cancelled = m_scene->cancelledContactRenewal(m_device.id);
    // The stored check belongs to the record the card was made from. When that record no longer
    // holds but another does, the old card goes here and a new one is made below in the same call.
    if (!cancelled || !m_cancelledCurrent || !m_cancelledCurrent()) {
        m_cancelledCard.reset();
        m_cancelledCurrent = nullptr;
    }
    if (cancelled && !m_cancelledCard) {
        RenewalCancelledPorts ports;
        ports.current = cancelled->current;
        if (auto retry = m_ports.actions->identityRetry(m_device.id)) ports.retry = std::move(retry);
        ports.dismiss = cancelled->dismiss;
        const std::weak_ptr<const int> alive = m_alive;
        ports.routeCurrent = [this, alive] { return !alive.expired() && routeCurrent(); };
        // Without a retry, or after one that sent nothing, the card leads to
        // the area tab, where the person can be met again.
        if (m_ports.navigation->homeAreaAvailable()) {
            // Whether the area is available is asked again at the press, since it may have changed
            // since the card was made.
            ports.openPeople = [navigation = m_ports.navigation] {
                if (navigation->homeAreaAvailable()) navigation->showHomeArea(std::nullopt);
            };
        }
        m_cancelledCurrent = cancelled->current;
        m_cancelledCard.reset(new ContactRenewalCancelledCardController(std::move(ports), m_texts));
    } else if (m_cancelledCard) {
        // The person comes within reach, or leaves it, while the card stands.
        m_cancelledCard->setRetry(m_ports.actions->identityRetry(m_device.id));
    }
    // The signal is sent when either pointer differs from the start of the call; a mere change of
    // state inside a card does not send it.
    if (m_identityCard.get() != identityBefore || m_cancelledCard.get() != cancelledBefore) Q_EMIT footCardsChanged();
}

std::vector<std::shared_ptr<PeerConnectionRequest>> ChatController::pendingRequests() const {
    // Built with the same function as the shown cards, so consentExpired() and the view apply the
    // same selection; the waiting text is left empty here because only the requests are wanted.
    auto requests = chatRequestCards(m_ports.contact->pendingRequests(), m_device.id, QString(), hasConfirmation(), m_texts);
    std::vector<std::shared_ptr<PeerConnectionRequest>> pending;
    for (auto& card : requests) pending.push_back(std::move(card.request));
    return pending;
}

QString ChatController::waitingText() const {
    // A contact confirmation takes precedence, so the two waiting lines do not stand together.
    if (hasConfirmation()) return {};
    if (!m_ports.contact->waitingForConversationConsent(m_device.id)) return {};
    return m_texts.waitingForConversationConsent(QString::fromStdString(isolatedNickname(currentDevice().username)));
}

QVariantList ChatController::requestCards(bool waiting) const {
    QVariantList cards;
    for (const ChatRequestCard& card :
         chatRequestCards(m_ports.contact->pendingRequests(), m_device.id, waitingText(), hasConfirmation(), m_texts)) {
        // One list feeds two places in the view: the flag selects either the waiting cards or the
        // remaining ones.
        if (card.waiting != waiting) continue;
        cards.push_back(QVariantMap{{QStringLiteral("request"), QVariant::fromValue(static_cast<QObject*>(card.request.get()))},
                                    {QStringLiteral("title"), card.title},
                                    {QStringLiteral("icon"), card.icon}});
    }
    return cards;
}

void ChatController::requestChosen(QObject* request) {
    if (!request) return;
    // Only a request still pending for this conversation: a card tapped as
    // its request was answered opens nothing.
    for (const ChatRequestCard& card :
         chatRequestCards(m_ports.contact->pendingRequests(), m_device.id, waitingText(), hasConfirmation(), m_texts)) {
        // Only the address is compared, so the given pointer is not dereferenced. What is passed
        // on is the shared pointer from the fresh list.
        if (card.request.get() == request) {
            m_ports.navigation->openRequest(card.request);
            return;
        }
    }
}

QString ChatController::resumedText() const {
    if (m_compact || !m_ports.contact->conversationResumed(m_device.id)) return {};
    return m_texts.conversationResumedWith(QString::fromStdString(isolatedNickname(currentDevice().username)));
}

QString ChatController::introductionText() const {
    if (m_compact) return {};
    const auto presenter = m_ports.contact->introducer(m_device.id);
    QString status;
    if (const auto state = m_ports.contact->introductionStatus(m_device.id)) {
        switch (*state) {
        case IntroductionStatus::sent: status = m_texts.introductionSent(); break;
        case IntroductionStatus::waiting: status = m_texts.pairingWaiting(); break;
        case IntroductionStatus::accepted: status = m_texts.introductionAccepted(); break;
        case IntroductionStatus::ended: status = m_texts.introductionEnded(); break;
        }
    }
    // The separator stands only between parts that exist. With a presenter, an unverified identity
    // and a status there are three parts; without a presenter the status stands alone, and the
    // unverified note is left out.
    QStringList parts;
    if (presenter) {
        parts.push_back(m_texts.introductionFrom(QString::fromStdString(isolatedNickname(*presenter))));
        if (!m_ports.contact->hasVerifiedIdentity(m_device.id)) parts.push_back(m_texts.unverifiedContact());
    }
    if (!status.isEmpty()) parts.push_back(status);
    return parts.join(QStringLiteral(" \u00b7 "));
}

QVariantList ChatController::attachmentEntries() const {
    QVariantList entries;
    // The meeting point comes first, and only while contacts are not restricted.
    if (m_ports.dialogs->meetingPointOffered() && !m_ports.contact->contactsRestricted()) {
        entries << QVariantMap{{QStringLiteral("value"), QStringLiteral("meeting")},
                               {QStringLiteral("label"), m_texts.groupMeetingPoint()},
                               {QStringLiteral("icon"), QStringLiteral("map")}};
    }
    // The value strings are the keys that attach() compares, so a renamed one must be changed in
    // both places.
    entries << QVariantMap{{QStringLiteral("value"), QStringLiteral("gallery")},
                           {QStringLiteral("label"), m_texts.galleryAction()},
                           {QStringLiteral("icon"), QStringLiteral("photo_library")}}
            << QVariantMap{{QStringLiteral("value"), QStringLiteral("file")},
                           {QStringLiteral("label"), m_texts.fileLabel()},
                           {QStringLiteral("icon"), QStringLiteral("insert_drive_file")}};
    return entries;
}

QVariantMap ChatController::texts() const {
    // These two labels are looked up in the translation context of Qt's own platform theme;
    // without a loaded translation the English text given here is shown.
    return {{QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("connect"), m_texts.connect()},
            {QStringLiteral("cancel"), m_texts.cancel()},
            {QStringLiteral("askAgain"), m_texts.conversationAskAgain()},
            {QStringLiteral("stopRecording"), m_texts.stopRecordingAction()},
            {QStringLiteral("recordingReady"), m_texts.recordingReady()},
            {QStringLiteral("sendMessage"), m_texts.sendMessageAction()},
            {QStringLiteral("menu"), QCoreApplication::translate("QPlatformTheme", "Show menu")},
            {QStringLiteral("attach"), m_texts.fileLabel()},
            {QStringLiteral("liveVideo"), m_texts.liveVideoTitle()},
            {QStringLiteral("error"), m_texts.error()}};
}

void ChatController::setComposer(ComposerModel* composer) {
    if (composer == m_composer) return;
    // The previous composer is disconnected first, so its buttons no longer send into this
    // conversation. Passing null only detaches.
    if (m_composer) disconnect(m_composer, nullptr, this, nullptr);
    m_composer = composer;
    if (m_composer) {
        connect(m_composer, &ComposerModel::sendRequested, this, &ChatController::send);
        connect(m_composer, &ComposerModel::voiceRequested, this, &ChatController::voicePressed);
        m_composer->setHasAttach(true);
        m_composer->setHasVoice(true);
        m_composer->setHasQuickMessage(m_ports.dialogs->quickMessagesOffered());
    }
    // Gives the new composer its send, sending and attachment state at once instead of at the next
    // change.
    refresh();
}

// The composer's text is what counts while one is attached; m_entry holds the last text set from
// here and serves without a composer.
QString ChatController::entryText() const { return m_composer ? m_composer->text() : m_entry; }

void ChatController::setEntryText(const QString& text) {
    m_entry = text;
    if (m_composer) m_composer->setText(text);
    Q_EMIT entryReplaced(text);
}

void ChatController::showMessage(const QString& title, const QString& text) {
    m_ports.dialogs->message(title, text);
}

void ChatController::refresh() {
    // Comes first, because canSend() below goes through inputBar(), which asks whether a foot card
    // is shown.
    updateFootCards();
    if (m_composer) {
        m_composer->setCanSend(canSend());
        m_composer->setSending(m_sending);
        m_composer->setAttachmentBusy(attachmentBusy());
    }
    Q_EMIT changed();
}

// ---- Life ----

void ChatController::start() {
    // Later calls do nothing. The destructor and routeChanged() read the same flag, so a screen
    // that was not started neither closes nor reopens a conversation.
    if (m_started) return;
    m_started = true;
    // Recorded before the first routeChanged(), so a screen that is current from the start is not
    // taken for one that has just come back.
    m_wasCurrent = routeCurrent();
    m_messages->setChatVisible(m_wasCurrent);
    m_tasks.start([this] { return openSteps(); }, "Chat open");
    m_tasks.start([this] { return loadTranslationSource(); }, "Chat translation source");
}

QCoro::Task<void> ChatController::loadTranslationSource() {
    const std::weak_ptr<const int> alive = m_alive;
    // Only remembered here, while changeTranslationSource() raises it. If the user opens the
    // choice while this read is under way, the stored answer is out of date and is dropped.
    const std::uint64_t generation = m_translationGeneration;
    const std::string deviceId = m_device.id;
    const auto conversation = m_ports.conversation;
    std::optional<std::string> stored;
    try {
        auto reading = conversation->readTranslationSource(deviceId);
        stored = co_await reading;
    } catch (const std::exception& error) {
        // Without the stored choice the texts are simply not translated by themselves.
        qDebug("A conversation's translation source was not read: %s", error.what());
        co_return;
    }
    if (alive.expired() || generation != m_translationGeneration || deviceId != m_device.id) co_return;
    // An unchanged source needs no refill; otherwise all bubbles are touched, because fillBubble
    // copies the source into each one.
    if (stored == m_translationSource) co_return;
    m_translationSource = std::move(stored);
    m_entries.touchAll();
}

QCoro::Task<void> ChatController::changeTranslationSource() {
    const std::weak_ptr<const int> alive = m_alive;
    // Raising the number makes a load or an earlier sheet that is still waiting drop its answer.
    const std::uint64_t generation = ++m_translationGeneration;
    const std::string deviceId = m_device.id;
    const auto conversation = m_ports.conversation;
    // The outer optional tells whether something was chosen, the inner one what. Nothing at all
    // keeps the source, an outer value with an empty inner one switches it off, and a "de" inside
    // sets "de".
    std::optional<std::optional<std::string>> chosen;
    try {
        auto changing = conversation->changeTranslationSource(deviceId, m_translationSource);
        chosen = co_await changing;
    } catch (const std::exception& error) {
        qWarning("A conversation's translation sheet failed: %s", error.what());
        co_return;
    }
    if (alive.expired() || generation != m_translationGeneration || deviceId != m_device.id || !chosen) co_return;
    if (*chosen == m_translationSource) co_return;
    m_translationSource = std::move(*chosen);
    m_entries.touchAll();
}

void ChatController::showConversationRenewal() {
    // Scrolls only when the renewal is really on offer and the screen is in front, so a covered
    // conversation does not move.
    if (consentExpired() && routeCurrent() && foregroundFocus()) Q_EMIT scrollToBottom(true);
}

QCoro::Task<void> ChatController::openSteps() {
    // The token, the id and the shared pointer are copied before the wait, so the open itself does
    // not rely on the screen still being there.
    const std::weak_ptr<const int> alive = m_alive;
    const std::string deviceId = m_device.id;
    const std::shared_ptr<MessagesController> messages = m_messages;
    // Marking read runs beside the open, as the first page arrives.
    auto opening = messages->openChatWith(deviceId);
    co_await opening;
    if (alive.expired()) co_return;
    Q_EMIT scrollToBottom(false);
    // The retained text may be in the page that has just arrived, so it is looked for again before
    // the view is refreshed.
    updateRetained();
    refresh();
}

void ChatController::routeChanged() {
    // Feedback captured while shown must not land on a covered screen.
    m_scene->routeChanged();
    refresh();
    const bool current = routeCurrent();
    m_messages->setChatVisible(current);
    // Only the step from covered to current counts as coming back; a repeated notice while current
    // changes nothing further.
    const bool returned = current && !m_wasCurrent;
    m_wasCurrent = current;
    if (!returned || !m_started) return;
    // Another conversation screen above this one took the controller over
    // and closed it: this screen's conversation comes back.
    if (!holdsConversation()) {
        m_tasks.start([this] { return openSteps(); }, "Chat reopen");
        return;
    }
    contentVisibilityChanged();
}

void ChatController::contentVisibilityChanged() {
    // A quote belongs to the content that was visible when it was chosen, so it goes as soon as
    // its guard no longer holds.
    if (m_quote && m_quoteGuard && !m_quoteGuard()) {
        m_quote.reset();
        m_quoteGuard = nullptr;
        refresh();
    }
    auto guard = m_ports.route->captureVisibleContent();
    // Here a missing guard counts as not visible, so without one the conversation is not marked as
    // read.
    if (!guard || !guard()) return;
    const std::weak_ptr<const int> alive = m_alive;
    // Queued, so the marking runs on a later pass of the event loop, after the present change has
    // settled. The token, the guard and the route are tested again there, because each can have
    // changed by then.
    QMetaObject::invokeMethod(
        this,
        [this, alive, guard] {
            if (alive.expired() || !guard() || !routeCurrent()) return;
            const std::shared_ptr<MessagesController> messages = m_messages;
            const std::string deviceId = m_device.id;
            m_tasks.start([messages, deviceId] { return messages->markConversationAsRead(deviceId); },
                          "Chat mark read");
        },
        Qt::QueuedConnection);
}

void ChatController::scrolledToTop() {
    // Without the first test an older page of another screen's conversation could be loaded. The
    // other two stop a second load during the first and a load after the last page.
    if (!holdsConversation() || m_messages->isLoadingMore() || !m_messages->hasMoreMessages()) return;
    const std::shared_ptr<MessagesController> messages = m_messages;
    m_tasks.start([messages] { return messages->loadMoreMessages(); }, "Chat page");
}

void ChatController::updateRetained() {
    std::optional<std::string> retained;
    const bool resuming = m_ports.contact->needsConversationResumption(m_device.id);
    // Looked for only while consent has to be resumed and neither a foot card nor an expired
    // consent takes its place. In the other cases the empty value clears an earlier mark.
    if (resuming && !consentExpired() && !footCardShown()) {
        for (int row = 0; row < m_entries.rowCount(); ++row) {
            const Message& message = m_entries.messageAt(row);
            if (isRetainedText(message)) {
                retained = message.uniqueId;
                // The first row that qualifies, in the order of the entries, is the one that
                // carries the prompt; there is at most one.
                break;
            }
        }
    }
    m_entries.setRetained(std::move(retained));
}

// Accepts only the user's own ordinary text to this contact that was sent or is pending but not
// delivered. Quick messages, translation requests and entries kept as history only are left out.
// renewalSteps() applies the same test to the message it was asked for.
bool ChatController::isRetainedText(const Message& message) const {
    const std::string me = m_ports.contact->localDeviceId();
    if (!message.sent || message.fromDeviceId != me || message.toDeviceId != m_device.id) return false;
    if (message.status != MessageStatus::pending && message.status != MessageStatus::sent) return false;
    if (message.isDelivered || message.historyOnly) return false;
    return message.hasOrdinaryText() && !message.express && !message.translationRequest();
}

// ---- Quotes ----

bool ChatController::quoteReadable() const {
    if (m_ports.contact->isBlacklisted(m_device.id)) return false;
    if (m_ports.contact->contactsRestricted()) {
        return m_ports.contact->isAuthorizedContact(m_device.id);
    }
    return true;
}

// Reading a quote needs no consent, but answering with one does. Replies and reactions test this
// stricter form.
bool ChatController::quoteAllowed() const { return quoteReadable() && consent(); }

bool ChatController::quoteVisible(const Message& message) const {
    if (!quoteReadable() || !message.hasOrdinaryText()) return false;
    return m_ports.conversation->showsPrivateMessage(message);
}

void ChatController::chooseQuote(const QString& uniqueId) {
    const auto row = m_entries.rowOf(uniqueId.toStdString());
    if (!row) return;
    const Message& message = m_entries.messageAt(*row);
    // Tested at the tap, not when the bubble was filled, because consent, route or focus may have
    // changed while the bubble stood.
    if (!quoteAllowed() || !quoteVisible(message) || !routeCurrent() || !foregroundFocus()) return;
    if (!m_ports.route->contentVisible()) return;
    m_quote = message.uniqueId;
    // Taken together with the quote: quotedSend() and contentVisibilityChanged() use it to tell
    // whether the content was hidden since the choice.
    m_quoteGuard = m_ports.route->captureVisibleContent();
    // Choosing the same message twice gives the same id, and only this number tells the two
    // choices apart for a send that is still waiting.
    ++m_quoteGeneration;
    refresh();
}

void ChatController::clearQuote() {
    if (!m_quote) return;
    m_quote.reset();
    m_quoteGuard = nullptr;
    ++m_quoteGeneration;
    refresh();
}

QVariant ChatController::quoteText() {
    if (!m_quote) return {};
    const auto text = quoteCard(*m_quote);
    return text ? QVariant(*text) : QVariant();
}

// Finds the text of a quoted message, first in the open list and then among the targets looked up
// before. Nothing is returned while a lookup runs, when it found no message, or when the message
// may not be shown.
std::optional<QString> ChatController::quoteCard(const std::string& uniqueId) {
    if (!quoteReadable()) return std::nullopt;
    std::optional<Message> found;
    if (holdsConversation()) {
        if (const auto row = m_messages->messages().indexOf(uniqueId)) {
            const Message& listed = m_messages->messages().at(*row);
            // The user's own message is taken from the list only once it was delivered; until then
            // the looked-up target decides.
            if (!listed.sent || listed.isDelivered) found = listed;
        }
    }
    if (!found) {
        const auto cached = m_quoteTargets.find(uniqueId);
        if (cached == m_quoteTargets.end()) {
            // The empty entry goes in before the task starts, so further bubbles quoting the same
            // message find it and start no second lookup. It also stays when nothing is found,
            // which keeps each refill from asking again.
            m_quoteTargets.emplace(uniqueId, std::nullopt);
            m_tasks.start([this, uniqueId] { return lookUpQuote(uniqueId); }, "Chat quote lookup");
        } else {
            found = cached->second;
        }
    }
    if (!found || !quoteVisible(*found)) return std::nullopt;
    // A quick message is worded from its code with the current texts, and its stored text is
    // passed along with it; other messages show the stored text as it is.
    if (found->express) return expressText(m_texts, Value(*found->express), QString::fromStdString(found->message.value_or("")));
    return QString::fromStdString(found->message.value_or(""));
}

QCoro::Task<void> ChatController::lookUpQuote(std::string uniqueId) {
    const std::weak_ptr<const int> alive = m_alive;
    const auto conversation = m_ports.conversation;
    auto looking = conversation->quoteTarget(m_device.id, uniqueId);
    std::optional<Message> target = co_await looking;
    if (alive.expired()) co_return;
    const auto entry = m_quoteTargets.find(uniqueId);
    // Emptied by a change of the history meanwhile: looked up again later.
    if (entry == m_quoteTargets.end()) co_return;
    entry->second = std::move(target);
    // Bubbles filled while the lookup ran show the quote as unavailable; touching the entries
    // makes them ask again.
    m_entries.touchAll();
    refresh();
}

// ---- Sending ----

std::function<void()> ChatController::sizeLimitPrompt() {
    // The prompt can be called long after the send, so it tests the screen at that time and stays
    // silent when the screen is gone, covered or without focus.
    const std::weak_ptr<const int> alive = m_alive;
    return [this, alive] {
        if (alive.expired() || !routeCurrent() || !foregroundFocus()) return;
        m_ports.dialogs->snack(m_texts.privateInternetSizeLimit());
    };
}

void ChatController::send() {
    if (m_sending) return;
    const QString typed = entryText();
    const QString trimmed = typed.trimmed();
    if (trimmed.isEmpty()) return;
    // The length is that of the typed text with its surrounding spaces, although the trimmed text
    // is what goes out.
    if (chatJsonStringBytes(typed) > kChatLargestTextBytes) {
        showMessage(m_texts.error(), m_texts.messageTooLong());
        return;
    }
    const Device device = currentDevice();
    if (!m_quote) {
        // Without a quote the field is cleared before the message is on its way. With one it keeps
        // its text until the send has succeeded, so a refusal loses nothing.
        setEntryText(QString());
        SendMessageOptions options;
        options.requestConversation = true;
        options.onInternetSizeLimit = sizeLimitPrompt();
        const std::shared_ptr<MessagesController> messages = m_messages;
        const std::string deviceId = m_device.id;
        const std::string name = device.username;
        const std::string text = trimmed.toStdString();
        m_tasks.start(
            [messages, text, deviceId, name, options]() -> QCoro::Task<void> {
                auto sending = messages->onSendMessage(text, deviceId, name, options);
                co_await sending;
            },
            "Chat send");
        return;
    }
    // Quote and guard are handed over as they are at the tap, so quotedSend() can notice a later
    // change.
    const std::string quote = *m_quote;
    const std::function<bool()> guard = m_quoteGuard;
    m_tasks.start([this, typed, trimmed, quote, guard] { return quotedSend(typed, trimmed, quote, guard); },
                  "Chat quoted send");
}

// Looks the quoted message up, sends the reply and clears the field only if the quote, the text
// and the screen are the same as at the tap.
QCoro::Task<void> ChatController::quotedSend(QString typed, QString trimmed, std::string quote,
                                              std::function<bool()> guard) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = m_quoteGeneration;
    // True while nothing the user decided on has changed: the same choice of quote, the same typed
    // text, visible content and consent. The token is tested first, since the rest reads members.
    const auto current = [this, alive, typed, quote, guard, generation] {
        if (alive.expired()) return false;
        if (!m_quote || *m_quote != quote || m_quoteGeneration != generation) return false;
        if (guard && !guard()) return false;
        return routeCurrent() && foregroundFocus() && entryText() == typed && quoteAllowed();
    };
    if (!current()) co_return;
    m_sending = true;
    refresh();
    const std::string deviceId = m_device.id;
    const std::string name = currentDevice().username;
    const std::shared_ptr<MessagesController> messages = m_messages;
    bool failed = false;
    bool sent = false;
    try {
        std::optional<Message> target;
        const auto conversation = m_ports.conversation;
        auto looking = conversation->quoteTarget(deviceId, quote);
        target = co_await looking;
        // The text or the quote changed during the lookup: nothing is sent and no message appears,
        // but the sending state has to be released so the button works again.
        if (!current()) {
            if (!alive.expired()) {
                m_sending = false;
                refresh();
            }
            co_return;
        }
        // A target that was not found or may no longer be shown skips the send, so sent stays
        // false and the user is told below that the quoted message is not available.
        if (target && quoteVisible(*target)) {
            SendMessageOptions options;
            options.replyTo = quote;
            options.requestConversation = true;
            options.onInternetSizeLimit = sizeLimitPrompt();
            const Message held = *target;
            // Lets the messages controller ask again at the time of admission. The check carries
            // its own copy of the message, because it may be called after this block has moved on.
            options.canAdmit = [this, current, held] { return current() && quoteVisible(held); };
            auto sending = messages->onSendMessage(trimmed.toStdString(), deviceId, name, options);
            sent = co_await sending;
        }
    } catch (const std::exception& error) {
        qWarning("A quoted text was not sent: %s", error.what());
        failed = true;
    }
    if (alive.expired()) co_return;
    // Failure, success and refusal are reported only while the choice is still the same. After an
    // edit the new text stays in the field and no message is shown.
    if (failed) {
        if (current()) showMessage(m_texts.error(), m_texts.error_generic());
    } else if (sent && current()) {
        setEntryText(QString());
        m_quote.reset();
        m_quoteGuard = nullptr;
        ++m_quoteGeneration;
    } else if (current()) {
        showMessage(m_texts.error(), m_texts.quotedMessageUnavailable());
    }
    m_sending = false;
    refresh();
}

void ChatController::connectDevice() {
    const Device device = currentDevice();
    // The endpoint comes from the fresh record. Without one there is nothing to ask, so the tap
    // has no effect.
    if (device.endpointId.empty()) return;
    m_ports.actions->requestDevice(device.id, device.endpointId);
}

// Matches the values from attachmentEntries(); an unknown one does nothing.
void ChatController::attach(const QString& entry) {
    const std::shared_ptr<MessagesController> messages = m_messages;
    const std::string deviceId = m_device.id;
    const std::string name = currentDevice().username;
    if (entry == QStringLiteral("gallery")) {
        m_tasks.start([messages, deviceId, name] {
            return messages->pickAndSendImage(ConversationImageSource::gallery, deviceId, name);
        }, "Chat image");
    } else if (entry == QStringLiteral("file")) {
        m_tasks.start([messages, deviceId, name] { return messages->pickAndSendFile(deviceId, name); }, "Chat file");
    } else if (entry == QStringLiteral("meeting")) {
        m_tasks.start([this] { return meetingSteps(); }, "Chat meeting point");
    }
}

QCoro::Task<void> ChatController::meetingSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    // Tested before the dialog and once more after it, because the user can take a long time to
    // choose a point.
    if (!m_ports.dialogs->meetingPointOffered() || m_ports.contact->contactsRestricted() || !consent()) co_return;
    const Device device = currentDevice();
    const std::string deviceId = m_device.id;
    const auto dialogs = m_ports.dialogs;
    auto asking = dialogs->meetingPoint(QString::fromStdString(isolatedNickname(device.username)));
    const auto point = co_await asking;
    // Contacts restricted meanwhile: the point is not sent.
    if (alive.expired() || !point || m_ports.contact->contactsRestricted() || !consent()) co_return;
    SendMessageOptions options;
    options.location = point->second;
    const std::shared_ptr<MessagesController> messages = m_messages;
    auto sending = messages->onSendMessage(point->first, deviceId, device.username, options);
    co_await sending;
}

void ChatController::express() {
    // A quick message is not offered while a quoted text is being sent, since both would go out
    // from the same screen state.
    if (!consent() || m_sending || !m_ports.dialogs->quickMessagesOffered()) return;
    m_tasks.start([this] { return expressSteps(); }, "Chat quick message");
}

QCoro::Task<void> ChatController::expressSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const Device device = currentDevice();
    const auto dialogs = m_ports.dialogs;
    auto picking = dialogs->pickExpress(QString::fromStdString(device.username));
    const std::optional<ExpressMessage> phrase = co_await picking;
    if (alive.expired() || !phrase || !consent()) co_return;
    SendMessageOptions options;
    // The message carries both the phrase's code and its wording in the sender's language, so the
    // code can later be worded anew, as quoteCard() does.
    options.express = expressMessageCode(*phrase);
    const std::shared_ptr<MessagesController> messages = m_messages;
    auto sending = messages->onSendMessage(LocalizedExpressMessage::text(*phrase, m_texts).toStdString(), m_device.id,
                                           device.username, options);
    co_await sending;
}

// ---- Reactions ----

void ChatController::react(std::string uniqueId, std::optional<PrivateReactionChoice> choice) {
    const auto row = m_entries.rowOf(uniqueId);
    if (!row) return;
    const std::string me = m_ports.contact->localDeviceId();
    const Message& message = m_entries.messageAt(*row);
    for (const auto& [reactor, mine] : message.privateReactions) {
        // Tapping the reaction one already has takes it back: the choice becomes empty, and the
        // empty choice is what is sent. A different reaction is passed on unchanged.
        if (reactor == me && choice && mine == *choice) choice.reset();
    }
    // One change per message at a time; further taps are ignored until clearPending has run for
    // it.
    if (m_entries.pending().count(uniqueId) != 0) return;
    if (!routeCurrent() || !foregroundFocus() || !quoteAllowed() || !quoteVisible(message)) return;
    // Set before the task starts, so the bubble shows the new choice right away and a quick second
    // tap is stopped above.
    m_entries.setPending(uniqueId, choice);
    m_tasks.start([this, uniqueId, choice] { return reactionSteps(uniqueId, choice); }, "Chat reaction");
}

QCoro::Task<void> ChatController::reactionSteps(std::string uniqueId, std::optional<PrivateReactionChoice> choice) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::function<bool()> guard = m_ports.route->captureVisibleContent();
    // Also handed to sendReaction, so the sending side can ask it again. The row is looked up by
    // id each time, because rows move when messages arrive or go.
    const auto current = [this, alive, guard, uniqueId] {
        if (alive.expired() || !routeCurrent() || !foregroundFocus() || (guard && !guard()) || !quoteAllowed()) {
            return false;
        }
        const auto row = m_entries.rowOf(uniqueId);
        return row && quoteVisible(m_entries.messageAt(*row));
    };
    bool failed = false;
    try {
        const auto conversation = m_ports.conversation;
        auto sending = conversation->sendReaction(m_device.id, uniqueId, choice, current);
        co_await sending;
    } catch (const std::exception& error) {
        qDebug("A reaction was not sent: %s", error.what());
        failed = true;
    }
    if (alive.expired()) co_return;
    if (failed && current()) m_ports.dialogs->reactionFailed();
    // Runs after success and failure alike. After a failure the bubble falls back to the reactions
    // stored in the message, and the tap is possible again.
    m_entries.clearPending(uniqueId);
}

// ---- Renewal ----

QString ChatController::renewalText(const QString& uniqueId) const {
    const QString name = QString::fromStdString(isolatedNickname(currentDevice().username));
    const bool action = static_cast<bool>(m_ports.actions->captureRenewal(m_device.id));
    if (!action || uniqueId.isEmpty()) return m_texts.conversationResumeNearby(name);
    return m_texts.conversationNeedsNewConsent(name);
}

bool ChatController::renewalOffered(const QString& uniqueId) const {
    if (m_ports.actions->captureRenewal(m_device.id)) return true;
    // Without a renewal, the prompt at the bottom sends the user to the area
    // tab, where the person can be found nearby.
    return uniqueId.isEmpty() && m_ports.navigation->homeAreaAvailable();
}

void ChatController::askAgain(const QString& uniqueId) {
    if (m_renewalRequesting) return;
    auto action = m_ports.actions->captureRenewal(m_device.id);
    // Without an action only the bottom prompt still leads somewhere; a prompt under a message
    // then does nothing.
    if (!action) {
        if (uniqueId.isEmpty()) toTheArea();
        return;
    }
    // Set before the task is started, so a second tap returns at the top. It stays set until
    // renewalSteps() has finished.
    m_renewalRequesting = true;
    refresh();
    m_tasks.start([this, id = uniqueId.toStdString(), action] { return renewalSteps(id, action); }, "Chat renewal");
}

void ChatController::toTheArea() {
    // The tap may arrive as the consent is renewed or the screen is covered, so the reason for
    // leaving is tested again.
    if (!routeCurrent() || !foregroundFocus() || !consentExpired()) return;
    if (!m_ports.route->contentVisible()) return;
    if (m_ports.navigation->homeAreaAvailable()) {
        m_ports.navigation->showHomeArea(QString::fromStdString(currentDevice().username));
    }
}

QCoro::Task<void> ChatController::renewalSteps(std::string uniqueId,
                                               std::function<QCoro::Task<bool>(std::function<bool()> gesture)> action) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::function<bool()> guard = m_ports.route->captureVisibleContent();
    // If the local identity changes during the wait, the answer belongs to the earlier one, and
    // the check below fails.
    const std::string me = m_ports.contact->localDeviceId();
    const auto current = [this, alive, guard, uniqueId, me] {
        if (alive.expired() || !routeCurrent() || !foregroundFocus() || (guard && !guard())) return false;
        if (m_ports.contact->localDeviceId() != me) return false;
        // The bottom prompt holds while the consent is still expired. A prompt under a message
        // holds while that message is in the list and still counts as retained text, so a delivery
        // in the meantime ends it.
        if (uniqueId.empty()) return consentExpired();
        const auto row = m_messages->messages().indexOf(uniqueId);
        return row && isRetainedText(m_messages->messages().at(*row));
    };
    bool sent = false;
    // If the check already fails here the action is not run, and the hint below stays away too
    // unless the check holds again.
    if (current()) {
        try {
            auto asking = action(current);
            sent = co_await asking;
        } catch (const std::exception& error) {
            qDebug("A conversation renewal failed: %s", error.what());
        }
    }
    if (alive.expired()) co_return;
    // A refusal and an exception look the same to the user: a hint that the conversation resumes
    // nearby. A success needs no word, and neither does a screen that is covered by now.
    if (!sent && current()) {
        m_ports.dialogs->snack(m_texts.conversationResumeNearby(QString::fromStdString(isolatedNickname(currentDevice().username))));
    }
    m_renewalRequesting = false;
    refresh();
}

// ---- Voice notes ----

QString ChatController::recordingText() const {
    const int seconds = m_ports.recorder->recordingSeconds();
    // Plain seconds without minutes: 75 gives "75s".
    return QString::number(seconds) + QLatin1Char('s');
}

bool ChatController::voiceSendEnabled() const {
    // There must be a finished recording, no other send under way and no identity wait.
    // sendVoice() tests the same condition again at the tap.
    return !identityWaiting() && !m_messages->isSending() && m_messages->pendingVoiceFile().has_value();
}

void ChatController::voicePressed() {
    if (m_voiceBusy) return;
    // One button starts and stops. Which of the two is meant is fixed at the tap, because the
    // recorder's state can change before the task runs.
    const bool stop = m_ports.recorder->recording();
    m_voiceBusy = true;
    m_tasks.start([this, stop] { return voiceSteps(stop); }, "Chat voice note");
}

QCoro::Task<void> ChatController::voiceSteps(bool stop) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::shared_ptr<MessagesController> messages = m_messages;
    bool refused = false;
    bool failed = false;
    try {
        if (stop) {
            auto stopping = messages->stopAndReviewVoiceMessage();
            co_await stopping;
        } else {
            auto starting = messages->startVoiceMessageRecording();
            // A start that returns false counts as a refused permission and gets its own text; an
            // exception gets the general one.
            refused = !co_await starting;
        }
    } catch (const OperationCancelled&) {
        // Cancellation is passed on and not shown as a failure, so it has to stand before the
        // general handler.
        throw;
    } catch (const std::exception& error) {
        // A microphone that gave no sound, or a file its writer did not
        // finish: nothing is offered for sending, and the button works again.
        qWarning("Voice note %s failed: %s", stop ? "stop" : "start", error.what());
        failed = true;
    }
    if (alive.expired()) co_return;
    // Cleared before the messages and the refresh, so the button is ready again after a refusal or
    // a failure as well.
    m_voiceBusy = false;
    if (refused) showMessage(m_texts.error(), m_texts.error_permission());
    if (failed) showMessage(m_texts.error(), m_texts.error_generic());
    refresh();
}

void ChatController::cancelVoice() {
    m_messages->cancelVoiceMessageRecording();
    refresh();
}

void ChatController::sendVoice() {
    if (!voiceSendEnabled()) return;
    const std::shared_ptr<MessagesController> messages = m_messages;
    const std::string deviceId = m_device.id;
    const std::string name = currentDevice().username;
    m_tasks.start([messages, deviceId, name] { return messages->sendReviewedVoiceMessage(deviceId, name); },
                  "Chat voice note send");
}

// ---- Menu ----

std::vector<ChatMenuEntry> ChatController::menuEntries() const {
    ChatMenuInputs inputs;
    inputs.translationPreferences = m_ports.conversation->translationPreferences();
    inputs.alwaysTranslate = m_translationSource.has_value();
    const ChatContactFacts& contact = *m_ports.contact;
    inputs.privateInternet = contact.privateInternetEnabled();
    // Live video is also listed when the consent has expired but can be renewed; choosing it then
    // leads to the renewal prompt, as menuSteps() shows.
    inputs.liveVideo = contact.liveVideoAllowed(m_device.id) || (consentExpired() && contact.canRenewLiveVideo(m_device.id));
    inputs.babyMonitor = babyMonitorAvailable();
    inputs.consent = consent();
    // The port's plain answer, unlike consentExpired() in the live video line, which a foot card,
    // a waiting text or a pending request turns off.
    inputs.consentExpired = contact.consentExpired(m_device.id);
    inputs.verified = contact.hasVerifiedIdentity(m_device.id);
    inputs.verificationPending = contact.verificationPending(m_device.id);
    inputs.secureReady = contact.secureReady(m_device.id);
    inputs.introductions = contact.introductions(m_device.id);
    inputs.contactCard = contact.contactCard(m_device.id);
    inputs.name = QString::fromStdString(isolatedNickname(currentDevice().username));
    inputs.profile = m_ports.navigation->profileAvailable(m_device.id);
    inputs.finding = m_ports.navigation->findingAvailable(m_device.id);
    return chatMenuEntries(inputs, m_texts);
}

void ChatController::openProfile() {
    if (profileAvailable()) m_ports.navigation->openProfile(currentDevice());
}

QVariantList ChatController::menu() const {
    QVariantList rows;
    for (const ChatMenuEntry& entry : menuEntries()) {
        rows.push_back(QVariantMap{{QStringLiteral("value"), QString::fromStdString(entry.value)},
                                   {QStringLiteral("label"), entry.label},
                                   {QStringLiteral("detail"), entry.detail},
                                   {QStringLiteral("enabled"), entry.enabled},
                                   {QStringLiteral("checkable"), entry.checkable},
                                   {QStringLiteral("checked"), entry.checked},
                                   {QStringLiteral("key"), QString::fromStdString(entry.key)}});
    }
    return rows;
}

void ChatController::menuChosen(const QString& value) {
    if (m_menuBusy) return;
    const std::string chosen = value.toStdString();
    bool offered = false;
    // The entries are built afresh, because the menu the user tapped may be out of date. An entry
    // that has gone or is disabled does nothing; should a value appear twice, the last one
    // decides.
    for (const ChatMenuEntry& entry : menuEntries()) {
        if (entry.value == chosen) offered = entry.enabled;
    }
    if (!offered) return;
    // Held through the dialogs and requests until menuSteps() ends, so two menu actions cannot
    // overlap.
    m_menuBusy = true;
    Q_EMIT changed();
    m_tasks.start([this, chosen] { return menuSteps(chosen); }, "Chat menu");
}

// Carries out one menu entry. Each branch that waits tests the token before it uses the screen
// again, and the common end releases the menu.
QCoro::Task<void> ChatController::menuSteps(std::string value) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::string deviceId = m_device.id;
    const Device device = currentDevice();
    // The coroutine reads the captured pointer, so the closure has to live as long as it runs. It
    // does, being a local of this frame, which waits for each answer.
    const auto ask = [this](QString title, QString text, QString confirm) -> QCoro::Task<bool> {
        const auto dialogs = m_ports.dialogs;
        auto asking = dialogs->confirm(std::move(title), std::move(text), std::move(confirm));
        co_return co_await asking;
    };
    if (value == "profile") {
        m_ports.navigation->openProfile(device);
    } else if (value == "babyphone") {
        // The entry may have gone since the menu opened.
        if (babyMonitorAvailable()) {
            m_ports.menu->openBabyMonitor(deviceId, device.username);
        } else {
            m_ports.dialogs->snack(m_texts.talkieUnavailable());
        }
    } else if (value == "talkie" || value == "liveVideo") {
        // With an expired consent neither is opened; the user is taken to the renewal prompt
        // instead.
        if (m_ports.contact->consentExpired(deviceId)) {
            showConversationRenewal();
        } else if (!(value == "talkie" ? m_ports.navigation->openTalkie(deviceId, device.username)
                                       : m_ports.navigation->openLiveVideo(deviceId, device.username))) {
            m_ports.dialogs->snack(m_texts.talkieUnavailable());
        }
    } else if (value == "translation") {
        auto changing = changeTranslationSource();
        co_await changing;
    } else if (value == "private-internet") {
        m_ports.navigation->openPrivateInternet(deviceId);
    } else if (value == "introduce") {
        m_ports.navigation->introduce(deviceId, device.username);
    } else if (value == "contact-card") {
        m_ports.navigation->exchangeContactCard(deviceId, device.username);
    } else if (value == "finding") {
        m_ports.navigation->openFinding(deviceId, device.username);
    } else if (value == "verify") {
        auto asking = ask(m_texts.verifyDevice(), m_texts.pairingInstructions(), m_texts.verifyDevice());
        const bool confirmed = co_await asking;
        // The dialog can outlast the screen, so a confirmation counts only while the screen is
        // still there.
        if (confirmed && !alive.expired()) {
            try {
                const auto actions = m_ports.actions;
                auto requesting = actions->requestVerification(deviceId);
                co_await requesting;
            } catch (const std::exception& error) {
                qWarning("A verification request failed: %s", error.what());
                if (!alive.expired()) m_ports.dialogs->snack(m_texts.contactUnavailable());
            }
        }
    } else if (value == "clear_chat") {
        auto asking = ask(m_texts.clear_message_history(), m_texts.clearConversationConfirm(), m_texts.clear());
        const bool confirmed = co_await asking;
        if (confirmed && !alive.expired()) {
            const std::shared_ptr<MessagesController> messages = m_messages;
            try {
                auto clearing = messages->clearChatHistory(deviceId);
                co_await clearing;
            } catch (const std::exception& error) {
                qWarning("A conversation's history was not cleared: %s", error.what());
                if (!alive.expired()) m_ports.dialogs->snack(m_texts.error_generic());
            }
        }
    } else if (value == "block") {
        const bool known = m_ports.contact->hasKnownIdentity(deviceId);
        // The question differs for someone whose identity is known and someone anonymous; the
        // known state is read before the dialog and not again after it.
        auto asking = ask(m_texts.block_user(), known ? m_texts.blockUserConfirm() : m_texts.anonymousBlockHint(),
                          m_texts.block_user());
        const bool confirmed = co_await asking;
        if (confirmed && !alive.expired()) {
            bool blocked = false;
            try {
                const auto actions = m_ports.actions;
                auto blocking = actions->blockDevice(deviceId);
                co_await blocking;
                // Reached only when blockDevice returned without throwing, so the screen closes on
                // a saved block and stays open otherwise.
                blocked = true;
            } catch (const std::exception& error) {
                // Closing now would tell the user someone is blocked who is not.
                qWarning("A block was not saved: %s", error.what());
                if (!alive.expired()) showMessage(m_texts.error(), m_texts.error_generic());
            }
            if (blocked && !alive.expired()) {
                // Released before the signal, and the coroutine ends right after it: a handler may
                // close the screen and destroy this controller, so the common end below must not
                // be reached.
                m_menuBusy = false;
                Q_EMIT closeRequested();
                co_return;
            }
        }
    }
    if (alive.expired()) co_return;
    m_menuBusy = false;
    Q_EMIT changed();
}

// ---- Bubbles ----

void ChatController::fillBubble(ChatBubbleController& bubble, const std::string& uniqueId) {
    const auto row = m_entries.rowOf(uniqueId);
    if (!row) return;
    const Message& message = m_entries.messageAt(*row);
    const std::string me = m_ports.contact->localDeviceId();
    ChatBubbleInputs inputs;
    inputs.message = message;
    inputs.sosUpdates = m_entries.sosUpdatesOf(message);
    const bool interactive = quoteAllowed() && quoteVisible(message);
    // True for a message in either direction between the user and this contact; one with another
    // id on either side takes no reaction.
    const bool between = (message.fromDeviceId == me && message.toDeviceId == m_device.id) ||
                         (message.fromDeviceId == m_device.id && message.toDeviceId == me);
    // The user's own message can be reacted to only once it was delivered.
    const bool reactable = interactive && !(message.sent && !message.isDelivered) && between;
    const auto pendingEntry = m_entries.pending().find(uniqueId);
    const bool pending = reactable && pendingEntry != m_entries.pending().end();
    // During a pending change the reactions are still shown, but no further tap is taken.
    const bool canReact = reactable && !pending && m_ports.contact->hasReactionChannel(m_device.id);
    const std::weak_ptr<const int> alive = m_alive;
    if (interactive) {
        const QString id = QString::fromStdString(uniqueId);
        // The callback lives in the bubble, which may outlast the controller, so it tests the
        // token before it calls back.
        inputs.reply = [this, alive, id] {
            if (!alive.expired()) chooseQuote(id);
        };
    }
    // Asking may start a lookup. Until it ends the bubble shows the quote as unavailable, and the
    // refill afterwards puts the text in.
    if (message.replyTo) inputs.quote = quoteCard(*message.replyTo).value_or(m_texts.quotedMessageUnavailable());
    if (canReact) {
        inputs.react = [this, alive, uniqueId](PrivateReactionChoice choice) {
            if (!alive.expired()) react(uniqueId, choice);
        };
    }
    if (reactable) {
        for (const auto& [reactor, choice] : message.privateReactions) {
            if (reactor == me) {
                // While a change is pending the user's stored reaction is kept out of the list and
                // the new choice takes its place. With A stored, B from the contact and C pending,
                // the list is B, C; if A is being taken back, it is B alone.
                inputs.ownReaction = choice;
                if (pending) continue;
            }
            inputs.reactions.push_back(choice);
        }
        if (pending && pendingEntry->second) inputs.reactions.push_back(*pendingEntry->second);
    }
    inputs.reactionPending = pending;
    inputs.translationSource = m_translationSource;
    if (m_ports.dialogs->translationSourceOffered()) {
        // Holds the dialogs port and not the controller, so no token is needed here.
        inputs.chooseTranslationSource = [dialogs = m_ports.dialogs](QStringList offered,
                                                                     std::optional<QString> selected) {
            return dialogs->chooseTranslationSource(std::move(offered), std::move(selected));
        };
    }
    bubble.setInputs(std::move(inputs));
}

void ChatController::fillCard(ContactCardBubbleController& card, const std::string& uniqueId) {
    const auto row = m_entries.rowOf(uniqueId);
    if (!row) return;
    const Message& message = m_entries.messageAt(*row);
    // A received card offers sending one's own in return while the user has
    // contact details and a card may be exchanged with the person now (the
    // contact's card readiness is there exactly then); it opens the same
    // exchange as the menu's entry.
    std::function<void()> sendMine;
    if (!message.sent && m_ports.contact->contactCard(m_device.id).has_value()) {
        // The exchange is decided at the tap, so the name is read then, and a screen that has gone
        // by that time does nothing.
        sendMine = [self = QPointer<ChatController>(this)] {
            if (!self) return;
            self->m_ports.navigation->exchangeContactCard(self->m_device.id, self->currentDevice().username);
        };
    }
    card.setMessage(message, std::move(sendMine));
}

}  // namespace ulvox
