/*
 * Stands behind one chat bubble: it derives the texts, status and menu from the message it was
 * given and runs what the user picks. attach brings the services and setInputs the message, in
 * either order, since attach applies earlier inputs again. Menu choices, retry and file saving go
 * through perform, which lets one run at a time by m_busy. Work that waits guards itself with
 * m_alive, which expires with the object, with m_generation, which moves when another message is
 * put in, and with routeOnTop, which asks whether the bubble's page is in front.
 */
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"

#include <exception>
#include <utility>

#include <QClipboard>
#include <QCoroTask>
#include <QDateTime>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/bubbles/file_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/file_transfer_view.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/bubbles/translation_views.h"
#include "ulvoxen_app/screens/bubbles/sos_end.h"
#include "ulvoxen_app/screens/conversation/attachment_notices.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/quick_save_file_dialog.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"

namespace ulvox {
namespace {

// Cuts the time to whole milliseconds, and QDateTime then presents it in the local time zone.
QDateTime bubbleLocalTime(MessageTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

QString bubbleSkeleton(const AppLocalizations& texts, QStringView pattern, MessageTime time) {
    const auto when = bubbleLocalTime(time);
    const auto written = formatDateSkeleton(LocaleCode::parse(texts.localeName()), pattern, when);
    // When the skeleton can't be formatted for this locale, the ISO form is shown instead of an
    // empty text.
    return written ? *written : when.toString(Qt::ISODate);
}

QString bubbleIsolated(const std::string& name) { return QString::fromStdString(isolatedNickname(name)); }

QString actionIcon(MessageAction action) {
    switch (action) {
    case MessageAction::reply: return QStringLiteral("reply");
    case MessageAction::copy: return QStringLiteral("content_copy");
    case MessageAction::translate: return QStringLiteral("translate");
    case MessageAction::save: return QStringLiteral("file_download");
    case MessageAction::info: return QStringLiteral("info");
    case MessageAction::report: return QStringLiteral("flag");
    case MessageAction::remove: return QStringLiteral("delete");
    case MessageAction::endSos: return QStringLiteral("check_circle");
    }
    return {};
}

// Borrows Qt's own translation of its text menu. The ampersand marks a keyboard mnemonic there and
// would show up as a character in this menu. With no Qt translation loaded, translate returns the
// source text and the label is "Copy".
QString copyLabel() {
    QString label = QCoreApplication::translate("QWidgetTextControl", "&Copy");
    label.remove(QLatin1Char('&'));
    return label;
}

// Also taken from Qt's catalogue, with the English words as the fallback.
QString showMenuLabel() { return QCoreApplication::translate("QPlatformTheme", "Show menu"); }

}  // namespace

// m_alive is only a token: its number is not read. Callbacks and coroutines hold weak pointers to
// it and ask whether it has expired before they touch this object.
ChatBubbleController::ChatBubbleController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

ChatBubbleController::~ChatBubbleController() {
    // Goes first, so a callback that runs during the rest of the teardown already finds the bubble
    // gone.
    m_alive.reset();
    for (const auto& connection : m_connections) disconnect(connection);
    ++m_generation;
}

// Wires the bubble to the services, which are kept as a bare pointer and must outlive its use of
// them. The file controller is made anew on each call, while the translation controller is kept
// once made.
void ChatBubbleController::attach(AppServices& services) {
    m_services = &services;
    m_texts = graphTexts(services);
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    m_transfers = fileTransferViewOf(services);
    if (m_transfers) {
        m_connections.push_back(connect(m_transfers.get(), &FileTransferView::changed, this, &ChatBubbleController::changed));
    }
    m_file = std::make_unique<FileBubbleController>();
    FileBubbleController::Options options;
    const std::weak_ptr<const int> alive = m_alive;
    // The token is tested before routeOnTop, as the callback may be held longer than this object
    // lives.
    options.pageOnTop = [this, alive] { return !alive.expired() && routeOnTop(); };
    m_file->attach(services, std::move(options));
    if (!m_translation) m_translation = std::make_unique<MessageTranslationController>(*m_texts);
    MessageTranslationController::Options translation;
    // The locale the user interface has set, or English when there is none.
    translation.locale = m_ui && m_ui->locale() ? *m_ui->locale() : LocaleCode::parse(u"en");
    translation.routeCurrent = [this, alive] { return !alive.expired() && routeOnTop(); };
    translation.chooseSource = [this, alive](QStringList offered, std::optional<QString> selected) {
        // The inner lambda is a coroutine without captures: the token, the pointer and the choices
        // travel as parameters, which its frame keeps even after this callback is gone.
        return [](std::weak_ptr<const int> shown, ChatBubbleController* self, QStringList tags,
                  std::optional<QString> current) -> QCoro::Task<std::optional<QString>> {
            if (shown.expired() || !self->m_inputs.chooseTranslationSource) co_return std::nullopt;
            // A copy is called, because new inputs may replace m_inputs while the choice is open.
            const auto choose = self->m_inputs.chooseTranslationSource;
            auto choosing = choose(std::move(tags), std::move(current));
            co_return co_await choosing;
        }(alive, this, std::move(offered), std::move(selected));
    };
    m_translation->attach(services, std::move(translation));
    // The translation controller outlasts a second attach, so the unique connection keeps it from
    // signalling changed twice.
    connect(m_translation.get(), &MessageTranslationController::changed, this, &ChatBubbleController::changed,
            Qt::UniqueConnection);
    // Inputs that came before attach found no services, file controller or translation controller;
    // applying them again fills in the fallbacks and passes the message on.
    if (m_hasInputs) setInputs(m_inputs);
    Q_EMIT changed();
}

void ChatBubbleController::setInputs(ChatBubbleInputs inputs) {
    // Compared before m_inputs is replaced. New facts about the same message, such as a changed
    // status, leave the generation alone, so an open sheet or a waiting retry stays valid; a
    // different id ends both.
    const bool another = m_hasInputs && inputs.message.uniqueId != m_inputs.message.uniqueId;
    if (another) ++m_generation;
    // Fills in a deletion only where the caller gave none. The weak pointer keeps the bubble from
    // holding the messages controller alive, and when that is gone the deletion does nothing.
    if (!inputs.deleteMessage && m_services && m_services->contains<MessagesController>()) {
        const std::weak_ptr<MessagesController> controller = m_services->read<MessagesController>();
        inputs.deleteMessage = [controller](std::string uniqueId) {
            return [](std::weak_ptr<MessagesController> weak, std::string id) -> QCoro::Task<void> {
                // The locked pointer lives in the coroutine's frame, so the controller stays until
                // the deletion has ended.
                const auto messages = weak.lock();
                if (!messages) co_return;
                auto deleting = messages->deleteMessage(std::move(id));
                co_await deleting;
            }(controller, std::move(uniqueId));
        };
    }
    // The same fallback for saving. shown travels along so that the saver can ask whether the
    // bubble is still there.
    if (!inputs.saveFile && m_services && m_services->contains<MessagesController>()) {
        const std::weak_ptr<MessagesController> controller = m_services->read<MessagesController>();
        inputs.saveFile = [controller](Message message, std::shared_ptr<SaveFileDialog> dialog,
                                       std::function<bool()> shown) {
            return [](std::weak_ptr<MessagesController> weak, Message file, std::shared_ptr<SaveFileDialog> chooser,
                      std::function<bool()> still) -> QCoro::Task<void> {
                const auto messages = weak.lock();
                if (!messages) co_return;
                auto saving = messages->saveFileToPublicDirectory(std::move(file), std::move(chooser), std::move(still));
                co_await saving;
            }(controller, std::move(message), std::move(dialog), std::move(shown));
        };
    }
    m_inputs = std::move(inputs);
    m_hasInputs = true;
    if (m_file && fileMessage()) {
        const std::weak_ptr<const int> alive = m_alive;
        std::function<void()> save;
        // While an action runs the file view gets an empty save and has nothing to start.
        // performSteps clears m_busy and then calls setInputs again, which gives the save back.
        if (!m_busy) save = [this, alive] {
            if (!alive.expired()) saveFile();
        };
        m_file->setMessage(m_inputs.message, std::move(save));
    }
    if (m_translation) {
        const Message& message = m_inputs.message;
        MessageTranslationController::Inputs text;
        text.text = QString::fromStdString(message.message.value_or(std::string()));
        // The conversation is named by the other side: the receiver of a sent message, the sender
        // of a received one.
        text.conversation = {message.sent ? message.toDeviceId : message.fromDeviceId,
                             TranslationConversationKind::privateConversation};
        text.automaticSource = m_inputs.translationSource;
        text.safety = message.sos;
        const std::weak_ptr<const int> alive = m_alive;
        // Only a received plain text is offered: a sent one is the user's
        // own words, and the other kinds show their own content.
        text.mayTranslate = [this, alive] {
            if (alive.expired()) return false;
            // Reads the inputs at the time of the call, so the answer is for the message shown
            // then, not for the one shown when the callback was made.
            const Message& shown = m_inputs.message;
            const bool plain = shown.messageType == MessageType::text || shown.messageType == MessageType::chat;
            // A message with a location is ruled out unless it is an SOS, whose text may be
            // translated beside its point. A text of nothing but white space is refused too.
            return !shown.sent && plain && !shown.express && (!shown.location || shown.sos) && !shown.arrival &&
                   !shown.sosUpdate && !shown.translationRequest() && shown.message &&
                   !QString::fromStdString(*shown.message).trimmed().isEmpty();
        };
        m_translation->setInputs(std::move(text));
    }
    // Must follow the assignment of m_inputs, since the cards are looked up by the message in it.
    refreshPackCards();
    Q_EMIT changed();
}

QObject* ChatBubbleController::packInstall() const { return m_packInstall.get(); }

QObject* ChatBubbleController::packShare() const { return m_packShare.get(); }

// Asks the transfers what the current message means for translation packs: an attached pack to
// install, an attachment that does not match, or a request to share one. All three start out
// empty, so without the transfer service any earlier card and mismatch mark are cleared.
void ChatBubbleController::refreshPackCards() {
    std::optional<TranslationPack> install;
    std::optional<TranslationPack> share;
    m_packMismatch = false;
    if (m_services && m_services->contains<TranslationTransfers>()) {
        const auto transfers = m_services->read<TranslationTransfers>();
        const Message& message = m_inputs.message;
        install = transfers->knownAttachment(message);
        m_packMismatch = transfers->isMismatchedAttachment(message);
        share = transfers->knownRequest(message);
    }
    keepPackCard(m_packInstall, install, false);
    keepPackCard(m_packShare, share, true);
}

void ChatBubbleController::keepPackCard(PackCard& card, const std::optional<TranslationPack>& pack, bool share) {
    if (!pack) {
        card.reset();
        return;
    }
    // The same message with the same pack keeps its card, so whatever state the card holds
    // survives a setInputs that changed only other facts. Another message or another pack gets a
    // new card.
    if (card && card->message().uniqueId == m_inputs.message.uniqueId && card->pack() == *pack) return;
    TranslationTransferCardController::Inputs inputs;
    inputs.message = m_inputs.message;
    inputs.pack = *pack;
    inputs.share = share;
    inputs.locale = m_ui && m_ui->locale() ? *m_ui->locale() : LocaleCode::parse(u"en");
    const std::weak_ptr<const int> alive = m_alive;
    inputs.routeCurrent = [this, alive] { return !alive.expired() && routeOnTop(); };
    // m_services can be dereferenced here because refreshPackCards finds a pack only through it,
    // and attach sets m_texts together with it.
    card.reset(new TranslationTransferCardController(*m_services, std::move(inputs), *m_texts));
    connect(card.get(), &TranslationTransferCardController::changed, this, &ChatBubbleController::changed);
}

QObject* ChatBubbleController::translation() const { return m_translation.get(); }

void ChatBubbleController::setView(QQuickItem* view) {
    m_view = view;
    // The route is taken once and then kept. When the user interface has no root yet, m_route
    // stays empty and a later setView tries again.
    if (m_route || !m_ui || !m_ui->root()) return;
    Navigator& navigator = screensRootOf(*m_ui).navigator();
    m_route = navigator.currentRoute();
    if (!m_route) return;
    // Back on top (from the language page that Prepare languages opened,
    // say), the packs found missing before may be there now.
    m_connections.push_back(connect(&navigator, &Navigator::coveredChanged, this, [this](quint64 id, bool covered) {
        if (!covered && m_route && id == *m_route && m_translation) m_translation->forgetMissingPacks();
    }));
}

bool ChatBubbleController::routeOnTop() const {
    // A bubble with no known route counts as being on top; otherwise work in a view without a
    // navigator would be held back for good.
    if (!m_route || !m_ui || !m_ui->root()) return true;
    return screensRootOf(*m_ui).navigator().isCurrent(*m_route);
}

// The id matters because one controller may be given another message, and being shown alone would
// not tell the two apart.
bool ChatBubbleController::stillShows(const std::string& uniqueId) const {
    return shown() && m_inputs.message.uniqueId == uniqueId;
}

bool ChatBubbleController::express() const {
    // A code that expressMessageFromCode does not know makes this false, even though the message
    // carries one.
    return m_inputs.message.express && expressMessageFromCode(*m_inputs.message.express).has_value();
}

// The file controller exists from attach on, but the view gets it only while the message is a
// file.
QObject* ChatBubbleController::fileBubble() const { return fileMessage() ? m_file.get() : nullptr; }

QString ChatBubbleController::text() const { return m_texts ? bubbleShownText(m_inputs.message, *m_texts) : QString(); }

QVariantList ChatBubbleController::reactions() const {
    QVariantList out;
    for (auto choice : m_inputs.reactions) out.push_back(static_cast<int>(choice));
    return out;
}

// Writes the keys that locationOfMap in bubble_views.cpp reads. Accuracy and age are left out when
// unknown, which that function keeps apart from 0.
QVariantMap ChatBubbleController::location() const {
    if (!m_inputs.message.location) return {};
    const auto& point = *m_inputs.message.location;
    QVariantMap out{{QStringLiteral("latitudeE7"), QVariant::fromValue<qint64>(point.latitudeE7())},
                    {QStringLiteral("longitudeE7"), QVariant::fromValue<qint64>(point.longitudeE7())}};
    if (point.accuracyMeters()) out[QStringLiteral("accuracyMeters")] = QVariant::fromValue<qint64>(*point.accuracyMeters());
    if (point.fixAgeSeconds()) out[QStringLiteral("fixAgeSeconds")] = QVariant::fromValue<qint64>(*point.fixAgeSeconds());
    return out;
}

QVariantList ChatBubbleController::authorUpdates() const {
    QVariantList out;
    // Only an SOS has rows here; for other messages the given updates are ignored.
    if (!m_inputs.message.sos) return out;
    for (const auto& row : authorUpdateRows(m_inputs.message, m_inputs.sosUpdates)) {
        out.push_back(QVariantMap{
            {QStringLiteral("status"), static_cast<int>(row.status)},
            {QStringLiteral("at"), QVariant::fromValue<qint64>(row.at.time_since_epoch().count())},
            {QStringLiteral("text"), row.text ? QVariant(QString::fromStdString(*row.text)) : QVariant()},
        });
    }
    return out;
}

QString ChatBubbleController::timeText() const {
    return m_texts ? bubbleSkeleton(*m_texts, u"jm", m_inputs.message.dateTime) : QString();
}

QString ChatBubbleController::timeTooltip() const {
    if (!m_texts) return {};
    return DatesController().getVerboseDateTimeRepresentation(m_inputs.message.dateTime, *m_texts);
}

// One line that stands for the whole bubble: the file name or else the shown text, then the time.
QString ChatBubbleController::summary() const {
    const Message& message = m_inputs.message;
    QString content = fileMessage() && message.fileName ? QString::fromStdString(*message.fileName) : text();
    // Line breaks and runs of spaces become single spaces, so "Hello", a line break and "there"
    // sent at 9:41 read "Hello there, 9:41". Content that is empty after this leaves the time
    // alone.
    content = content.simplified();
    const QString time = timeText();
    if (content.isEmpty()) return time;
    return time.isEmpty() ? content : content + QStringLiteral(", ") + time;
}

int ChatBubbleController::status() const {
    // Stays empty when no transfer is known for the message; indicatorStatus then has only the
    // message itself to go by.
    std::optional<MessageStatus> live;
    if (m_transfers) {
        const auto facts = m_transfers->facts(m_inputs.message.uniqueId);
        if (facts.transfer) live = facts.transfer->status;
    }
    return static_cast<int>(indicatorStatus(m_inputs.message, live));
}

bool ChatBubbleController::statusShown() const {
    return showsIndicator(m_inputs.message, static_cast<MessageStatus>(status()));
}

bool ChatBubbleController::retryShown() const {
    // A failed integrity check is known to the transfers, not to the message, so it is handed to
    // showsRetry separately.
    const bool integrity = m_transfers && m_transfers->facts(m_inputs.message.uniqueId).integrityFailed;
    return showsRetry(m_inputs.message, integrity);
}

bool ChatBubbleController::sosBatchKnown() const {
    // Both services are needed: finding a batch is of no use for the menu when no sender service
    // is there.
    if (!m_services || !m_services->contains<SosSenderService>() || !m_services->contains<SosBatchLookup>()) {
        return false;
    }
    return m_services->read<SosBatchLookup>()->batchForReference(m_inputs.message.uniqueId).has_value();
}

// Gathers what the message alone can't tell and leaves the decision to messageActions. The menu
// rows and the check in select both come through here, so what is shown and what is accepted
// follow one rule.
std::vector<MessageAction> ChatBubbleController::actions() const {
    MessageMenuFacts facts;
    facts.replyGiven = static_cast<bool>(m_inputs.reply);
    // The order spares the batch lookup for messages that are not the user's own SOS.
    facts.sosBatchKnown = m_inputs.message.sent && m_inputs.message.sos && sosBatchKnown();
    // Never on this platform: no translation runtime is registered here.
    facts.canTranslate = m_translation && m_translation->canTranslate();
    facts.reportAvailable = m_services && m_services->contains<ContentReporter>();
    return messageActions(m_inputs.message, facts);
}

QVariantList ChatBubbleController::actionRows() const {
    QVariantList rows;
    if (!m_texts) return rows;
    const auto& t = *m_texts;
    for (auto action : actions()) {
        QString label;
        switch (action) {
        case MessageAction::reply: label = t.notificationActionReply(); break;
        case MessageAction::copy: label = copyLabel(); break;
        case MessageAction::translate: label = t.translationAction(); break;
        case MessageAction::save: label = t.saveFile(); break;
        case MessageAction::info: label = t.messageInfo(); break;
        case MessageAction::report: label = t.communityReport(); break;
        case MessageAction::remove: label = t.deleteAction(); break;
        case MessageAction::endSos: label = t.sosEndAction(); break;
        }
        // The name is the key that comes back: the sheet's answer carries it to select, which
        // turns it into the action again. Labels are only for reading and may change with the
        // language.
        rows.push_back(QVariantMap{{QStringLiteral("name"), messageActionName(action)},
                                   {QStringLiteral("label"), label},
                                   {QStringLiteral("icon"), actionIcon(action)},
                                   {QStringLiteral("danger"), action == MessageAction::remove}});
    }
    return rows;
}

QVariantMap ChatBubbleController::texts() const {
    if (!m_texts) return {};
    const auto& t = *m_texts;
    return {{QStringLiteral("sos"), QStringLiteral("SOS")},
            {QStringLiteral("express"), t.expressMessageLabel()},
            {QStringLiteral("delayed"), t.sosMayBeDelayed()},
            {QStringLiteral("retry"), t.retryMessageAction()},
            {QStringLiteral("showMenu"), showMenuLabel()},
            {QStringLiteral("infoTitle"), t.messageInfo()},
            {QStringLiteral("close"), t.close()},
            {QStringLiteral("packMismatch"), t.translationPackMismatch()}};
}

// The lines are built as finished texts, so the info dialog needs nothing from the bubble once it
// is open. Names are isolated to keep a right-to-left name from reordering its line.
QStringList ChatBubbleController::infoLines() const {
    if (!m_texts) return {};
    const auto& t = *m_texts;
    const auto& message = m_inputs.message;
    const QString separator = QStringLiteral(": ");
    QStringList lines{
        t.fromLabel() + separator + bubbleIsolated(message.fromDisplayName),
        t.toLabel() + separator + bubbleIsolated(message.toDisplayName),
        t.dateLabel() + separator + bubbleSkeleton(t, u"yMd", message.dateTime) + QStringLiteral(" ") +
            bubbleSkeleton(t, u"jm", message.dateTime),
        t.filter_status_title() + separator + messageInfoStatusLabel(message.status, t),
    };
    // The hint follows the status line it explains, so this has to stay directly after the list.
    if (message.status == MessageStatus::relayed) lines.push_back(t.messageRelayedHint());
    if (message.messageType == MessageType::file) {
        lines.push_back(t.fileLabel() + separator + QString::fromStdString(message.fileName.value_or(std::string())));
    }
    return lines;
}

// The single entry for actions. The flag is tested and set before anything waits, so a second tap
// during a running action is dropped, not queued.
void ChatBubbleController::perform(Action action) {
    if (m_busy) return;
    m_busy = true;
    // Takes the save away from the file view for as long as the action runs; m_busy must already
    // be set so that a setInputs in the meantime leaves it away too.
    if (m_file && fileMessage()) m_file->setMessage(m_inputs.message, {});
    Q_EMIT changed();
    const std::uint64_t generation = m_generation;
    m_tasks.start(
        [this, action = std::move(action), generation]() -> QCoro::Task<void> {
            auto steps = performSteps(action, generation);
            co_await steps;
        },
        "chat bubble action");
}

QCoro::Task<void> ChatBubbleController::performSteps(Action action, std::uint64_t generation) {
    (void)generation;
    const std::weak_ptr<const int> alive = m_alive;
    // Local copies, because this object may be gone after the wait while the error notice still
    // has to be shown.
    const auto ui = m_ui;
    const auto texts = m_texts;
    std::exception_ptr passOn;
    std::optional<std::int64_t> fastRouteBytes;
    try {
        // The action runs on when the bubble goes; only this wait ends.
        auto running = withCancellation(m_tasks.token(), action());
        co_await running;
    } catch (const FastRouteRequiredException& error) {
        // Only the size is kept: a coroutine can't await inside a catch block, so the notice has
        // to wait until after it. This handler and the next must stay above the one for
        // std::exception, as handlers are tried in order.
        fastRouteBytes = error.size();
    } catch (const OperationCancelled&) {
        // The navigator went from under the action's dialog: nothing failed.
        passOn = std::current_exception();
    } catch (const std::exception& error) {
        qDebug("A message action failed: %s", error.what());
        if (ui && texts) ui->message(texts->error().toStdString(), texts->error_generic().toStdString());
    }
    // Shown only while the bubble is still there, unlike the general error notice, which needs no
    // bubble.
    if (fastRouteBytes && !alive.expired() && ui) {
        try {
            const std::weak_ptr<const int> shownCheck = alive;
            ScreenShown stillShown = [shownCheck] { return !shownCheck.expired(); };
            auto notice = showAttachmentLimitNotice(*ui, stillShown, *fastRouteBytes);
            co_await notice;
        } catch (...) {
            // An error from the notice is held back in the same way and reaches the task runner
            // after the clean-up.
            passOn = std::current_exception();
        }
    }
    if (!alive.expired()) {
        // Cleared before setInputs, which looks at this flag to decide whether the file view gets
        // its save back.
        m_busy = false;
        if (m_file && fileMessage()) setInputs(m_inputs);
        Q_EMIT changed();
    }
    if (passOn) std::rethrow_exception(passOn);
}

// Does not go through perform: with m_busy set by the open sheet, the action picked in it would be
// refused by perform itself.
void ChatBubbleController::showContextMenu() {
    if (m_busy || !m_ui || !m_ui->root()) return;
    const std::uint64_t generation = m_generation;
    m_tasks.start(
        [this, generation]() -> QCoro::Task<void> {
            auto sheet = contextMenu(generation);
            co_await sheet;
        },
        "chat bubble context sheet");
}

QCoro::Task<void> ChatBubbleController::contextMenu(std::uint64_t generation) {
    const std::weak_ptr<const int> alive = m_alive;
    // Copied before the wait, to be compared with the message shown afterwards.
    const std::string uniqueId = m_inputs.message.uniqueId;
    // The sheet gets values, never the bubble: it may outlive it.
    const QVariantMap properties{{QStringLiteral("actions"), actionRows()},
                                 {QStringLiteral("showPicker"), hasReactionCallback()},
                                 {QStringLiteral("current"), currentReaction()}};
    Navigator& navigator = screensRootOf(*m_ui).navigator();
    const auto pushed = navigator.push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kChatBubbleSheetUrl)), properties);
    // No route was pushed, so there is no closing to wait for.
    if (!pushed) co_return;
    // Ends at once when the navigator goes from under the sheet.
    auto closing = navigator.routeClosed(*pushed, m_tasks.token());
    const QVariant result = co_await closing;
    // A bubble removed or reused while its sheet was open takes nothing.
    if (alive.expired() || m_generation != generation || !stillShows(uniqueId)) co_return;
    // A sheet closed without a choice gives no map, so this is empty and neither branch below
    // runs.
    const QVariantMap answer = result.toMap();
    if (answer.contains(QStringLiteral("reaction"))) {
        const int choice = answer.value(QStringLiteral("reaction")).toInt();
        // A copy runs: the reaction changes this bubble's row, and the
        // inputs it then takes replace the callback while it runs.
        const auto react = m_inputs.react;
        // The number comes from the view, so it is held to 0 up to the count less one before it is
        // cast to a choice.
        if (react && choice >= 0 && choice < static_cast<int>(kPrivateReactionChoiceCount)) {
            react(static_cast<PrivateReactionChoice>(choice));
        }
        co_return;
    }
    if (answer.contains(QStringLiteral("action"))) select(answer.value(QStringLiteral("action")).toString());
}

