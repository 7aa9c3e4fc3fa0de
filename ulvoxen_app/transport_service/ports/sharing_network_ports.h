// What the sharing network needs from the screens: the dialog that asks the
// user to let this device host a temporary Wi-Fi network, and the view that
// shows the hosted network as a Wi-Fi QR code (wifiNetworkQr).
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"

namespace ulvox {

struct HotspotNetworkDialogRequest {
    std::string message;
    std::string name{};
    bool permissionHelp = false;
    bool publicNetworkHelp = false;
    std::string size{};
    // Closes the dialog when it completes.
    SharedResult<void> cancelled;
    std::function<void()> onOpened{};
};

// FIXME: the screens' own dialog and Wi-Fi view replace this stand-in once
// the sharing screens are built; until then tests give a recording fake.
class SharingNetworkScreens {
public:
    virtual ~SharingNetworkScreens() = default;

    // Shown only while `current` holds; true only when the user confirmed
    // and `current` still holds, false otherwise (also when it could not be
    // shown).
    virtual QCoro::Task<bool> showHotspotNetworkDialog(std::function<bool()> current,
                                                       HotspotNetworkDialogRequest request) = 0;
    // Shows the QR text of the hosted network with the Wi-Fi hint and a
    // continue button.
    virtual void showSharingWifiView(const std::string& ssid, const std::string& qrText) = 0;
};

}  // namespace ulvox
