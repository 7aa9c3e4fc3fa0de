/*
 * Builds the XML profile that describes a temporary hotspot connection, and supplies the factory
 * for builds without the WLAN service, which throws. The SSID goes in as hexadecimal and the
 * password as escaped text, so neither can break the markup.
 */
#include "ulvoxen_app/links/windows_wlan/windows_wlan_api.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

// Replaces one character at a time in a single pass, so the ampersands it adds are not escaped
// again: a<b becomes a&lt;b.
std::string wlanProfileEscape(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        case '/': escaped += "&#47;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// Goes through unsigned char, since a negative char would give a negative index into digits. "Az"
// has the bytes 0x41 and 0x7a and becomes "417a".
std::string wlanProfileHex(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

}  // namespace

WindowsWlanApi::~WindowsWlanApi() = default;

std::unique_ptr<WindowsWlanApi> createNativeWindowsWlanApi() {
    // Only a Windows build links the WLAN service; no other platform has it.
    throw UnsupportedError(kWindowsWlanUnavailable);
}

std::string temporaryWindowsWlanProfile(const std::string& token, const HotspotParameters& parameters) {
    // The token enters the XML unescaped, so its form is checked first.
    if (!isToken(token)) throw FormatError(kInvalidTemporaryWifiProfileToken);
    // The name must equal WindowsHotspotSession::profileName(), by which the session recognises
    // its own connection.
    return "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">"
           "<name>Ulvoxen-" + token + "</name>"
           "<SSIDConfig><SSID><hex>" + wlanProfileHex(parameters.ssid()) + "</hex></SSID>"
           "<nonBroadcast>false</nonBroadcast></SSIDConfig>"
           "<connectionType>ESS</connectionType>"
           "<connectionMode>manual</connectionMode>"
           "<MSM><security><authEncryption><authentication>WPA2PSK</authentication>"
           "<encryption>AES</encryption><useOneX>false</useOneX></authEncryption>"
           "<sharedKey><keyType>passPhrase</keyType><protected>false</protected>"
           "<keyMaterial>" + wlanProfileEscape(parameters.password()) + "</keyMaterial>"
           "</sharedKey></security></MSM></WLANProfile>";
}

}  // namespace ulvox
