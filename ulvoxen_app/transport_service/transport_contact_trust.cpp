/*
 * Builds the verification, identity-change, in-person and recording companions around hook tables
 * on the heap, and adapts secure sessions for the recording companion. The companions keep
 * references to those tables and reach one another through closures, so the members' order of
 * construction and destruction matters. A recording starts with a captured presentation check,
 * passes through admission, and may come back here to replace a contact whose identity was
 * renewed.
 */
#include "ulvoxen_app/transport_service/transport_contact_trust.h"

#include <QObject>

#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/contacts/secure_session_recording.h"
#include "ulvoxen_app/transport_service/transport_contact_trust_ports.h"

namespace ulvox::transport {

TransportContactTrust::TransportContactTrust(Ports ports)
    : m_verificationHooks(std::make_unique<VerificationHooks>(std::move(ports.verification))),
      m_identityHooks(std::make_unique<IdentityChangeHooks>(std::move(ports.identityChanges))),
      m_inPersonHooks(std::make_unique<InPersonHooks>(std::move(ports.inPerson))),
      m_recordingHooks(std::make_unique<ContactRecordingHooks>(std::move(ports.recordings))),
      m_discoveryIdentity(std::move(ports.discoveryIdentity)),
      m_contactBook(std::move(ports.contactBook)) {
    TimerFactory* timers = ports.timers;
    // A timer factory of its own is made when the ports bring none. It is the first member
    // declared and so the last destroyed, after the companions that use it.
    if (timers == nullptr) {
        m_ownTimers = std::make_unique<SystemTimerFactory>();
        timers = m_ownTimers.get();
    }
    // What answers from the companions themselves.
    m_identityHooks->inPersonAdditionActive = [this] { return m_inPerson->inPersonAdditionActive(); };
    // The closures bound here read m_inPerson when they are called. It is still null at this
    // point, so none of them may run before the constructor has built the window.
    m_identityHooks->dropContactConfirmations = [this] { return m_inPerson->dropContactConfirmations(); };
    m_recordingHooks->showContactConfirmation = [this](const std::string& contactId, const std::string& deviceId,
                                                       const std::string& connectionId,
                                                       const std::string& requestName, std::function<bool()> visible) {
        m_inPerson->showContactConfirmation(contactId, deviceId, connectionId, requestName, std::move(visible));
    };
    m_verification = std::make_unique<ContactVerification>(ports.contactState, ports.requests, ports.pairing,
                                                            *m_verificationHooks, *timers, ports.token);
    m_identityChanges = std::make_unique<ContactIdentityChanges>(ports.contactState, *m_identityHooks, *timers);
    m_inPerson = std::make_unique<InPersonAddition>(ports.contactState, *m_inPersonHooks, *timers);
    m_recordings = std::make_unique<ContactRecordings>(ports.contactState, *m_recordingHooks);
    ContactIdentityChanges* changes = m_identityChanges.get();
    // Subscribing comes last, when the companion that receives the change already exists.
    if (ports.watchMeshRevision) m_meshChanges = ports.watchMeshRevision([changes] { changes->meshChanged(); });
}

// The body runs before the members are destroyed, so the mesh subscription ends while the
// companion behind its raw pointer is still there.
TransportContactTrust::~TransportContactTrust() { QObject::disconnect(m_meshChanges); }

ContactRecordingPresentation TransportContactTrust::captureContactRecordingPresentation(const SecureSession& session) {
    auto check = m_inPerson->captureContactRecordingPresentation(session.supportsContactRecording());
    if (!check) return nullptr;
    // The check is wrapped in a shared pointer that admitContactRecording casts back without a
    // runtime check, so both places must name exactly the same function type.
    return std::make_shared<const std::function<bool()>>(std::move(check));
}

QCoro::Task<void> TransportContactTrust::admitContactRecording(SecureSession& session,
                                                               DirectPairingPort::RecordingAdmission admission) {
    ContactRecordingRequest request;
    request.consentGestureAt = admission.consentGestureAt;
    request.identityChange = admission.identityChange;
    // A recording session that must approve the code runs in person.
    request.inPerson = admission.codeApprovalRequired;
    if (const auto presentation = std::static_pointer_cast<const std::function<bool()>>(admission.presentation)) {
        // An empty check inside the pointer answers false. With no presentation at all,
        // request.presentation stays unset.
        request.presentation = [presentation] { return (*presentation) && (*presentation)(); };
    }
    request.requestKey = admission.endpointId;
    request.contactGeneration = admission.revision;
    request.verificationGeneration = admission.restrictedRevision;
    request.admission = std::move(admission.current);
    // The adapter lives in this coroutine's frame and is lent by reference, so the frame must last
    // until the admission below has finished. Its replacement callback passes true for
    // beforeConnection.
    SecureRecordingSession recording(
        session, m_discoveryIdentity(), std::move(admission.commit),
        [this](std::shared_ptr<ContactIdentityChange> change, SecureSession& renewal, bool verified,
               std::optional<ProtocolTime> gestureAt, std::function<bool()> current) {
            return replaceContactFromPairing(std::move(change), renewal, verified, gestureAt, std::move(current), true);
        });
    auto admitting = m_recordings->admitContactRecording(recording, std::move(request));
    co_await admitting;
}

QCoro::Task<std::uint64_t> TransportContactTrust::replaceContactFromPairing(
    std::shared_ptr<ContactIdentityChange> change, SecureSession& session, bool verified,
    std::optional<ProtocolTime> consentGestureAt, std::function<bool()> current, bool beforeConnection) {
    // The contact book is looked up through its port at each call instead of being kept from
    // construction.
    auto replacing = replaceRenewedContact(m_contactBook(), *m_identityChanges, std::move(change), session,
                                           verified, consentGestureAt, std::move(current), beforeConnection);
    co_return co_await replacing;
}

}  // namespace ulvox::transport