// Takes the action by its name and ignores names that messageActionFromName does not know.
void ChatBubbleController::select(const QString& name) {
    const auto action = messageActionFromName(name);
    if (!action) return;
    // Only what the menu offers now.
    const auto offered = actions();
    if (std::find(offered.begin(), offered.end(), *action) == offered.end()) return;
    const MessageAction chosen = *action;
    perform([this, chosen]() { return run(chosen); });
}

// The file view's save and the menu's save both end up in save(), and both by way of perform, so
// they can't run side by side.
void ChatBubbleController::saveFile() {
    perform([this]() { return save(); });
}

QCoro::Task<void> ChatBubbleController::save() {
    // Thrown errors are the way to report here: performSteps catches them, writes them to the log
    // and shows the general error notice.
    if (!m_inputs.saveFile) throw StateError("File export unavailable");
    std::shared_ptr<SaveFileDialog> dialog;
    if (m_services && m_services->contains<SaveFileDialog>()) {
        // A registered dialog has precedence. The Qt Quick one can be built only when the view is
        // in a window and belongs to an engine, as it needs both.
        dialog = m_services->read<SaveFileDialog>();
    } else if (m_view && m_view->window() && qmlEngine(m_view)) {
        dialog = std::make_shared<QuickSaveFileDialog>(*qmlEngine(m_view), *m_view->window());
    }
    if (!dialog) throw StateError("File export unavailable");
    const std::weak_ptr<const int> alive = m_alive;
    // The last argument lets the saver find out that the bubble went while the user was still
    // choosing a place.
    auto saving = m_inputs.saveFile(m_inputs.message, dialog, [alive] { return !alive.expired(); });
    co_await saving;
}

