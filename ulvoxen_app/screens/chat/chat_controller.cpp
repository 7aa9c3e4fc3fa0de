#include "ulvoxen_app/screens/chat/chat_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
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

std::size_t chatJsonStringBytes(const QString& text) {
    std::size_t bytes = 2;  // the quotation marks
    const auto units = text.size();
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit == u'"' || unit == u'\\') {
            bytes += 2;
        } else if (unit == u'\b' || unit == u'\f' || unit == u'\n' || unit == u'\r' || unit == u'\t') {
            bytes += 2;
        } else if (unit < 0x20) {
            bytes += 6;  // \u00XX
        } else if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < units && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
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

ChatController::ChatController(std::shared_ptr<MessagesController> messages, Device device, ChatPorts ports,
                               AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_messages(std::move(messages)),
      m_device(std::move(device)),
      m_ports(std::move(ports)),
      m_texts(std::move(texts)) {
    m_entries.setShows(m_ports.showsPrivateMessage);
    m_entries.setMessages(&m_messages->messages());
    const LocaleCode locale = LocaleCode::parse(m_texts.localeName());
    m_entries.setDayFormat([locale](const QDate& day) {
        const QDateTime when(day, QTime(12, 0));
        const auto written = formatDateSkeleton(locale, u"yMMMMEEEEd", when);
        return written ? *written : day.toString(Qt::ISODate);
    });
    m_connections.push_back(connect(m_messages.get(), &MessagesController::changed, this, [this] {
        updateRetained();
        refresh();
    }));
    m_connections.push_back(connect(m_messages.get(), &MessagesController::events, this,
                                    [this] { Q_EMIT scrollToBottom(true); }));
    if (m_ports.watch) {
        m_notifiers = m_ports.watch([this] {
            m_entries.touchAll();
            updateRetained();
            refresh();
        });
    }
    if (m_ports.watchRecorder) {
        for (auto& notifier : m_ports.watchRecorder([this] { refresh(); })) m_notifiers.push_back(std::move(notifier));
    }
    ContactRenewalScene::Host host;
    const std::weak_ptr<const int> alive = m_alive;
    host.mounted = [alive] { return !alive.expired(); };
    host.routeCurrent = [this, alive] { return !alive.expired() && routeCurrent(); };
    if (m_ports.captureVisibleContent) host.captureVisibleContent = m_ports.captureVisibleContent;
    m_scene = std::make_unique<ContactRenewalScene>(std::move(host));
    connect(m_scene.get(), &ContactRenewalScene::changed, this, [this] {
        updateRetained();
        refresh();
    });
    updateFootCards();
}

ChatController::~ChatController() {
    m_alive.reset();
    for (const auto& connection : m_connections) disconnect(connection);
    m_notifiers.clear();
    if (m_composer) disconnect(m_composer, nullptr, this, nullptr);
    // A conversation opened above this one and still open stays open.
    if (m_started && holdsConversation()) m_messages->closeChat();
}

bool ChatController::holdsConversation() const {
    const auto& current = m_messages->currentChatDeviceId();
    return current && *current == m_device.id;
}

Device ChatController::currentDevice() const {
    if (m_ports.findDevice) {
        if (auto found = m_ports.findDevice(m_device.id)) return *found;
    }
    return m_device;
}

QString ChatController::name() const {
    return QString::fromStdString(sanitizeNickname(currentDevice().username));
}

DeviceStatus ChatController::status() const {
    return m_ports.deviceStatus ? m_ports.deviceStatus(m_device.id) : DeviceStatus::offline;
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

ChatInputBar ChatController::inputBar() const {
    if (m_ports.recording && m_ports.recording()) return ChatInputBar::recording;
    if (m_messages->isReviewingVoiceMessage()) return ChatInputBar::review;
    if (identityWaiting()) return ChatInputBar::readOnly;
    if (status() == DeviceStatus::nearby && !consent()) {
        const bool resuming = m_ports.needsConversationResumption && m_ports.needsConversationResumption(m_device.id);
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

bool ChatController::identityWaiting() const {
    if (m_ports.identityNotice) {
        const auto notice = m_ports.identityNotice(m_device.id);
        if (notice && notice->waiting) return true;
    }
    return asks(m_ports.identityWait);
}

bool ChatController::hasConfirmation() const {
    return m_ports.contactConfirmation && m_ports.contactConfirmation(m_device.id).has_value();
}

QString ChatController::confirmationText() const {
    const auto name = m_ports.contactConfirmation ? m_ports.contactConfirmation(m_device.id) : std::nullopt;
    if (!name) return {};
    return m_texts.waitingForContactConfirmation(QString::fromStdString(isolatedNickname(*name)));
}

bool ChatController::consentExpired() const {
    if (footCardShown() || !waitingText().isEmpty() || !pendingRequests().empty()) return false;
    return asks(m_ports.consentExpired);
}

QString ChatController::privateInternetText() const {
    if (m_compact || !m_ports.privateInternetExpiresAt) return {};
    const auto until = m_ports.privateInternetExpiresAt(m_device.id);
    if (!until) return {};
    const QDateTime local = until->toLocalTime();
    const auto written = formatDateSkeleton(LocaleCode::parse(m_texts.localeName()), u"yMMMMEEEEd", local);
    return m_texts.privateInternetExpiry(written ? *written : local.date().toString(Qt::ISODate));
}

void ChatController::privateInternetChosen() {
    if (privateInternetText().isEmpty() || !m_ports.openPrivateInternet) return;
    m_ports.openPrivateInternet(m_device.id);
}

bool ChatController::liveVideoShown() const { return !m_compact && asks(m_ports.liveVideoOffered); }

void ChatController::liveVideoChosen() {
    if (!liveVideoShown()) return;
    if (m_ports.openLiveVideo) m_ports.openLiveVideo(m_device.id, currentDevice().username);
}

void ChatController::updateFootCards() {
    const QObject* identityBefore = m_identityCard.get();
    const QObject* cancelledBefore = m_cancelledCard.get();
    // The identity-change card stands only without a confirmation; another
    // notice gets a card of its own, and a card goes once its notice does.
    const auto notice = !hasConfirmation() && m_ports.identityNotice ? m_ports.identityNotice(m_device.id) : std::nullopt;
    if (!notice || notice->notice != m_identityNotice) {
        m_identityCard.reset();
        m_identityNotice = nullptr;
    }
    if (notice && !m_identityCard && m_ports.identityCardPorts) {
        const QPointer<ContactRenewalScene> scene(m_scene.get());
        const std::string deviceId = m_device.id;
        auto feedback = [scene, deviceId] {
            return scene ? scene->captureContactRenewalFeedback(deviceId) : ContactRenewalScene::Feedback{};
        };
        const std::weak_ptr<const int> alive = m_alive;
        auto current = [this, alive] { return !alive.expired() && routeCurrent(); };
        m_identityCard.reset(new ContactIdentityChangeCardController(
            m_ports.identityCardPorts(m_device.id, std::move(feedback), std::move(current)), m_texts, notice->name));
        m_identityNotice = notice->notice;
    }
    if (m_identityCard) m_identityCard->setState(notice->waiting, notice->sending, routeCurrent());
    // The cancelled renewal only when neither card above stands; a card
    // stays while the record it was made for still holds.
    std::optional<ContactRenewalScene::CancelledCard> cancelled;
    if (!hasConfirmation() && !notice) cancelled = m_scene->cancelledContactRenewal(m_device.id);
    if (!cancelled || !m_cancelledCurrent || !m_cancelledCurrent()) {
        m_cancelledCard.reset();
        m_cancelledCurrent = nullptr;
    }
    if (cancelled && !m_cancelledCard) {
        RenewalCancelledPorts ports;
        ports.current = cancelled->current;
        if (m_ports.identityRetry) {
            if (auto retry = m_ports.identityRetry(m_device.id)) ports.retry = std::move(retry);
        }
        ports.dismiss = cancelled->dismiss;
        const std::weak_ptr<const int> alive = m_alive;
        ports.routeCurrent = [this, alive] { return !alive.expired() && routeCurrent(); };
        // Without a retry, or after one that sent nothing, the card leads to
        // the area tab, where the person can be met again.
        if (m_ports.homeArea && m_ports.homeArea()) {
            ports.openPeople = [homeArea = m_ports.homeArea] {
                if (const auto area = homeArea()) area(std::nullopt);
            };
        }
        m_cancelledCurrent = cancelled->current;
        m_cancelledCard.reset(new ContactRenewalCancelledCardController(std::move(ports), m_texts));
    } else if (m_cancelledCard && m_ports.identityRetry) {
        // The person comes within reach, or leaves it, while the card stands.
        m_cancelledCard->setRetry(m_ports.identityRetry(m_device.id));
    }
    if (m_identityCard.get() != identityBefore || m_cancelledCard.get() != cancelledBefore) Q_EMIT footCardsChanged();
}

std::vector<std::shared_ptr<PeerConnectionRequest>> ChatController::pendingRequests() const {
    if (!m_ports.pendingRequests) return {};
    auto requests = chatRequestCards(m_ports.pendingRequests(), m_device.id, QString(), hasConfirmation(), m_texts);
    std::vector<std::shared_ptr<PeerConnectionRequest>> pending;
    for (auto& card : requests) pending.push_back(std::move(card.request));
    return pending;
}

QString ChatController::waitingText() const {
    if (hasConfirmation()) return {};
    if (!m_ports.waitingForConversationConsent || !m_ports.waitingForConversationConsent(m_device.id)) return {};
    return m_texts.waitingForConversationConsent(QString::fromStdString(isolatedNickname(currentDevice().username)));
}

QVariantList ChatController::requestCards(bool waiting) const {
    QVariantList cards;
    if (!m_ports.pendingRequests) return cards;
    for (const ChatRequestCard& card :
         chatRequestCards(m_ports.pendingRequests(), m_device.id, waitingText(), hasConfirmation(), m_texts)) {
        if (card.waiting != waiting) continue;
        cards.push_back(QVariantMap{{QStringLiteral("request"), QVariant::fromValue(static_cast<QObject*>(card.request.get()))},
                                    {QStringLiteral("title"), card.title},
                                    {QStringLiteral("icon"), card.icon}});
    }
    return cards;
}

void ChatController::requestChosen(QObject* request) {
    if (!request || !m_ports.pendingRequests || !m_ports.openRequest) return;
    // Only a request still pending for this conversation: a card tapped as
    // its request was answered opens nothing.
    for (const ChatRequestCard& card :
         chatRequestCards(m_ports.pendingRequests(), m_device.id, waitingText(), hasConfirmation(), m_texts)) {
        if (card.request.get() == request) {
            m_ports.openRequest(card.request);
            return;
        }
    }
}

QString ChatController::resumedText() const {
    if (m_compact || !m_ports.conversationResumed || !m_ports.conversationResumed(m_device.id)) return {};
    return m_texts.conversationResumedWith(QString::fromStdString(isolatedNickname(currentDevice().username)));
}

QString ChatController::introductionText() const {
    if (m_compact) return {};
    const auto presenter = m_ports.introducer ? m_ports.introducer(m_device.id) : std::nullopt;
    QString status;
    if (const auto state = m_ports.introductionStatus ? m_ports.introductionStatus(m_device.id) : std::nullopt) {
        switch (*state) {
        case IntroductionStatus::sent: status = m_texts.introductionSent(); break;
        case IntroductionStatus::waiting: status = m_texts.pairingWaiting(); break;
        case IntroductionStatus::accepted: status = m_texts.introductionAccepted(); break;
        case IntroductionStatus::ended: status = m_texts.introductionEnded(); break;
        }
    }
    QStringList parts;
    if (presenter) {
        parts.push_back(m_texts.introductionFrom(QString::fromStdString(isolatedNickname(*presenter))));
        if (!asks(m_ports.hasVerifiedIdentity)) parts.push_back(m_texts.unverifiedContact());
    }
    if (!status.isEmpty()) parts.push_back(status);
    return parts.join(QStringLiteral(" \u00b7 "));
}

QVariantList ChatController::attachmentEntries() const {
    QVariantList entries;
    // The meeting point comes first, and only while contacts are not restricted.
    if (m_ports.meetingPoint && !(m_ports.contactsRestricted && m_ports.contactsRestricted())) {
        entries << QVariantMap{{QStringLiteral("value"), QStringLiteral("meeting")},
                               {QStringLiteral("label"), m_texts.groupMeetingPoint()},
                               {QStringLiteral("icon"), QStringLiteral("map")}};
    }
    entries << QVariantMap{{QStringLiteral("value"), QStringLiteral("gallery")},
                           {QStringLiteral("label"), m_texts.galleryAction()},
                           {QStringLiteral("icon"), QStringLiteral("photo_library")}}
            << QVariantMap{{QStringLiteral("value"), QStringLiteral("file")},
                           {QStringLiteral("label"), m_texts.fileLabel()},
                           {QStringLiteral("icon"), QStringLiteral("insert_drive_file")}};
    return entries;
}

QVariantMap ChatController::texts() const {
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
    if (m_composer) disconnect(m_composer, nullptr, this, nullptr);
    m_composer = composer;
    if (m_composer) {
        connect(m_composer, &ComposerModel::sendRequested, this, &ChatController::send);
        connect(m_composer, &ComposerModel::voiceRequested, this, &ChatController::voicePressed);
        m_composer->setHasAttach(true);
        m_composer->setHasVoice(true);
        m_composer->setHasQuickMessage(static_cast<bool>(m_ports.pickExpress));
    }
    refresh();
}

QString ChatController::entryText() const { return m_composer ? m_composer->text() : m_entry; }

void ChatController::setEntryText(const QString& text) {
    m_entry = text;
    if (m_composer) m_composer->setText(text);
    Q_EMIT entryReplaced(text);
}

void ChatController::showMessage(const QString& title, const QString& text) {
    if (m_ports.message) m_ports.message(title, text);
}

void ChatController::refresh() {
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
    if (m_started) return;
    m_started = true;
    m_wasCurrent = routeCurrent();
    m_messages->setChatVisible(m_wasCurrent);
    m_tasks.start([this] { return openSteps(); }, "Chat open");
    if (m_ports.readTranslationSource) {
        m_tasks.start([this] { return loadTranslationSource(); }, "Chat translation source");
    }
}

QCoro::Task<void> ChatController::loadTranslationSource() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = m_translationGeneration;
    const std::string deviceId = m_device.id;
    const auto read = m_ports.readTranslationSource;
    std::optional<std::string> stored;
    try {
        auto reading = read(deviceId);
        stored = co_await reading;
    } catch (const std::exception& error) {
        // Without the stored choice the texts are simply not translated by themselves.
        qDebug("A conversation's translation source was not read: %s", error.what());
        co_return;
    }
    if (alive.expired() || generation != m_translationGeneration || deviceId != m_device.id) co_return;
    if (stored == m_translationSource) co_return;
    m_translationSource = std::move(stored);
    m_entries.touchAll();
}

QCoro::Task<void> ChatController::changeTranslationSource() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = ++m_translationGeneration;
    const std::string deviceId = m_device.id;
    const auto change = m_ports.changeTranslationSource;
    std::optional<std::optional<std::string>> chosen;
    try {
        auto changing = change(deviceId, m_translationSource);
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
    if (consentExpired() && routeCurrent() && foregroundFocus()) Q_EMIT scrollToBottom(true);
}

QCoro::Task<void> ChatController::openSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::string deviceId = m_device.id;
    const std::shared_ptr<MessagesController> messages = m_messages;
    // Marking read runs beside the open, as the first page arrives.
    auto opening = messages->openChatWith(deviceId);
    co_await opening;
    if (alive.expired()) co_return;
    Q_EMIT scrollToBottom(false);
    updateRetained();
    refresh();
}

void ChatController::routeChanged() {
    // Feedback captured while shown must not land on a covered screen.
    m_scene->routeChanged();
    refresh();
    const bool current = routeCurrent();
    m_messages->setChatVisible(current);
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
    if (m_quote && m_quoteGuard && !m_quoteGuard()) {
        m_quote.reset();
        m_quoteGuard = nullptr;
        refresh();
    }
    if (!m_ports.captureVisibleContent) return;
    auto guard = m_ports.captureVisibleContent();
    if (!guard || !guard()) return;
    const std::weak_ptr<const int> alive = m_alive;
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
    if (!holdsConversation() || m_messages->isLoadingMore() || !m_messages->hasMoreMessages()) return;
    const std::shared_ptr<MessagesController> messages = m_messages;
    m_tasks.start([messages] { return messages->loadMoreMessages(); }, "Chat page");
}

void ChatController::updateRetained() {
    std::optional<std::string> retained;
    const bool resuming = m_ports.needsConversationResumption && m_ports.needsConversationResumption(m_device.id);
    if (resuming && !consentExpired() && !footCardShown()) {
        for (int row = 0; row < m_entries.rowCount(); ++row) {
            const Message& message = m_entries.messageAt(row);
            if (isRetainedText(message)) {
                retained = message.uniqueId;
                break;
            }
        }
    }
    m_entries.setRetained(std::move(retained));
}

bool ChatController::isRetainedText(const Message& message) const {
    const std::string me = m_ports.localDeviceId ? m_ports.localDeviceId() : std::string();
    if (!message.sent || message.fromDeviceId != me || message.toDeviceId != m_device.id) return false;
    if (message.status != MessageStatus::pending && message.status != MessageStatus::sent) return false;
    if (message.isDelivered || message.historyOnly) return false;
    return message.hasOrdinaryText() && !message.express && !message.translationRequest();
}

// ---- Quotes ----

bool ChatController::quoteReadable() const {
    if (m_ports.isBlacklisted && m_ports.isBlacklisted(m_device.id)) return false;
    if (m_ports.contactsRestricted && m_ports.contactsRestricted()) {
        return m_ports.isAuthorizedContact && m_ports.isAuthorizedContact(m_device.id);
    }
    return true;
}

bool ChatController::quoteAllowed() const { return quoteReadable() && consent(); }

bool ChatController::quoteVisible(const Message& message) const {
    if (!quoteReadable() || !message.hasOrdinaryText()) return false;
    return !m_ports.showsPrivateMessage || m_ports.showsPrivateMessage(message);
}

void ChatController::chooseQuote(const QString& uniqueId) {
    const auto row = m_entries.rowOf(uniqueId.toStdString());
    if (!row) return;
    const Message& message = m_entries.messageAt(*row);
    if (!quoteAllowed() || !quoteVisible(message) || !routeCurrent() || !foregroundFocus()) return;
    if (m_ports.contentVisible && !m_ports.contentVisible()) return;
    m_quote = message.uniqueId;
    m_quoteGuard = m_ports.captureVisibleContent ? m_ports.captureVisibleContent() : std::function<bool()>();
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

std::optional<QString> ChatController::quoteCard(const std::string& uniqueId) {
    if (!quoteReadable()) return std::nullopt;
    std::optional<Message> found;
    if (holdsConversation()) {
        if (const auto row = m_messages->messages().indexOf(uniqueId)) {
            const Message& listed = m_messages->messages().at(*row);
            if (!listed.sent || listed.isDelivered) found = listed;
        }
    }
    if (!found) {
        const auto cached = m_quoteTargets.find(uniqueId);
        if (cached == m_quoteTargets.end()) {
            m_quoteTargets.emplace(uniqueId, std::nullopt);
            m_tasks.start([this, uniqueId] { return lookUpQuote(uniqueId); }, "Chat quote lookup");
        } else {
            found = cached->second;
        }
    }
    if (!found || !quoteVisible(*found)) return std::nullopt;
    if (found->express) return expressText(m_texts, Value(*found->express), QString::fromStdString(found->message.value_or("")));
    return QString::fromStdString(found->message.value_or(""));
}

QCoro::Task<void> ChatController::lookUpQuote(std::string uniqueId) {
    if (!m_ports.quoteTarget) co_return;
    const std::weak_ptr<const int> alive = m_alive;
    auto looking = m_ports.quoteTarget(m_device.id, uniqueId);
    std::optional<Message> target = co_await looking;
    if (alive.expired()) co_return;
    const auto entry = m_quoteTargets.find(uniqueId);
    // Emptied by a change of the history meanwhile: looked up again later.
    if (entry == m_quoteTargets.end()) co_return;
    entry->second = std::move(target);
    m_entries.touchAll();
    refresh();
}

// ---- Sending ----

std::function<void()> ChatController::sizeLimitPrompt() {
    const std::weak_ptr<const int> alive = m_alive;
    return [this, alive] {
        if (alive.expired() || !routeCurrent() || !foregroundFocus()) return;
        if (m_ports.snack) m_ports.snack(m_texts.privateInternetSizeLimit());
    };
}

void ChatController::send() {
    if (m_sending) return;
    const QString typed = entryText();
    const QString trimmed = typed.trimmed();
    if (trimmed.isEmpty()) return;
    if (chatJsonStringBytes(typed) > kChatLargestTextBytes) {
        showMessage(m_texts.error(), m_texts.messageTooLong());
        return;
    }
    const Device device = currentDevice();
    if (!m_quote) {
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
    const std::string quote = *m_quote;
    const std::function<bool()> guard = m_quoteGuard;
    m_tasks.start([this, typed, trimmed, quote, guard] { return quotedSend(typed, trimmed, quote, guard); },
                  "Chat quoted send");
}

QCoro::Task<void> ChatController::quotedSend(QString typed, QString trimmed, std::string quote,
                                              std::function<bool()> guard) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = m_quoteGeneration;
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
        if (m_ports.quoteTarget) {
            auto looking = m_ports.quoteTarget(deviceId, quote);
            target = co_await looking;
        }
        if (!current()) {
            if (!alive.expired()) {
                m_sending = false;
                refresh();
            }
            co_return;
        }
        if (target && quoteVisible(*target)) {
            SendMessageOptions options;
            options.replyTo = quote;
            options.requestConversation = true;
            options.onInternetSizeLimit = sizeLimitPrompt();
            const Message held = *target;
            options.canAdmit = [this, current, held] { return current() && quoteVisible(held); };
            auto sending = messages->onSendMessage(trimmed.toStdString(), deviceId, name, options);
            sent = co_await sending;
        }
    } catch (const std::exception& error) {
        qWarning("A quoted text was not sent: %s", error.what());
        failed = true;
    }
    if (alive.expired()) co_return;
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
    if (device.endpointId.empty() || !m_ports.requestDevice) return;
    m_ports.requestDevice(device.id, device.endpointId, {});
}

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
    if (!m_ports.meetingPoint || (m_ports.contactsRestricted && m_ports.contactsRestricted()) || !consent()) co_return;
    const Device device = currentDevice();
    const std::string deviceId = m_device.id;
    auto asking = m_ports.meetingPoint(QString::fromStdString(isolatedNickname(device.username)));
    const auto point = co_await asking;
    // Contacts restricted meanwhile: the point is not sent.
    if (alive.expired() || !point || (m_ports.contactsRestricted && m_ports.contactsRestricted()) || !consent()) co_return;
    SendMessageOptions options;
    options.location = point->second;
    const std::shared_ptr<MessagesController> messages = m_messages;
    auto sending = messages->onSendMessage(point->first, deviceId, device.username, options);
    co_await sending;
}

void ChatController::express() {
    if (!consent() || m_sending || !m_ports.pickExpress) return;
    m_tasks.start([this] { return expressSteps(); }, "Chat quick message");
}

QCoro::Task<void> ChatController::expressSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const Device device = currentDevice();
    auto picking = m_ports.pickExpress(QString::fromStdString(device.username));
    const std::optional<ExpressMessage> phrase = co_await picking;
    if (alive.expired() || !phrase || !consent()) co_return;
    SendMessageOptions options;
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
    const std::string me = m_ports.localDeviceId ? m_ports.localDeviceId() : std::string();
    const Message& message = m_entries.messageAt(*row);
    for (const auto& [reactor, mine] : message.privateReactions) {
        if (reactor == me && choice && mine == *choice) choice.reset();
    }
    if (m_entries.pending().count(uniqueId) != 0) return;
    if (!routeCurrent() || !foregroundFocus() || !quoteAllowed() || !quoteVisible(message)) return;
    m_entries.setPending(uniqueId, choice);
    m_tasks.start([this, uniqueId, choice] { return reactionSteps(uniqueId, choice); }, "Chat reaction");
}

