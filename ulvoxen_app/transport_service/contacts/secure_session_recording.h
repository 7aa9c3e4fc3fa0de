// A secure session as the contact book's identity replacement and the
// in-person contact recording see it, and the replacement of a contact from
// the session that renews its accepted identity change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/transport_service/contacts/contact_recordings.h"

namespace ulvox {

class ContactBook;
class DiscoveryIdentity;

namespace transport {

class ContactIdentityChanges;

// The session seen by the contact book. A session gone meanwhile answers
// as closed and unable to record.
class SecureSessionBookView final : public ContactBookSession {
public:
    explicit SecureSessionBookView(SecureSession& session) : m_session(&session) {}

    std::string contactId() const override;
    bool connectedAndOpen() const override;
    bool contactRecordingConfirmed() const override;
    bool canRecordContact() const override;
    bool hasMutualManualConversationConsent() const override;
    void describePeer(ContactReplacement& replacement) const override;
    SecureSession* secureSession() override { return m_session.data(); }
    QCoro::Task<void> close(std::string reason) override;

private:
    QPointer<SecureSession> m_session;
};

// Replaces the contact from `session`, which must be the renewal session
// of the accepted change; the contact book sees the session through a view
// that stands for it for the length of the call. StateError "Contact
// identity change retired" when it is not the change's renewal session.
QCoro::Task<std::uint64_t> replaceRenewedContact(ContactBook& book, ContactIdentityChanges& changes,
                                                 std::shared_ptr<ContactIdentityChange> change, SecureSession& session,
                                                 bool verified, std::optional<ProtocolTime> consentGestureAt,
                                                 std::function<bool()> current, bool beforeConnection);

// The session under recording, over the discovery identity's staged
// recordings and the session's own confirmation.
class SecureRecordingSession final : public RecordingSession {
public:
    using Replace = std::function<QCoro::Task<std::uint64_t>(std::shared_ptr<ContactIdentityChange>, SecureSession&,
                                                             bool, std::optional<ProtocolTime>, std::function<bool()>)>;

    // The session and the discovery identity must outlive the recording.
    SecureRecordingSession(SecureSession& session, DiscoveryIdentity& discovery, ContactConfirmation confirm,
                           Replace replace)
        : m_session(session), m_discovery(discovery), m_confirm(std::move(confirm)), m_replace(std::move(replace)) {}

    std::string contactId() const override;
    std::string connectionId() const override { return m_session.connectionId(); }
    const void* key() const override { return &m_session; }
    bool inPersonCodeApproved() const override;
    QCoro::Task<void> stage(bool allowTemporary, std::function<bool()> current) override;
    QCoro::Task<void> confirm(std::function<bool()> current) override;
    QCoro::Task<void> bind(bool inPerson, std::optional<ProtocolTime> consentGestureAt,
                           std::function<bool()> current) override;
    QCoro::Task<void> replace(std::shared_ptr<ContactIdentityChange> change, bool verified,
                              std::optional<ProtocolTime> consentGestureAt, std::function<bool()> current) override;
    QCoro::Task<void> retire() override;

private:
    SecureSession& m_session;
    DiscoveryIdentity& m_discovery;
    ContactConfirmation m_confirm;
    Replace m_replace;
};

}  // namespace transport
}  // namespace ulvox
