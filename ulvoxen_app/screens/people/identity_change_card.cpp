/*
 * Drives two contact cards and the dialogs for resetting a contact. A press on the identity-change
 * card goes from accept() to run(), which either opens in-person adding or awaits the accept port.
 * While that acceptance is out, m_cancelPending holds the way to call it off, and setState(),
 * stopAccepting() and the destructor all go through it. The cancelled-renewal card runs its retry
 * port and turns to toTheArea() when nothing was sent. Both coroutines may resume after their card
 * is destroyed, so they test a QPointer before touching a member again.
 */
#include "ulvoxen_app/screens/people/identity_change_card.h"

#include <QCoroTask>
#include <QPointer>
#include <QTimer>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"

namespace ulvox {

ContactIdentityChangeCardController::ContactIdentityChangeCardController(IdentityChangeCardPorts ports,
                                                                         AppLocalizations texts, std::string name,
                                                                         QObject* parent)
    : QObject(parent), m_ports(std::move(ports)), m_texts(std::move(texts)), m_name(std::move(name)) {}

// The destructor body runs while the members still exist, which stopAccepting() needs; what it
// queues works on its own copies of the ports.
ContactIdentityChangeCardController::~ContactIdentityChangeCardController() { stopAccepting(); }

void ContactIdentityChangeCardController::setState(bool waiting, bool sending, bool active) {
    const bool wasActive = m_active;
    m_waiting = waiting;
    m_sending = sending;
    m_active = active;
    // Only the step from active to inactive cancels. It comes before changed(), so a listener that
    // asks accepting() already gets false.
    if (wasActive && !active) stopAccepting();
    Q_EMIT changed();
}

QString ContactIdentityChangeCardController::text() const {
    const QString name = QString::fromStdString(isolatedNickname(m_name));
    // Sending wins over waiting: with both true the identity-changed text stays and buttonShown()
    // is true, so the sending label has its button. With waiting alone the consent text shows and
    // the button goes.
    if (m_waiting && !m_sending) return m_texts.waitingForConversationConsent(name);
    return m_texts.contactIdentityChanged(name);
}

QString ContactIdentityChangeCardController::buttonText() const {
    return m_sending ? m_texts.contactRenewalSending() : m_texts.acceptContactAgain();
}

void ContactIdentityChangeCardController::stopAccepting() {
    // The exchange empties the member before the call, so a second stop, say the destructor after
    // a state change, finds nothing and cannot cancel twice.
    if (const auto cancel = std::exchange(m_cancelPending, {})) cancel();
}

void ContactIdentityChangeCardController::accept() {
    if (!m_active || m_cancelPending) return;
    if (m_ports.routeCurrent && !m_ports.routeCurrent()) return;
    m_tasks.start([this]() -> QCoro::Task<void> { co_await run(); }, "identity change acceptance");
}

QCoro::Task<void> ContactIdentityChangeCardController::run() {
    // The card going ends these waits, never the work they wait for.
    const CancellationToken owner = m_tasks.token();
    // This branch returns before m_cancelPending is set, so accepting() stays false throughout.
    // Without openInPersonAdding the press does nothing; it must not fall through to the accept
    // port.
    if (m_ports.restricted && m_ports.restricted()) {
        if (m_ports.openInPersonAdding) {
            auto opening = withCancellation(owner, m_ports.openInPersonAdding());
            co_await opening;
        }
        co_return;
    }
    if (!m_ports.accept) co_return;
    // Captured before the wait, so the outcome goes to the host as it stood at the press.
    const ContactRenewalScene::Feedback feedback =
        m_ports.captureFeedback ? m_ports.captureFeedback() : ContactRenewalScene::Feedback{};
    // The acceptance's own state outlives the card, so that its checks can
    // still answer once the card is gone.
    struct Acceptance {
        bool stopped = false;
        bool cancelled = false;
    };
    auto acceptance = std::make_shared<Acceptance>();
    const QPointer<ContactIdentityChangeCardController> self(this);
    // False for good once the acceptance is stopped or the card is gone; routeCurrent is asked
    // only after those two tests, and an empty one counts as current.
    std::function<bool()> current = [acceptance, self, routeCurrent = m_ports.routeCurrent] {
        if (acceptance->stopped || !self) return false;
        return !routeCurrent || routeCurrent();
    };
    // Captures copies of the ports and no bare pointer to the card, because the queued call can
    // run after the card's destruction. If the transport no longer reports sending, this returns
    // with stopped still false.
    m_cancelPending = [acceptance, current, sending = m_ports.sending, cancelPending = m_ports.cancelPending] {
        if (acceptance->stopped || (sending && !sending())) return;
        // Set before the timer fires, so the check handed to cancelPending already answers false.
        acceptance->stopped = true;
        // In the next turn, so that a card going away is gone first.
        QTimer::singleShot(0, [cancelPending, current] {
            if (cancelPending) cancelPending(current);
        });
    };
    auto onCancelled = [acceptance, onHost = feedback.onCancelled](ContactRenewalScene::Check retry) {
        // Recorded even when the host gave no callback, since run() reads it at the end to leave
        // out the cancelled message.
        acceptance->cancelled = true;
        if (onHost) onHost(std::move(retry));
    };
    bool sent = false;
    try {
        auto accepting = withCancellation(owner, m_ports.accept(current, onCancelled));
        sent = co_await accepting;
    } catch (...) {
        // With the card's token cancelled, the exception only marks the end of the wait and is not
        // logged. The token is a local, so asking it does not touch the card. Any other failure
        // goes on below with sent still false.
        if (owner.isCancelled()) co_return;
        qCWarning(lcAsync, "Identity change acceptance failed: %s", describeException(std::current_exception()).c_str());
    }
    if (!self) co_return;
    // Cleared before the early returns below; left filled, it would make accept() ignore later
    // presses.
    m_cancelPending = {};
    if (sent || acceptance->cancelled) co_return;
    // The route and the host may have changed during the wait, so both are asked again. The
    // message appears only when nothing was sent, no cancellation was reported and neither check
    // objects.
    if (m_ports.routeCurrent && !m_ports.routeCurrent()) co_return;
    if (feedback.current && !feedback.current()) co_return;
    if (m_ports.message) m_ports.message(m_texts.contactRenewalCancelled());
}

ContactRenewalCancelledCardController::ContactRenewalCancelledCardController(RenewalCancelledPorts ports,
                                                                             AppLocalizations texts, QObject* parent)
    : QObject(parent), m_ports(std::move(ports)), m_texts(std::move(texts)) {}

ContactRenewalCancelledCardController::~ContactRenewalCancelledCardController() = default;

QString ContactRenewalCancelledCardController::buttonText() const {
    if (m_busy) return m_texts.contactRenewalSending();
    return m_ports.retry ? m_texts.retryAction() : m_texts.areaTitle();
}

void ContactRenewalCancelledCardController::setRetry(std::function<QCoro::Task<bool>()> retry) {
    const bool offered = static_cast<bool>(m_ports.retry);
    m_ports.retry = std::move(retry);
    // The label depends only on whether a retry exists, so replacing one retry with another is
    // silent, while going from none to one changes the button.
    if (offered != static_cast<bool>(m_ports.retry)) Q_EMIT changed();
}

void ContactRenewalCancelledCardController::press() {
    if (m_busy) return;
    if (m_ports.routeCurrent && !m_ports.routeCurrent()) return;
    // Unlike routeCurrent, a missing current check counts as not current, and the press is
    // dropped.
    if (!m_ports.current || !m_ports.current()) return;
    if (!m_ports.retry) {
        toTheArea();
        return;
    }
    m_busy = true;
    Q_EMIT changed();
    m_tasks.start([this]() -> QCoro::Task<void> { co_await run(); }, "renewal retry");
}

QCoro::Task<void> ContactRenewalCancelledCardController::run() {
    const QPointer<ContactRenewalCancelledCardController> self(this);
    // The local copy keeps the running function alive and unchanged if setRetry() replaces the
    // port during the wait.
    const auto retry = m_ports.retry;
    bool sent = false;
    try {
        auto retrying = retry();
        sent = co_await retrying;
    } catch (...) {
        // The exception ends here with sent still false, so a failed retry leads to the area just
        // like one that sent nothing.
        qCWarning(lcAsync, "Renewal retry failed: %s", describeException(std::current_exception()).c_str());
    }
    if (!self) co_return;
    if (m_ports.routeCurrent && !m_ports.routeCurrent()) co_return;
    if (!m_ports.current || !m_ports.current()) co_return;
    m_busy = false;
    Q_EMIT changed();
    if (sent) {
        if (m_ports.dismiss) m_ports.dismiss();
        co_return;
    }
    toTheArea();
}

void ContactRenewalCancelledCardController::toTheArea() {
    // Tested before dismiss(), so the card does not vanish without leading anywhere.
    if (!m_ports.openPeople) return;
    if (m_ports.dismiss) m_ports.dismiss();
    m_ports.openPeople();
}

ContactResetDialog contactResetDialog(bool untrust, const AppLocalizations& texts) {
    if (untrust) return {texts.untrust(), texts.untrustConfirmation()};
    return {texts.resetPairing(), texts.resetPairingConfirmation()};
}

QCoro::Task<void> confirmContactReset(AppUi& ui, AppLocalizations texts, ContactResetPorts ports, std::string peerId,
                                      bool untrust, std::function<bool()> mounted) {
    const ContactResetDialog dialog = contactResetDialog(untrust, texts);
    auto asking = showAlertDialogBox(ui, dialog.title, dialog.text,
                                     {AlertAction{QStringLiteral("cancel"), texts.cancel()},
                                      AlertAction{QStringLiteral("confirm"), dialog.title, QStringLiteral("filled")}});
    const std::optional<QString> answer = co_await asking;
    // An empty optional compares unequal to the string, so a dialog closed without an answer ends
    // here as cancel does. An empty mounted counts as holding.
    if (answer != QStringLiteral("confirm") || (mounted && !mounted())) co_return;
    const auto& operation = untrust ? ports.clearVerification : ports.resetPairing;
    if (!operation) co_return;
    auto performing = performContactAction(ui, texts, mounted, [operation, peerId] { return operation(peerId); });
    co_await performing;
}

QCoro::Task<void> performContactAction(AppUi& ui, AppLocalizations texts, std::function<bool()> mounted,
                                       std::function<QCoro::Task<void>()> action) {
    try {
        // Called inside the try, so an exception thrown before the task is even returned is caught
        // as well.
        auto running = action();
        co_await running;
    } catch (...) {
        qCWarning(lcAsync, "Contact action failed: %s", describeException(std::current_exception()).c_str());
        if (!mounted || mounted()) ui.message(std::string(), texts.error_generic().toStdString());
    }
}

QString historyErasureExplanation(const QString& explanation, std::optional<bool> activeArrivals,
                                  const AppLocalizations& texts) {
    // No value and false are treated alike: the explanation comes back unchanged.
    if (!activeArrivals || !*activeArrivals) return explanation;
    return explanation + QStringLiteral("\n\n") + texts.arrivalClearWarning();
}

}  // namespace ulvox
