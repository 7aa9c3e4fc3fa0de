/*
 * Drives one contact-card bubble: it turns the message into display values and runs the export of
 * a received card. attach and setMessage supply the data, and setView ties the bubble to the route
 * it was first shown on. addToContacts starts exportSteps as an owned task, which snapshots the
 * message and services, reads the stored message again and hands the encoded card to a save
 * dialog. Because the bubble can be reused or destroyed during each await, one predicate, current,
 * compares the live state with that snapshot before anything is written or reported.
 */
#include "ulvoxen_app/screens/bubbles/contact_card_bubble_controller.h"

#include "ulvoxen_app/screens/bubbles/chat_bubble_rules.h"

#include <exception>

#include <QCoroTask>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/export/contact_card_vcard.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/screens/bubbles/contact_card_fields.h"
#include "ulvoxen_app/screens/kit/quick_save_file_dialog.h"

namespace ulvox {

ContactCardBubbleController::ContactCardBubbleController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

// The destructor body runs before the members are destroyed, so the weak pointers held by a
// running export have expired by the time m_tasks goes.
ContactCardBubbleController::~ContactCardBubbleController() { m_alive.reset(); }

// Keeps only a raw pointer, so the services must outlive their use here. Without a registered
// AppUi, m_ui keeps its value and the route and visibility checks of an export are skipped.
void ContactCardBubbleController::attach(AppServices& services) {
    m_services = &services;
    m_texts = graphTexts(services);
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    Q_EMIT changed();
}

void ContactCardBubbleController::setMessage(const Message& message, std::function<void()> sendMine) {
    m_message = message;
    m_sendMine = std::move(sendMine);
    Q_EMIT changed();
}

void ContactCardBubbleController::setView(QQuickItem* view) {
    m_view = view;
    // The route is recorded once, on the first call that finds a root; later calls replace the
    // view but keep that route, which the export compares with the navigator's current one.
    if (!m_route && m_ui && m_ui->root()) m_route = screensRootOf(*m_ui).navigator().currentRoute();
}

int ContactCardBubbleController::status() const {
    return static_cast<int>(indicatorStatus(m_message, std::nullopt));
}

bool ContactCardBubbleController::statusShown() const {
    return m_message.sent && showsIndicator(m_message, indicatorStatus(m_message, std::nullopt));
}

// A card whose details are all empty counts as no card, so fields() returns no rows for it either.
bool ContactCardBubbleController::shown() const {
    return m_message.contactCard.has_value() && !m_message.contactCard->details().isEmpty();
}

QString ContactCardBubbleController::heading() const {
    if (!m_texts) return {};
    if (m_message.sent) return m_texts->contactCardDetails();
    return m_texts->contactCardReceived(QString::fromStdString(isolatedNickname(m_message.fromDisplayName)));
}

QVariantList ContactCardBubbleController::fields() const {
    if (!m_texts || !shown()) return {};
    return contactCardFieldRows(contactCardFields(*m_texts, m_message.contactCard->details()));
}

QVariantMap ContactCardBubbleController::texts() const {
    if (!m_texts) return {};
    return {{QStringLiteral("add"), m_texts->contactCardAdd()},
            {QStringLiteral("sendMine"), m_texts->contactCardSendMine()}};
}

// sendMineShown() is false for a sent message and for an empty function, so m_sendMine is called
// only when it has a target; calling an empty std::function would throw.
void ContactCardBubbleController::sendMine() {
    if (!m_busy && sendMineShown()) m_sendMine();
}

void ContactCardBubbleController::addToContacts() {
    // Received cards only, one export at a time. The m_services check matters because exportSteps
    // dereferences the pointer without testing it.
    if (m_busy || m_message.sent || !m_message.contactCard || !m_services) return;
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto exporting = exportSteps();
            co_await exporting;
        },
        "contact card export");
}

