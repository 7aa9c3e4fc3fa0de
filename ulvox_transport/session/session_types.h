// Value types around a secure session: its states, the consent flags of the
// exchange that leads to a connected session, a frame received over the mesh
// with the link it came in on, the discovery identity a session proves, and
// the marker of a guarded write that was withdrawn.
#pragma once

#include <memory>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/transport_errors.h"

namespace ulvox {

class MeshIdentity;

// A session starts in pairing, becomes connected once and ends closed; it
// never goes back.
enum class SessionState { pairing, connected, closed };

const char* sessionStateName(SessionState state);

// What each side has said and shown on the way from a finished handshake to
// a connected session.
struct SessionConsent {
    bool localConsent = false;
    bool remoteConsent = false;
    bool localVerified = false;
    bool remoteVerified = false;
    bool localPolicySent = false;
    bool remotePolicyReceived = false;
    bool identitySending = false;
    bool identitySent = false;
    bool identityReceived = false;

    bool operator==(const SessionConsent&) const = default;
};

// The direct mesh link a frame arrived on. The mesh router derives its own
// link handle from it; a session only passes it on with the packets it
// delivers, so that receivers can tell which link carried them.
class MeshDirectIngress {
public:
    virtual ~MeshDirectIngress();
};

// The mesh receipt lifetime of a received frame, passed through untouched.
class MeshReceivedLifetime {
public:
    virtual ~MeshReceivedLifetime();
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
