// Shared values of the beacon tests: contacts, a configuration, a quick
// way to make a stored record's text and the code's fixed salt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/beacon/beacon_record.h"

namespace ulvox::test {

inline std::string fingerprintOf(char digit) { return std::string(64, digit); }

inline BeaconContact beaconContact(const std::string& peer, char digit) { return {fingerprintOf(digit), peer}; }

inline std::shared_ptr<const BeaconConfiguration> beaconConfiguration(const std::string& name = "Grandma's phone") {
    const BeaconContact owner = beaconContact("owner-peer", 'a');
    return std::make_shared<const BeaconConfiguration>(
        std::vector<BeaconContact>{owner, beaconContact("sister-peer", 'b')}, name, owner);
}

inline constexpr const char* kRecordId = "AAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr const char* kOwner = "profile-owner";
// Digests argon2 (the reference implementation, Argon2id 1.3, -t 2 -k 19456
// -p 1 -l 32) printed for these codes and 16-byte salts.
struct ReferenceDigest {
    const char* code;
    const char* salt;
    const char* digestHex;
};
inline constexpr ReferenceDigest kReferenceDigests[] = {
    {"482915", "ulvoxen-salt-001", "50b17b9802796ae961590a26d030c5c6ca0c398ace36f2e0ed2ec4c163642810"},
    {"000001", "ABCDEFGHIJKLMNOP", "bd49f03a06444e26295a748e19742ac0eb777d79bebc0ef040df1ef8df852331"},
    {"907856", "saltsaltsaltsalt", "8de2c9ef89266d7e63fa9ed9e36558da2a971401e4cea4a64910425339131ac1"},
};

// The stored text of a record: every element given as JSON text.
inline std::string recordText(const std::string& owner, const std::string& id, const std::string& configuration,
                              const std::string& code, const std::string& attempts, int version = 1) {
    return "[" + std::to_string(version) + ",\"" + owner + "\",\"" + id + "\"," + configuration + "," + code + "," +
           attempts + "]";
}

}  // namespace ulvox::test