QCoro::Task<void> ChatController::reactionSteps(std::string uniqueId, std::optional<PrivateReactionChoice> choice) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::function<bool()> guard =
        m_ports.captureVisibleContent ? m_ports.captureVisibleContent() : std::function<bool()>();
    const auto current = [this, alive, guard, uniqueId] {
        if (alive.expired() || !routeCurrent() || !foregroundFocus() || (guard && !guard()) || !quoteAllowed()) {
            return false;
        }
        const auto row = m_entries.rowOf(uniqueId);
        return row && quoteVisible(m_entries.messageAt(*row));
    };
    bool failed = false;
    try {
        if (!m_ports.sendReaction) throw StateError("No reaction channel");
        auto sending = m_ports.sendReaction(m_device.id, uniqueId, choice, current);
        co_await sending;
    } catch (const std::exception& error) {
        qDebug("A reaction was not sent: %s", error.what());
        failed = true;
    }
    if (alive.expired()) co_return;
    if (failed && current() && m_ports.reactionFailed) m_ports.reactionFailed();
    m_entries.clearPending(uniqueId);
}

// ---- Renewal ----

QString ChatController::renewalText(const QString& uniqueId) const {
    const QString name = QString::fromStdString(isolatedNickname(currentDevice().username));
    const bool action = m_ports.captureRenewal && static_cast<bool>(m_ports.captureRenewal(m_device.id));
    if (!action || uniqueId.isEmpty()) return m_texts.conversationResumeNearby(name);
    return m_texts.conversationNeedsNewConsent(name);
}

