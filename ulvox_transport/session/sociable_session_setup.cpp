/*
 * Ties one conversation request to one secure session and reports the end of that tie at most
 * once. applyTo gives the options a band callback that reads shared state, which stays without a
 * session until bind fills it. bind works once, then watches the session until it leaves pairing,
 * when release runs the release callback. Destroying the setup only disconnects and does not run
 * that callback.
 */
#include "ulvox_transport/session/sociable_session_setup.h"

#include <utility>

#include <QLoggingCategory>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

SociableSessionSetup::SociableSessionSetup(BandSource bandSource, PublicAdmission publicAdmission, TimerFactory& timers,
                                           BindCallback onBind, ReleaseCallback onRelease)
    : m_bandSource(std::move(bandSource)),
      m_publicAdmission(std::move(publicAdmission)),
      m_timers(timers),
      m_onBind(std::move(onBind)),
      m_onRelease(std::move(onRelease)),
      m_state(std::make_shared<State>()) {}

SociableSessionSetup::~SociableSessionSetup() { QObject::disconnect(m_stateConnection); }

void SociableSessionSetup::applyTo(SecureSessionOptions& options) const {
    // Captures the shared state and a copy of the source, not this, so the options may outlive the
    // setup.
    options.currentWaveBand = [state = m_state, source = m_bandSource]() -> std::optional<WaveAgeBand> {
        const SecureSession* session = state->session.data();
        if (!source || !session || !session->peerHelloProfile()) return std::nullopt;
        return source(*session->peerHelloProfile());
    };
    options.admitPublicPeer = m_publicAdmission;
}

void SociableSessionSetup::bind(SecureSession& session) {
    if (m_state->released || m_state->bound) throw StateError("Sociable session setup already used");
    m_state->bound = true;
    m_state->session = &session;
    try {
        if (m_onBind) m_onBind(session);
    } catch (...) {
        release();
        throw;
    }
    // The bind callback may itself have released the setup; then there is nothing left to watch.
    if (m_state->released) return;
    // A session already past pairing may send no further state change, so it is released at once.
    if (session.isLive() || session.state() == SessionState::closed) {
        release();
        return;
    }
    m_stateConnection = QObject::connect(&session, &SecureSession::stateChanged, [this](SessionState state) {
        if (state == SessionState::pairing) return;
        try {
            release();
        } catch (const std::exception& error) {
            qCWarning(lcSecureSession) << "sociable session release failed:" << error.what();
        }
    });
}

void SociableSessionSetup::release() {
    if (m_state->released) return;
    // Set before the callback, so a nested release() returns at once.
    m_state->released = true;
    QObject::disconnect(m_stateConnection);
    if (m_onRelease) m_onRelease();
}

bool SociableSessionSetup::released() const { return m_state->released; }

SecureSession* SociableSessionSetup::boundSession() const { return m_state->session.data(); }

}  // namespace ulvox
