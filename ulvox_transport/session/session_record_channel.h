// SessionRecordChannel: the encrypted record stream of a secure session. It
// owns the transmission scheduler (one transmission at a time, most urgent
// first), the write chain that keeps encryption and writing in nonce order,
// and the keep-alive; it seals content messages into records and opens the
// records that arrive.
#pragma once

#include <functional>
#include <memory>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"

namespace ulvox {

class SecureSession;
class Timer;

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

class SessionRecordChannel {
public:
    explicit SessionRecordChannel(SecureSession& session);
    ~SessionRecordChannel();
    SessionRecordChannel(const SessionRecordChannel&) = delete;
    SessionRecordChannel& operator=(const SessionRecordChannel&) = delete;

    // Encodes, schedules, encrypts and writes one content message. Fails with
    // the write's own error, or with the error that reports why the record
    // was not written.
    QCoro::Task<void> seal(ValueMap content, RecordSealOptions options);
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

    QCoro::Task<void> writeInTurn(std::shared_ptr<PendingRecord> record);
    QCoro::Task<void> encryptAndWrite(std::shared_ptr<PendingRecord> record);
    // Throws the error that reports a guard that failed before encryption.
    [[noreturn]] void withdrawBeforeEncryption(const RecordSealOptions& options);
    // Retires a guarded write whose guard failed: a pending wave goes quiet,
    // any other session closes.
    GuardedWriteRetirement retireGuardedWrite();
    [[noreturn]] static void throwRetired(GuardedWriteRetirement retirement);
    void keepAliveTick();
    QCoro::Task<void> sendKeepAlivePing();

    SecureSession& m_session;
    std::unique_ptr<TransmissionScheduler> m_scheduler;
    OperationChain m_writeChain;
    std::unique_ptr<Timer> m_keepAlive;
    ProtocolTime m_lastReceived{};
};

}  // namespace ulvox
