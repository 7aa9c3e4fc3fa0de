// SecureSessionView: a secure session seen as refusing a request and
// revoking a contact see it. A view of a shared session keeps it alive; a
// view of a session owned elsewhere (a direct session) answers as closed once
// the session is gone.
#pragma once

#include <memory>

#include <QPointer>

#include "ulvox_transport/session/secure_session.h"

#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"

namespace ulvox {

class SecureSessionView final : public PairingSessionView {
public:
    explicit SecureSessionView(std::shared_ptr<SecureSession> session)
        : m_owner(std::move(session)), m_session(m_owner.get()) {}
    explicit SecureSessionView(SecureSession& session) : m_session(&session) {}

    // None for no session.
    static SessionHandle of(std::shared_ptr<SecureSession> session);
    static SessionHandle of(SecureSession* session);

    // Marks the session, not this view: the service makes a view per call.
    std::shared_ptr<const SessionMark> mark() const override;
    std::optional<PeerProfile> helloProfile() const override;
    std::optional<std::string> authenticatedPeerId() const override;
    bool connected() const override;
    bool closing() const override;
    bool closed() const override;
    bool hasWaveBand() const override;
    bool supportsSociableWaves() const override;
    bool hasPairingCode() const override;
    QCoro::Task<void> decline() override;
    QCoro::Task<void> close(std::string reason) override;

    SecureSession* session() const { return m_session.data(); }

private:
    std::shared_ptr<SecureSession> m_owner;
    QPointer<SecureSession> m_session;
};

}  // namespace ulvox
