// ContactVerification: the companion of the transport service that asks for
// a contact's verification (a verification-only mesh pairing with a code
// comparison), clears it, and switches the recognition of a contact's
// rotating aliases on and off. A request waits at most 30 seconds for one of
// the four pairing slots and gives up as soon as consent ends or the
// contact's generations move, so revocation, clearing and switching
// recognition off stop it.
//
// Runs on the event loop; the request and slot bookkeeping is the pairing
// requests' (`verificationsUnderWay`, `requestedVerifications`,
// `pairingSlotFreed`).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/cancellation.h"

namespace ulvox {

class ContactState;
class PairingRequests;
class PeerConnectionRequest;
class TimerFactory;
struct PairingHooks;

namespace transport {

inline constexpr const char* kContactUnavailable = "Contact unavailable";
inline constexpr const char* kVerificationCouldNotStart = "Verification could not start";
inline constexpr const char* kVerificationBusy = "Verification busy";
inline constexpr const char* kConversationConsentUnavailable = "Conversation consent unavailable";
inline constexpr const char* kVerificationUnavailableBeforeConsent = "Verification is unavailable before consent";
inline constexpr const char* kRecognitionPermissionRevoked = "Recognition permission revoked";

// What clearing a verification and switching recognition reach beyond the
// contact state and the requests. Every member starts inert.
struct VerificationHooks {
    static QCoro::Task<void> nothing() { co_return; }

    // The discovery identity's durable record.
    std::function<QCoro::Task<void>(std::string contactId)> clearDiscoveryVerification = [](std::string) {
        return nothing();
    };
    std::function<QCoro::Task<void>(std::string contactId, bool enabled)> setDiscoveryRecognition =
        [](std::string, bool) { return nothing(); };
    std::function<QCoro::Task<void>(std::string contactId)> removeTrustedPeer = [](std::string) { return nothing(); };
    // The gathering parcels whose check turned false, and the group
    // engine's protected deliveries (bound; they go while private groups
    // run; empty means no private groups).
    std::function<void()> retireObsoleteGatheringParcels = [] {};
    std::function<QCoro::Task<void>()> retireProtectedDeliveries;
    // The aliases of verification-only pairing sessions whose peer is, or is
    // authenticated as, the contact.
    std::function<std::vector<std::string>(const std::string& contactId)> verificationPairings =
        [](const std::string&) { return std::vector<std::string>(); };
    std::function<void()> expireConversationConsents = [] {};
    std::function<QCoro::Task<void>()> announceProfile = [] { return nothing(); };
    std::function<QCoro::Task<void>()> refreshPeers = [] { return nothing(); };
    // Withdraws the contact's pending introductions.
    std::function<void(const std::string& contactId)> withdrawIntroductions = [](const std::string&) {};
    std::function<QCoro::Task<void>(std::string fingerprint)> withdrawDeferredPrekeys = [](std::string) {
        return nothing();
    };
    std::function<void(const std::string& contactId)> unregisterConnection = [](const std::string&) {};
    // Closes, without waiting, every direct session whose authenticated peer
    // is the contact.
    std::function<void(const std::string& contactId, const std::string& reason)> closeDirectSessions =
        [](const std::string&, const std::string&) {};
};

class ContactVerification {
public:
    static constexpr std::chrono::seconds kSlotWait{30};

    // Everything given must outlive the companion; `token` ends its waits.
    ContactVerification(ContactState& state, PairingRequests& requests, PairingHooks& pairing, VerificationHooks& hooks,
                        TimerFactory& timers, CancellationToken token = {});

    // Nothing without consent, for a verified contact, or while one runs.
    // StateError "Contact unavailable", "Verification could not start" or
    // "Conversation consent unavailable"; TimeoutError "Verification busy".
    QCoro::Task<void> requestVerification(std::string contactId);
    // Nothing for a contact the book does not know.
    QCoro::Task<void> clearVerification(std::string contactId);
    QCoro::Task<void> setRecognition(std::string contactId, bool enabled);

private:
    QCoro::Task<void> awaitVerification(std::string contactId);

    ContactState& m_state;
    PairingRequests& m_requests;
    PairingHooks& m_pairing;
    VerificationHooks& m_hooks;
    TimerFactory& m_timers;
    CancellationToken m_token;
};

// Approves a verification-only request after the code comparison. StateError
// "Verification is unavailable before consent" for any other request.
QCoro::Task<void> confirmVerification(PeerConnectionRequest& request);

}  // namespace transport
}  // namespace ulvox