// Works in three stages: snapshot everything the export depends on, read the stored message, then
// encode and save. Locals are used after an await wherever possible, since members may belong to
// another message or be gone by then.
QCoro::Task<void> ContactCardBubbleController::exportSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    AppServices* const services = m_services;
    const auto ui = m_ui;
    const auto texts = m_texts;
    // A copy, because setMessage may put another message into this bubble while the export waits;
    // current() compares the two.
    const Message captured = m_message;
    const auto route = m_route;
    const auto local = services->contains<LocalProfileSource>() ? services->read<LocalProfileSource>() : nullptr;
    const std::string localId = local ? local->localDeviceId() : std::string();
    const auto visible = ui ? ui->captureVisibleContent() : AppUi::Guard();
    const auto messages = services->contains<PrivateMessageService>() ? services->read<PrivateMessageService>() : nullptr;
    const auto history = messages ? messages->capturePrivateHistory() : std::function<bool()>();
    const auto repository = services->contains<MessageRepository>() ? services->read<MessageRepository>() : nullptr;
    const auto blacklist = services->contains<BlacklistService>() ? services->read<BlacklistService>() : nullptr;
    const auto community = services->contains<CommunityPolicyService>() ? services->read<CommunityPolicyService>() : nullptr;
    const auto login = services->contains<LoginController>() ? services->read<LoginController>() : nullptr;
    // Leaves before m_busy is set, so there is nothing to undo. The other services are optional,
    // and a missing one just drops its check.
    if (!repository || !texts) co_return;
    const std::string sender = captured.fromDeviceId;
    const std::string uniqueId = captured.uniqueId;
    // A scope without a messageId covers the whole conversation and so matches this card; with
    // one, it matches only if the id equals uniqueId.
    auto affects = [localId, sender, uniqueId](const MessageHistoryScope& scope) {
        return scope.affectsPrivate(localId, sender) && (!scope.messageId || *scope.messageId == uniqueId);
    };
    auto& guards = repository->historyGuards();
    // Shared with the changed handler below. It is set and not cleared again, so an erasure that
    // has already finished by the next current() call still stops the export.
    auto erased = std::make_shared<bool>(false);
    auto current = [this, alive, services, ui, route, local, localId, captured, visible, history, blacklist, community,
                    login, erased] {
        // This line must come first: alive is tested before any member is read, because the lambda
        // captures this and may be called after the controller is gone.
        if (*erased || alive.expired() || m_services != services) return false;
        if (route && ui && ui->root() && !screensRootOf(*ui).navigator().isCurrent(*route)) return false;
        if (m_message.uniqueId != captured.uniqueId || m_message.id != captured.id) return false;
        if (local && local->localDeviceId() != localId) return false;
        // Without a LocalProfileSource localId is empty, so a card addressed to a named device
        // does not pass.
        if (captured.toDeviceId != localId) return false;
        if (login && !login->canCommunicate()) return false;
        if ((history && !history()) || (visible && !visible())) return false;
        if (blacklist && blacklist->isBlacklisted(captured.fromDeviceId)) return false;
        if (community && !community->showsPrivateMessage(captured)) return false;
        return true;
    };
    // Catches an erasure already under way; the connection below catches those that begin later.
    // Nothing is awaited between the two, so the coroutine does not give up control in the gap.
    if (!current() || guards.erasingWhere(affects)) co_return;
    const auto listening = QObject::connect(&guards, &MessageHistoryGuards::changed, this, [&guards, affects, erased] {
        if (guards.erasingWhere(affects)) *erased = true;
    });
    m_busy = true;
    Q_EMIT changed();
    try {
        auto reading = repository->getMessageByUniqueId(uniqueId);
        const auto stored = co_await reading;
        // The stored row must still be the same received card between the same two devices. What
        // gets exported is this row's card, not the copy the bubble was showing.
        if (!alive.expired() && current() && stored && !stored->sent && stored->id == captured.id &&
            stored->fromDeviceId == captured.fromDeviceId && stored->toDeviceId == localId &&
            (!community || community->showsPrivateMessage(*stored)) && stored->contactCard) {
            const Bytes bytes = ContactCardVCard::encode(*stored->contactCard, texts->contactCardDetails().toStdString());
            std::shared_ptr<SaveFileDialog> dialog;
            // A registered dialog wins. Otherwise one is built from the view, which must sit in a
            // window and belong to a QML engine.
            if (services->contains<SaveFileDialog>()) {
                dialog = services->read<SaveFileDialog>();
            } else if (m_view && m_view->window() && qmlEngine(m_view)) {
                dialog = std::make_shared<QuickSaveFileDialog>(*qmlEngine(m_view), *m_view->window());
            }
            // Caught below, so the user sees the generic error, provided the export is still
            // current.
            if (!dialog) throw StateError("File export unavailable");
            // current goes along so that the conditions can be checked again after the user has
            // picked a file.
            auto saving = saveExport(bytes, *dialog, kContactCardFileName, *services,
                                     texts->contactCardDetails().toStdString(), current);
            co_await saving;
        }
    } catch (const std::exception& error) {
        qDebug("A contact card was not exported: %s", error.what());
        // An export that is no longer current ends with the log line alone, so no error appears
        // over another screen.
        if (!alive.expired() && current() && ui) {
            ui->message(texts->error().toStdString(), texts->error_generic().toStdString());
        }
    }
    // Reached after success and failure alike. The handler holds a reference to guards, so it is
    // removed while repository still keeps them alive.
    QObject::disconnect(listening);
    // m_busy is a member, so a destroyed controller must be left before it is cleared.
    if (alive.expired()) co_return;
    m_busy = false;
    Q_EMIT changed();
}

}  // namespace ulvox
