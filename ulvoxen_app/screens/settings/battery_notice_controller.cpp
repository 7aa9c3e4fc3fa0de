/*
 * Turns the power mode and battery band of the battery mode service into the texts and flags that
 * a settings page binds to. componentComplete() looks the service up and passes its two values to
 * attach(), which subscribes to both; a change of either emits the one signal shared by all
 * properties. The getters store nothing and work out their answer from the current values at each
 * reading.
 */
#include "ulvoxen_app/screens/settings/battery_notice_controller.h"

#include "ulvoxen_app/device_state/battery/battery_mode_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

// Both halves are needed: powerSaver on a low band shows the notice, while powerSaver on a band
// above low does not.
bool batteryStatusNoticeShown(std::optional<RuntimePowerMode> mode, BatteryBand band) {
    if (!mode) return false;
    const bool saving = *mode == RuntimePowerMode::powerSaver || *mode == RuntimePowerMode::ultraLowPower;
    const bool lowBand = band == BatteryBand::low || band == BatteryBand::critical;
    return saving && lowBand;
}

BatteryNoticeController::BatteryNoticeController(QObject* parent) : QObject(parent) {}

BatteryNoticeController::~BatteryNoticeController() = default;

void BatteryNoticeController::componentComplete() {
    // Values given through attach() beforehand stay in place and are not replaced by those of the
    // graph.
    if (m_attached) return;
    AppServices* services = AppGraph::of(this);
    if (!services) return;
    std::optional<std::pair<QBindable<RuntimePowerMode>, QBindable<BatteryBand>>> battery;
    if (services->contains<BatteryModeService>()) {
        // The registry keeps the service for the graph's life, longer than
        // any screen of it.
        const auto service = services->read<BatteryModeService>();
        battery.emplace(service->mode(), service->band());
    }
    // Called without a service too: the texts are set then, but available() stays false.
    attach(std::move(battery), graphTexts(*services));
}

void BatteryNoticeController::attach(
    std::optional<std::pair<QBindable<RuntimePowerMode>, QBindable<BatteryBand>>> battery, AppLocalizations texts) {
    m_attached = true;
    // Dropping a notifier ends its subscription, so attaching again cannot leave the old values
    // emitting changed().
    m_notifiers.clear();
    m_texts = std::move(texts);
    if (battery) {
        m_mode = battery->first;
        m_band = battery->second;
        auto follow = [this] { Q_EMIT changed(); };
        // The notifiers must be kept, as a discarded one would stop at once. Being members, they
        // also end with the controller, so follow never runs on a destroyed one.
        m_notifiers.push_back(m_mode->addNotifier(follow));
        m_notifiers.push_back(m_band->addNotifier(follow));
    } else {
        m_mode.reset();
        m_band.reset();
    }
    // A notifier reports later changes only, so the starting values and the texts have to be
    // announced here.
    Q_EMIT changed();
}

bool BatteryNoticeController::noticeShown() const {
    if (!m_mode || !m_band) return false;
    return batteryStatusNoticeShown(m_mode->value(), m_band->value());
}

// noticeShown() comes first because it makes sure that m_band is set before it is read. A critical
// band without a saving mode is therefore not critical here.
bool BatteryNoticeController::critical() const { return noticeShown() && m_band->value() == BatteryBand::critical; }

QString BatteryNoticeController::noticeTitle() const {
    if (!m_texts || !noticeShown()) return {};
    return critical() ? m_texts->batteryCriticalTitle() : m_texts->batterySavingTitle();
}

QString BatteryNoticeController::noticeHint() const {
    return m_texts && noticeShown() ? m_texts->batterySavingHint() : QString();
}

QString BatteryNoticeController::automaticTitle() const {
    return m_texts ? m_texts->batteryAutomaticTitle() : QString();
}

QString BatteryNoticeController::automaticHint() const {
    return m_texts ? m_texts->batteryAutomaticHint() : QString();
}

}  // namespace ulvox
