/*
 * Wires the clear-history dialog to the app's services and runs the erasure behind its button.
 * componentComplete gathers what the service graph offers into ports and hands them to attach;
 * from then on the rest of the code talks to the app through those ports alone. clear starts run
 * as an owned task, and run reports the outcome through the ports once the erasure ends.
 * m_clearing ties the parts together: while it is set, a second clear, cancel and the back action
 * are all refused.
 */
#include "ulvoxen_app/screens/settings_tab/clear_history_controller.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>
#include <QPointer>

#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"

namespace ulvox {

ClearHistoryController::ClearHistoryController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

// Expires the token in the destructor body, before members are destroyed. m_tasks goes before
// m_alive in member order, so a run resumed while the tasks are torn down already sees the
// controller as gone.
ClearHistoryController::~ClearHistoryController() { m_alive.reset(); }

void ClearHistoryController::componentComplete() {
    // Ports handed in through attach beforehand are kept; the graph is not consulted then.
    if (m_attached) return;
    AppServices* services = AppGraph::of(this);
    if (!services) return;
    ClearHistoryPorts ports;
    if (services->contains<MessagesController>()) {
        const std::weak_ptr<MessagesController> messages = services->read<MessagesController>();
        ports.clear = [messages]() -> QCoro::Task<bool> {
            // The port holds the messages controller weakly, so an open dialog does not prolong
            // its life. Once locked, the local pointer keeps it alive until the erasure ends.
            const auto controller = messages.lock();
            if (!controller) co_return false;
            auto clearing = controller->clearAllMessageHistory();
            co_return co_await clearing;
        };
    }
    // Without an arrival runtime the warning never shows.
    ports.activeArrivals = [] { return std::optional<bool>(); };
    if (services->contains<ArrivalRuntime>()) {
        const std::weak_ptr<ArrivalRuntime> arrivals = services->read<ArrivalRuntime>();
        ports.activeArrivals = [arrivals]() -> std::optional<bool> {
            const auto runtime = arrivals.lock();
            if (!runtime) return std::nullopt;
            return runtime->hasActiveHistory();
        };
    }
    if (services->contains<AppUi>()) {
        const auto ui = services->read<AppUi>();
        const std::weak_ptr<AppUi> weakUi = ui;
        ports.message = [weakUi](const QString& title, const QString& body) {
            if (const auto current = weakUi.lock()) current->message(title.toStdString(), body.toStdString());
        };
        if (ui->hasContext()) {
            Navigator& navigator = screensRootOf(*ui).navigator();
            if (const auto route = navigator.currentRoute()) {
                const QPointer<Navigator> held(&navigator);
                // The route id is copied now, so closing later removes this dialog even if another
                // route has been pushed above it.
                const Navigator::RouteId own = *route;
                ports.close = [held, own] {
                    if (held) held->removeRoute(own);
                };
                const QPointer<ClearHistoryController> self(this);
                navigator.setBackHandler(own, [self, held, own] {
                    // Taken while clearing; otherwise the dialog goes.
                    if (self && !self->mayLeave()) return true;
                    if (held) held->removeRoute(own);
                    return true;
                });
            }
        }
    }
    attach(std::move(ports), graphTexts(*services));
}

void ClearHistoryController::attach(ClearHistoryPorts ports, AppLocalizations texts) {
    m_attached = true;
    m_ports = std::move(ports);
    m_texts = std::move(texts);
    Q_EMIT changed();
}

QString ClearHistoryController::title() const { return m_texts ? m_texts->clear_message_history_title() : QString(); }

QString ClearHistoryController::body() const {
    if (!m_texts) return {};
    QString text = m_texts->clear_message_history_message();
    // No answer and a false answer read alike: the warning is added for a definite true. The port
    // is asked on each read of the text, so the warning follows the state at that moment.
    const std::optional<bool> arrivals = m_ports.activeArrivals ? m_ports.activeArrivals() : std::nullopt;
    if (arrivals.value_or(false)) text += QStringLiteral("\n\n") + m_texts->arrivalClearWarning();
    return text;
}

QString ClearHistoryController::cancelText() const { return m_texts ? m_texts->cancel() : QString(); }

QString ClearHistoryController::clearText() const { return m_texts ? m_texts->clear() : QString(); }

void ClearHistoryController::cancel() {
    if (m_clearing) return;
    if (m_ports.close) m_ports.close();
}

void ClearHistoryController::clear() {
    if (m_clearing || !m_ports.clear) return;
    m_clearing = true;
    // Counts erasures started, whatever their outcome.
    ++m_erasures;
    Q_EMIT changed();
    m_tasks.start([this]() { return run(); }, "Clear message history");
}

QCoro::Task<void> ClearHistoryController::run() {
    const std::weak_ptr<const int> alive = m_alive;
    // Ports and texts are copied because the controller may be destroyed during the wait or by the
    // close port. The texts are present here: attach sets them together with the clear port that
    // clear has checked.
    const ClearHistoryPorts ports = m_ports;
    const AppLocalizations texts = *m_texts;
    // Three outcomes: empty means the erasure threw, false that something was left, true that
    // everything went.
    std::optional<bool> complete;
    try {
        // The erasure runs on when the dialog goes; only this wait ends.
        auto clearing = withCancellation(m_tasks.token(), ports.clear());
        complete = co_await clearing;
    } catch (const std::exception& error) {
        // The dialog went while it ran: nothing is left to tell.
        if (alive.expired()) co_return;
        qWarning() << "Message history not cleared:" << error.what();
    }
    if (alive.expired()) co_return;
    m_clearing = false;
    Q_EMIT changed();
    if (!complete) {
        if (ports.message) ports.message(texts.error(), texts.error_generic());
        co_return;
    }
    // Closing may destroy this controller, so from here on the code uses locals and touches no
    // member.
    if (ports.close) ports.close();
    if (!ports.message) co_return;
    if (*complete) {
        ports.message(texts.success(), texts.message_history_cleared());
    } else {
        ports.message(texts.error(), texts.historyPartiallyCleared());
    }
}

}  // namespace ulvox
