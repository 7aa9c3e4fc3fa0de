// FindingControl: the one message the finding feature exchanges between two
// devices (permissions, queries, searches, rings, probes, ultra-wideband
// offers and the beacon exit exchange). The constructor enforces every
// per-method field rule, so a control that exists is well formed; parse
// reads a received or stored map, gives none for a control of a newer
// version and refuses a malformed one with a FormatError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// The index is the number written on the wire.
enum class FindingMethod : std::uint8_t {
    permission = 0,
    status = 1,
    query = 2,
    search = 3,
    searchAck = 4,
    stop = 5,
    ring = 6,
    ringAck = 7,
    ringStop = 8,
    probe = 9,
    probeReply = 10,
    uwbOffer = 11,
    uwbAnswer = 12,
    uwbStop = 13,
    beaconExitRequest = 14,
    beaconExitChallenge = 15,
    beaconExitConfirm = 16,
    beaconExitAck = 17,
};

inline constexpr std::int64_t kFindingMethodCount = 18;

// Written on the wire by name.
enum class FindingUwbFamily : std::uint8_t { fira, appleNearbyInteraction };

const char* findingUwbFamilyName(FindingUwbFamily family);
std::optional<FindingUwbFamily> findingUwbFamilyNamed(std::string_view name);

// Must travel over a direct Bluetooth link: probe, probeReply and the four
// beacon-exit methods.
bool findingDirectOnly(FindingMethod method);
// The four beacon-exit methods.
bool findingBeaconRecovery(FindingMethod method);

// The optional fields of a control.
struct FindingControlFields {
    std::int64_t sequence = 0;
    std::optional<std::string> grant;
    std::optional<std::string> challenge;
    std::optional<bool> state;
    std::optional<FindingUwbFamily> family;
    std::optional<std::string> beaconName;
    std::optional<Bytes> parameters;
};

class FindingControl {
public:
    static constexpr std::int64_t kCounterMax = 4294967295LL;
    static constexpr std::size_t kMaxBytes = 8164;
    static constexpr std::size_t kMaxBeaconName = 80;

    // FormatError "Oversized finding parameters", "Invalid inventory ID",
    // "Invalid finding counter", "Unexpected finding counter", "Invalid
    // beacon name", "Invalid finding method fields" or "Oversized finding
    // control", checked in that order.
    FindingControl(std::string id, FindingMethod method, std::int64_t revision, FindingControlFields fields);
    FindingControl(std::string id, FindingMethod method, std::int64_t revision);

    // None when the value is not a finding control of this version (or
    // names a method or family of a newer one); FormatError when it claims
    // to be one and is malformed.
    static std::optional<FindingControl> parse(const Value& value);

    // The wire map: "kind", "version", "method", "revision", "sequence",
    // "packedIds", then "state", "text", "name" and "payload" when present.
    ValueMap toJson() const;

    const std::string& id() const { return m_id; }
    FindingMethod method() const { return m_method; }
    std::uint32_t revision() const { return m_revision; }
    std::uint32_t sequence() const { return m_sequence; }
    const std::optional<std::string>& grant() const { return m_grant; }
    const std::optional<std::string>& challenge() const { return m_challenge; }
    const std::optional<bool>& state() const { return m_state; }
    const std::optional<FindingUwbFamily>& family() const { return m_family; }
    const std::optional<std::string>& beaconName() const { return m_beaconName; }
    const std::optional<Bytes>& parameters() const { return m_parameters; }
    bool directOnly() const { return findingDirectOnly(m_method); }
    bool beaconRecovery() const { return findingBeaconRecovery(m_method); }

    bool operator==(const FindingControl&) const = default;

private:
    std::string m_id;
    FindingMethod m_method;
    std::uint32_t m_revision = 0;
    std::uint32_t m_sequence = 0;
    std::optional<std::string> m_grant;
    std::optional<std::string> m_challenge;
    std::optional<bool> m_state;
    std::optional<FindingUwbFamily> m_family;
    std::optional<std::string> m_beaconName;
    std::optional<Bytes> m_parameters;
};

}  // namespace ulvox
