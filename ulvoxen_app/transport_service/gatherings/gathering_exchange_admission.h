// GatheringExchangeAdmission: the gates every gathering exchange passes
// before it opens, in order: a free pairing slot (gathering exchanges share
// the transport's four with contact pairings), a session id that is neither
// running nor among the retired pairing sessions, no exchange already
// running with the same peer, and a claim on the gathering handshake budget
// (30 in any 60 seconds, 10 per peer), which is a budget of its own beside
// the one Noise sessions claim. A refusal is GroupAdmissionCancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox::transport {

class GatheringExchangeAdmission {
public:
    static constexpr std::size_t kMaxPendingPairings = 4;

    struct Ports {
        // Pairings pending in the transport, gathering exchanges included.
        std::function<std::size_t()> pendingPairings;
        // Whether the session id belongs to an ended pairing.
        std::function<bool(const std::string& sessionId)> retiredSession;
        std::function<bool(const std::string& sessionId)> exchangeRegistered;
        // Whether an exchange runs over a path to this peer id.
        std::function<bool(const std::string& peerId)> exchangeWithPeer;
    };

    GatheringExchangeAdmission(Ports ports, ProtocolClockFunction clock);

    // Passes every gate or throws GroupAdmissionCancelled at the first that
    // refuses. The budget is claimed for the expected member when one is
    // known, else for the mesh peer; it is claimed last, so a refused
    // opening costs the peer nothing.
    void admit(const std::string& sessionId, const std::string& pathPeerId,
               const std::optional<std::string>& expectedMemberId);

private:
    Ports m_ports;
    NoiseSessionPolicy m_budget;
};

}  // namespace ulvox::transport
