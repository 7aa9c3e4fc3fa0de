/*
 * Checks and converts the four values a joining device needs to reach a temporary hotspot. Both
 * map readers end in the constructor, which applies the static predicates, so an object that
 * exists has passed them. The websocket call then builds its address from the stored host and port
 * without checking them again. The predicates need no object and keep no state.
 */
#include "ulvox_protocol/hotspot_parameters.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/lan_address_policy.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidParameters = "Invalid private hotspot parameters";
constexpr std::size_t kMaxSsidBytes = 32;
constexpr std::size_t kMinPasswordLength = 8;
constexpr std::size_t kMaxPasswordLength = 63;
constexpr std::int64_t kMaxPort = 65535;
constexpr std::uint8_t kLoopbackFirstPart = 127;

bool isControl(unsigned char byte) { return byte <= 0x1F || byte == 0x7F; }

}  // namespace

HotspotParameters::HotspotParameters(std::string ssid, std::string password, std::string host, std::int64_t port)
    : m_ssid(std::move(ssid)), m_password(std::move(password)), m_host(std::move(host)), m_port(port) {
    // The members are checked, not the arguments, because the strings have already been moved out
    // of those. The port stays 64 bits wide until this test; narrowed to 16 bits first, 65537
    // would pass as 1.
    if (!validSsid(m_ssid) || !validPassword(m_password) || !isHotspotAddress(m_host) || m_port < 1 ||
        m_port > kMaxPort) {
        throw FormatError(kInvalidParameters);
    }
}

HotspotParameters HotspotParameters::fromPrivateMap(const ValueMap& map) {
    const auto* ssid = map.get("ssid").text();
    const auto* password = map.get("password").text();
    const auto* host = map.get("host").text();
    const auto* port = map.get("port").integer();
    if (ssid == nullptr || password == nullptr || host == nullptr || port == nullptr) {
        throw FormatError(kInvalidParameters);
    }
    return {*ssid, *password, *host, *port};
}

HotspotParameters HotspotParameters::fromPrivateMap(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) throw FormatError(kInvalidParameters);
    return fromPrivateMap(*map);
}

ValueMap HotspotParameters::toPrivateMap() const {
    return {{"ssid", m_ssid}, {"password", m_password}, {"host", m_host}, {"port", m_port}};
}

std::string HotspotParameters::websocket(std::string_view token) const {
    if (!isToken(token)) throw FormatError("Invalid hotspot transfer token");
    std::string address = "ws://" + m_host + ":" + std::to_string(m_port) + "/ulvox/v1/";
    address += token;
    return address;
}

bool HotspotParameters::validSsid(std::string_view text) {
    // In UTF-8 every C0 control and DEL is a byte of its own, and no byte of a
    // longer sequence falls in their range.
    return !text.empty() && text.size() <= kMaxSsidBytes && isValidUtf8(text) &&
           std::none_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
}

bool HotspotParameters::validPassword(std::string_view text) {
    // Bytes of 0x80 and above fail whether char is signed (they are negative, below 0x20) or
    // unsigned (they exceed 0x7E).
    return text.size() >= kMinPasswordLength && text.size() <= kMaxPasswordLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool HotspotParameters::isHotspotAddress(std::string_view text) {
    const auto parts = parseDottedIpv4(text);
    return parts && (*parts)[0] != kLoopbackFirstPart && isPrivateLanAddress(text);
}

bool HotspotParameters::sameSubnet(std::string_view address, std::string_view otherAddress, std::int64_t prefixLength) {
    if (!isHotspotAddress(address) || !isHotspotAddress(otherAddress) || prefixLength < 1 || prefixLength > 32) {
        return false;
    }
    // Dereferencing is valid here because isHotspotAddress has already parsed both texts
    // successfully.
    const auto a = *parseDottedIpv4(address);
    const auto b = *parseDottedIpv4(otherAddress);
    auto remaining = prefixLength;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto bits = std::min<std::int64_t>(remaining, 8);
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> bits);
        if ((a[i] & mask) != (b[i] & mask)) return false;
        remaining -= bits;
    }
    return true;
}

}  // namespace ulvox
