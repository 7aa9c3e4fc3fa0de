// TransportContactTrust: verification and recognition, identity changes and
// the in-person window as the transport service owns them. It reads the
// contact state, the pairing requests and their hooks, the timers and the
// life's task token, and reaches everything else through its ports: the
// hooks of its companions, the discovery identity and contact book for a
// recording, and the mesh revision's changes. The service binds them where
// it builds the companion (transport_contact_trust_binding.cpp), and binds
// the pairing's identity-change and in-person hooks back to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QMetaObject>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"

namespace ulvox {
class ContactBook;
class ContactState;
class DiscoveryIdentity;
class PairingRequests;
class SecureSession;
class TimerFactory;
struct ContactIdentityChange;
struct PairingHooks;
}

namespace ulvox::transport {

class ContactIdentityChanges;
class ContactRecordings;
class ContactVerification;
class InPersonAddition;
struct ContactRecordingHooks;
struct IdentityChangeHooks;
struct InPersonHooks;
struct VerificationHooks;

class TransportContactTrust {
public:
    // Defined in transport_contact_trust_ports.h, which carries the hooks
    // of the companions: most users of the companion never build one.
    struct Ports;

    // Built after the pairing, whose requests and hooks it uses; what the
    // ports refer to must outlive it.
    explicit TransportContactTrust(Ports ports);
    ~TransportContactTrust();
    TransportContactTrust(const TransportContactTrust&) = delete;
    TransportContactTrust& operator=(const TransportContactTrust&) = delete;

    ContactVerification& verification() { return *m_verification; }
    ContactIdentityChanges& identityChanges() { return *m_identityChanges; }
    InPersonAddition& inPerson() { return *m_inPerson; }
    ContactRecordings& recordings() { return *m_recordings; }
    ContactRecordingHooks& recordingHooks() { return *m_recordingHooks; }
    IdentityChangeHooks& identityChangeHooks() { return *m_identityHooks; }
    InPersonHooks& inPersonHooks() { return *m_inPersonHooks; }

    // --- the in-person recording of a contact, for the mesh pairings and
    // the direct sessions
    // The check of whether the session's recording may still be presented;
    // none when the session does not record contacts.
    ContactRecordingPresentation captureContactRecordingPresentation(const SecureSession& session);
    QCoro::Task<void> admitContactRecording(SecureSession& session, DirectPairingPort::RecordingAdmission admission);
    // Replaces the contact from the renewal session of its accepted change.
    QCoro::Task<std::uint64_t> replaceContactFromPairing(std::shared_ptr<ContactIdentityChange> change,
                                                         SecureSession& session, bool verified,
                                                         std::optional<ProtocolTime> consentGestureAt,
                                                         std::function<bool()> current, bool beforeConnection);

private:
    std::unique_ptr<TimerFactory> m_ownTimers;
    std::unique_ptr<VerificationHooks> m_verificationHooks;
    std::unique_ptr<IdentityChangeHooks> m_identityHooks;
    std::unique_ptr<InPersonHooks> m_inPersonHooks;
    std::unique_ptr<ContactVerification> m_verification;
    std::unique_ptr<ContactIdentityChanges> m_identityChanges;
    std::unique_ptr<InPersonAddition> m_inPerson;
    std::unique_ptr<ContactRecordingHooks> m_recordingHooks;
    std::unique_ptr<ContactRecordings> m_recordings;
    std::function<DiscoveryIdentity&()> m_discoveryIdentity;
    std::function<ContactBook&()> m_contactBook;
    QMetaObject::Connection m_meshChanges;
};

}  // namespace ulvox::transport