bool ChatController::renewalOffered(const QString& uniqueId) const {
    if (m_ports.captureRenewal && m_ports.captureRenewal(m_device.id)) return true;
    // Without a renewal, the prompt at the bottom sends the user to the area
    // tab, where the person can be found nearby.
    return uniqueId.isEmpty() && m_ports.homeArea && m_ports.homeArea();
}

void ChatController::askAgain(const QString& uniqueId) {
    if (m_renewalRequesting) return;
    auto action = m_ports.captureRenewal ? m_ports.captureRenewal(m_device.id) : nullptr;
    if (!action) {
        if (uniqueId.isEmpty()) toTheArea();
        return;
    }
    m_renewalRequesting = true;
    refresh();
    m_tasks.start([this, id = uniqueId.toStdString(), action] { return renewalSteps(id, action); }, "Chat renewal");
}

void ChatController::toTheArea() {
    if (!routeCurrent() || !foregroundFocus() || !consentExpired()) return;
    if (m_ports.contentVisible && !m_ports.contentVisible()) return;
    const auto area = m_ports.homeArea ? m_ports.homeArea() : nullptr;
    if (area) area(QString::fromStdString(currentDevice().username));
}

QCoro::Task<void> ChatController::renewalSteps(std::string uniqueId,
                                               std::function<QCoro::Task<bool>(std::function<bool()> gesture)> action) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::function<bool()> guard =
        m_ports.captureVisibleContent ? m_ports.captureVisibleContent() : std::function<bool()>();
    const std::string me = m_ports.localDeviceId ? m_ports.localDeviceId() : std::string();
    const auto current = [this, alive, guard, uniqueId, me] {
        if (alive.expired() || !routeCurrent() || !foregroundFocus() || (guard && !guard())) return false;
        if ((m_ports.localDeviceId ? m_ports.localDeviceId() : std::string()) != me) return false;
        if (uniqueId.empty()) return consentExpired();
        const auto row = m_messages->messages().indexOf(uniqueId);
        return row && isRetainedText(m_messages->messages().at(*row));
    };
    bool sent = false;
    if (current()) {
        try {
            auto asking = action(current);
            sent = co_await asking;
        } catch (const std::exception& error) {
            qDebug("A conversation renewal failed: %s", error.what());
        }
    }
    if (alive.expired()) co_return;
    if (!sent && current() && m_ports.snack) {
        m_ports.snack(m_texts.conversationResumeNearby(QString::fromStdString(isolatedNickname(currentDevice().username))));
    }
    m_renewalRequesting = false;
    refresh();
}

