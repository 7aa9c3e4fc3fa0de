// SociableSessionSetup: the one-use binding between a conversation request
// of the transport service and the secure session that carries it.
//
// The setup gives the session the wave band the local user may see of this
// peer (its band source applied to the peer's hello profile) and the public
// admission of the peer. Binding a session runs the request's bind callback;
// the setup is released, once, when that session connects or closes (or at
// once when it already has), and the release callback runs then.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QMetaObject>
#include <QPointer>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/wave_wire.h"

namespace ulvox {

class SecureSession;
struct SecureSessionOptions;
class TimerFactory;

class SociableSessionSetup {
public:
    using BandSource = std::function<std::optional<WaveAgeBand>(const PeerProfile&)>;
    using PublicAdmission = std::function<bool(const PeerProfile&)>;
    using BindCallback = std::function<void(SecureSession&)>;
    using ReleaseCallback = std::function<void()>;

    SociableSessionSetup(BandSource bandSource, PublicAdmission publicAdmission, TimerFactory& timers,
                         BindCallback onBind, ReleaseCallback onRelease);
    SociableSessionSetup(const SociableSessionSetup&) = delete;
    SociableSessionSetup& operator=(const SociableSessionSetup&) = delete;
    ~SociableSessionSetup();

    // Sets the session's currentWaveBand (the band source on the bound
    // session's peer hello profile; none before either exists) and its
    // admitPublicPeer. The options stay valid after the setup is gone.
    void applyTo(SecureSessionOptions& options) const;

    // StateError "Sociable session setup already used" once released or
    // bound. A failing bind callback releases the setup; its error passes on.
    void bind(SecureSession& session);
    // The first call marks the setup released and runs the release callback.
    void release();

    bool released() const;
    // The bound session while it exists.
    SecureSession* boundSession() const;
    TimerFactory& timers() const { return m_timers; }

private:
    struct State {
        bool bound = false;
        bool released = false;
        QPointer<SecureSession> session;
    };

    BandSource m_bandSource;
    PublicAdmission m_publicAdmission;
    TimerFactory& m_timers;
    BindCallback m_onBind;
    ReleaseCallback m_onRelease;
    std::shared_ptr<State> m_state;
    QMetaObject::Connection m_stateConnection;
};

}  // namespace ulvox
