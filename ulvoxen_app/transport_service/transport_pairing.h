// TransportPairing: pairing requests, conversation consent and contact
// revocation as the transport service owns them. It reads the contact state
// and the timers; the pairing hooks and what revocation reaches come in its
// ports, bound by the service where it builds the companion
// (transport_pairing_binding.cpp), which also binds the exchange's request
// hooks back to the requests. The hooks of concerns not built yet keep their
// inert answers until their owners bind them.
#pragma once

#include <functional>
#include <memory>

#include "ulvoxen_app/transport_service/contacts/mesh_pairing_direct_port.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"

namespace ulvox {

class ContactRevocation;
class ContactState;
class ConversationConsent;
class PairingRequests;
class RevocationCollaborators;
class TimerFactory;

namespace transport {

class ContactCardTransport;
class TransportContactIntroductions;
class TransportContactTrust;
class TransportPairing;
class TransportSociable;

// The direct sessions' and the mesh promotion's pairing port: the exchange's
// members, and the refusals of a request (declining, resetting, blocking) and
// consent expiry from the requests, consent and revocation. The companions
// it answers from are looked up on each call, since they are built after the
// port.
class ContactPairingDirectPort final : public MeshPairingDirectPort {
public:
    struct Ports {
        std::function<TransportPairing&()> pairing;
        std::function<TransportContactTrust&()> contactTrust;
        std::function<ContactCardTransport&()> contactCards;
        std::function<TransportContactIntroductions&()> contactIntroductions;
        std::function<TransportSociable&()> sociable;
    };

    ContactPairingDirectPort(MeshPairingExchange& exchange, Ports ports)
        : MeshPairingDirectPort(exchange), m_ports(std::move(ports)) {}

    QCoro::Task<void> declineConversation(SecureSession& session) override;
    QCoro::Task<void> blockRequest(SecureSession& session) override;
    QCoro::Task<void> resetRequest(SecureSession& session) override;
    void expireConversationConsents() override;
    // A connected pairing or direct session on which the user renewed the
    // conversation with an ordinary gesture.
    void markConversationResumed(SecureSession& session) override;
    // Whether the user's acceptance on the session counts as a consent
    // gesture, and the gesture time it records.
    bool canRecordOrdinaryConsentGesture(const SecureSession& session) const override;
    std::optional<ProtocolTime> ordinaryConsentGesture(const SecureSession& session,
                                                       std::optional<ProtocolTime> at) const override;
    // The in-person window and the contact confirmations.
    bool inPersonAdditionActive() const override;
    QCoro::Task<void> refreshInPersonPeers() override;
    void finishContactConfirmation(SecureSession& session) override;
    // The accepted identity change a direct session renews.
    std::shared_ptr<ContactIdentityChange> identityChangeFor(const SecureSession& session) override;
    void retireIdentityChange(const std::shared_ptr<ContactIdentityChange>& change, bool close,
                              bool reportFailure) override;
    // --- the in-person recording of a contact and the renewal's replacement
    ContactRecordingPresentation captureContactRecordingPresentation(const SecureSession& session) override;
    QCoro::Task<void> admitContactRecording(SecureSession& session, RecordingAdmission admission) override;
    QCoro::Task<std::uint64_t> replaceContactFromPairing(std::shared_ptr<ContactIdentityChange> change,
                                                         SecureSession& session,
                                                         std::optional<ProtocolTime> consentGestureAt,
                                                         std::function<bool()> current) override;
    // Introductions that arrive on a direct session's committed channel.
    QCoro::Task<void> receiveDirectIntroduction(PeerProfile sender, ValueMap map,
                                                std::function<bool()> current) override;
    // Contact cards over the direct session's committed channel, and the
    // in-person sender offered once an in-person session connected.
    QCoro::Task<void> offerInPersonContactCard(std::optional<std::uint64_t> generation, std::string contactId,
                                               SecureSession& session) override;
    bool committedContactCard(const Bytes& packet) const override;
    QCoro::Task<void> receiveLanContactCard(Bytes packet, std::string endpointId, SecureSession& session,
                                            CommittedChannel& channel, std::function<bool()> attachCheck) override;
    // The sociable scopes of direct sessions.
    bool hasWaveRequest(const SecureSession& session) const override;
    bool waveRequestCurrent(const SecureSession& session) const override;
    QCoro::Task<void> retireWaveRequest(SecureSession& session) override;
    void dropWaveRequest(const SecureSession& session) override;

private:
    Ports m_ports;
};

class TransportPairing {
public:
    struct Ports {
        ContactState& contactState;
        // None: the companion runs on real time.
        TimerFactory* timers = nullptr;
        PairingHooks hooks;
        std::unique_ptr<RevocationCollaborators> collaborators;
    };

    // What the ports refer to must outlive the pairing; no hook is called
    // before the first call.
    explicit TransportPairing(Ports ports);
    ~TransportPairing();
    TransportPairing(const TransportPairing&) = delete;
    TransportPairing& operator=(const TransportPairing&) = delete;

    PairingHooks& hooks() { return *m_hooks; }
    PairingRequests& requests() { return *m_requests; }
    ConversationConsent& consent() { return *m_consent; }
    ContactRevocation& revocation() { return *m_revocation; }

private:
    std::unique_ptr<TimerFactory> m_ownTimers;
    std::unique_ptr<PairingHooks> m_hooks;
    std::unique_ptr<RevocationCollaborators> m_collaborators;
    std::unique_ptr<PairingRequests> m_requests;
    std::unique_ptr<ConversationConsent> m_consent;
    std::unique_ptr<ContactRevocation> m_revocation;
};

}  // namespace transport
}  // namespace ulvox
