// TransportPairing: pairing requests, conversation consent and contact
// revocation as the transport service owns them, with the pairing hooks bound
// to the service's core, mesh router, discovery identity, contact book,
// Noise session policy and mesh pairing exchange, and the exchange's request
// hooks bound back to the requests. The hooks of concerns not built yet keep
// their inert answers until their owners bind them.
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/contacts/mesh_pairing_direct_port.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"

namespace ulvox {

class ContactRevocation;
class ConversationConsent;
class PairingRequests;
class RevocationCollaborators;
class TimerFactory;

namespace transport {

class TransportService;

// The direct sessions' and the mesh promotion's pairing port: the exchange's
// members, and the refusals of a request (declining, resetting, blocking) and
// consent expiry from the requests, consent and revocation. The pairing is
// looked up through the service, since it is built after the port.
class ContactPairingDirectPort final : public MeshPairingDirectPort {
public:
    ContactPairingDirectPort(MeshPairingExchange& exchange, TransportService& service)
        : MeshPairingDirectPort(exchange), m_service(service) {}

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
    TransportService& m_service;
};

class TransportPairing {
public:
    // The service must outlive the pairing; nothing it holds is read before
    // the first call.
    explicit TransportPairing(TransportService& service);
    ~TransportPairing();
    TransportPairing(const TransportPairing&) = delete;
    TransportPairing& operator=(const TransportPairing&) = delete;

    PairingHooks& hooks() { return *m_hooks; }
    PairingRequests& requests() { return *m_requests; }
    ConversationConsent& consent() { return *m_consent; }
    ContactRevocation& revocation() { return *m_revocation; }

private:
    void bindCore(TransportService& service);
    // The exchange's sessions, starts, sends and receive chains for the
    // requests, and the requests' state for the exchange.
    void bindExchange(TransportService& service);

    std::unique_ptr<TimerFactory> m_ownTimers;
    std::unique_ptr<PairingHooks> m_hooks;
    std::unique_ptr<RevocationCollaborators> m_collaborators;
    std::unique_ptr<PairingRequests> m_requests;
    std::unique_ptr<ConversationConsent> m_consent;
    std::unique_ptr<ContactRevocation> m_revocation;
};

}  // namespace transport
}  // namespace ulvox