// ---- Voice notes ----

QString ChatController::recordingText() const {
    const int seconds = m_ports.recordingSeconds ? m_ports.recordingSeconds() : 0;
    return QString::number(seconds) + QLatin1Char('s');
}

bool ChatController::voiceSendEnabled() const {
    return !identityWaiting() && !m_messages->isSending() && m_messages->pendingVoiceFile().has_value();
}

void ChatController::voicePressed() {
    if (m_voiceBusy) return;
    const bool stop = m_ports.recording && m_ports.recording();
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
            refused = !co_await starting;
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // A microphone that gave no sound, or a file its writer did not
        // finish: nothing is offered for sending, and the button works again.
        qWarning("Voice note %s failed: %s", stop ? "stop" : "start", error.what());
        failed = true;
    }
    if (alive.expired()) co_return;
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
    inputs.translationPreferences =
        m_ports.translationPreferences && m_ports.translationPreferences() && m_ports.changeTranslationSource;
    inputs.alwaysTranslate = m_translationSource.has_value();
    inputs.privateInternet =
        m_ports.privateInternetEnabled && m_ports.privateInternetEnabled() && m_ports.openPrivateInternet;
    inputs.liveVideo = asks(m_ports.liveVideoAllowed) || (consentExpired() && asks(m_ports.canRenewLiveVideo));
    inputs.babyMonitor = babyMonitorAvailable();
    inputs.consent = consent();
    inputs.consentExpired = asks(m_ports.consentExpired);
    inputs.verified = asks(m_ports.hasVerifiedIdentity);
    inputs.verificationPending = asks(m_ports.verificationPending);
    inputs.secureReady = asks(m_ports.secureReady);
    inputs.introductions = asks(m_ports.introductions) && static_cast<bool>(m_ports.introduce);
    if (m_ports.contactCard && m_ports.exchangeContactCard) inputs.contactCard = m_ports.contactCard(m_device.id);
    inputs.name = QString::fromStdString(isolatedNickname(currentDevice().username));
    inputs.profile = m_ports.openProfile && asks(m_ports.profileAvailable);
    inputs.finding = m_ports.openFinding && asks(m_ports.findingAvailable);
    return chatMenuEntries(inputs, m_texts);
}

