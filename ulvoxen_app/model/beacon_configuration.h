// BeaconConfiguration: who may find a phone in beacon mode, and the name it
// shows them. The name is what the beacon's contacts see of it: the author
// of its SOS and the name in the profile it seals every frame with, so a
// configuration without one is refused when it is made, never sent.
#pragma once

#include <string>
#include <vector>

namespace ulvox {

// A contact of a beacon: its identity fingerprint and its peer identifier.
struct BeaconContact {
    std::string fingerprint;
    std::string peer;

    bool operator==(const BeaconContact&) const = default;
};

class BeaconConfiguration {
public:
    static constexpr const char* kInvalid = "Invalid beacon configuration";
    static constexpr std::size_t kMaxContacts = 1000;
    static constexpr std::size_t kMaxNameCodeUnits = 40;

    // FormatError kInvalid unless the name is not empty and already cleaned
    // as a nickname of at most 40 code units, there are at most 1000
    // contacts, the owner is among them, no two share a peer, and every
    // peer is 1 to 128 characters without control characters and every
    // fingerprint 64 lower-case hexadecimal digits.
    BeaconConfiguration(std::vector<BeaconContact> contacts, std::string name, BeaconContact owner);

    const std::string& name() const { return m_name; }
    const BeaconContact& owner() const { return m_owner; }
    const std::vector<BeaconContact>& contacts() const { return m_contacts; }
    // Whether the pair is among the contacts.
    bool allows(const std::string& fingerprint, const std::string& peer) const;

private:
    std::vector<BeaconContact> m_contacts;
    std::string m_name;
    BeaconContact m_owner;
};

}  // namespace ulvox
