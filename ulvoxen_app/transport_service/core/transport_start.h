// TransportStart: the transport service's companion for bringing the radios
// up: the start of ordinary use (private internet, Bluetooth, LAN hosting
// and discovery, then the periodic maintenance), the Bluetooth start with
// its one-time permission explanation (also for beacon mode, through a
// native finding beacon), and the beacon that owns the radio in beacon mode.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"

namespace ulvox {
class AppUi;
}

namespace ulvox::transport {

class NativeFindingBeacon;
struct BluetoothExplanationTexts;
struct TransportLifeContext;

class TransportStart {
public:
    static constexpr const char* kExplainedPreference = "ble_permission_explained";
    static constexpr const char* kBluetoothStartupFailed = "Bluetooth startup failed: ";

    explicit TransportStart(TransportLifeContext& context);
    ~TransportStart();

    // Nothing for a user who may not communicate, or while started. Passes
    // on only a failure of the hosting start, after discovery and the
    // maintenance are set up.
    QCoro::Task<void> start();
    // One start at a time: every call while one runs gets the same result.
    SharedResult<void> startBluetooth();
    // With a beacon: Bluetooth for beacon mode. Never fails: failures end in
    // the Bluetooth status.
    QCoro::Task<void> startBluetoothFor(std::shared_ptr<NativeFindingBeacon> beacon);
    std::optional<SharedResult<void>> runningBluetoothStart() const { return m_bluetoothStart.current(); }

    // False only when the platform's discovery service reports that no
    // user interface is shown.
    bool hasUi() const;

    // Beacon mode.
    std::shared_ptr<NativeFindingBeacon> findingBeacon;
    std::function<bool(const std::string& contactId, const std::string& fingerprint)> beaconContactPermitted;
    std::optional<SharedResult<void>> beaconBluetoothStart;
    bool beaconTransitionPending = false;
    // A beacon is bound, current and no hand-over is pending.
    bool beaconRadioCurrent() const;

    // In the locale of the mounted screens, English without them.
    static BluetoothExplanationTexts explanationTexts(bool locationNeeded, const AppUi* ui);

private:
    TransportLifeContext& m_context;
    SingleFlight<void> m_bluetoothStart;
    bool m_bluetoothStarting = false;
};

}  // namespace ulvox::transport
