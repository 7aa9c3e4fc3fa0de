// The invitation's liveness, claim and links.
#include "ulvox_transport/lan/app_invitation.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {
namespace {

// Equal length and characters, in time that does not depend on where they differ.
bool invitationTokenEquals(const std::string& given, const std::string& own) {
    if (given.size() != own.size()) return false;
    unsigned char difference = 0;
    for (std::size_t at = 0; at < own.size(); ++at) {
        difference |= static_cast<unsigned char>(given[at] ^ own[at]);
    }
    return difference == 0;
}

// The peer profile a claim was made for: the one its hello announced.
const std::optional<PeerProfile>& claimedPeerProfile(const SecureSession& session) {
    return session.peerHelloProfile();
}

}  // namespace

AppInvitationClaim::AppInvitationClaim(std::weak_ptr<AppInvitation> invitation, QPointer<SecureSession> session,
                                       std::string peerId, InvitationKeys peerKeys)
    : m_invitation(std::move(invitation)),
      m_session(std::move(session)),
      m_peerId(std::move(peerId)),
      m_peerKeys(std::move(peerKeys)) {}

bool AppInvitationClaim::current() const {
    const auto invitation = m_invitation.lock();
    if (!invitation) return false;
    // The liveness check comes first because it may retire the invitation, which also drops the
    // current claim. The session pointer is empty once the session object is gone.
    bool holds = invitation->live() && invitation->currentClaim().get() == this && m_session &&
                 m_session->state() != SessionState::closed;
    if (holds) {
        const auto& peer = claimedPeerProfile(*m_session);
        holds = peer && peer->id == m_peerId && m_peerKeys.matches(*peer);
    }
    // Retiring drops the invitation's reference to this claim, possibly the last one, so only
    // locals are used from here on.
    if (!holds) invitation->retire();
    return holds;
}

std::shared_ptr<AppInvitation> AppInvitation::create(std::string account, const MeshIdentity& accountIdentity,
                                                     std::function<bool()> current,
                                                     const MeshIdentity& discoveryIdentity, InvitationElapsed elapsed) {
    if (account.empty()) throw FormatError("Missing account");
    auto keys = InvitationKeys::fromIdentity(discoveryIdentity.publicKeys());
    auto accountKeys = InvitationKeys::fromIdentity(accountIdentity.publicKeys());
    // One shared key is enough to refuse, be it the signing or the recipient key.
    if (keys.signing() == accountKeys.signing() || keys.recipient() == accountKeys.recipient()) {
        throw FormatError("Rotating discovery keys required");
    }
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required
    // because claims take a weak pointer to the invitation.
    return std::shared_ptr<AppInvitation>(new AppInvitation(std::move(account), std::move(keys), std::move(accountKeys),
                                                            std::move(current), std::move(elapsed)));
}

AppInvitation::AppInvitation(std::string account, InvitationKeys keys, InvitationKeys accountKeys,
                             std::function<bool()> current, InvitationElapsed elapsed)
    : m_account(std::move(account)),
      m_keys(std::move(keys)),
      m_accountKeys(std::move(accountKeys)),
      m_current(std::move(current)),
      m_elapsed(std::move(elapsed)),
      m_token(newToken()) {
    m_issued = m_elapsed();
    m_lastReading = m_issued;
}

bool AppInvitation::readElapsed() {
    const auto reading = m_elapsed();
    // Equal readings pass, and the end is exclusive: issued at 5 s, a reading just under 125 s is
    // good and 125 s is not.
    const bool good = reading >= m_lastReading && reading - m_issued < kLifetime;
    m_lastReading = reading;
    return good;
}

bool AppInvitation::live() {
    if (m_retired) return false;
    // The current check may ask again: a nested question is answered no.
    if (m_checking) return false;
    m_checking = true;
    std::exception_ptr failure;
    bool good = false;
    try {
        // The clock is read again after the owner's check, since time may run out while that check
        // is working. An empty check counts as a no.
        good = readElapsed() && m_current && m_current() && readElapsed();
    } catch (...) {
        failure = std::current_exception();
    }
    m_checking = false;
    // A throw leaves the result at false, so the invitation is already retired when the exception
    // is passed on.
    if (!good) retire();
    if (failure) std::rethrow_exception(failure);
    // The owner's check may itself have retired the invitation, so the flag decides and not the
    // local result.
    return !m_retired;
}

bool AppInvitation::available() { return live() && !m_claim; }

void AppInvitation::retire() {
    m_retired = true;
    m_claim.reset();
}

std::shared_ptr<AppInvitationClaim> AppInvitation::claim(SecureSession& session, const std::string& token) {
    // A refusal further down does not retire the invitation: after a wrong token the next session
    // may still claim it.
    if (!available()) return nullptr;
    if (session.initiator() || session.verificationOnly()) return nullptr;
    if (!session.codeApprovalRequired() || !session.usesNoise()) return nullptr;
    if (session.localProfile().id != m_account) return nullptr;
    try {
        if (!session.deviceIdentity() || !session.publicIdentity()) return nullptr;
        const auto deviceKeys = InvitationKeys::fromIdentity(session.deviceIdentity()->publicKeys());
        const auto publicKeys = InvitationKeys::fromIdentity(session.publicIdentity()->publicKeys());
        // The session's device identity must carry the account keys and its public identity the
        // discovery keys. A FormatError while reading either counts as a refusal.
        if (!deviceKeys.same(m_accountKeys) || !publicKeys.same(m_keys)) return nullptr;
    } catch (const FormatError&) {
        return nullptr;
    }
    if (!m_keys.matches(session.publicProfile())) return nullptr;
    const auto& peer = claimedPeerProfile(session);
    // The peer is tested here because its profile is dereferenced below.
    if (session.state() != SessionState::pairing || session.localWaveBand() || session.peerWaveBand() || !peer) {
        return nullptr;
    }
    if (!invitationTokenEquals(token, m_token)) return nullptr;
    auto peerKeys = InvitationKeys::tryPeer(*peer);
    if (!peerKeys) return nullptr;
    // The claim refers back weakly, so the invitation and its claim do not keep each other alive.
    // Once this is set, available() answers no to every later session.
    m_claim = std::make_shared<AppInvitationClaim>(weak_from_this(), QPointer<SecureSession>(&session), peer->id,
                                                   std::move(*peerKeys));
    return m_claim;
}

AppInvitationQr AppInvitation::qrAt(const std::string& originUri) {
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    auto origin = AppInvitationQr::originFor(originUri, &path, &query, &fragment);
    // Query and fragment are tested for presence, not content. The origin is judged before
    // availability, so a bad origin gives a FormatError even when the invitation has ended.
    if ((!path.empty() && path != "/") || query || fragment) throw FormatError("Invalid invitation origin");
    if (!available()) throw StateError("Invitation ended");
    // The code carries the discovery keys, not the account keys.
    return AppInvitationQr(std::move(origin), m_token, m_keys);
}

std::string AppInvitation::socketPath() const { return std::string(AppInvitationQr::kSocketPath) + m_token; }

}  // namespace ulvox