QCoro::Task<void> ChatBubbleController::run(MessageAction action) {
    // A copy for the whole action: the bubble may take another message or go away while a step
    // waits, and the action must stay with the one it was started for.
    const Message message = m_inputs.message;
    const auto ui = m_ui;
    const auto texts = m_texts;
    switch (action) {
    case MessageAction::reply:
        // A copy runs: choosing the quote gives this bubble new inputs.
        if (const auto reply = m_inputs.reply) reply();
        co_return;
    case MessageAction::copy:
        if (auto* clipboard = QGuiApplication::clipboard(); clipboard && texts) {
            clipboard->setText(bubbleCopyText(message, *texts));
        }
        if (ui && texts) ui->message(texts->success().toStdString(), texts->messageCopied().toStdString());
        co_return;
    case MessageAction::translate:
        if (m_translation) {
            // Goes to the choice of a source language, which comes back to this class through the
            // chooseSource callback set in attach.
            auto choosing = m_translation->runChooseSource();
            co_await choosing;
        }
        co_return;
    case MessageAction::save: {
        auto saving = save();
        co_await saving;
        co_return;
    }
    case MessageAction::info:
        if (ui && ui->root()) {
            Navigator& navigator = screensRootOf(*ui).navigator();
            const auto shown = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kMessageInfoDialogUrl)),
                                              {{QStringLiteral("title"), texts ? texts->messageInfo() : QString()},
                                               {QStringLiteral("lines"), infoLines()},
                                               {QStringLiteral("closeText"), texts ? texts->close() : QString()}});
            if (shown) {
                // Waiting for the dialog to close keeps m_busy set until then, so no second action
                // starts behind it. If the push failed, the action ends at once.
                auto closing = navigator.routeClosed(*shown);
                co_await closing;
            }
        }
        co_return;
    case MessageAction::report: {
        if (!m_services || !m_services->contains<ContentReporter>()) co_return;
        ReportedContent content;
        content.id = message.uniqueId;
        // The reported text is the first that is there: the message's words, then the file name,
        // then the general label for a file. So a photo sent without words is reported by its file
        // name.
        if (message.message && !message.message->empty()) {
            content.text = *message.message;
        } else if (message.fileName && !message.fileName->empty()) {
            content.text = *message.fileName;
        } else if (texts) {
            content.text = texts->fileLabel().toStdString();
        }
        content.author.id = message.fromDeviceId;
        content.author.name = message.fromDisplayName;
        auto reporting = m_services->read<ContentReporter>()->showContentReport(content, "private", message.fromDeviceId);
        co_await reporting;
        co_return;
    }
    case MessageAction::remove: {
        // Possible when the caller gave no deletion and no messages controller was registered; the
        // user then sees the general error notice.
        if (!m_inputs.deleteMessage) throw StateError("Message deletion unavailable");
        auto deleting = m_inputs.deleteMessage(message.uniqueId);
        co_await deleting;
        co_return;
    }
    case MessageAction::endSos: {
        if (!m_services || !m_services->contains<SosBatchLookup>() || !ui || !texts) co_return;
        // Looked up again, because the menu only established that there was a batch when it was
        // checked. If it has gone meanwhile, nothing happens.
        const auto batch = m_services->read<SosBatchLookup>()->batchForReference(message.uniqueId);
        if (!batch) co_return;
        const std::weak_ptr<const int> alive = m_alive;
        // The shared pointer stays in this frame until the wait is over, since showSosEnd is given
        // only the bare pointer. It is null when no such service is registered.
        const std::shared_ptr<SosBatchEnding> closing =
            m_services->contains<SosBatchEnding>() ? m_services->read<SosBatchEnding>() : nullptr;
        auto ending = showSosEnd(*ui, *texts, closing.get(), *batch, AuthorUpdateStatus::resolved,
                                 [alive] { return !alive.expired(); });
        co_await ending;
        co_return;
    }
    }
}

