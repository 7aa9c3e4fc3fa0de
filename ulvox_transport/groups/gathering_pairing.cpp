/*
 * Lets the holder of a scanned gathering code open a session with the host showing it. Both sides
 * share this class, and whether m_invitation is set decides the role in nearly every method. The
 * joining side sends the group, token and open flag from its code; the host checks them against
 * its invitation and answers with the version alone.
 */
#include "ulvox_transport/groups/gathering_pairing.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/gathering_invitation.h"

namespace ulvox {
namespace {

constexpr std::int64_t kPairingPolicyVersion = 1;

// Turns a missing code into a StateError, so organize never builds a pairing without one.
GatheringQr currentCode(GatheringInvitation& invitation) {
    auto code = invitation.qr();
    if (!code) throw StateError("Gathering invitation ended");
    return *code;
}

}  // namespace

// The null invitation is what marks the joining side.
GatheringPairing::GatheringPairing(GatheringQr join, std::function<bool()> currentCheck)
    : GatheringPairing(std::move(join), nullptr, std::move(currentCheck)) {}

GatheringPairing::GatheringPairing(GatheringQr join, std::shared_ptr<GatheringInvitation> invitation,
                                   std::function<bool()> currentCheck)
    : m_join(std::move(join)), m_invitation(std::move(invitation)), m_currentCheck(std::move(currentCheck)) {}

std::shared_ptr<GatheringPairing> GatheringPairing::organize(std::shared_ptr<GatheringInvitation> invitation,
                                                             std::function<bool()> currentCheck) {
    if (!invitation) throw StateError("Gathering invitation ended");
    // Read before the invitation is moved into the new pairing below.
    auto code = currentCode(*invitation);
    return std::shared_ptr<GatheringPairing>(
        new GatheringPairing(std::move(code), std::move(invitation), std::move(currentCheck)));
}

bool GatheringPairing::current() {
    return m_currency.check([this] {
        // On the host side the end of the invitation also ends the pairing.
        if (m_invitation && !m_invitation->current()) return false;
        return !m_currentCheck || m_currentCheck();
    });
}

bool GatheringPairing::acceptsLocal(const MeshIdentity& deviceIdentity, const PeerProfile& publicProfile) {
    if (!current()) return false;
    // The joining side takes any local identity. The host needs its public profile to match the
    // code and its device keys to equal the invitation's account keys.
    if (!m_invitation) return true;
    if (!m_join.matches(publicProfile)) return false;
    try {
        return InvitationKeys::fromIdentity(deviceIdentity.publicKeys()).same(m_invitation->accountKeys());
    } catch (const FormatError&) {
        return false;
    }
}

bool GatheringPairing::acceptsPublicPeer(const PeerProfile& peer) {
    if (!current()) return false;
    // The host lets any public peer through at this point; the token in the session policy decides
    // later.
    return m_invitation || m_join.matches(peer);
}

bool GatheringPairing::acceptsStablePeer(const PeerProfile&) { return current(); }

QCoro::Task<Value> GatheringPairing::sessionPolicy(std::string) {
    if (!current()) throw StateError("Gathering pairing retired");
    if (m_invitation) co_return Value(ValueList{Value(kPairingPolicyVersion)});
    co_return Value(ValueList{Value(kPairingPolicyVersion), Value(m_join.group()), Value(m_join.token()), Value(m_join.open())});
}

QCoro::Task<bool> GatheringPairing::acceptsSessionPolicy(Value payload, std::string) {
    co_return checkSessionPolicy(payload);
}

bool GatheringPairing::checkSessionPolicy(const Value& payload) {
    if (!current()) return false;
    const auto* items = payload.list();
    // The host expects the four-item form, the joining side the single version item.
    if (!items || items->size() != (m_invitation ? 4u : 1u)) return false;
    const auto* version = (*items)[0].integer();
    if (!version || *version != kPairingPolicyVersion) return false;
    if (!m_invitation) return true;
    const auto* group = (*items)[1].text();
    const auto* token = (*items)[2].text();
    const auto* open = (*items)[3].boolean();
    // The open flag must equal the one in the shown code, so a correct token with a changed flag
    // is still refused.
    if (!group || !token || !open || *open != m_join.open()) return false;
    return m_invitation->matchesToken(*group, *token);
}

}  // namespace ulvox
