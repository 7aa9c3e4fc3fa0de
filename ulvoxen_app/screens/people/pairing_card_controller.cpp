/*
 * Backs a card that shows one connection request and carries out the user's answer to it. Texts
 * and buttons are computed on each read from the request, the introducer and the localizations, so
 * the signals only tell the view to read again. Answers enter through run() or mismatch() and
 * become tasks in m_tasks. Blocking an anonymous request and reporting a mismatch first pass
 * through ownedDialog(), then check stillCurrent() before touching the request. Until attach() has
 * supplied the texts, most strings stay empty and neither dialog flow does anything.
 */
#include "ulvoxen_app/screens/people/pairing_card_controller.h"

#include <QCoroTask>
#include <QUrl>
#include <QVariantMap>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/people/verification_layout.h"

namespace ulvox {

// Either function may be empty: current() then answers true and remember() does nothing.
PairingScope::PairingScope(std::function<bool()> current, std::function<void(std::uint64_t)> remember,
                           QObject* parent)
    : QObject(parent), m_current(std::move(current)), m_remember(std::move(remember)) {}

PairingCardController::PairingCardController(QObject* parent) : QObject(parent) {}

PairingCardController::~PairingCardController() = default;

// An attach() made before the component completed wins, and the graph lookup is skipped.
void PairingCardController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

// The UI is optional here; without it the card still shows its texts, but ownedDialog() returns no
// answer. Both signals are needed because the texts feed properties of either group, such as title
// and rowButtons.
void PairingCardController::attach(AppServices& services) {
    m_attached = true;
    m_texts = graphTexts(services);
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    Q_EMIT changed();
    Q_EMIT stateChanged();
}

// A null pointer, an object of another type, or a request not owned by a shared_ptr clears the
// card's request.
void PairingCardController::setRequestObject(QObject* request) {
    auto* typed = qobject_cast<PeerConnectionRequest*>(request);
    setRequest(typed ? typed->weak_from_this().lock() : nullptr);
}

void PairingCardController::setRequest(std::shared_ptr<PeerConnectionRequest> request) {
    if (request == m_request) return;
    // The old links must go before the pointer is replaced, or a former request that is still
    // alive elsewhere would keep triggering updates of this card.
    QObject::disconnect(m_busyConnection);
    QObject::disconnect(m_failedConnection);
    m_request = std::move(request);
    if (m_request) {
        m_busyConnection = connect(m_request.get(), &PeerConnectionRequest::busyChanged, this,
                                   &PairingCardController::stateChanged);
        m_failedConnection = connect(m_request.get(), &PeerConnectionRequest::failedChanged, this,
                                     &PairingCardController::stateChanged);
    }
    Q_EMIT changed();
    Q_EMIT stateChanged();
}

void PairingCardController::setScope(QObject* scope) {
    if (m_scope == scope) return;
    m_scope = scope;
    Q_EMIT changed();
}

void PairingCardController::setIntroducer(const QString& name, const QString& note) {
    m_introducer = name;
    m_introductionNote = note;
    Q_EMIT changed();
}

bool PairingCardController::conversation() const {
    return m_request && pairingRequestKind(m_request->fields()) == PairingRequestKind::conversation;
}

// The device id is preferred; a request without one falls back to its name.
QString PairingCardController::avatarId() const {
    if (!m_request) return {};
    return QString::fromStdString(m_request->deviceId().value_or(m_request->name()));
}

QString PairingCardController::name() const {
    return m_request ? QString::fromStdString(m_request->name()) : QString();
}

// An introducer takes precedence over every request flag, so an introduced request uses the
// introduction wording whatever its kind.
QString PairingCardController::title() const {
    if (!m_request || !m_texts) return {};
    if (!m_introducer.isEmpty()) {
        return m_texts->introductionRequest(QString::fromStdString(isolatedNickname(m_request->name())));
    }
    return connectionRequestTitle(m_request->fields(), *m_texts);
}

// The m_showCode switch can only hide the code; a request that is not verification-only never
// shows it.
bool PairingCardController::codeShown() const {
    return m_request && m_request->fields().verificationOnly && m_showCode;
}

QString PairingCardController::code() const {
    return m_request ? QString::fromStdString(m_request->code()) : QString();
}

QString PairingCardController::codeText() const { return verificationDisplayText(code()); }

// A text set through the explanation property replaces the computed one, even while there is no
// request.
QString PairingCardController::explanationText() const {
    if (!m_explanation.isEmpty()) return m_explanation;
    if (!m_request || !m_texts) return {};
    return pairingExplanation(m_request->fields(), *m_texts);
}

QString PairingCardController::introducedText() const {
    if (m_introducer.isEmpty() || !m_texts) return {};
    return m_texts->introductionFrom(QString::fromStdString(isolatedNickname(m_introducer.toStdString())));
}

// A note counts only together with an introducer; alone it yields an empty text.
QString PairingCardController::noteText() const {
    if (m_introducer.isEmpty() || m_introductionNote.isEmpty()) return {};
    return QString::fromStdString(isolatedNickname(m_introductionNote.toStdString(), std::nullopt));
}

bool PairingCardController::busy() const { return m_request && m_request->busy(); }

bool PairingCardController::failed() const { return m_request && m_request->failed(); }

QString PairingCardController::failureText() const { return m_texts ? m_texts->contactUnavailable() : QString(); }

QString PairingCardController::waitingText() const { return m_texts ? m_texts->pairingWaiting() : QString(); }

QString PairingCardController::chatLabel() const { return m_texts ? m_texts->startConversation() : QString(); }

QString PairingCardController::whyTitle() const { return m_texts ? m_texts->whyConversationRequest() : QString(); }

// The key holds the address as a decimal number, so a different request object alive at the same
// time gets its own key. Without a request it is "request-explanation-0".
QString PairingCardController::explanationKey() const {
    // The identity of the request object, as the page storage keys it.
    return QStringLiteral("request-explanation-%1").arg(reinterpret_cast<quintptr>(m_request.get()));
}

// Reads the live busy flag, so the same idle conversation request moves from the conversation
// actions to a waiting row as soon as an answer is running.
PairingAnswerArea PairingCardController::area() const {
    if (!m_request || !m_texts) return {};
    return pairingAnswerArea(pairingRequestKind(m_request->fields()), m_request->busy(), !m_introducer.isEmpty(),
                             *m_texts);
}

// The block action is offered only without an introducer, the same condition pairingAnswerArea
// applies to its row.
ConversationActionLabels PairingCardController::labels() const {
    if (!m_request || !m_texts) return {};
    return conversationActionLabels(m_introducer.isEmpty(), m_request->fields().anonymous, *m_texts);
}

// The order of the row is kept. The action entry is the string run() expects, while key only
// identifies the button.
QVariantList PairingCardController::rowButtons() const {
    QVariantList buttons;
    for (const PairingAnswerButton& button : area().row) {
        buttons.push_back(QVariantMap{{QStringLiteral("key"), button.key},
                                      {QStringLiteral("label"), button.label},
                                      {QStringLiteral("variant"), button.variant},
                                      {QStringLiteral("action"), button.action}});
    }
    return buttons;
}

// A negative width becomes an empty optional, which never stacks. The text scale reaches the font
// used for measuring, so larger text can stack the buttons at an unchanged width.
bool PairingCardController::actionsStacked(double maxWidth, double textScale) const {
    const ConversationActionLabels shown = labels();
    const double needed =
        conversationActionsWidth(shown, [textScale](const QString& label) { return measureLabelLarge(label, textScale); });
    return conversationActionsStacked(needed, maxWidth < 0 ? std::nullopt : std::optional<double>(maxWidth));
}

// Without a PairingScope there is no owner to ask, and the request counts as current.
bool PairingCardController::stillCurrent() const {
    const auto* scope = qobject_cast<const PairingScope*>(m_scope.data());
    return !scope || scope->current();
}

void PairingCardController::run(const QString& action) {
    // The tasks capture this copy, so an answer stays with the request it was given for, and keeps
    // it alive, even if setRequest() swaps m_request meanwhile. An unknown action string starts
    // nothing.
    const auto request = m_request;
    if (!request) return;
    if (action == QLatin1String("accept")) {
        m_tasks.start([request]() -> QCoro::Task<void> { co_await request->accept(); }, "pairing accept");
    } else if (action == QLatin1String("reject")) {
        m_tasks.start([request]() -> QCoro::Task<void> { co_await request->reject(); }, "pairing reject");
    } else if (action == QLatin1String("confirm")) {
        m_tasks.start([request]() -> QCoro::Task<void> { co_await request->confirmVerification(); },
                      "pairing confirm");
    } else if (action == QLatin1String("block")) {
        m_tasks.start([this, request]() -> QCoro::Task<void> { co_await blockFlow(request); }, "pairing block");
    } else if (action == QLatin1String("mismatch")) {
        mismatch();
    }
}

void PairingCardController::mismatch() {
    const auto request = m_request;
    if (!request) return;
    m_tasks.start([this, request]() -> QCoro::Task<void> { co_await mismatchFlow(request); }, "pairing mismatch");
}

// Shows an alert on the root navigator and returns the key of the chosen action. No answer comes
// back when there is no UI root, the push fails, or the route closes with something other than a
// string.
QCoro::Task<std::optional<QString>> PairingCardController::ownedDialog(QString title, QString text,
                                                                       QVariantList actions) {
    if (!m_ui || !m_ui->root()) co_return std::nullopt;
    Navigator& navigator = screensRootOf(*m_ui).navigator();
    QVariantMap properties;
    properties.insert(QStringLiteral("title"), title);
    properties.insert(QStringLiteral("text"), text);
    properties.insert(QStringLiteral("actions"), actions);
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kAlertDialogUrl)), properties);
    if (!pushed) co_return std::nullopt;
    // The id is handed over before the wait starts, since the owner needs it while the dialog is
    // still open.
    if (const auto* scope = qobject_cast<const PairingScope*>(m_scope.data())) scope->remember(pushed->id);
    // Ends with the card (the owner's token), or when the navigator goes
    // from under the dialog.
    auto waiting = navigator.routeClosed(*pushed, m_tasks.token());
    const QVariant result = co_await waiting;
    if (result.typeId() != QMetaType::QString) co_return std::nullopt;
    co_return result.toString();
}

