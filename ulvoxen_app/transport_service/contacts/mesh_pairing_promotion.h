// MeshPairingPromotion: what the transport service does when a mesh
// pairing's session is ready for consent (approve a known contact
// automatically, or show the user a connection request with its actions)
// and when it connects (check that the contact may still be remembered,
// bind and remember it, and promote the pairing session into the contact's
// private mesh session, then resume what waited for it).
//
// Each close below ends the pairing through the exchange's closed-state
// handling; the checks after every wait (the offer, the contact generation,
// the session's state and the user's decline) stand in for locks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_transport/session/session_types.h"

namespace ulvox::transport {

class MeshPairingExchange;
class TransportContactsPort;
class TransportDirectLinks;
class TransportLanDiscovery;
class TransportLifePort;
class TransportMeshPort;
class TransportMeshPrivateChannel;
struct TransportLifeHooks;
struct MeshPairingAttempt;

inline constexpr const char* kAliasChanged = "Alias changed";
inline constexpr const char* kConsentUnavailable = "Consent is unavailable";
inline constexpr const char* kMeshInPersonAdditionEnded = "In-person addition ended";
inline constexpr const char* kMeshPairingRevoked = "Pairing revoked";
inline constexpr const char* kRecognizedIdentityChangedOnPairing = "Recognized identity changed";
inline constexpr const char* kOriginalOfferRetired = "Original conversation offer retired";
inline constexpr const char* kPairingCapacityReached = "Pairing capacity reached";
inline constexpr const char* kFreshNoiseSession = "Fresh Noise session";

class MeshPairingPromotion {
public:
    // Private mesh sessions this device keeps at most.
    static constexpr std::size_t kMaxMeshPrivateSessions = 256;

    // What the promotion reads of the transport: its life, contacts and
    // mesh, the direct links and the private channel a promoted session
    // joins, and the LAN peers and life hooks (built after it) it refreshes.
    struct Ports {
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectLinks& directLinks;
        TransportMeshPrivateChannel& meshPrivate;
        std::function<TransportLanDiscovery&()> lanDiscovery;
        std::function<TransportLifeHooks&()> lifeHooks;
    };

    // Takes the exchange's state handling over; the ports and the exchange
    // must outlive it.
    MeshPairingPromotion(Ports ports, MeshPairingExchange& exchange);
    ~MeshPairingPromotion();
    MeshPairingPromotion(const MeshPairingPromotion&) = delete;
    MeshPairingPromotion& operator=(const MeshPairingPromotion&) = delete;

    QCoro::Task<void> readyForConsent(std::shared_ptr<MeshPairingAttempt> attempt);
    QCoro::Task<void> connected(std::shared_ptr<MeshPairingAttempt> attempt);

private:
    QCoro::Task<void> closeWith(std::shared_ptr<MeshPairingAttempt> attempt, std::string reason);
    void capturePresentation(MeshPairingAttempt& attempt);
    QCoro::Task<void> accept(std::weak_ptr<MeshPairingAttempt> attempt);
    QCoro::Task<void> verify(std::weak_ptr<MeshPairingAttempt> attempt);
    QCoro::Task<void> reject(std::weak_ptr<MeshPairingAttempt> attempt, std::string contactId, bool keepVerification);
    // Step 17 of the connected handling; false when it closed the session.
    QCoro::Task<bool> promote(std::shared_ptr<MeshPairingAttempt> attempt, std::string contactId,
                              std::uint64_t generation);
    bool open(const MeshPairingAttempt& attempt) const;

    Ports m_ports;
    MeshPairingExchange& m_exchange;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ulvox::transport
