// GatheringInvitation: the secret behind the gathering code an organizer
// shows. The code names the rotating discovery identity that runs the
// gathering and a fresh token; it is good for 120 seconds of the
// invitation's own clock from issue, and a clock that runs backwards ends it
// at once, so a code seen once cannot be replayed after a clock change.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/groups/gathering_currency.h"

namespace ulvox {

class MeshIdentity;

class GatheringInvitation {
public:
    static constexpr std::chrono::seconds kLifetime{120};
    // Draws `count` secure random bytes.
    using RandomSource = std::function<Bytes(std::size_t count)>;

    // FormatError "Rotating gathering keys required" when the rotating
    // identity shares its signing or its recipient key with the account;
    // FormatError "Invalid gathering invitation IDs" for a group that is no
    // token.
    GatheringInvitation(const MeshIdentity& accountIdentity, bool approval, std::function<bool()> currentCheck,
                        const MeshIdentity& rotatingIdentity, std::string group, ProtocolClock::ElapsedSource clock,
                        bool open, RandomSource random = {});

    // False once 120 seconds have passed, the clock went back, the current
    // check failed or the invitation was retired; then false for good.
    bool current();
    // The code while current.
    std::optional<GatheringQr> qr();
    // Current, the code's group and the code's token (constant time).
    bool matchesToken(std::string_view group, std::string_view token);
    void retire() { m_currency.retire(); }

    const InvitationKeys& accountKeys() const { return m_accountKeys; }
    // Whether the host answers each arrival by hand.
    bool approval() const { return m_approval; }

private:
    bool clockCurrent();

    InvitationKeys m_accountKeys;
    GatheringQr m_code;
    ProtocolClock::Duration m_issued{0};
    ProtocolClock::Duration m_lastReading{0};
    bool m_approval;
    std::function<bool()> m_currentCheck;
    ProtocolClock::ElapsedSource m_clock;
    GatheringCurrency m_currency;
};

}  // namespace ulvox
