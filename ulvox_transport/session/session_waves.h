// SessionWaves: the waves of a sociable secure session. Right after the
// handshake both sides send a wave (a conversation request with the age band
// it may be seen by, or none); a session where either side waved is a wave
// session, ready for consent through its wave.
//
// A wave is current only while the local user may see its band, no code
// approval is involved, and nobody declined or closed. Whenever a step finds
// it no longer current, the wave is retired: consent is withdrawn, guarded
// writes fail, and the peer is told nothing. What it needs of its session is
// its Host.
#pragma once

#include <optional>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/wave_wire.h"
#include "ulvox_transport/session/wave_photo.h"

namespace ulvox {

class SessionConsentExchange;
class SessionRecordChannel;
class SessionWavePhotos;
class TaskOwner;
enum class SealOutcome;
struct SecureSessionOptions;
struct SessionWave;

class SessionWaves {
public:
    // What the waves ask of their session.
    class Host {
    public:
        virtual bool sessionClosed() const = 0;
        virtual bool sessionLive() const = 0;
        virtual SessionRecordChannel& channel() const = 0;
        virtual SessionConsentExchange& consentExchange() const = 0;
        virtual SessionWavePhotos& wavePhotos() const = 0;

    protected:
        ~Host() = default;
    };

    SessionWaves(Host& host, const SecureSessionOptions& options, TaskOwner& tasks);

    // ArgumentError "Unavailable conversation request" for a local band
    // without the options a wave needs.
    static void validateOptions(const SecureSessionOptions& options);

    // A band on either side.
    bool waveSession() const;
    // A wave session that is not live (yet): the wave rules apply.
    bool pendingWaveSession() const;
    bool current() const;
    bool bandVisible(WaveAgeBand band) const;
    bool pending() const;
    bool ready() const;
    bool incomingVisible() const;
    const std::optional<WaveAgeBand>& peerBand() const { return m_peerBand; }
    bool peerWaveReceived() const { return m_peerWaveReceived; }
    bool exchangeStarted() const { return m_exchangeStarted; }
    bool retired() const { return m_retirement != Retirement::none; }
    bool writesRetired() const { return m_retirement == Retirement::writesRetired; }

    // Work of a pending wave that retiring and closing wait for.
    std::optional<PendingWaveWork::Registration> ownOperation();
    QCoro::Task<void> operationsDrained() const;

    // Both report a retired wave as their outcome.
    QCoro::Task<SealOutcome> startExchange();
    QCoro::Task<SealOutcome> receive(SessionWave wave);

    SharedResult<void> retire();
    void retireQuietly();
    // Retiring from inside the write chain: no waiting, the writes end now.
    void retireWrites();

private:
    enum class Retirement { none, retired, writesRetired };

    QCoro::Task<SealOutcome> prepare();
    QCoro::Task<void> awaitWork(SharedResult<void> done);
    // Marks the wave retired and withdraws the local consent and the reader.
    void markRetired(Retirement retirement);

    Host& m_host;
    const SecureSessionOptions& m_options;
    TaskOwner& m_tasks;
    std::optional<WaveAgeBand> m_peerBand;
    bool m_waveSent = false;
    bool m_peerWaveReceived = false;
    // Both waves are known: the session became a wave session or not.
    bool m_exchangeStarted = false;
    bool m_ready = false;
    Retirement m_retirement = Retirement::none;
    std::optional<SharedResult<void>> m_retiring;
    PendingWaveWork m_operations;
};

}  // namespace ulvox
