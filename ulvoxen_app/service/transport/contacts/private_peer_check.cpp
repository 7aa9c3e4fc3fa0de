/*
 * Runs a chain of refusals over the contact book, the discovery identity and the stored
 * fingerprints; a peer passes only when none applies. Nothing is written, so a first fingerprint
 * is not recorded here.
 */
#include "ulvoxen_app/service/transport/contacts/private_peer_check.h"

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/service/transport/contacts/contact_book.h"
#include "ulvoxen_app/service/transport/contacts/contact_state.h"

namespace ulvox::transport {

QCoro::Task<bool> PrivatePeerCheck::verifyPrivatePeer(PeerProfile announced, PeerProfile authenticated, bool automatic,
                                                      bool allowInPerson) {
    const std::string& contactId = authenticated.id;
    // Looked up under the announced id first, then by recognition; when neither finds a contact,
    // the mismatch test on the id below is skipped.
    std::optional<PeerProfile> known = discovery.authenticated(announced.id);
    if (!known) known = discovery.recognize(announced);
    if (contacts.blocked(contactId)) co_return false;
    if (!contacts.contactPermitted(contactId) && !allowInPerson) co_return false;
    if (!authenticated.identity) co_return false;
    if (known && known->id != contactId) co_return false;
    if (automatic) {
        const auto recognized = contacts.recognized(announced);
        if (!recognized || recognized->id != contactId) co_return false;
    }
    const std::string fingerprint = MeshIdentity::publicId(*authenticated.identity);
    // A contact with no stored fingerprint passes; a stored one must be equal.
    const std::string* previous = state.knownIdentities.value().find(contactId);
    co_return previous == nullptr || *previous == fingerprint;
}

}  // namespace ulvox::transport
