// The record channel of a secure session.
#include "ulvox_transport/session/session_record_channel.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_datagrams.h"
#include "ulvox_transport/session/session_identity_exchange.h"
#include "ulvox_transport/session/session_waves.h"
#include "ulvox_transport/session/session_wire.h"

namespace ulvox {

using namespace session_wire;

// One content message on its way out, shared by its sender and its turn.
struct SessionRecordChannel::PendingRecord {
    Bytes encoded;
    RecordSealOptions options;
    // The write chain's result for this record, once its turn came.
    std::optional<SharedResult<void>> written;
    // Set before a failed write closes the session: closing fails the
    // transmission with the scheduler's error, and the sender must learn the
    // write's own from `written` instead.
    bool writeFailed = false;
};

SessionRecordChannel::SessionRecordChannel(SecureSession& session)
    : m_session(session),
      m_scheduler(std::make_unique<TransmissionScheduler>(TransmissionScheduler::kSessionBudget,
                                                          TransmissionScheduler::kSessionReservation)),
      m_writeChain(session.m_tasks.token()) {}

SessionRecordChannel::~SessionRecordChannel() = default;

// --- sealing -------------------------------------------------------------

QCoro::Task<void> SessionRecordChannel::seal(ValueMap content, RecordSealOptions options) {
    auto record = std::make_shared<PendingRecord>();
    record->encoded = BinaryCodec::encodeMap(content);
    // The packet lives on in the encoding; a parameter would keep it to the end.
    content = ValueMap();
    record->options = std::move(options);
    const auto size = static_cast<std::int64_t>(record->encoded.size());
    const auto token = m_session.m_tasks.token();
    // The scheduler runs one transmission at a time, most urgent first; the
    // write chain then keeps encryption and writing in nonce order.
    auto sent = m_scheduler->send(size, record->options.priority, [this, record] { return writeInTurn(record); });
    bool writeFailed = false;
    try {
        co_await sent.wait(token);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (!record->writeFailed) throw;
        writeFailed = true;
    }
    if (writeFailed) co_await record->written->wait(token);
}

QCoro::Task<void> SessionRecordChannel::writeInTurn(std::shared_ptr<PendingRecord> record) {
    record->written = m_writeChain.run([this, record] { return encryptAndWrite(record); });
    co_await record->written->wait(m_session.m_tasks.token());
}

QCoro::Task<void> SessionRecordChannel::encryptAndWrite(std::shared_ptr<PendingRecord> record) {
    const RecordSealOptions& options = record->options;
    if (m_session.waves().writesRetired()) throw RetiredWaveWrite();
    if (m_session.closed() || !m_session.usesNoise() || m_session.datagrams().active()) {
        throw StateError(kSessionClosed);
    }
    if (options.isCurrent && !options.isCurrent()) withdrawBeforeEncryption(options);
    Bytes frame;
    {
        // Scoped so the ciphertext does not live on beside its frame.
        const Bytes ciphertext = m_session.m_handshake->noise()->sendCipher()->encrypt(record->encoded);
        if (m_session.closed() || m_session.datagrams().active()) throw StateError(kSessionClosed);
        // The record has consumed a nonce: it can no longer be dropped silently.
        if (options.isCurrent && !options.isCurrent()) throwRetired(retireGuardedWrite());
        frame = BinaryCodec::frame(BinaryFrameType::sessionRecord, ciphertext);
    }

    std::exception_ptr failure;
    try {
        if (options.writer) {
            co_await withCancellation(m_session.m_tasks.token(), options.writer(std::move(frame)));
        } else {
            co_await m_session.writeFrame(std::move(frame));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    record->writeFailed = true;
    if (options.retireWriteFailure && !m_session.m_tasks.isCancelled()) {
        // A write that its caller may withdraw ends only this session's
        // stream; any other guarded write is retired first.
        if (options.withdrawal != RecordWithdrawal::orderedWriteWithdrawn) (void)retireGuardedWrite();
        (void)m_session.close("Ordered write failed");
    }
    std::rethrow_exception(failure);
}

void SessionRecordChannel::withdrawBeforeEncryption(const RecordSealOptions& options) {
    switch (options.withdrawal) {
        case RecordWithdrawal::orderedWriteWithdrawn: throw OrderedWriteWithdrawn();
        case RecordWithdrawal::wavePhotoUnavailable: throw WavePhotoUnavailable();
        case RecordWithdrawal::retire: break;
    }
    throwRetired(retireGuardedWrite());
}

SessionRecordChannel::GuardedWriteRetirement SessionRecordChannel::retireGuardedWrite() {
    // A pending wave is never closed for this: it goes quiet instead.
    if (m_session.waves().pendingWaveSession()) {
        m_session.waves().retireWrites();
        return GuardedWriteRetirement::waveWritesRetired;
    }
    (void)m_session.close(kPairingDeclined);
    return GuardedWriteRetirement::sessionClosed;
}

void SessionRecordChannel::throwRetired(GuardedWriteRetirement retirement) {
    if (retirement == GuardedWriteRetirement::waveWritesRetired) throw RetiredWaveWrite();
    throw StateError(kSessionClosed);
}

ValueMap SessionRecordChannel::open(ByteView payload) {
    return BinaryCodec::decodeMap(m_session.m_handshake->noise()->receiveCipher()->decrypt(payload));
}

// --- sending -------------------------------------------------------------

QCoro::Task<void> SessionRecordChannel::send(Bytes data, TransmissionPriority priority, std::function<bool()> current) {
    if (m_session.m_options.gathering) throw StateError("Use gathering data");
    if (!m_session.isLive()) throw StateError("Session is not connected");
    if (data.size() > SecureSession::kMaxPacketSize) throw ArgumentError("Packet too large");
    RecordSealOptions options;
    options.priority = priority;
    if (current) {
        options.isCurrent = std::move(current);
        options.withdrawal = RecordWithdrawal::orderedWriteWithdrawn;
        options.retireWriteFailure = true;
    }
    ValueMap content = SessionData::write(std::move(data));
    co_await seal(std::move(content), std::move(options));
}

QCoro::Task<void> SessionRecordChannel::sendMeshRelay(Bytes frame, std::function<bool()> current,
                                                      TransmissionPriority priority) {
    if (!m_session.meshRelayReady()) throw StateError("Mesh relay is unavailable");
    if (frame.size() > SecureSession::kMaxPacketSize) throw ArgumentError("Packet too large");
    RecordSealOptions options;
    options.priority = priority;
    options.isCurrent = [session = &m_session, current = std::move(current)] {
        return session->meshRelayReady() && (!current || current());
    };
    options.withdrawal = RecordWithdrawal::orderedWriteWithdrawn;
    options.retireWriteFailure = true;
    ValueMap content = SessionData::write(std::move(frame));
    co_await seal(std::move(content), std::move(options));
}

QCoro::Task<void> SessionRecordChannel::sendGathering(Bytes data, std::function<bool()> current,
                                                      TransmissionPriority priority) {
    const auto purpose = m_session.m_options.gathering;
    if (!purpose || !m_session.isLive() || !purpose->current()) throw StateError("Gathering pairing is unavailable");
    if (data.size() > SecureSession::kMaxPacketSize) throw ArgumentError("Packet too large");
    RecordSealOptions options;
    options.priority = priority;
    options.isCurrent = [purpose, current = std::move(current)] {
        return purpose->current() && (!current || current());
    };
    options.withdrawal = RecordWithdrawal::orderedWriteWithdrawn;
    options.retireWriteFailure = true;
    const SessionGatheringData message{purpose->gatheringId(), std::move(data)};
    ValueMap content = message.write();
    co_await seal(std::move(content), std::move(options));
}

QCoro::Task<void> SessionRecordChannel::sendPong() {
    RecordSealOptions options;
    options.priority = TransmissionPriority::control;
    ValueMap content = SessionPong{}.write();
    co_await seal(std::move(content), std::move(options));
}

// --- keep-alive ----------------------------------------------------------

void SessionRecordChannel::startKeepAlive() {
    const auto& options = m_session.m_options;
    m_lastReceived = m_session.m_clock();
    if (!options.keepAlive || options.gathering || m_keepAlive) return;
    m_keepAlive = m_session.m_timers.createPeriodic(options.keepAliveInterval);
    QObject::connect(m_keepAlive.get(), &Timer::fired, &m_session, [this] { keepAliveTick(); });
    m_keepAlive->start();
}

void SessionRecordChannel::noteReceived() { m_lastReceived = m_session.m_clock(); }

void SessionRecordChannel::keepAliveTick() {
    if (m_session.closed()) return;
    if (m_session.m_clock() - m_lastReceived < m_session.m_options.keepAliveTimeout) {
        m_session.m_tasks.start([this] { return sendKeepAlivePing(); }, "keep-alive ping");
    } else {
        (void)m_session.close("Peer stopped responding");
    }
}

QCoro::Task<void> SessionRecordChannel::sendKeepAlivePing() {
    std::exception_ptr failure;
    try {
        RecordSealOptions options;
        options.priority = TransmissionPriority::control;
        ValueMap content = SessionPing{}.write();
        co_await seal(std::move(content), std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !m_session.m_tasks.isCancelled()) {
        (void)m_session.close("Send failed");
        // The task owner logs the ping's own failure.
        std::rethrow_exception(failure);
    }
}

void SessionRecordChannel::close() {
    m_scheduler->close();
    if (m_keepAlive) m_keepAlive->stop();
}

}  // namespace ulvox
