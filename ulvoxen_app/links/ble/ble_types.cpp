// BleEvent and the names of the Bluetooth enums.
#include "ulvoxen_app/links/ble/ble_types.h"

#include <algorithm>
#include <utility>

namespace ulvox {

// Turns the Bluetooth enums into fixed text, forms the string keys that tell links apart, and
// builds the event records. The factories go through one private constructor for the fields that
// events share, then fill in what their own kind carries, so optional fields of other kinds stay
// empty. Both event keys rest on blePhysicalKey, so the role prefix is formed in one place.
// Lower-casing touches ASCII letters alone and does not depend on the locale.
std::string bleLowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

std::string_view bleAvailabilityName(BleAvailability availability) {
    switch (availability) {
        case BleAvailability::ready: return "ready";
        case BleAvailability::off: return "off";
        case BleAvailability::denied: return "denied";
        case BleAvailability::unsupported: return "unsupported";
    }
    // Reached just for a value outside the enum; the switch has no default, so a compiler can warn
    // when a new enumerator lacks a name.
    return "off";
}

std::string_view bleRoleName(BleRole role) { return role == BleRole::central ? "central" : "peripheral"; }

std::string_view bleProtocolName(BleProtocol protocol) { return protocol == BleProtocol::ulvox ? "ulvox" : "bitchat"; }

// The prefix keeps two links to one device apart when each side has connected to the other: device
// "A4" gives "c:A4" as central and "p:A4" as peripheral.
std::string blePhysicalKey(BleRole role, std::string_view device) {
    std::string key = role == BleRole::central ? "c:" : "p:";
    key.append(device);
    return key;
}

BleEvent::BleEvent(BleEventType type, std::string device, BleRole role, BleProtocol protocol)
    : m_type(type), m_device(std::move(device)), m_role(role), m_protocol(protocol) {}

BleEvent BleEvent::discovered(std::string device, BleProtocol protocol, int rssi, ProtocolTime seenAt,
                              std::vector<std::string> services) {
    BleEvent event(BleEventType::discovered, std::move(device), BleRole::central, protocol);
    event.m_rssi = rssi;
    event.m_seenAt = seenAt;
    event.m_services = std::move(services);
    return event;
}

BleEvent BleEvent::ready(std::string device, BleRole role, BleProtocol protocol) {
    return BleEvent(BleEventType::ready, std::move(device), role, protocol);
}

BleEvent BleEvent::disconnected(std::string device, BleRole role, BleProtocol protocol) {
    return BleEvent(BleEventType::disconnected, std::move(device), role, protocol);
}

BleEvent BleEvent::data(std::string device, BleRole role, BleProtocol protocol, Bytes data) {
    BleEvent event(BleEventType::data, std::move(device), role, protocol);
    event.m_data = std::move(data);
    return event;
}

BleEvent BleEvent::availabilityChanged(BleAvailability availability) {
    BleEvent event(BleEventType::availability, std::string(), BleRole::central, BleProtocol::ulvox);
    event.m_availability = availability;
    return event;
}

std::string BleEvent::physicalKey() const { return blePhysicalKey(m_role, m_device); }

// With device "A4" in the central role this gives "c:A4" for the own protocol and "bitchat:c:A4"
// for the other, so both can run over one physical link without sharing a key.
std::string BleEvent::key() const {
    return m_protocol == BleProtocol::ulvox ? physicalKey() : "bitchat:" + physicalKey();
}

}  // namespace ulvox