void ChatBubbleController::retry() {
    // The condition is checked again here, so a press that arrives after the button's reason has
    // passed does nothing.
    if (m_busy || !retryShown()) return;
    // Taken at the press, so a change of message from then on makes the retry give up.
    const std::uint64_t generation = m_generation;
    perform([this, generation]() { return retrySteps(generation); });
}

QCoro::Task<void> ChatBubbleController::retrySteps(std::uint64_t generation) {
    const std::weak_ptr<const int> alive = m_alive;
    const Message message = m_inputs.message;
    AppServices* const services = m_services;
    const auto transfers = m_transfers;
    const auto ui = m_ui;
    const auto texts = m_texts;
    // Retrying depends on the transfers alone; their absence becomes the general error notice
    // through performSteps.
    if (!transfers) throw StateError("Messaging is closed");
    // Asked after each wait that comes before the resend. The token stands first: && stops there
    // when the bubble is gone, so no member is touched. The rest demands the same message, the
    // same generation, the page in front and the same services.
    auto current = [this, alive, message, services, generation] {
        return !alive.expired() && stillShows(message.uniqueId) && m_generation == generation && routeOnTop() &&
               m_services == services;
    };
    auto asking = transfers->isDeferredTextExpired(message);
    const bool expired = co_await asking;
    if (!current()) co_return;
    // A deferred text whose time has run out is not resent without asking. With no user interface
    // to ask through, the retry ends without sending.
    if (expired) {
        if (!ui || !texts) co_return;
        std::vector<AlertAction> actions{{QStringLiteral("no"), texts->cancel(), QStringLiteral("text")},
                                         {QStringLiteral("yes"), texts->resendMessageAction(), QStringLiteral("filled")}};
        auto dialog = showAlertDialogBox(*ui, texts->deferredTextUndelivered(), QString(), std::move(actions));
        const auto answer = co_await dialog;
        // Closing the dialog in any way other than the resend button sends nothing. current() is
        // asked again because the bubble may have changed while the question was open.
        if (answer != QStringLiteral("yes") || !current()) co_return;
    }
    // expired is true here only after the user agreed to the resend, so the flag also carries that
    // consent to the transfers.
    auto retrying = transfers->retryMessage(message, expired);
    co_await retrying;
}

}  // namespace ulvox
