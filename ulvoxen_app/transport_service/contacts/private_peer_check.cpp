/*
 * Runs a series of refusals over a peer's announced and authenticated profiles, and lets the
 * session through only when none of them applies. Block, permission and identity checks come
 * first, then the identity-change gate if there is one, and last the comparison with the stored
 * fingerprint. Nothing here awaits, so all the checks read the state of one event loop turn.
 */
#include "ulvoxen_app/transport_service/contacts/private_peer_check.h"

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox::transport {

bool wellFormedRecipientKey(const std::string& recipient) {
    // Both tests are needed: 31, 32 and 33 bytes all encode to 44 padded base64 characters, so the
    // length alone does not prove a 32-byte key.
    if (recipient.size() != 44) return false;
    const auto decoded = tryBase64Decode(recipient);
    return decoded && decoded->size() == 32;
}

QCoro::Task<bool> PrivatePeerCheck::verifyPrivatePeer(PeerProfile announced, PeerProfile authenticated, bool automatic,
                                                      bool allowInPerson) {
    return verifyPrivatePeer(std::move(announced), std::move(authenticated), automatic, CheckedSession{},
                             allowInPerson);
}

QCoro::Task<bool> PrivatePeerCheck::verifyPrivatePeer(PeerProfile announced, PeerProfile authenticated, bool automatic,
                                                      CheckedSession session, bool allowInPerson) {
    const std::string& contactId = authenticated.id;
    std::optional<PeerProfile> known = discovery.authenticated(announced.id);
    if (!known) known = discovery.recognize(announced);
    // This comes before the permission test, so adding a peer in person does not get past a block.
    if (contacts.blocked(contactId)) co_return false;
    if (!contacts.contactPermitted(contactId) && !allowInPerson) co_return false;
    if (!authenticated.identity) co_return false;
    if (known && known->id != contactId) co_return false;
    // A peer that discovery does not know passes the test above; an automatic session also needs
    // the contact book to recognize the announced profile as this same contact.
    if (automatic) {
        const auto recognized = contacts.recognized(announced);
        if (!recognized || recognized->id != contactId) co_return false;
    }
    const ValueMap& identity = *authenticated.identity;
    const std::string fingerprint = MeshIdentity::publicId(identity);
    const Value* recipientValue = identity.find("recipient");
    const std::string* recipient = recipientValue == nullptr ? nullptr : recipientValue->text();
    if (changes != nullptr) {
        const auto renewal =
            changes->admitRenewal(contactId, announced, fingerprint, recipient, session, allowInPerson);
        // Either answer of the gate is final: true skips the fingerprint comparison below, and
        // false refuses even a matching fingerprint.
        if (renewal) co_return *renewal;
    }
    const std::string* previous = state.knownIdentities.value().find(contactId);
    // A contact with no stored fingerprint is accepted, and nothing is stored here.
    if (previous == nullptr || *previous == fingerprint) co_return true;
    if (changes != nullptr && recipient != nullptr && wellFormedRecipientKey(*recipient)) {
        changes->noticeIdentityChange(session, announced, contactId, *previous, fingerprint, *recipient);
    }
    co_return false;
}

}  // namespace ulvox::transport
