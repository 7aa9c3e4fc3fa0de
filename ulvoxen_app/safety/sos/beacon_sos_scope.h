// BeaconSosScope: who may receive an SOS batch sent from a device in beacon
// mode: the beacon mode record that owns it and, per recipient contact, the
// finding permission this device gave that contact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/value.h"

namespace ulvox {

struct BeaconSosGrant {
    // 64 lowercase hexadecimal digits.
    std::string fingerprint;
    // The revision of the grant's control, 0 to 4294967295.
    std::int64_t revision = 0;
    // The grant's token.
    std::string token;

    bool operator==(const BeaconSosGrant&) const = default;
};

struct BeaconSosScope {
    static constexpr const char* kInvalidScope = "Invalid beacon SOS scope";
    static constexpr const char* kInvalidAudience = "Invalid beacon SOS audience";
    static constexpr const char* kInvalidRecipient = "Invalid beacon SOS recipient";
    static constexpr const char* kInvalidId = "Invalid inventory ID";
    static constexpr std::size_t kMaxRecipients = 1000;
    static constexpr std::size_t kMaxContactIdLength = 128;
    static constexpr std::int64_t kMaxRevision = 4'294'967'295;

    // A token.
    std::string beaconId;
    // Contact id (1 to 128 characters, no control characters) to grant, 1 to
    // 1000 entries in insertion order.
    std::vector<std::pair<std::string, BeaconSosGrant>> recipients;

    bool hasRecipient(std::string_view contactId) const;

    // [beacon id, {contact id: [fingerprint, token, revision]}].
    Value toJson() const;
    // FormatError "Invalid beacon SOS scope" for anything but a list of a
    // text and a map; "Invalid inventory ID" for a beacon id or grant token
    // that is no token; "Invalid beacon SOS audience" for no or more than
    // 1000 recipients; "Invalid beacon SOS recipient" for any other fault of
    // an entry.
    static BeaconSosScope parse(const Value& value);

    bool operator==(const BeaconSosScope&) const = default;
};

}  // namespace ulvox
