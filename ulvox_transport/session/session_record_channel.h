// SessionRecordChannel: the encrypted record stream of a secure session. It
// owns the transmission scheduler (one transmission at a time, most urgent
// first), the write chain that keeps encryption and writing in nonce order,
// and the keep-alive; it seals content messages into records and opens the
// records that arrive. What it needs of its session is its Host.
#pragma once

#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"

class QObject;

namespace ulvox {

class NoiseXX;
class TaskOwner;
class Timer;
class TimerFactory;
struct SecureSessionOptions;

// What a guarded write raises when its guard fails before encryption.
enum class RecordWithdrawal {
    // Nothing of its own: the write is retired like a late guard failure.
    retire,
    orderedWriteWithdrawn,
    wavePhotoUnavailable,
};

// How one content message is sealed and written.
struct RecordSealOptions {
    TransmissionPriority priority = TransmissionPriority::message;
    // Guards the write before and after encryption.
    std::function<bool()> isCurrent;
    RecordWithdrawal withdrawal = RecordWithdrawal::retire;
    // A failed write closes the session with "Ordered write failed".
    bool retireWriteFailure = false;
    // Replaces the session's frame writer.
    std::function<QCoro::Task<void>(Bytes)> writer;
};

// What became of a content message that was not refused: written, or left
// unwritten because the pending wave's writes were retired. The session then
// stays open and quiet, and the peer is told nothing. The steps of the
// exchange that write on the way (and the receive loop that runs them) pass
// it on, answering `written` when no write of theirs met a retired wave.
enum class SealOutcome { written, waveRetired };

// For callers whose own caller learns of a retired wave as a failure:
// RetiredWaveWrite unless the message was written.
void requireWritten(SealOutcome outcome);

class SessionRecordChannel {
public:
    // What the channel asks of its session.
    class Host {
    public:
        virtual bool sessionClosed() const = 0;
        virtual bool sessionLive() const = 0;
        // The Noise handshake is complete and its state not destroyed.
        virtual bool usesNoise() const = 0;
        virtual bool meshRelayReady() const = 0;
        virtual bool datagramsActive() const = 0;
        // Only asked while usesNoise() holds.
        virtual NoiseXX& noise() const = 0;
        virtual bool pendingWaveSession() const = 0;
        virtual bool waveWritesRetired() const = 0;
        // Retires the pending wave's writes from inside the write chain.
        virtual void retireWaveWrites() = 0;
        virtual void closeSession(std::string reason) = 0;
        // The session's own frame writer.
        virtual QCoro::Task<void> writeFrame(Bytes frame) = 0;
        // Whether the session's link takes a frame at once, and the writer
        // that hands it over so (with writeFrame's errors).
        virtual bool canWriteFrameNow() const = 0;
        virtual void writeFrameNow(Bytes frame) = 0;

    protected:
        ~Host() = default;
    };

    // `context` owns the keep-alive's timer connection; `tasks` owns the
    // channel's background work and gives its cancellation token.
    SessionRecordChannel(Host& host, const SecureSessionOptions& options, TaskOwner& tasks, TimerFactory& timers,
                         ProtocolClockFunction clock, QObject& context);
    ~SessionRecordChannel();
    SessionRecordChannel(const SessionRecordChannel&) = delete;
    SessionRecordChannel& operator=(const SessionRecordChannel&) = delete;

    // Encodes, schedules, encrypts and writes one content message. Fails with
    // the write's own error, or with the error that reports why the record
    // was not written; a retired wave is an outcome, not a failure.
    QCoro::Task<SealOutcome> seal(ValueMap content, RecordSealOptions options);
    // The plaintext content map of a received sessionRecord payload.
    ValueMap open(ByteView payload);

    QCoro::Task<void> send(Bytes data, TransmissionPriority priority, std::function<bool()> current);
    QCoro::Task<void> sendMeshRelay(Bytes frame, std::function<bool()> current, TransmissionPriority priority);
    QCoro::Task<void> sendGathering(Bytes data, std::function<bool()> current, TransmissionPriority priority);
    QCoro::Task<void> sendPong();

    // Datagrams take their nonces on the same chain.
    OperationChain& writeChain() { return m_writeChain; }
    SharedResult<void> drained() const { return m_writeChain.drained(); }
    bool hasPendingTransmissions() const { return !m_scheduler->isEmpty(); }

    // Keep-alive from the moment the session connects; every received record
    // counts as a sign of life.
    void startKeepAlive();
    void noteReceived();
    // Fails every transmission in flight and stops the keep-alive.
    void close();

private:
    struct PendingRecord;
    // What became of a guarded write whose guard failed.
    enum class GuardedWriteRetirement { waveWritesRetired, sessionClosed };

    // Appends one record's packed content to its frame buffer.
    using AppendPacked = std::function<void(Bytes&)>;

    // A data record packed straight into its frame, when it can be sealed
    // now; none when it must take its turn through sealData.
    std::optional<SealOutcome> sealDataNow(const Bytes& data, const RecordSealOptions& options);
    QCoro::Task<SealOutcome> sealData(Bytes data, RecordSealOptions options);
    // Schedules the packed content and seals it in its turn.
    QCoro::Task<SealOutcome> sealPacked(Bytes packed, RecordSealOptions options);
    // Nothing queued, nothing in the write chain and a link that takes a
    // frame at once: the record can be sealed and written right now, which
    // is what its turn would have done.
    bool canSealNow(const RecordSealOptions& options, std::size_t packedSize) const;
    // Builds the frame around the packed content, encrypts it in place and
    // hands it to the link, with the checks and failures of a turn.
    SealOutcome sealNow(const RecordSealOptions& options, std::size_t packedSize, const AppendPacked& appendPacked);
    // A failed write closes the session when the options say so.
    void closeAfterWriteFailure(const RecordSealOptions& options);
    QCoro::Task<void> writeInTurn(std::shared_ptr<PendingRecord> record);
    QCoro::Task<void> encryptAndWrite(std::shared_ptr<PendingRecord> record);
    // The outcome of a guard that failed before encryption, or the error
    // that reports it.
    SealOutcome withdrawBeforeEncryption(const RecordSealOptions& options);
    // Retires a guarded write whose guard failed: a pending wave goes quiet,
    // any other session closes.
    GuardedWriteRetirement retireGuardedWrite();
    // waveRetired, or StateError "Session closed" for a closed session.
    static SealOutcome retiredOutcome(GuardedWriteRetirement retirement);
    void keepAliveTick();
    QCoro::Task<void> sendKeepAlivePing();

    Host& m_host;
    const SecureSessionOptions& m_options;
    TaskOwner& m_tasks;
    TimerFactory& m_timers;
    ProtocolClockFunction m_clock;
    QObject& m_context;
    std::unique_ptr<TransmissionScheduler> m_scheduler;
    OperationChain m_writeChain;
    std::unique_ptr<Timer> m_keepAlive;
    ProtocolTime m_lastReceived{};
};

}  // namespace ulvox
