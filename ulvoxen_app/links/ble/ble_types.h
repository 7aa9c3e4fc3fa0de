// The vocabulary of the Bluetooth backend: the GATT layout of the own mesh
// and of Bitchat, the enums the backend and the mesh transport share, the
// BleEvent record of the backend's one event stream, and BleCapabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QMetaType>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

// UUIDs are compared in lower case.
namespace ble_gatt {
inline constexpr const char* kOwnService = "b8a0e872-91d0-4b2b-a69e-3f8c94294f21";
inline constexpr const char* kOwnCharacteristic = "b8a0e873-91d0-4b2b-a69e-3f8c94294f21";
inline constexpr const char* kBitchatService = "f47b5e2d-4a9e-4c5a-9b3f-8e1d2c3a4b5c";
inline constexpr const char* kBitchatCharacteristic = "a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d";
// The ATT error answered to every refused write: invalid attribute value length.
inline constexpr int kInvalidAttributeValueLength = 13;
inline constexpr int kAttSuccess = 0;
// The ATT MTU asked for; a payload is the MTU less the 3-byte ATT header.
inline constexpr int kRequestedMtu = 517;
inline constexpr int kAttHeader = 3;
}  // namespace ble_gatt

// A UUID or any text in lower case (ASCII).
std::string bleLowerCase(std::string_view text);

enum class BleAvailability { ready, off, denied, unsupported };
enum class BleRole { central, peripheral };
// The own mesh protocol, or Bitchat.
enum class BleProtocol { ulvox, bitchat };
enum class BleEventType { discovered, ready, disconnected, data, availability };
// What the mesh transport shows the user.
enum class BleStatus { starting, active, centralOnly, off, denied, unavailable };

std::string_view bleAvailabilityName(BleAvailability availability);
std::string_view bleRoleName(BleRole role);
std::string_view bleProtocolName(BleProtocol protocol);

// One observation of the backend, immutable. Build it with the factories.
class BleEvent {
public:
    BleEvent() = default;

    // `device` as the scan reports it; role central.
    static BleEvent discovered(std::string device, BleProtocol protocol, int rssi, ProtocolTime seenAt,
                               std::vector<std::string> services);
    static BleEvent ready(std::string device, BleRole role, BleProtocol protocol);
    static BleEvent disconnected(std::string device, BleRole role, BleProtocol protocol);
    static BleEvent data(std::string device, BleRole role, BleProtocol protocol, Bytes data);
    // Empty device, role central, protocol ulvox.
    static BleEvent availabilityChanged(BleAvailability availability);

    BleEventType type() const { return m_type; }
    const std::string& device() const { return m_device; }
    BleRole role() const { return m_role; }
    BleProtocol protocol() const { return m_protocol; }
    // Only in data events.
    const Bytes& data() const { return m_data; }
    std::optional<BleAvailability> availability() const { return m_availability; }
    // Only in discovered events.
    std::optional<int> rssi() const { return m_rssi; }
    std::optional<ProtocolTime> seenAt() const { return m_seenAt; }
    const std::vector<std::string>& services() const { return m_services; }

    // "c:" or "p:" and the device.
    std::string physicalKey() const;
    // physicalKey for the own protocol; "bitchat:" and physicalKey for Bitchat.
    std::string key() const;

private:
    BleEvent(BleEventType type, std::string device, BleRole role, BleProtocol protocol);

    BleEventType m_type = BleEventType::availability;
    std::string m_device;
    BleRole m_role = BleRole::central;
    BleProtocol m_protocol = BleProtocol::ulvox;
    Bytes m_data;
    std::optional<BleAvailability> m_availability;
    std::optional<int> m_rssi;
    std::optional<ProtocolTime> m_seenAt;
    std::vector<std::string> m_services;
};

// The link key of a device in a role, as BleEvent::physicalKey gives it.
std::string blePhysicalKey(BleRole role, std::string_view device);

struct BleCapabilities {
    bool supportsCentral = true;
    bool supportsPeripheral = false;
    // The platform allows at most 5 scan starts in 30 seconds.
    bool limitsScanStarts = false;
    // All peripheral-role writes of the device share one platform queue.
    bool sharesPeripheralQueue = true;
    // A notification can be addressed to one central; without it every
    // subscribed central hears the own peripheral's notifications.
    bool addressesOneCentral = false;
    bool operator==(const BleCapabilities&) const = default;
};

}  // namespace ulvox

Q_DECLARE_METATYPE(ulvox::BleEvent)
