/*
 * Wraps a SecureSession in the interface that pairing code uses to query and end a session. The
 * session is reached through a QPointer; a view made from a shared_ptr also holds m_owner, while
 * one made from a plain pointer leaves m_owner empty. Each query tests the QPointer first, so a
 * destroyed session reads as closed and as offering nothing else. A mark taken from a view refers
 * to the session itself and can be compared with a later view of it.
 */
#include "ulvoxen_app/transport_service/contacts/secure_session_view.h"

#include "ulvox_async/shared_result.h"

namespace ulvox {

namespace {

// Held by a QPointer, which is null once the session is destroyed, so a
// later session at the same address is never taken for the marked one.
class SecureSessionMark final : public SessionMark {
public:
    explicit SecureSessionMark(SecureSession* session) : m_session(session) {}
    bool gone() const override { return m_session.isNull(); }
    bool marks(const PairingSessionView& session) const override {
        const auto* view = dynamic_cast<const SecureSessionView*>(&session);
        // Two views match when they point at the same session; a view of another type never
        // matches.
        return !m_session.isNull() && view != nullptr && view->session() == m_session.data();
    }

private:
    QPointer<SecureSession> m_session;
};

}  // namespace

SessionHandle SecureSessionView::of(std::shared_ptr<SecureSession> session) {
    if (!session) return nullptr;
    return std::make_shared<SecureSessionView>(std::move(session));
}

SessionHandle SecureSessionView::of(SecureSession* session) {
    if (session == nullptr) return nullptr;
    return std::make_shared<SecureSessionView>(*session);
}

std::shared_ptr<const SessionMark> SecureSessionView::mark() const {
    return std::make_shared<const SecureSessionMark>(m_session.data());
}

std::optional<PeerProfile> SecureSessionView::helloProfile() const {
    if (m_session.isNull()) return std::nullopt;
    return m_session->peerHelloProfile();
}

std::optional<std::string> SecureSessionView::authenticatedPeerId() const {
    // The private profile replaces the hello profile once the identity
    // exchange authenticated the peer, which a connected session has done.
    if (m_session.isNull() || m_session->state() != SessionState::connected) return std::nullopt;
    const auto& profile = m_session->peerProfile();
    if (!profile) return std::nullopt;
    return profile->id;
}

bool SecureSessionView::connected() const {
    return !m_session.isNull() && m_session->state() == SessionState::connected;
}

bool SecureSessionView::closing() const {
    // True only in the interval after a close reason was recorded and before the state reaches
    // closed, so closing() and closed() are never true together.
    return !m_session.isNull() && m_session->state() != SessionState::closed && m_session->closeReason().has_value();
}

bool SecureSessionView::closed() const { return m_session.isNull() || m_session->state() == SessionState::closed; }

bool SecureSessionView::hasWaveBand() const {
    return !m_session.isNull() && (m_session->localWaveBand().has_value() || m_session->peerWaveBand().has_value());
}

bool SecureSessionView::supportsSociableWaves() const { return !m_session.isNull() && m_session->supportsSociable(); }

bool SecureSessionView::hasPairingCode() const { return !m_session.isNull() && m_session->readyCode().has_value(); }

QCoro::Task<void> SecureSessionView::decline() {
    if (m_session.isNull()) co_return;
    // The copy sits in the coroutine frame, so a shared session outlives the await even if this
    // view is destroyed meanwhile. For a session owned elsewhere it is null and keeps nothing
    // alive.
    const auto keep = m_owner;
    auto declining = m_session->decline();
    co_await declining;
}

QCoro::Task<void> SecureSessionView::close(std::string reason) {
    if (m_session.isNull()) co_return;
    const auto keep = m_owner;
    auto closing = m_session->close(std::move(reason));
    co_await closing;
}

}  // namespace ulvox
