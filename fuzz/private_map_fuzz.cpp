// Feeds arbitrary values to the readers of the private maps two devices
// exchange inside their session to set up a fast lane: the hotspot
// parameters, the fast-lane capabilities, and packed inventory identifiers,
// and the checks of the addresses a peer names. The input is one canonical
// CBOR value, read by every reader. Only the protocol's own errors may come
// out; what reads writes back to what reads the same (for inventories and
// dotted addresses, to the very text that was read).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/hotspot_parameters.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/lan_address_policy.h"

namespace {

using ulvox::Value;
using ulvox::fuzz::require;

template <typename Read>
auto privateReadOrNone(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

// A text as an address a peer names: a strict dotted IPv4 address has one
// spelling, and a private one binds as itself.
void checkAddress(const std::string& text) {
    if (const auto parts = ulvox::parseDottedIpv4(text)) {
        std::string written;
        for (const auto part : *parts) {
            if (!written.empty()) written += '.';
            written += std::to_string(part);
        }
        require(written == text);
    }
    const auto bound = ulvox::privateLanBindAddress(text);
    require(bound.has_value() == ulvox::isPrivateLanAddress(text));
    if (bound) require(ulvox::isPrivateLanAddress(*bound) && text.starts_with(*bound));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value value;
    try {
        value = ulvox::CanonicalCbor::decode(ulvox::ByteView(data, size));
    } catch (const ulvox::Error&) {
        return 0;
    }
    if (const auto hotspot = privateReadOrNone([&] { return ulvox::HotspotParameters::fromPrivateMap(value); })) {
        require(ulvox::HotspotParameters::fromPrivateMap(hotspot->toPrivateMap()) == *hotspot);
        require(ulvox::HotspotParameters::validSsid(hotspot->ssid()) &&
                ulvox::HotspotParameters::validPassword(hotspot->password()) &&
                ulvox::HotspotParameters::isHotspotAddress(hotspot->host()));
    }
    if (const auto lanes = privateReadOrNone([&] { return ulvox::FastLaneCapabilities::fromPrivateMap(value); })) {
        require(ulvox::FastLaneCapabilities::fromPrivateMap(lanes->toPrivateMap()) == *lanes);
    }
    if (const auto ids = privateReadOrNone([&] { return ulvox::InventoryIds::unpack(value); })) {
        require(ids->size() <= ulvox::InventoryIds::kMaxIds);
        require(ulvox::InventoryIds::pack(*ids) == value.asText());
    }
    if (const auto* text = value.text()) checkAddress(*text);
    return 0;
}
