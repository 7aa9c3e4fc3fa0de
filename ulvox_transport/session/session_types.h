// Value types around a secure session: its states, the consent state of the
// exchange that leads to a connected session, a frame received over the mesh
// with the link it came in on, the discovery identity a session proves, and
// the marker of a guarded write that was withdrawn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/transport_errors.h"

namespace ulvox {

class MeshIdentity;

// A session starts in pairing, becomes connected once and ends closed; it
// never goes back.
enum class SessionState { pairing, connected, closed };

const char* sessionStateName(SessionState state);

// One side's answer to the request to connect: none yet, consent, or
// consent with the verification code approved.
enum class ConsentAnswer : std::uint8_t { none, consented, approved };

// How far this side's private identity has gone out: sending starts once
// both sides consented, and it is sent once its record was written.
enum class IdentityProgress : std::uint8_t { none, sending, sent };

// What each side has said and shown on the way from a finished handshake to
// a connected session. Each side's answer and the identity's progress are one
// value each, so an approval without consent or an identity sent but never
// sending cannot be represented; the transitions only move forward, except
// that this side may take its consent back.
class SessionConsent {
public:
    ConsentAnswer localAnswer() const { return m_local; }
    ConsentAnswer remoteAnswer() const { return m_remote; }
    IdentityProgress identityProgress() const { return m_identity; }

    bool localConsent() const { return m_local != ConsentAnswer::none; }
    bool remoteConsent() const { return m_remote != ConsentAnswer::none; }
    bool localVerified() const { return m_local == ConsentAnswer::approved; }
    bool remoteVerified() const { return m_remote == ConsentAnswer::approved; }
    bool localPolicySent() const { return m_localPolicySent; }
    bool remotePolicyReceived() const { return m_remotePolicyReceived; }
    bool identitySending() const { return m_identity != IdentityProgress::none; }
    bool identitySent() const { return m_identity == IdentityProgress::sent; }
    bool identityReceived() const { return m_identityReceived; }

    void giveLocal(bool verified) { m_local = verified ? ConsentAnswer::approved : ConsentAnswer::consented; }
    // A declined session or a retired wave takes the local answer back.
    void withdrawLocal() { m_local = ConsentAnswer::none; }
    void receiveRemote(bool verified) { m_remote = verified ? ConsentAnswer::approved : ConsentAnswer::consented; }
    void markLocalPolicySent() { m_localPolicySent = true; }
    void markRemotePolicyReceived() { m_remotePolicyReceived = true; }
    void markIdentitySending() {
        if (m_identity == IdentityProgress::none) m_identity = IdentityProgress::sending;
    }
    void markIdentitySent() { m_identity = IdentityProgress::sent; }
    void markIdentityReceived() { m_identityReceived = true; }

    bool operator==(const SessionConsent&) const = default;

private:
    ConsentAnswer m_local = ConsentAnswer::none;
    ConsentAnswer m_remote = ConsentAnswer::none;
    IdentityProgress m_identity = IdentityProgress::none;
    bool m_localPolicySent = false;
    bool m_remotePolicyReceived = false;
    bool m_identityReceived = false;
};

// A session frame that came over the mesh, with the link it came from.
// Copies share the frame bytes.
class SecureSessionFrame {
public:
    // Throws the binary codec's FormatError for bytes that are no frame.
    explicit SecureSessionFrame(Bytes bytes, std::shared_ptr<const MeshDirectIngress> directIngress = {},
                                std::shared_ptr<const MeshReceivedLifetime> receivedLifetime = {});

    const Bytes& bytes() const { return *m_bytes; }
    const std::shared_ptr<const MeshDirectIngress>& directIngress() const { return m_directIngress; }
    const std::shared_ptr<const MeshReceivedLifetime>& receivedLifetime() const { return m_receivedLifetime; }

private:
    std::shared_ptr<const Bytes> m_bytes;
    std::shared_ptr<const MeshDirectIngress> m_directIngress;
    std::shared_ptr<const MeshReceivedLifetime> m_receivedLifetime;
};

// The discovery identity a session proves in its identity exchange: the
// keyring generation, the current discovery key pair and the profile that
// announces it.
struct CurrentDiscovery {
    std::int64_t generation = 0;
    std::shared_ptr<const MeshIdentity> identity;
    PeerProfile profile;
};

}  // namespace ulvox
