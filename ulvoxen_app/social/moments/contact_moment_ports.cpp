/*
 * Holds the ports' out-of-line destructors and the lookup of one contact, which scans the known
 * contacts and answers none without a match.
 */
#include "ulvoxen_app/social/moments/contact_moment_ports.h"

namespace ulvox {

ContactMomentTransport::~ContactMomentTransport() = default;
MomentContactDirectory::~MomentContactDirectory() = default;

std::optional<PeerProfile> MomentContactDirectory::knownContact(const std::string& contactId) const {
    for (auto& contact : knownContacts()) {
        if (contact.id == contactId) return contact;
    }
    return std::nullopt;
}

}  // namespace ulvox
