// The sociable endpoint the social profile's sociable runtime attaches to
// the transport service, and the request scopes captured from it: one per
// outgoing wave and one per receiving side of a sociable or mesh pairing.
//
// A scope is current only while the endpoint that captured it stays open,
// the runtime's policy token is the very object it saw, the local person's
// band is the band it saw and its owner's own check holds. The first check
// that fails retires it for good, so a scope never comes back after sociable
// mode, the account or the contact policy changed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/wave_wire.h"
#include "ulvoxen_app/social/profile_photo_network.h"

namespace ulvox {

class SociableRequestScope;
class TimerFactory;

inline constexpr const char* kWaveGestureRequired = "A wave requires an explicit local gesture";
inline constexpr const char* kSociableRequestUnavailable = "Sociable request unavailable";
inline constexpr const char* kSociableRequestRetiredDuringCapture = "Sociable request retired during source capture";

// Held by a shared pointer: the scopes it captures keep it.
class SociableEndpoint : public std::enable_shared_from_this<SociableEndpoint> {
public:
    using BandSource = std::function<std::optional<WaveAgeBand>()>;
    // Replaced by a fresh object on every change of the runtime's policy
    // inputs; compared by identity.
    using PolicyToken = std::function<std::shared_ptr<const void>()>;
    using PhotoFor =
        std::function<std::optional<ProfilePhotoSource>(WaveAgeBand band, std::function<bool()> current)>;

    // Must be the very network of the social profile endpoint.
    std::shared_ptr<ProfilePhotoNetwork> photos;
    TimerFactory* startTimer = nullptr;
    BandSource band;
    PolicyToken policyToken;
    PhotoFor photoFor;
    // Set once when the endpoint is retired; never cleared.
    bool closed = false;

    // False once closed; else whether the person has a band now (a failing
    // band source counts as none).
    bool canSend() const;

    // A scope for the owner's check. A wave needs `gesture`; StateError
    // kWaveGestureRequired, kSociableRequestUnavailable (no band) or
    // kSociableRequestRetiredDuringCapture (the band went while the photo
    // was obtained). A non-wave scope is always given, even one that can
    // never be current.
    std::shared_ptr<SociableRequestScope> capture(std::function<bool()> ownerCurrent, bool wave, bool gesture);
};

class SociableRequestScope {
public:
    SociableRequestScope(std::shared_ptr<SociableEndpoint> endpoint, std::shared_ptr<const void> policyToken,
                         std::optional<WaveAgeBand> band, bool wave, std::function<bool()> ownerCurrent);

    // A false answer is final.
    bool current();
    // The captured band while current.
    std::optional<WaveAgeBand> currentBand();
    // The photo obtained at capture, for a current wave.
    std::optional<ProfilePhotoSource> photo();
    void retire() { m_retired = true; }

    const std::shared_ptr<SociableEndpoint>& endpoint() const { return m_endpoint; }
    bool wave() const { return m_wave; }
    const std::optional<WaveAgeBand>& band() const { return m_band; }
    bool retired() const { return m_retired; }

    // The checks as plain functions for the session and the photo link;
    // they answer false once the scope is gone.
    std::function<bool()> currentCheck();
    std::function<std::optional<WaveAgeBand>()> bandCheck();

private:
    friend class SociableEndpoint;

    std::shared_ptr<SociableEndpoint> m_endpoint;
    std::shared_ptr<const void> m_policyToken;
    std::optional<WaveAgeBand> m_band;
    bool m_wave = false;
    std::function<bool()> m_ownerCurrent;
    std::optional<ProfilePhotoSource> m_photoSource;
    bool m_retired = false;
    std::weak_ptr<SociableRequestScope> m_self;
};

// What an outgoing wave was sent for: the mesh id asked for and the contact
// id it resolved to.
struct WaveTarget {
    std::string alias;
    std::string person;
};

}  // namespace ulvox