void ChatController::openProfile() {
    if (profileAvailable()) m_ports.openProfile(currentDevice());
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
    for (const ChatMenuEntry& entry : menuEntries()) {
        if (entry.value == chosen) offered = entry.enabled;
    }
    if (!offered) return;
    m_menuBusy = true;
    Q_EMIT changed();
    m_tasks.start([this, chosen] { return menuSteps(chosen); }, "Chat menu");
}

QCoro::Task<void> ChatController::menuSteps(std::string value) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::string deviceId = m_device.id;
    const Device device = currentDevice();
    const auto ask = [this](QString title, QString text, QString confirm) -> QCoro::Task<bool> {
        if (!m_ports.confirm) co_return false;
        auto asking = m_ports.confirm(std::move(title), std::move(text), std::move(confirm));
        co_return co_await asking;
    };
    if (value == "profile") {
        if (m_ports.openProfile) m_ports.openProfile(device);
    } else if (value == "babyphone") {
        // The entry may have gone since the menu opened.
        if (babyMonitorAvailable()) {
            m_ports.menu->openBabyMonitor(deviceId, device.username);
        } else if (m_ports.snack) {
            m_ports.snack(m_texts.talkieUnavailable());
        }
    } else if (value == "talkie" || value == "liveVideo") {
        if (asks(m_ports.consentExpired)) {
            showConversationRenewal();
        } else if (value == "talkie" && m_ports.openTalkie) {
            m_ports.openTalkie(deviceId, device.username);
        } else if (value == "liveVideo" && m_ports.openLiveVideo) {
            m_ports.openLiveVideo(deviceId, device.username);
        } else if (m_ports.snack) {
            m_ports.snack(m_texts.talkieUnavailable());
        }
    } else if (value == "translation") {
        auto changing = changeTranslationSource();
        co_await changing;
    } else if (value == "private-internet") {
        if (m_ports.openPrivateInternet) m_ports.openPrivateInternet(deviceId);
    } else if (value == "introduce") {
        if (m_ports.introduce) m_ports.introduce(deviceId, device.username);
    } else if (value == "contact-card") {
        if (m_ports.exchangeContactCard) m_ports.exchangeContactCard(deviceId, device.username);
    } else if (value == "finding") {
        if (m_ports.openFinding) m_ports.openFinding(deviceId, device.username);
    } else if (value == "verify") {
        auto asking = ask(m_texts.verifyDevice(), m_texts.pairingInstructions(), m_texts.verifyDevice());
        const bool confirmed = co_await asking;
        if (confirmed && !alive.expired() && m_ports.requestVerification) {
            try {
                auto requesting = m_ports.requestVerification(deviceId);
                co_await requesting;
            } catch (const std::exception& error) {
                qWarning("A verification request failed: %s", error.what());
                if (!alive.expired() && m_ports.snack) m_ports.snack(m_texts.contactUnavailable());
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
                if (!alive.expired() && m_ports.snack) m_ports.snack(m_texts.error_generic());
            }
        }
    } else if (value == "block") {
        const bool known = asks(m_ports.hasKnownIdentity);
        auto asking = ask(m_texts.block_user(), known ? m_texts.blockUserConfirm() : m_texts.anonymousBlockHint(),
                          m_texts.block_user());
        const bool confirmed = co_await asking;
        if (confirmed && !alive.expired() && m_ports.blockDevice) {
            bool blocked = false;
            try {
                auto blocking = m_ports.blockDevice(deviceId);
                co_await blocking;
                blocked = true;
            } catch (const std::exception& error) {
                // Closing now would tell the user someone is blocked who is not.
                qWarning("A block was not saved: %s", error.what());
                if (!alive.expired()) showMessage(m_texts.error(), m_texts.error_generic());
            }
            if (blocked && !alive.expired()) {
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
    const std::string me = m_ports.localDeviceId ? m_ports.localDeviceId() : std::string();
    ChatBubbleInputs inputs;
    inputs.message = message;
    inputs.sosUpdates = m_entries.sosUpdatesOf(message);
    const bool interactive = quoteAllowed() && quoteVisible(message);
    const bool between = (message.fromDeviceId == me && message.toDeviceId == m_device.id) ||
                         (message.fromDeviceId == m_device.id && message.toDeviceId == me);
    const bool reactable = interactive && !(message.sent && !message.isDelivered) && between;
    const auto pendingEntry = m_entries.pending().find(uniqueId);
    const bool pending = reactable && pendingEntry != m_entries.pending().end();
    const bool canReact = reactable && !pending && m_ports.hasReactionChannel && m_ports.hasReactionChannel(m_device.id);
    const std::weak_ptr<const int> alive = m_alive;
    if (interactive) {
        const QString id = QString::fromStdString(uniqueId);
        inputs.reply = [this, alive, id] {
            if (!alive.expired()) chooseQuote(id);
        };
    }
    if (message.replyTo) inputs.quote = quoteCard(*message.replyTo).value_or(m_texts.quotedMessageUnavailable());
    if (canReact) {
        inputs.react = [this, alive, uniqueId](PrivateReactionChoice choice) {
            if (!alive.expired()) react(uniqueId, choice);
        };
    }
    if (reactable) {
        for (const auto& [reactor, choice] : message.privateReactions) {
            if (reactor == me) {
                inputs.ownReaction = choice;
                if (pending) continue;
            }
            inputs.reactions.push_back(choice);
        }
        if (pending && pendingEntry->second) inputs.reactions.push_back(*pendingEntry->second);
    }
    inputs.reactionPending = pending;
    inputs.translationSource = m_translationSource;
    inputs.chooseTranslationSource = m_ports.chooseTranslationSource;
    bubble.setInputs(std::move(inputs));
}

void ChatController::fillCard(ContactCardBubbleController& card, const std::string& uniqueId) {
    const auto row = m_entries.rowOf(uniqueId);
    if (!row) return;
    // FIXME: "send mine" joins a received card with the contact card
    // exchange sheet opened from this screen.
    card.setMessage(m_entries.messageAt(*row));
}

}  // namespace ulvox
