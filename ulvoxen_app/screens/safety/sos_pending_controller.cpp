/*
 * Backs the pending SOS dialog with a set of callable ports, so that the controller never touches
 * the sender itself. Each getter asks the ports afresh, and the changed signal makes the view read
 * them again. Abandon and retry go through run, which reports a failure and then signals the
 * change. showSosPending fills the ports from the sender service, links its change signal to the
 * controller and waits for the dialog to close.
 */
#include "ulvoxen_app/screens/safety/sos_pending_controller.h"

#include <exception>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/screens/safety/sos_notices.h"

namespace ulvox {

SosPendingController::SosPendingController(SosPendingPorts ports, const AppLocalizations& texts, QObject* parent)
    : QObject(parent), m_ports(std::move(ports)) {
    // The strings are read out here and no reference to `texts` is kept, so it need not outlive
    // the constructor.
    m_texts = {{QStringLiteral("title"), texts.sosTitle()},
               {QStringLiteral("pending"), texts.sosPending()},
               {QStringLiteral("storage"), texts.storageUnavailableBody()},
               {QStringLiteral("abandon"), texts.safetyCancelPending()},
               {QStringLiteral("close"), texts.close()},
               {QStringLiteral("retry"), texts.retryAction()}};
    m_failedText = texts.failed();
    m_pendingText = texts.messagePendingLabel();
}

QVariantList SosPendingController::rows() const {
    QVariantList rows;
    // A port may be left empty. Calling an empty std::function throws, so each port is tested
    // before use.
    if (!m_ports.pending) return rows;
    for (const PendingSos& entry : m_ports.pending()) {
        rows << QVariantMap{{QStringLiteral("id"), QString::fromStdString(entry.id)},
                            {QStringLiteral("title"), QString::fromStdString(sanitizeNickname(entry.target.name(), 80))},
                            {QStringLiteral("state"), entry.failed ? m_failedText : m_pendingText}};
    }
    return rows;
}

bool SosPendingController::storageTrouble() const {
    // Either sign is enough: a retry the sender asks for, or at least one unreadable record.
    return (m_ports.retryNeeded && m_ports.retryNeeded()) || (m_ports.unreadable && m_ports.unreadable() > 0);
}

bool SosPendingController::retryEnabled() const {
    return sosRetryEnabled(m_ports.dispatching && m_ports.dispatching(), m_ports.retryNeeded && m_ports.retryNeeded(),
                           m_ports.pending ? m_ports.pending() : std::vector<PendingSos>{});
}

void SosPendingController::abandon(const QString& id) {
    if (!m_ports.abandon) return;
    const std::string entry = id.toStdString();
    // The id is copied into a std::string and captured by value, because the caller's reference
    // may be gone while the task still runs.
    m_tasks.start([this, entry] { return run([this, entry] { return m_ports.abandon(entry); }); }, "SOS abandon");
}

void SosPendingController::retry() {
    // The rule is checked again here, since the view can call this with a button state that is out
    // of date.
    if (!m_ports.resume || !retryEnabled()) return;
    m_tasks.start([this] { return run(m_ports.resume); }, "SOS retry");
}

// `step` is taken by value so that the function and its captures live in the coroutine frame for
// as long as the work runs.
QCoro::Task<void> SosPendingController::run(std::function<QCoro::Task<void>()> step) {
    // The controller can be destroyed during the await. The QPointer then reads null, and it has
    // to be tested before any member is touched.
    const QPointer<SosPendingController> alive(this);
    try {
        auto running = step();
        co_await running;
    } catch (const std::exception&) {
        if (alive && m_ports.failed) m_ports.failed();
    }
    // Reached after success and after a caught failure alike, so the rows also show what a failed
    // step left behind.
    if (alive) Q_EMIT changed();
}

QCoro::Task<void> showSosPending(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<sos::SosSenderService>()) co_return;
    const auto ui = services.read<AppUi>();
    // Held weakly so that the ports do not keep the sender alive. Once it is gone, they report
    // nothing pending and no trouble, and abandon and resume finish without doing anything.
    const std::weak_ptr<sos::SosSenderService> weak = services.read<sos::SosSenderService>();
    const std::weak_ptr<AppUi> weakUi = ui;
    const AppLocalizations texts = graphTexts(services);
    SosPendingPorts ports;
    ports.pending = [weak] {
        const auto sender = weak.lock();
        return sender ? sender->pending() : std::vector<PendingSos>{};
    };
    ports.retryNeeded = [weak] {
        const auto sender = weak.lock();
        return sender && sender->retryNeeded();
    };
    ports.unreadable = [weak] {
        const auto sender = weak.lock();
        return sender ? sender->unreadableCount() : std::size_t{0};
    };
    ports.dispatching = [weak] {
        const auto sender = weak.lock();
        return sender && sender->dispatching();
    };
    ports.abandon = [weak](std::string id) -> QCoro::Task<void> {
        // The locked pointer is a local of the coroutine, so the sender stays alive until the
        // awaited abandon has finished.
        const auto sender = weak.lock();
        if (!sender) co_return;
        auto abandoning = sender->abandon(std::move(id));
        co_await abandoning;
    };
    ports.resume = [weak]() -> QCoro::Task<void> {
        const auto sender = weak.lock();
        if (!sender) co_return;
        auto resuming = sender->resume();
        co_await resuming;
    };
    // Captures a copy of the texts and a weak AppUi, so a late failure after the interface has
    // gone shows no message.
    ports.failed = [weakUi, texts] {
        if (const auto current = weakUi.lock()) current->message(std::string(), texts.error_generic().toStdString());
    };
    auto controller = std::make_unique<SosPendingController>(std::move(ports), texts);
    // Kept current while open.
    if (const auto sender = weak.lock()) {
        // Connected before the controller is moved into the dialog; the move leaves the object at
        // the same address. With the controller as receiver, Qt drops the connection when either
        // side is destroyed.
        QObject::connect(sender.get(), &AppLifecycle::changed, controller.get(), &SosPendingController::refresh);
    }
    auto showing = showControlledDialog(*ui, QUrl(QString::fromLatin1(kSosPendingDialogUrl)), std::move(controller));
    co_await showing;
}

}  // namespace ulvox