namespace {

QVariantMap action(const char* key, const QString& label, const char* variant) {
    return {{QStringLiteral("key"), QString::fromLatin1(key)},
            {QStringLiteral("label"), label},
            {QStringLiteral("variant"), QString::fromLatin1(variant)}};
}

}  // namespace

// Only an anonymous request asks for confirmation; one that is not anonymous is blocked at once,
// without a dialog or an owner check.
QCoro::Task<void> PairingCardController::blockFlow(std::shared_ptr<PeerConnectionRequest> request) {
    if (!request->fields().anonymous) {
        co_await request->block();
        co_return;
    }
    if (!m_texts) co_return;
    // A copy in the coroutine frame does not depend on m_texts staying unchanged while the dialog
    // is open.
    const AppLocalizations texts = *m_texts;
    auto asked = ownedDialog(texts.block_user(), texts.anonymousBlockHint(),
                             {action("cancel", texts.cancel(), "text"), action("block", texts.block_user(), "filled")});
    const std::optional<QString> answer = co_await asked;
    // The dialog's wait ends with the card, so reaching here means the card
    // is still there.
    if (answer != QStringLiteral("block") || !stillCurrent()) co_return;
    co_await request->block();
}

// Differs from blockFlow in that every outcome acts on the request: "block" blocks, "reset"
// resets, and "cancel" or a missing answer rejects.
QCoro::Task<void> PairingCardController::mismatchFlow(std::shared_ptr<PeerConnectionRequest> request) {
    if (!m_texts) co_return;
    const AppLocalizations texts = *m_texts;
    auto asked = ownedDialog(texts.verificationMismatch(), texts.verificationMismatchWarning(),
                             {action("cancel", texts.cancel(), "text"), action("reset", texts.resetPairing(), "text"),
                              action("block", texts.block_user(), "filled")});
    const std::optional<QString> answer = co_await asked;
    // Must precede all three branches, since even the fallback changes the request.
    if (!stillCurrent()) co_return;
    if (answer == QStringLiteral("block")) {
        co_await request->block();
    } else if (answer == QStringLiteral("reset")) {
        co_await request->reset();
    } else {
        co_await request->reject();
    }
}

}  // namespace ulvox
