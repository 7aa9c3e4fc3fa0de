/*
 * Issues a code for one group and decides how long it stays valid. The constructor draws the token
 * and starts the lifetime; qr and matchesToken both go through current first, and its first
 * failure retires the invitation for good.
 */
#include "ulvox_transport/groups/gathering_invitation.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {
namespace {

InvitationKeys codeKeys(const InvitationKeys& account, const MeshIdentity& rotating) {
    auto keys = InvitationKeys::fromIdentity(rotating.publicKeys());
    // A code that named the account's own keys would tie every gathering the
    // organizer ever ran to its durable identity.
    if (keys.signing() == account.signing() || keys.recipient() == account.recipient()) {
        // One shared key is enough to refuse, and throwing here means no invitation is
        // constructed.
        throw FormatError("Rotating gathering keys required");
    }
    return keys;
}

std::string drawToken(const GatheringInvitation::RandomSource& random) {
    return base64UrlEncode(random ? random(kTokenBytes) : crypto::randomBytes(kTokenBytes));
}

}  // namespace

// The initializer of m_code reads m_accountKeys, so the class must declare the account keys first.
GatheringInvitation::GatheringInvitation(const MeshIdentity& accountIdentity, bool approval,
                                         std::function<bool()> currentCheck, const MeshIdentity& rotatingIdentity,
                                         std::string group, ProtocolClock::ElapsedSource clock, bool open,
                                         RandomSource random)
    : m_accountKeys(InvitationKeys::fromIdentity(accountIdentity.publicKeys())),
      m_code(std::move(group), drawToken(random), open, codeKeys(m_accountKeys, rotatingIdentity)),
      m_approval(approval),
      m_currentCheck(std::move(currentCheck)),
      m_clock(std::move(clock)) {
    m_issued = m_clock();
    m_lastReading = m_issued;
}

bool GatheringInvitation::clockCurrent() {
    const auto reading = m_clock();
    // With issue at 100 and a last reading of 130, a reading of 120 fails although its age is only
    // 20; an age of exactly kLifetime has expired.
    const bool current = reading >= m_lastReading && reading - m_issued < kLifetime;
    m_lastReading = reading;
    return current;
}

bool GatheringInvitation::current() {
    // The second clock reading catches a lifetime that runs out during the callback. An empty
    // callback counts as current.
    return m_currency.check([this] { return clockCurrent() && (!m_currentCheck || m_currentCheck()) && clockCurrent(); });
}

std::optional<GatheringQr> GatheringInvitation::qr() {
    if (!current()) return std::nullopt;
    return m_code;
}

bool GatheringInvitation::matchesToken(std::string_view group, std::string_view token) {
    if (!current() || group != m_code.group()) return false;
    // A wrong group or token answers false without retiring the invitation.
    return token.size() == m_code.token().size() && sameBytes(asBytes(token), asBytes(m_code.token()));
}

}  // namespace ulvox
