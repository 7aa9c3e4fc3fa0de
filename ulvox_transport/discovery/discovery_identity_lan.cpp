// The announcement side of the discovery identity: what goes out to
// strangers and to one contact on the local network, and the LAN admission
// proof. The computations are the protocol library's; this file feeds them
// the contact book's state.
#include "ulvox_transport/discovery/discovery_identity.h"

#include "ulvox_protocol/discovery_recognition.h"

namespace ulvox {

namespace {

const MeshIdentity& currentPair(const DiscoveryKeyring& keyring) {
    const DiscoveryKeyring::Key key = keyring.current();
    // create() rotates before it hands the identity out, so a current pair
    // always exists for a live identity.
    if (!key) throw StateError("Discovery identity has no current alias");
    return *key;
}

}  // namespace

PeerProfile DiscoveryIdentity::publicProfile(const PeerProfile& local, const LanAnnouncement::ContactFilter& eligible,
                                             const std::vector<std::string>& gatheringTags) const {
    const auto filter = [&](const std::string& contactId) {
        return allowsRecognition(contactId) && (!eligible || eligible(contactId));
    };
    return LanAnnouncement::publicProfile(local, currentPair(m_keyring),
                                          LanAnnouncement::eligibleContacts(m_contacts, m_secretLookup, filter),
                                          gatheringTags, m_now());
}

PeerProfile DiscoveryIdentity::lanProfile(const PeerProfile& local, std::string_view contactId) const {
    std::optional<ByteView> secretView;
    if (const SecretBytes* secret = recognitionSecret(contactId); secret != nullptr && allowsRecognition(contactId)) {
        secretView = secret->view();
    }
    return LanAnnouncement::lanProfile(local, currentPair(m_keyring), secretView);
}

std::optional<ValueMap> DiscoveryIdentity::lanAdmission(std::string_view contactId, std::string_view hostAlias,
                                                        ByteView commitment) const {
    const ValueMap* contactRecord = record(contactId);
    if (contactRecord == nullptr || !allowsRecognition(contactId)) return std::nullopt;
    const SecretBytes* secret = recognitionSecret(contactId);
    if (secret == nullptr) return std::nullopt;
    const Value& profile = contactRecord->get("profile");
    if (!profile.isMap()) return std::nullopt;
    const DiscoveryKeyring::Key key = m_keyring.current();
    if (!key) return std::nullopt;
    return LanAnnouncement::lanAdmission(secret->view(), profile.asMap().get("identity"), key->id(), hostAlias,
                                         commitment);
}

std::optional<AdmittedContact> DiscoveryIdentity::verifyLanAdmission(
    ByteView commitment, const Value& admission, const LanAnnouncement::ContactFilter& allowsContact) const {
    const DiscoveryKeyring::Key key = m_keyring.current();
    if (!key) return std::nullopt;
    const auto filter = [&](const std::string& contactId) {
        return allowsRecognition(contactId) && (!allowsContact || allowsContact(contactId));
    };
    return LanAnnouncement::verifyLanAdmission(commitment, admission, key->id(), m_identity->id(),
                                               LanAnnouncement::eligibleContacts(m_contacts, m_secretLookup, filter));
}

}  // namespace ulvox
