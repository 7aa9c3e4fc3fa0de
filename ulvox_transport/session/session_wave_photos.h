// SessionWavePhotos: the wave photos of a pending wave. While the wave is
// ready, each side may say once whether it has a photo, and one reader at a
// time may ask for the peer's photo under a read permit; photos travel over
// the separate wave-photo link and stop for good before the identities do.
// What it needs of its session is its Host.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/wave_wire.h"
#include "ulvox_transport/session/session_types.h"
#include "ulvox_transport/session/wave_photo.h"

namespace ulvox {

class ProfilePhotoControl;
class SecureSession;
class SessionRecordChannel;
class SessionWaves;
class TaskOwner;
struct SecureSessionOptions;
struct SessionWavePhoto;

class SessionWavePhotos {
public:
    // What the wave photos ask of their session.
    class Host {
    public:
        // Guards the predicates that travel to the photo link, which may
        // ask them after the session is gone.
        virtual SecureSession& publicSession() = 0;
        virtual void emitWavePhotoReceived(const ReceivedWavePhoto& photo) = 0;
        virtual SessionRecordChannel& channel() const = 0;
        virtual SessionWaves& waves() const = 0;

    protected:
        ~Host() = default;
    };

    SessionWavePhotos(Host& host, const SecureSessionOptions& options, TaskOwner& tasks);

    bool peerPhotoAvailable() const;
    // Finished or finishing: no photo goes out or comes in any more.
    bool ended() const { return m_phase != Phase::open; }
    // Whether `permit` is the current reader's, of a visible wave with a photo.
    bool admitsReader(const WavePhotoReadPermit* permit) const;

    SharedResult<void> sendPresence(bool hasPhoto, std::function<bool()> current);
    std::shared_ptr<WavePhotoReadPermit> beginRead(std::function<bool()> current);
    SharedResult<void> send(const ProfilePhotoControl& control, std::function<bool()> current,
                            std::shared_ptr<WavePhotoReadPermit> read);
    void receive(const SessionWavePhoto& message, const std::optional<SecureSessionFrame>& frame);

    // Ends photo traffic before the identity exchange: the link's own
    // finish, then every send in flight.
    QCoro::Task<void> end();
    QCoro::Task<void> sendsDrained() const;
    void closeReadPermit();

private:
    enum class Phase { open, finishing, finished };

    bool canServe() const;
    SharedResult<void> sendPayload(SessionWavePhoto message, std::function<bool()> current,
                                   std::shared_ptr<WavePhotoReadPermit> owner);
    QCoro::Task<void> runSend(std::shared_ptr<PendingWaveWork::Registration> registration, SessionWavePhoto message,
                              std::function<bool()> current);

    Host& m_host;
    const SecureSessionOptions& m_options;
    TaskOwner& m_tasks;
    Phase m_phase = Phase::open;
    std::optional<bool> m_localPresenceSent;
    std::optional<bool> m_peerPresence;
    std::shared_ptr<WavePhotoReadPermit> m_readPermit;
    PendingWaveWork m_sends;
};

}  // namespace ulvox
