/*
 * Turns the relay mode source's state into texts, icons and number strings for QML, and sends
 * switch presses and battery settings requests back to the source. The state properties read the
 * source live and are announced by changed(); the counters come from a snapshot that the ticker
 * replaces and countersChanged() announces. Slow operations run as coroutines in the task owner,
 * and those that use the controller after waiting first check a weak reference to m_alive.
 */
#include "ulvoxen_app/screens/emergency/relay_mode_controller.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcRelayScreen, "ulvoxen.relay.screen")

constexpr std::chrono::seconds kCounterInterval{3};

}  // namespace

// The source must not be null. m_source is declared before m_batteryHelp and m_statistics, so it
// is already set when their initialisers read through it; the parameter has been moved from by
// then.
RelayModeController::RelayModeController(std::shared_ptr<RelayModeScreenSource> source, TimerFactory& timers,
                                         AppLocalizations texts, Message message, QObject* parent)
    : QObject(parent),
      m_source(std::move(source)),
      m_texts(std::move(texts)),
      m_message(std::move(message)),
      m_batteryHelp(m_source->discoverySupported()),
      m_statistics(m_source->statistics()) {
    m_textMap = {
        {QStringLiteral("title"), m_texts.relayModeTitle()},
        {QStringLiteral("hint"), m_texts.relayModeHint()},
        {QStringLiteral("neighbours"), m_texts.diagnosticNeighbours()},
        {QStringLiteral("forwarded"), m_texts.relayModeForwarded()},
        {QStringLiteral("queue"), m_texts.diagnosticQueue()},
        {QStringLiteral("sinceStart"), m_texts.relayModeSinceStart()},
        {QStringLiteral("batteryHelp"), m_texts.relayModeBatteryHelp()},
        {QStringLiteral("settings"), m_texts.settings()},
        {QStringLiteral("desktopHint"), m_texts.relayModeDesktopHint()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
    };
    // The notifiers must be kept, because the source reports changes only while they live.
    m_notifiers = m_source->watch([this] { Q_EMIT changed(); });
    m_ticker = timers.createPeriodic(kCounterInterval);
    connect(m_ticker.get(), &Timer::fired, this, &RelayModeController::tick);
    m_ticker->start();
}

RelayModeController::~RelayModeController() {
    // Both the ticker and the notifiers call back into this object, so they are silenced before
    // its members go.
    m_ticker->stop();
    m_notifiers.clear();
}

QString RelayModeController::stateText() const {
    switch (m_source->state()) {
    case RelayModeState::stopped:
        return m_texts.relayModeStopped();
    case RelayModeState::waitingForPower:
        return m_texts.relayModeWaiting();
    case RelayModeState::powerStatusUnavailable:
        return m_texts.relayModePowerStatusUnavailable();
    case RelayModeState::active:
        return m_texts.relayModeActive();
    case RelayModeState::unavailable:
        return m_texts.relayModeUnavailable();
    }
    // Reached only by a value outside the listed states, which then reads as stopped.
    return m_texts.relayModeStopped();
}

QString RelayModeController::stateIcon() const {
    return m_source->state() == RelayModeState::active ? QStringLiteral("hub") : QStringLiteral("power_settings_new");
}

QString RelayModeController::switchLabel() const {
    return switchOn() ? m_texts.relayModeStop() : m_texts.relayModeStart();
}

QString RelayModeController::switchIcon() const {
    // Busy comes before the position, so a running switch shows progress whether it goes on or
    // off.
    if (busy()) return QStringLiteral("progress");
    return switchOn() ? QStringLiteral("stop") : QStringLiteral("power_settings_new");
}

QString RelayModeController::neighbours() const {
    return formatDecimal(m_texts.localeName().toStdString(), static_cast<std::int64_t>(m_statistics.neighbours));
}

QString RelayModeController::forwarded() const {
    return formatDecimal(m_texts.localeName().toStdString(), m_statistics.relayed);
}

QString RelayModeController::storage() const {
    return m_texts.relayModeStorage(
        formatDecimal(m_texts.localeName().toStdString(), static_cast<std::int64_t>(m_statistics.queued)));
}

void RelayModeController::tick() {
    // Ticks in the background do nothing: the counters wait for the return.
    if (!m_foreground) return;
    m_statistics = m_source->statistics();
    ++m_counterRefreshes;
    Q_EMIT countersChanged();
}

void RelayModeController::setLifecycle(AppLifecycleState state) {
    m_foreground = state == AppLifecycleState::resumed;
    if (!m_foreground) return;
    // Holds the source and not the controller, so nothing here depends on the screen still being
    // open. A failure is only logged.
    m_tasks.start([source = m_source]() -> QCoro::Task<void> {
        try {
            const SharedResult<void> refreshing = source->refresh();
            co_await refreshing;
        } catch (const std::exception& error) {
            qCDebug(lcRelayScreen) << "refreshing relay mode on return failed:" << error.what();
        }
    }, "relay refresh");
}

void RelayModeController::toggle() {
    // While busy, only a switch whose requested position is on may be pressed, which lets a slow
    // start be called off; with busy true and switchOn false the press is dropped.
    if (!switchEnabled()) return;
    const SharedResult<void> switching = m_source->setEnabled(!switchOn(), m_texts);
    Q_EMIT changed();
    m_tasks.start([this, alive = std::weak_ptr<const int>(m_alive), switching] {
        return awaitSwitch(this, alive, switching);
    }, "relay switch");
}

QCoro::Task<void> RelayModeController::awaitSwitch(RelayModeController* self, std::weak_ptr<const int> alive,
                                                   SharedResult<void> switching) {
    bool failed = false;
    try {
        co_await switching;
    } catch (const std::exception& error) {
        qCWarning(lcRelayScreen) << "switching relay mode failed:" << error.what();
        failed = true;
    }
    // The controller may be gone once the wait ends, so self must not be touched before this
    // check. The failure has been logged by then either way.
    if (alive.expired()) co_return;
    Q_EMIT self->changed();
    if (failed) self->showFailure();
}

void RelayModeController::openBatterySettings() {
    if (!m_batteryHelp) return;
    const SharedResult<void> opening = m_source->openBatterySettings();
    m_tasks.start([this, alive = std::weak_ptr<const int>(m_alive), opening]() -> QCoro::Task<void> {
        bool failed = false;
        try {
            co_await opening;
        } catch (const std::exception& error) {
            qCWarning(lcRelayScreen) << "opening the battery settings failed:" << error.what();
            failed = true;
        }
        if (failed && !alive.expired()) showFailure();
    }, "battery settings");
}

void RelayModeController::showFailure() {
    // The message callback may be empty; a failure then stays in the log only.
    if (m_message) m_message(m_texts.error(), m_texts.error_generic());
}

}  // namespace ulvox
