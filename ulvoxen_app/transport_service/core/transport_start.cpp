/*
 * Brings the transport up: features and private internet first, then Bluetooth without waiting for
 * it, then hosting, LAN discovery and the maintenance timer. The Bluetooth start explains itself
 * if needed, asks for permission, looks at the adapter and starts the radio. A pause, a shutdown
 * or a beacon hand-over can happen during its waits, so it reads the shared state again before
 * acting on it. TransportShutdown clears lifecycle.started and sets beaconTransitionPending, which
 * is how it stops work under way here.
 */
#include "ulvoxen_app/transport_service/core/transport_start.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_hosting.h"
#include "ulvoxen_app/transport_service/core/transport_lan_browsing.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_maintenance.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox::transport {

TransportStart::TransportStart(TransportLifeContext& context) : m_context(context) {}

TransportStart::~TransportStart() = default;

QCoro::Task<void> TransportStart::start() {
    if (m_context.lifecycle.started || !m_context.mayCommunicate()) co_return;
    // Set before the first wait, so a second call made during this start returns at once.
    m_context.lifecycle.started = true;
    m_context.hooks.resumeFeatures();
    m_context.hooks.startPrivateInternet();
    (void)startBluetooth();
    // A failed hosting start still leaves discovery open and the
    // maintenance armed: a started transport always keeps itself alive.
    std::exception_ptr hostingFailure;
    try {
        auto hosting = m_context.hosting().startHosting();
        co_await hosting;
    } catch (...) {
        hostingFailure = std::current_exception();
    }
    auto opening = m_context.lanBrowsing().openOnce();
    co_await opening;
    // Checked again because both waits leave room for a pause or a shutdown. Without this the
    // timer would be armed after they had cancelled it.
    if (m_context.lifecycle.started && !m_context.closed() && !m_context.shuttingDown()) {
        m_context.maintenance().armTimer();
    }
    if (hostingFailure) std::rethrow_exception(hostingFailure);
}

// The work runs among the lifecycle's tasks, which the disposal closes at its end. The null beacon
// marks an ordinary start, judged by mayCommunicate.
SharedResult<void> TransportStart::startBluetooth() {
    return m_bluetoothStart.run([this]() -> QCoro::Task<void> {
        auto owned = m_context.lifecycle.tasks().run([this] { return startBluetoothFor(nullptr); });
        co_await owned;
    });
}

// Without a discovery dependency a user interface is taken to be present.
bool TransportStart::hasUi() const {
    const auto& discovery = m_context.dependencies.discovery;
    return !discovery || discovery->userInterfaceAttached();
}

bool TransportStart::beaconRadioCurrent() const {
    return findingBeacon && !beaconTransitionPending && findingBeacon->radioCurrent();
}

BluetoothExplanationTexts TransportStart::explanationTexts(bool locationNeeded, const AppUi* ui) {
    std::optional<LocaleCode> locale;
    if (ui != nullptr) locale = ui->locale();
    // English is used when no AppUi, and so no locale, is at hand.
    const AppLocalizations texts = lookupAppLocalizations(locale ? *locale : LocaleCode::parse(u"en"));
    BluetoothExplanationTexts explanation;
    explanation.title = texts.bluetoothLabel().toStdString();
    QString body = texts.blePermissionExplanation();
    if (locationNeeded) body += QStringLiteral("\n\n") + texts.bleAndroidLocationExplanation();
    explanation.body = body.toStdString();
    explanation.button = texts.close().toStdString();
    return explanation;
}

QCoro::Task<void> TransportStart::startBluetoothFor(std::shared_ptr<NativeFindingBeacon> beacon) {
    // Tells whether this start still has a reason to go on. One made for a beacon needs that same
    // beacon installed and no hand-over pending.
    const auto current = [this, &beacon] {
        if (m_context.closed()) return false;
        if (!beacon) return m_context.mayCommunicate();
        return beacon == findingBeacon && beaconRadioCurrent();
    };
    // A prompt needs the app resumed both at the start and at the moment of asking. A start begun
    // in the background therefore stays silent even if the user opens the app halfway through.
    const bool resumedAtStart = m_context.appResumed();
    const auto mayPrompt = [this, &beacon, resumedAtStart] {
        return !beacon && hasUi() && resumedAtStart && m_context.appResumed();
    };
    if (!current() || m_context.links.ble() == nullptr || m_bluetoothStarting || m_context.closed()) co_return;
    // Keeps a second start out while this one is suspended. Each exit below has to clear it, or
    // Bluetooth could not be started again.
    m_bluetoothStarting = true;
    const auto& dependencies = m_context.dependencies;
    const std::shared_ptr<TransportBluetoothPermissions> permissions =
        dependencies.blePermissions ? dependencies.blePermissions : std::make_shared<TransportBluetoothPermissions>();
    try {
        if (mayPrompt() && m_context.preferences().getBool(kExplainedPreference) != true) {
            std::optional<TransportBluetoothPrompt::Context> context;
            const auto prompt = dependencies.bluetoothPrompt;
            if (prompt) context = prompt->currentContext();
            // With nowhere to show the explanation the start ends quietly. The preference stays
            // unset, so a later start can explain.
            if (!context) {
                m_bluetoothStarting = false;
                co_return;
            }
            auto asking = permissions->bluetoothNeedsLocation();
            const bool locationNeeded = co_await asking;
            // Finding out about location may take time, so the place for the prompt and the app's
            // state are checked again before anything is shown.
            if (!(*context)() || beacon || !hasUi() || !m_context.appResumed()) {
                m_bluetoothStarting = false;
                co_return;
            }
            auto explaining = prompt->explain(explanationTexts(locationNeeded, dependencies.appUi.get()));
            const bool explained = co_await explaining;
            if (!explained) {
                m_bluetoothStarting = false;
                co_return;
            }
            // Stored only once the explanation was accepted. If storing fails, the throw ends in
            // the catch below and permission is not requested.
            auto storing = m_context.preferences().setBool(kExplainedPreference, true);
            const bool stored = co_await storing;
            if (!stored) throw StateError(std::string("Preference not confirmed: ") + kExplainedPreference);
        }
        auto requesting = permissions->requestBlePermissions();
        const bool granted = co_await requesting;
        if (!granted) {
            m_context.links.setBleStatus(BleStatus::denied);
            m_bluetoothStarting = false;
            co_return;
        }
        if (const auto discovery = dependencies.discovery) {
            auto refreshing = discovery->refresh();
            co_await refreshing;
            if (mayPrompt() && discovery->bluetooth() == false) {
                auto enabling = discovery->enableBluetooth();
                co_await enabling;
            }
        }
        // Fetched anew, since the transport may have gone during the waits.
        BleMeshTransport* ble = m_context.links.ble();
        if (!current() || ble == nullptr) {
            m_bluetoothStarting = false;
            co_return;
        }
        auto starting = ble->start(mayPrompt());
        co_await starting;
    } catch (...) {
        // The error ends here as a status and a warning, so whoever awaits the start sees it
        // finish normally. A refused permission is shown as denied instead.
        m_context.links.setBleStatus(BleStatus::unavailable);
        m_context.warn(kBluetoothStartupFailed + describeException(std::current_exception()));
    }
    m_bluetoothStarting = false;
}

}  // namespace ulvox::transport
