// What the Bluetooth start asks of the platform and the screens: the
// Bluetooth permissions, the one-time explanation shown before they are
// asked, and the native finding beacon that owns the radio in beacon mode.
// The defaults answer as a desktop system does: permissions granted at
// once, no location permission needed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

namespace ulvox {

class AppUi;

namespace transport {

// The texts of the explanation dialog, from the catalogue.
struct BluetoothExplanationTexts {
    std::string title;
    std::string body;
    std::string button;
};

class TransportBluetoothPermissions {
public:
    virtual ~TransportBluetoothPermissions();
    virtual QCoro::Task<bool> requestBlePermissions();
    // Whether Bluetooth discovery also needs the location permission.
    virtual QCoro::Task<bool> bluetoothNeedsLocation();
};

// The screens' side of the explanation: the navigator's current context and
// a dialog the user cannot dismiss by tapping outside.
class TransportBluetoothPrompt {
public:
    // Whether the context taken is still mounted.
    using Context = std::function<bool()>;

    virtual ~TransportBluetoothPrompt();
    // Nothing when no screen is mounted.
    virtual std::optional<Context> currentContext() = 0;
    // True once the user closed it; false when it could not show or the
    // screens went first (the application quit with it open), so it was
    // not seen through and shows again at the next start.
    virtual QCoro::Task<bool> explain(BluetoothExplanationTexts texts) = 0;
};

// The explanation through the application's user interface.
std::shared_ptr<TransportBluetoothPrompt> appUiBluetoothPrompt(std::shared_ptr<AppUi> ui);

// The native finding beacon of beacon mode; the finding features own it.
class NativeFindingBeacon {
public:
    virtual ~NativeFindingBeacon();
    // The beacon still owns the radio and its owner is eligible.
    virtual bool radioCurrent() const = 0;
};

}  // namespace transport
}  // namespace ulvox
