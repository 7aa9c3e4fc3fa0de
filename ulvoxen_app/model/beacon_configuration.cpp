/*
 * Checks a beacon's contacts, name and owner in the constructor, which throws at the first broken
 * rule. allows() can therefore compare plain strings without checking their form again.
 */
#include "ulvoxen_app/model/beacon_configuration.h"

#include <algorithm>
#include <set>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

constexpr std::size_t kMaxPeerLength = 128;
constexpr std::size_t kFingerprintLength = 64;

bool validPeer(const std::string& peer) {
    if (!isValidUtf8(peer)) return false;
    const std::size_t length = utf16Length(peer);
    if (length < 1 || length > kMaxPeerLength) return false;
    return std::none_of(peer.begin(), peer.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20,
        // refusing each peer with a non-ASCII character.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Upper-case digits are refused, which matters because allows() compares fingerprints exactly.
bool validFingerprint(const std::string& fingerprint) {
    return fingerprint.size() == kFingerprintLength && std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

BeaconConfiguration::BeaconConfiguration(std::vector<BeaconContact> contacts, std::string name, BeaconContact owner)
    : m_contacts(std::move(contacts)), m_name(std::move(name)), m_owner(std::move(owner)) {
    const auto invalid = [] { return FormatError(kInvalid); };
    if (m_name.empty()) throw invalid();
    // A name that cleaning would change is refused, not silently replaced.
    if (sanitizeNickname(m_name, static_cast<std::int64_t>(kMaxNameCodeUnits)) != m_name) throw invalid();
    if (m_contacts.size() > kMaxContacts) throw invalid();
    // The owner must equal a contact in both fields, so an empty list fails here, and the last
    // loop covers the owner's form too.
    if (std::find(m_contacts.begin(), m_contacts.end(), m_owner) == m_contacts.end()) throw invalid();
    std::set<std::string> peers;
    for (const BeaconContact& contact : m_contacts) {
        // Only peers must be unique; two contacts may share a fingerprint.
        if (!peers.insert(contact.peer).second) throw invalid();
    }
    for (const BeaconContact& contact : m_contacts) {
        if (!validPeer(contact.peer) || !validFingerprint(contact.fingerprint)) throw invalid();
    }
}

// Both values must match in the same contact: one contact's fingerprint with another's peer is
// refused.
bool BeaconConfiguration::allows(const std::string& fingerprint, const std::string& peer) const {
    return std::any_of(m_contacts.begin(), m_contacts.end(), [&](const BeaconContact& contact) {
        return contact.fingerprint == fingerprint && contact.peer == peer;
    });
}

}  // namespace ulvox
