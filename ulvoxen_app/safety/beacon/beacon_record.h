// The durable record of beacon mode and the stored form of its
// configuration: the one record "local" of the feature namespace
// "beacon_mode", the JSON text
//   [1, owner, id, [name, [peer, fingerprint], [[peer, fingerprint], ...]],
//    [1, salt, digest], [failures, boot, retryAt]].
// The readers refuse every other shape with the message of the part that
// failed, so a damaged record never turns into a half-known beacon.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/safety/beacon/beacon_exit_code.h"

namespace ulvox::safety {

inline constexpr const char* kBeaconNamespace = "beacon_mode";
inline constexpr const char* kBeaconRecordId = "local";
inline constexpr const char* kInvalidSavedRecord = "Invalid saved beacon record";
inline constexpr const char* kInvalidSavedConfiguration = "Invalid saved beacon configuration";
inline constexpr const char* kInvalidSavedContact = "Invalid saved beacon contact";

// [name, [peer, fingerprint], [[peer, fingerprint], ...]].
Value beaconConfigurationToJson(const BeaconConfiguration& configuration);
// FormatError kInvalidSavedConfiguration for the outer shape (three
// elements, a text name, at most 1000 contacts), kInvalidSavedContact for a
// contact that is not two texts, and the configuration's own
// "Invalid beacon configuration" for a broken rule.
BeaconConfiguration beaconConfigurationFromJson(const Value& value);

// One activation of beacon mode. Nothing of it changes but the attempts.
class BeaconRecord {
public:
    BeaconRecord(std::string owner, std::string id, std::shared_ptr<const BeaconConfiguration> configuration,
                 BeaconExitCode code, BeaconExitAttempts attempts);

    const std::string& owner() const { return m_owner; }
    const std::string& id() const { return m_id; }
    // Shared with every copy of the record, so that the configuration a
    // caller was shown can be told from a newer one by identity.
    const std::shared_ptr<const BeaconConfiguration>& configuration() const { return m_configuration; }
    const BeaconExitCode& code() const { return m_code; }
    const BeaconExitAttempts& attempts() const { return m_attempts; }

    BeaconRecord withAttempts(BeaconExitAttempts attempts) const;

    std::string encode() const;
    // FormatError kInvalidSavedRecord for the outer shape, a version other
    // than 1 or another owner; "Invalid inventory ID" for the id; then the
    // configuration's, the code's and the attempts' own refusals in that
    // order. Any other parse failure of the text is "Invalid JSON".
    static BeaconRecord decode(std::string_view data, const std::string& owner);

private:
    std::string m_owner;
    std::string m_id;
    std::shared_ptr<const BeaconConfiguration> m_configuration;
    BeaconExitCode m_code;
    BeaconExitAttempts m_attempts;
};

}  // namespace ulvox::safety
