// The baby monitor's session link and what stands behind it.
//
// BabyMonitorSignalWindow: the replay window of one sequence space of a
// monitor session; every received signal passes it once.
// BabyMonitorQr: the link the monitor shows as a QR code,
// "ulvoxen://monitor?v=1&from=<monitor>&id=<session>".
// BabyMonitorInvitation and BabyMonitorGrant: the monitor's one-time
// invitation behind that link, consumed by the first listener that joins
// with its session id, and the grant it turns into; both lapse 120 seconds
// after the invitation was made unless the grant was activated.
// BabyMonitorSoundSelection: a calming sound and its duration, and the code
// a sound request carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ulvox {

class BabyMonitorSignal;

// A monotonic clock reading supplied by the owner.
using BabyMonitorClock = std::function<std::chrono::microseconds()>;
using BabyMonitorCheck = std::function<bool()>;

class BabyMonitorSignalWindow {
public:
    static constexpr std::int64_t kSize = 16;

    // ArgumentError "Invalid monitor replay scope" for an empty scope or
    // one over 256 characters; the session id's own FormatError.
    BabyMonitorSignalWindow(BabyMonitorCheck isCurrent, std::string scope, std::string session);

    // True when the signal is fresh and accepted. A stop is accepted once,
    // whatever its number, and retires the window.
    bool receive(std::string_view peer, const BabyMonitorSignal& signal);
    void retire() { m_retired = true; }
    bool retired() const { return m_retired; }

private:
    BabyMonitorCheck m_isCurrent;
    std::string m_scope;
    std::string m_session;
    std::int64_t m_highest = -1;
    std::set<std::int64_t> m_seen;
    bool m_retired = false;
};

class BabyMonitorQr {
public:
    static constexpr std::size_t kMaxLinkLength = 65536;

    // FormatError "Invalid monitor alias" for a monitor id outside 1 to 256
    // characters; the session id's own FormatError.
    BabyMonitorQr(std::string from, std::string id);

    // FormatError "Oversized monitor invitation" past 65536 characters,
    // "Unsupported monitor invitation" for anything but the exact link form.
    static BabyMonitorQr parse(std::string_view text);
    std::string encode() const;

    const std::string& from() const { return m_from; }
    const std::string& id() const { return m_id; }

private:
    std::string m_from;
    std::string m_id;
};

class BabyMonitorGrant;

class BabyMonitorInvitation {
public:
    static constexpr std::chrono::seconds kLifetime{120};
    using PeerCheck = std::function<bool(const std::string& peer)>;

    // A fresh session id; `newToken` makes it (the default: 18 secure
    // random bytes).
    BabyMonitorInvitation(std::string ownIdentity, PeerCheck peerAllowed, BabyMonitorCheck ownerCurrent,
                          BabyMonitorClock now, std::function<std::string()> newToken = {});

    const BabyMonitorQr& qr() const;
    bool available() const;
    // A grant when the invitation is still available, the peer allowed and
    // the code equal to the session id; nothing otherwise, and the
    // invitation stays unconsumed.
    std::optional<BabyMonitorGrant> consume(const std::string& peer, std::string_view code);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class BabyMonitorGrant {
public:
    const std::string& peer() const { return m_peer; }
    bool current() const;
    // True once: when still current.
    bool activate();
    bool activated() const;

private:
    friend class BabyMonitorInvitation;
    BabyMonitorGrant(std::shared_ptr<BabyMonitorInvitation::State> state, std::string peer, std::uint64_t id);

    std::shared_ptr<BabyMonitorInvitation::State> m_state;
    std::string m_peer;
    std::uint64_t m_id;
};

enum class BabyMonitorCalmingSound : std::uint8_t { whiteNoise, pinkNoise, brownNoise, heartbeat };
enum class BabyMonitorSoundDuration : std::uint8_t { fifteenMinutes, thirtyMinutes, sixtyMinutes };

struct BabyMonitorSoundSelection {
    BabyMonitorCalmingSound sound;
    BabyMonitorSoundDuration duration;

    // The selection for a code 0 to 11, or none.
    static std::optional<BabyMonitorSoundSelection> parse(std::int64_t code);
    std::int64_t code() const { return static_cast<std::int64_t>(sound) * 3 + static_cast<std::int64_t>(duration); }
};

}  // namespace ulvox
