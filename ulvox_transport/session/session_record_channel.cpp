// The record channel of a secure session.
#include "ulvox_transport/session/session_record_channel.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session/session_record.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_wire.h"

namespace ulvox {

using namespace session_wire;

// One content message on its way out, shared by its sender and its turn.
struct SessionRecordChannel::PendingRecord {
    Bytes encoded;
    // Kept with the record because encryptAndWrite asks the guard, the withdrawal and the writer
    // only when the record's turn comes, long after the sender's own call has suspended.
    RecordSealOptions options;
    // The write chain's result for this record, once its turn came.
    std::optional<SharedResult<void>> written;
    // Set before a failed write closes the session: closing fails the
    // transmission with the scheduler's error, and the sender must learn the
    // write's own from `written` instead.
    bool writeFailed = false;
    // encryptAndWrite assigns this only where it leaves the record unwritten for a retired wave,
    // so a turn that runs to its end reports `written` without touching it.
    SealOutcome outcome = SealOutcome::written;
};

void requireWritten(SealOutcome outcome) {
    if (outcome == SealOutcome::waveRetired) throw RetiredWaveWrite();
}

// Host, options, tasks, timers and context are kept as references, so all of them must outlive the
// channel.
SessionRecordChannel::SessionRecordChannel(Host& host, const SecureSessionOptions& options, TaskOwner& tasks,
                                           TimerFactory& timers, ProtocolClockFunction clock, QObject& context)
    : m_host(host),
      m_options(options),
      m_tasks(tasks),
      m_timers(timers),
      m_clock(std::move(clock)),
      m_context(context),
      m_scheduler(std::make_unique<TransmissionScheduler>(TransmissionScheduler::kSessionBudget,
                                                          TransmissionScheduler::kSessionReservation)),
      m_writeChain(tasks.token()) {}

// Defined here because the header only forward-declares Timer, and destroying the unique_ptr to it
// needs the complete type.
SessionRecordChannel::~SessionRecordChannel() = default;

// --- sealing -------------------------------------------------------------

QCoro::Task<SealOutcome> SessionRecordChannel::seal(ValueMap content, RecordSealOptions options) {
    Bytes packed = BinaryCodec::encodeMap(content);
    // The packet lives on in the encoding; a parameter would keep it to the end.
    content = ValueMap();
    if (canSealNow(options, packed.size())) {
        // sealNow is a plain function: there is no suspension point between the idle check above
        // and the write, where another record could take a place in the queue.
        const SealOutcome outcome = sealNow(options, packed.size(), [&packed](Bytes& out) {
            out.insert(out.end(), packed.begin(), packed.end());
        });
        co_return outcome;
    }
    const SealOutcome outcome = co_await sealPacked(std::move(packed), std::move(options));
    co_return outcome;
}

// A record may skip the queue only when it overtakes nobody, hence both the scheduler and the
// write chain must be idle. A custom writer returns a task that has to be awaited, which sealNow
// cannot do, so it rules out the short way.
bool SessionRecordChannel::canSealNow(const RecordSealOptions& options, std::size_t packedSize) const {
    // Larger records take their turn, which refuses them with its own errors.
    return !options.writer && packedSize <= NoiseCipher::kMaxPlaintext &&
           static_cast<std::int64_t>(packedSize) <= TransmissionScheduler::kSessionReservation &&
           m_scheduler->isIdle() && m_writeChain.isIdle() && m_host.canWriteFrameNow();
}

// The synchronous twin of encryptAndWrite: the same checks in the same order, so a change to one
// belongs in the other too. `appendPacked` must append exactly `packedSize` bytes, since the
// header is written from that number before the content exists.
SealOutcome SessionRecordChannel::sealNow(const RecordSealOptions& options, std::size_t packedSize,
                                          const AppendPacked& appendPacked) {
    // Asked before the closed check, so a retired wave is reported as an outcome even when the
    // session is closed as well.
    if (m_host.waveWritesRetired()) return SealOutcome::waveRetired;
    if (m_host.sessionClosed() || !m_host.usesNoise() || m_host.datagramsActive()) {
        throw StateError(kSessionClosed);
    }
    // No nonce is spent yet, so a withdrawn record can vanish here without leaving a gap that the
    // peer's receive cipher would trip over.
    if (options.isCurrent && !options.isCurrent()) return withdrawBeforeEncryption(options);
    const std::size_t sealedSize = packedSize + crypto::kTagSize;
    // Built by appending, so that no byte is zeroed only to be overwritten.
    Bytes frame;
    frame.reserve(BinaryCodec::kHeaderSize + sealedSize);
    // The length covers the tag although nothing is encrypted yet: 100 packed bytes are announced
    // as 100 + kTagSize, and the finished frame is kHeaderSize longer than that.
    BinaryCodec::appendHeader(frame, BinaryFrameType::sessionRecord, sealedSize);
    appendPacked(frame);
    // Makes room for the tag behind the plaintext; the reserve above already covers it, so the
    // buffer does not move.
    frame.resize(BinaryCodec::kHeaderSize + sealedSize);
    // The span starts behind the header, which stays readable on the wire.
    m_host.noise().sendCipher()->encryptInPlace(std::span<std::uint8_t>(frame).subspan(BinaryCodec::kHeaderSize));
    // The caller's guard has run since the first check, so the session's state is asked again
    // before anything reaches the link.
    if (m_host.sessionClosed() || m_host.datagramsActive()) throw StateError(kSessionClosed);
    // The record has consumed a nonce: it can no longer be dropped silently.
    if (options.isCurrent && !options.isCurrent()) return retiredOutcome(retireGuardedWrite());
    try {
        m_host.writeFrameNow(std::move(frame));
    } catch (...) {
        // Closes the session first where the options ask for it; the caller still receives the
        // link's own exception from the rethrow.
        closeAfterWriteFailure(options);
        throw;
    }
    return SealOutcome::written;
}

void SessionRecordChannel::closeAfterWriteFailure(const RecordSealOptions& options) {
    // Once the task owner is cancelled, a failed write is only reported and closes nothing.
    if (options.retireWriteFailure && !m_tasks.isCancelled()) {
        // A write that its caller may withdraw ends only this session's
        // stream; any other guarded write is retired first.
        if (options.withdrawal != RecordWithdrawal::orderedWriteWithdrawn) (void)retireGuardedWrite();
        // With any other withdrawal and no pending wave, retireGuardedWrite has already called
        // closeSession with kPairingDeclined, so the host gets this call as a second one.
        m_host.closeSession("Ordered write failed");
    }
}

QCoro::Task<SealOutcome> SessionRecordChannel::sealPacked(Bytes packed, RecordSealOptions options) {
    // Shared, because a cancelled sender stops waiting while the turn may still be using the
    // record.
    auto record = std::make_shared<PendingRecord>();
    record->encoded = std::move(packed);
    record->options = std::move(options);
    // The scheduler is charged for the packed content alone, without header and tag.
    const auto size = static_cast<std::int64_t>(record->encoded.size());
    const auto token = m_tasks.token();
    // The scheduler runs one transmission at a time, most urgent first; the
    // write chain then keeps encryption and writing in nonce order.
    auto sent = m_scheduler->send(size, record->options.priority, [this, record] { return writeInTurn(record); });
    // A flag carries the case out of the handler, because C++ does not allow co_await inside a
    // catch block.
    bool writeFailed = false;
    try {
        co_await sent.wait(token);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // Without the flag the error is passed on as it came, for example when the scheduler was
        // closed before the record's turn.
        if (!record->writeFailed) throw;
        writeFailed = true;
    }
    // encryptAndWrite rethrows after setting the flag, so this wait ends in an exception and the
    // outcome below is not read for a failed write.
    if (writeFailed) co_await record->written->wait(token);
    const SealOutcome outcome = record->outcome;
    co_return outcome;
}

QCoro::Task<void> SessionRecordChannel::writeInTurn(std::shared_ptr<PendingRecord> record) {
    // Stored in the record before the wait, so that the sender can still reach the write's result
    // after the scheduler has failed the transmission.
    record->written = m_writeChain.run([this, record] { return encryptAndWrite(record); });
    // Keeps the transmission open until the write is through; returning earlier would let the
    // scheduler start the next one.
    co_await record->written->wait(m_tasks.token());
}

QCoro::Task<void> SessionRecordChannel::encryptAndWrite(std::shared_ptr<PendingRecord> record) {
    // Stays valid across the awaits below, since the coroutine holds its own share of the record.
    const RecordSealOptions& options = record->options;
    // The session may have changed while the record queued, so its state is judged here, at its
    // turn, and not when it was sent.
    if (m_host.waveWritesRetired()) {
        record->outcome = SealOutcome::waveRetired;
        co_return;
    }
    if (m_host.sessionClosed() || !m_host.usesNoise() || m_host.datagramsActive()) {
        throw StateError(kSessionClosed);
    }
    if (options.isCurrent && !options.isCurrent()) {
        // This either names an outcome or throws; in both cases the cipher has not been used.
        record->outcome = withdrawBeforeEncryption(options);
        co_return;
    }
    Bytes frame;
    {
        // Scoped so the ciphertext does not live on beside its frame.
        const Bytes ciphertext = m_host.noise().sendCipher()->encrypt(record->encoded);
        if (m_host.sessionClosed() || m_host.datagramsActive()) throw StateError(kSessionClosed);
        // The record has consumed a nonce: it can no longer be dropped silently.
        if (options.isCurrent && !options.isCurrent()) {
            // The `withdrawal` option no longer counts here: with the nonce spent, the wave goes
            // quiet or the session closes, even for a write that could have been withdrawn a
            // moment earlier.
            record->outcome = retiredOutcome(retireGuardedWrite());
            co_return;
        }
        frame = SessionRecord::frame(ciphertext);
    }

    std::exception_ptr failure;
    try {
        if (options.writer) {
            // A caller's writer is wrapped so that cancelling the channel's tasks ends the wait
            // for it; the session's own writer is awaited directly.
            co_await withCancellation(m_tasks.token(), options.writer(std::move(frame)));
        } else {
            co_await m_host.writeFrame(std::move(frame));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    record->writeFailed = true;
    closeAfterWriteFailure(options);
    std::rethrow_exception(failure);
}

SealOutcome SessionRecordChannel::withdrawBeforeEncryption(const RecordSealOptions& options) {
    switch (options.withdrawal) {
        case RecordWithdrawal::orderedWriteWithdrawn: throw OrderedWriteWithdrawn();
        case RecordWithdrawal::wavePhotoUnavailable: throw WavePhotoUnavailable();
        case RecordWithdrawal::retire: break;
    }
    // For `retire`, a pending wave yields waveRetired, while any other session is closed and the
    // call throws.
    return retiredOutcome(retireGuardedWrite());
}

SessionRecordChannel::GuardedWriteRetirement SessionRecordChannel::retireGuardedWrite() {
    // A pending wave is never closed for this: it goes quiet instead.
    if (m_host.pendingWaveSession()) {
        m_host.retireWaveWrites();
        return GuardedWriteRetirement::waveWritesRetired;
    }
    m_host.closeSession(kPairingDeclined);
    return GuardedWriteRetirement::sessionClosed;
}

SealOutcome SessionRecordChannel::retiredOutcome(GuardedWriteRetirement retirement) {
    if (retirement == GuardedWriteRetirement::waveWritesRetired) return SealOutcome::waveRetired;
    throw StateError(kSessionClosed);
}

// The caller must know that the handshake is complete: noise() may only be asked while usesNoise()
// holds, and that is not checked here.
ValueMap SessionRecordChannel::open(ByteView payload) {
    return SessionRecord::open(*m_host.noise().receiveCipher(), payload);
}

// --- sending -------------------------------------------------------------

std::optional<SealOutcome> SessionRecordChannel::sealDataNow(const Bytes& data, const RecordSealOptions& options) {
    const std::size_t packedSize = SessionData::packedSize(data.size());
    // An empty result means that nothing was encrypted and `data` is untouched, so the caller can
    // go on to sealData with the same arguments.
    if (!canSealNow(options, packedSize)) return std::nullopt;
    // Packed straight into the frame: the packet is copied once, there.
    return sealNow(options, packedSize, [&data](Bytes& out) { SessionData::appendPacked(out, data); });
}

QCoro::Task<SealOutcome> SessionRecordChannel::sealData(Bytes data, RecordSealOptions options) {
    const std::size_t packedSize = SessionData::packedSize(data.size());
    Bytes packed;
    packed.reserve(packedSize);
    SessionData::appendPacked(packed, data);
    // The packet lives on in the encoding; a parameter would keep it to the end.
    data = Bytes();
    const SealOutcome outcome = co_await sealPacked(std::move(packed), std::move(options));
    co_return outcome;
}

QCoro::Task<void> SessionRecordChannel::send(Bytes data, TransmissionPriority priority, std::function<bool()> current) {
    // A gathering session takes data only through sendGathering, which adds the gathering's id.
    if (m_options.gathering) throw StateError("Use gathering data");
    if (!m_host.sessionLive()) throw StateError("Session is not connected");
    // The limit itself is allowed: a packet of exactly kMaxPacketSize passes, one byte more is
    // refused.
    if (data.size() > SecureSession::kMaxPacketSize) throw ArgumentError("Packet too large");
    RecordSealOptions options;
    options.priority = priority;
    // Without a guard the defaults stay, and a failed write reaches the caller without closing the
    // session from here. With one, a guard that fails before encryption raises
    // OrderedWriteWithdrawn and leaves the session open.
    if (current) {
        options.isCurrent = std::move(current);
        options.withdrawal = RecordWithdrawal::orderedWriteWithdrawn;
        options.retireWriteFailure = true;
    }
    // Both arguments are only read here; they are moved further down, once the short way has been
    // refused.
    if (const auto now = sealDataNow(data, options)) {
        requireWritten(*now);
        co_return;
    }
    const SealOutcome outcome = co_await sealData(std::move(data), std::move(options));
    requireWritten(outcome);
}

QCoro::Task<void> SessionRecordChannel::sendMeshRelay(Bytes frame, std::function<bool()> current,
                                                      TransmissionPriority priority) {
    if (!m_host.meshRelayReady()) throw StateError("Mesh relay is unavailable");
    if (frame.size() > SecureSession::kMaxPacketSize) throw ArgumentError("Packet too large");
    RecordSealOptions options;
    options.priority = priority;
    // The relay check is repeated at the record's turn even when the caller passes no guard. The
    // host is captured as a plain pointer and must outlive the queued record.
    options.isCurrent = [host = &m_host, current = std::move(current)] {
        return host->meshRelayReady() && (!current || current());
    };
    options.withdrawal = RecordWithdrawal::orderedWriteWithdrawn;
    options.retireWriteFailure = true;
    if (const auto now = sealDataNow(frame, options)) {
        requireWritten(*now);
        co_return;
    }
    const SealOutcome outcome = co_await sealData(std::move(frame), std::move(options));
    requireWritten(outcome);
}

QCoro::Task<void> SessionRecordChannel::sendGathering(Bytes data, std::function<bool()> current,
                                                      TransmissionPriority priority) {
    // Copied into the guard below, which therefore keeps asking the purpose this send began with.
    const auto purpose = m_options.gathering;
    if (!purpose || !m_host.sessionLive() || !purpose->current()) throw StateError("Gathering pairing is unavailable");
    if (data.size() > SecureSession::kMaxPacketSize) throw ArgumentError("Packet too large");
    RecordSealOptions options;
    options.priority = priority;
    options.isCurrent = [purpose, current = std::move(current)] {
        return purpose->current() && (!current || current());
    };
    options.withdrawal = RecordWithdrawal::orderedWriteWithdrawn;
    options.retireWriteFailure = true;
    // The id makes this a different content message from plain data, so it goes through the map
    // encoding of seal and not through sealDataNow.
    const SessionGatheringData message{purpose->gatheringId(), std::move(data)};
    ValueMap content = message.write();
    const SealOutcome outcome = co_await seal(std::move(content), std::move(options));
    requireWritten(outcome);
}

QCoro::Task<void> SessionRecordChannel::sendPong() {
    RecordSealOptions options;
    options.priority = TransmissionPriority::control;
    ValueMap content = SessionPong{}.write();
    const SealOutcome outcome = co_await seal(std::move(content), std::move(options));
    requireWritten(outcome);
}

// --- keep-alive ----------------------------------------------------------

void SessionRecordChannel::startKeepAlive() {
    // Set before the early return and the first tick: measured from the default time, a fresh
    // session could look silent for too long and be closed at once.
    m_lastReceived = m_clock();
    // A second call only renews the time above; the running timer is kept.
    if (!m_options.keepAlive || m_options.gathering || m_keepAlive) return;
    m_keepAlive = m_timers.createPeriodic(m_options.keepAliveInterval);
    QObject::connect(m_keepAlive.get(), &Timer::fired, &m_context, [this] { keepAliveTick(); });
    m_keepAlive->start();
}

void SessionRecordChannel::noteReceived() { m_lastReceived = m_clock(); }

void SessionRecordChannel::keepAliveTick() {
    if (m_host.sessionClosed()) return;
    // Silence is noticed only at a tick. With an interval of 10 s and a timeout of 25 s, ticks
    // after 10 s and 20 s of silence send a ping and the one at 30 s closes the session; silence
    // of exactly the timeout also closes it.
    if (m_clock() - m_lastReceived < m_options.keepAliveTimeout) {
        m_tasks.start([this] { return sendKeepAlivePing(); }, "keep-alive ping");
    } else {
        m_host.closeSession("Peer stopped responding");
    }
}

QCoro::Task<void> SessionRecordChannel::sendKeepAlivePing() {
    std::exception_ptr failure;
    try {
        RecordSealOptions options;
        options.priority = TransmissionPriority::control;
        ValueMap content = SessionPing{}.write();
        const SealOutcome outcome = co_await seal(std::move(content), std::move(options));
        requireWritten(outcome);
    } catch (...) {
        failure = std::current_exception();
    }
    // After cancellation the failure is dropped, as the channel's background work is ending
    // anyway.
    if (failure && !m_tasks.isCancelled()) {
        m_host.closeSession("Send failed");
        // The task owner logs the ping's own failure.
        std::rethrow_exception(failure);
    }
}

void SessionRecordChannel::close() {
    m_scheduler->close();
    // The timer is null when startKeepAlive never ran or the options ruled it out.
    if (m_keepAlive) m_keepAlive->stop();
}

}  // namespace ulvox
