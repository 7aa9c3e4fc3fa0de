/*
 * Presents the page state to QML as one map and passes QML's calls back to that state. A change in
 * the state emits changed(), and QML then reads the whole of view() again; no rows are kept here
 * between reads. The application's life cycle is fed to the state from construction until
 * dispose() or destruction, whichever comes first. The menu values that view() writes are the
 * strings chooseMenu() compares with, so the two must be changed together.
 */
#include "ulvoxen_app/screens/social/contact_moments_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

ContactMomentsController::ContactMomentsController(std::shared_ptr<ContactMomentsPort> port, AppLocalizations texts,
                                                   QString contactName, QObject* parent)
    : QObject(parent), m_port(std::move(port)), m_texts(std::move(texts)), m_contactName(std::move(contactName)) {
    // Built from the members, because the parameters were moved from in the initialiser list. The
    // callback captures this controller, while the state is shared and may live longer.
    m_state = std::make_shared<ContactMomentsState>(m_port, m_texts, [this] { Q_EMIT changed(); });
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    // Without a reported life cycle state the page state keeps its own default. Any state other
    // than resumed, inactive for example, counts as not resumed.
    if (const auto state = binding.state()) m_state->setResumed(*state == AppLifecycleState::resumed);
    m_lifecycle = connect(&binding, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_state->setResumed(state == AppLifecycleState::resumed);
    });
}

// Other holders may keep the state alive after this, as showContactMoments does until it has
// disposed it, so the state is told that its page is gone. After dispose() the connection is
// already cut, and disconnecting it again does nothing.
ContactMomentsController::~ContactMomentsController() {
    disconnect(m_lifecycle);
    m_state->setMounted(false);
}

QVariantMap ContactMomentsController::view() {
    ContactMomentsState& state = *m_state;
    // Read once, so that the loading, failure and paging values of one map rest on the same
    // answer.
    const bool readable = state.readable();
    QVariantList items;
    for (const auto& entry : state.entries()) {
        QVariantList entries;
        // The account's own moment can be withdrawn, under the label for deleting; a contact's
        // moment can be hidden, reported or its author blocked. No row offers both sets.
        if (entry->own()) {
            entries.append(QVariantMap{{QStringLiteral("value"), QStringLiteral("withdraw")},
                                       {QStringLiteral("label"), m_texts.deleteAction()}});
        } else {
            entries.append(QVariantMap{{QStringLiteral("value"), QStringLiteral("hide")},
                                       {QStringLiteral("label"), m_texts.momentHide()}});
            entries.append(QVariantMap{{QStringLiteral("value"), QStringLiteral("report")},
                                       {QStringLiteral("label"), m_texts.communityReport()}});
            entries.append(QVariantMap{{QStringLiteral("value"), QStringLiteral("block")},
                                       {QStringLiteral("label"), m_texts.block_user()}});
        }
        const QString text = entry->text();
        items.append(QVariantMap{{QStringLiteral("id"), entry->id()},
                                 {QStringLiteral("author"), entry->author()},
                                 {QStringLiteral("text"), text},
                                 {QStringLiteral("rightToLeft"), momentTextRightToLeft(text)},
                                 {QStringLiteral("menuEnabled"), state.menuEnabled(entry)},
                                 {QStringLiteral("entries"), entries}});
    }
    // Stays unset while no question is open, which is how the page tells that there is nothing to
    // confirm.
    QVariant confirmation;
    if (const auto& open = state.confirmation()) {
        confirmation = QVariantMap{{QStringLiteral("title"), open->title},
                                   {QStringLiteral("body"), open->body},
                                   {QStringLiteral("author"), open->entry->author()},
                                   {QStringLiteral("confirmText"), open->title},
                                   {QStringLiteral("confirmEnabled"), state.confirmEnabled()},
                                   {QStringLiteral("cancelText"), m_texts.cancel()}};
    }
    // At most one of the two is true, and loading wins. If the reader reports both loading and
    // failed on a readable page, the map has loading true, failed false and both paging flags
    // false; an unreadable page has all four false.
    const bool loading = readable && m_port->readerLoading();
    const bool failed = readable && !loading && m_port->readerFailed();
    return {{QStringLiteral("title"), m_texts.momentsTitle()},
            {QStringLiteral("backText"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("name"), m_contactName},
            {QStringLiteral("lifetimeText"), m_texts.momentLifetimeNotice()},
            {QStringLiteral("readable"), readable},
            {QStringLiteral("modeRequiredText"), m_texts.momentModeRequired(m_texts.sociableModeTitle())},
            {QStringLiteral("loading"), loading},
            {QStringLiteral("failed"), failed},
            {QStringLiteral("unavailableText"), m_texts.storageUnavailableBody()},
            {QStringLiteral("retryText"), m_texts.retryAction()},
            {QStringLiteral("retryEnabled"), state.foreground()},
            {QStringLiteral("emptyText"), m_texts.momentsEmpty()},
            {QStringLiteral("items"), items},
            {QStringLiteral("menuText"), m_texts.messageActions()},
            {QStringLiteral("hasPrevious"), readable && !loading && !failed && m_port->hasPrevious()},
            {QStringLiteral("hasNext"), readable && !loading && !failed && m_port->hasNext()},
            // The toolkit has no page labels of its own here: plain, as on
            // the other paged lists.
            {QStringLiteral("previousText"), QStringLiteral("Previous page")},
            {QStringLiteral("nextText"), QStringLiteral("Next page")},
            {QStringLiteral("pageEnabled"), state.pageEnabled()},
            {QStringLiteral("message"), state.message()},
            {QStringLiteral("withdrawalPending"), state.withdrawalPending()},
            {QStringLiteral("recoverEnabled"), state.recoverEnabled()},
            {QStringLiteral("confirmation"), confirmation},
            {QStringLiteral("generation"), static_cast<int>(state.generation())}};
}

void ContactMomentsController::setRouteCurrent(bool current) { m_state->setRouteCurrent(current); }

void ContactMomentsController::openMenu(const QString& id) { m_state->openMenu(id); }

void ContactMomentsController::dismissMenu(const QString& id) { m_state->dismissMenu(id); }

// A value outside these four matches no branch and is dropped without an error, so a new menu
// entry in view() needs a branch here as well.
void ContactMomentsController::chooseMenu(const QString& id, const QString& value) {
    if (value == u"hide") {
        m_state->chooseMenu(id, MomentAction::hide);
    } else if (value == u"report") {
        m_state->chooseMenu(id, MomentAction::report);
    } else if (value == u"block") {
        m_state->chooseMenu(id, MomentAction::block);
    } else if (value == u"withdraw") {
        m_state->chooseMenu(id, MomentAction::withdraw);
    }
}

void ContactMomentsController::answerConfirmation(bool confirmed) { m_state->answerConfirmation(confirmed); }

// The generation travels through QML as an int and is widened again here. A negative number is
// dropped, since the cast would turn -1 into 18446744073709551615.
void ContactMomentsController::recover(int generation) {
    if (generation >= 0) m_state->recover(static_cast<std::uint64_t>(generation));
}

void ContactMomentsController::refresh() { m_state->refresh(); }

void ContactMomentsController::nextPage() { m_state->nextPage(); }

void ContactMomentsController::previousPage() { m_state->previousPage(); }

// The life cycle is cut first, so that no setResumed call from this controller reaches the state
// while its disposal is suspended.
QCoro::Task<void> ContactMomentsController::dispose() {
    disconnect(m_lifecycle);
    co_await m_state->dispose();
}

}  // namespace ulvox
