// TransportContactTrust: verification and recognition, identity changes and
// the in-person window as the transport service owns them, with their hooks
// bound to the service's core, user interface probes, mesh router, LAN
// transport, discovery identity, contact book and pairing requests, and the
// pairing's identity-change and in-person hooks bound back to them.
#pragma once

#include <memory>

#include <QMetaObject>

namespace ulvox {
class TimerFactory;
}

namespace ulvox::transport {

class ContactIdentityChanges;
class ContactVerification;
class InPersonAddition;
class TransportService;
struct IdentityChangeHooks;
struct InPersonHooks;
struct VerificationHooks;

class TransportContactTrust {
public:
    // Built after the pairing, whose requests it uses; the service must
    // outlive it.
    explicit TransportContactTrust(TransportService& service);
    ~TransportContactTrust();
    TransportContactTrust(const TransportContactTrust&) = delete;
    TransportContactTrust& operator=(const TransportContactTrust&) = delete;

    ContactVerification& verification() { return *m_verification; }
    ContactIdentityChanges& identityChanges() { return *m_identityChanges; }
    InPersonAddition& inPerson() { return *m_inPerson; }

private:
    void bindVerification(TransportService& service);
    void bindIdentityChanges(TransportService& service);
    void bindInPerson(TransportService& service);
    // The pairing's, the exchange's and the life's hooks that waited for
    // these companions.
    void bindPairing(TransportService& service);

    std::unique_ptr<TimerFactory> m_ownTimers;
    std::unique_ptr<VerificationHooks> m_verificationHooks;
    std::unique_ptr<IdentityChangeHooks> m_identityHooks;
    std::unique_ptr<InPersonHooks> m_inPersonHooks;
    std::unique_ptr<ContactVerification> m_verification;
    std::unique_ptr<ContactIdentityChanges> m_identityChanges;
    std::unique_ptr<InPersonAddition> m_inPerson;
    QMetaObject::Connection m_meshChanges;
};

}  // namespace ulvox::transport
