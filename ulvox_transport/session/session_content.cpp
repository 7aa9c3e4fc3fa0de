// Encrypted content of a secure session: sealing one content message through
// the scheduler and the write chain, the sending operations, and the
// dispatcher of received content with its checks.
#include "ulvox_transport/session/secure_session.h"

#include <utility>

#include <QMetaMethod>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/session/session_wire.h"

namespace ulvox {

using namespace session_wire;

namespace {

// Built by appending: an initializer list would copy the packet.
ValueMap dataContent(Bytes data) {
    ValueMap content;
    content.reserve(2);
    content.append("kind", "data");
    content.append("data", std::move(data));
    return content;
}

// An exception_ptr can only be examined by rethrowing it. Null means that no withdrawal error was
// set and gives false.
bool isWithdrawal(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const OrderedWriteWithdrawn&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// --- sealing -------------------------------------------------------------

QCoro::Task<void> SecureSession::seal(ValueMap content, SealOptions options) {
    // Encoded once and shared with the queued step, which may still need the bytes after this
    // coroutine has stopped waiting.
    auto encoded = std::make_shared<const Bytes>(BinaryCodec::encodeMap(content));
    // The packet lives on in the encoding; a parameter would keep it to the end.
    content = ValueMap();
    auto shared = std::make_shared<const SealOptions>(std::move(options));
    // The scheduler is given the size of the plain encoding; encryption and framing happen later,
    // inside the step.
    const auto size = static_cast<std::int64_t>(encoded->size());
    // A failed write closes the session, and closing fails the transmission
    // with the scheduler's own error: the caller gets the write's instead.
    auto stepFailure = std::make_shared<std::exception_ptr>();
    // The scheduler runs one transmission at a time, most urgent first; the
    // write chain then keeps encryption and writing in nonce order.
    auto sent = m_scheduler->send(size, shared->priority, [this, encoded, shared, stepFailure] {
        return sealStep(encoded, shared, stepFailure);
    });
    std::exception_ptr failure;
    try {
        co_await sent.wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // If the writer failed and the closing then failed the transmission, stepFailure holds the
        // writer's error and that one is passed on. If it is null, the step never failed itself
        // and the scheduler's error stands.
        failure = *stepFailure ? *stepFailure : std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> SecureSession::sealStep(std::shared_ptr<const Bytes> encoded,
                                          std::shared_ptr<const SealOptions> options,
                                          std::shared_ptr<std::exception_ptr> failure) {
    // Waiting for the chain inside the step keeps the scheduler's slot taken until the record is
    // written, so the next transmission is chosen only then.
    auto written =
        m_writeChain.run([this, encoded, options, failure] { return encryptAndWrite(encoded, options, failure); });
    try {
        co_await written.wait(m_tasks.token());
    } catch (...) {
        *failure = std::current_exception();
        // Rethrown so that the scheduler sees the transmission fail too, not just the caller
        // through the noted error.
        throw;
    }
}

QCoro::Task<void> SecureSession::encryptAndWrite(std::shared_ptr<const Bytes> encoded,
                                                 std::shared_ptr<const SealOptions> options,
                                                 std::shared_ptr<std::exception_ptr> failureOut) {
    // Checked before the closed state, so that a write of a retired wave gets its own error even
    // if the session has closed as well.
    if (m_waveWritesRetired) throw RetiredWaveWrite();
    if (m_state == SessionState::closed || !usesNoise() || m_datagramMode) throw StateError(kSessionClosed);
    // The record may have queued for some time, so the guard is asked at the last moment before a
    // nonce is used. Up to here a lapsed write can be dropped with the caller's error and the
    // session stays open. Without such an error the session itself is retired.
    if (options->isCurrent && !options->isCurrent()) {
        if (options->cancelledBeforeEncryption) std::rethrow_exception(options->cancelledBeforeEncryption);
        retireGuardedWrite();
    }
    Bytes frame;
    {
        // Scoped so the ciphertext does not live on beside its frame.
        const Bytes ciphertext = m_handshake->noise()->sendCipher()->encrypt(*encoded);
        // Checked again because a Noise receiver counts nonces in step with the sender: a record
        // that is encrypted but never written would make the later ones undecryptable. From here
        // on a lapsed guard ends the session rather than skipping the record.
        if (m_state == SessionState::closed || m_datagramMode) throw StateError(kSessionClosed);
        // The record has consumed a nonce: it can no longer be dropped silently.
        if (options->isCurrent && !options->isCurrent()) retireGuardedWrite();
        frame = BinaryCodec::frame(BinaryFrameType::sessionRecord, ciphertext);
    }

    std::exception_ptr failure;
    try {
        // A writer in the options takes the place of writeFrame and gets the finished frame, still
        // within the write chain.
        if (options->writer) {
            co_await withCancellation(m_tasks.token(), options->writer(std::move(frame)));
        } else {
            co_await writeFrame(std::move(frame));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Closing below fails the transmission with the scheduler's error before
    // this failure reaches it: note the write's own error first.
    if (failureOut && !*failureOut) *failureOut = failure;
    // Closing on a failed write is opt-in, and is skipped once the tasks are cancelled; the error
    // is rethrown in each case.
    if (options->retireWriteFailure && !m_tasks.isCancelled()) {
        // Options that carry OrderedWriteWithdrawn, as the guarded sends below do, skip the
        // pairing reason and close with the ordered write's own.
        if (!isWithdrawal(options->cancelledBeforeEncryption)) {
            try {
                retireGuardedWrite();
            } catch (const StateError&) {
                // Retiring always throws ("Session closed" or the retired wave
                // write); the write's own failure is passed on.
            }
        }
        (void)close("Ordered write failed");
    }
    std::rethrow_exception(failure);
}

// Never returns normally, and encryptAndWrite relies on that: it has no return after the call, so
// a lapsed record would otherwise be encrypted or written.
void SecureSession::retireGuardedWrite() {
    // A pending wave is never closed for this: it goes quiet instead.
    if (pendingWaveSession()) retireWaveWrites();
    (void)close(kPairingDeclined);
    throw StateError(kSessionClosed);
}

// --- sending -------------------------------------------------------------

QCoro::Task<void> SecureSession::send(Bytes data, TransmissionPriority priority, std::function<bool()> current) {
    if (m_options.gathering) throw StateError("Use gathering data");
    if (!isLive()) throw StateError("Session is not connected");
    // The limit applies to the data before encoding and is inclusive: a packet of exactly
    // kMaxPacketSize bytes passes, as it does in receiveData.
    if (data.size() > kMaxPacketSize) throw ArgumentError("Packet too large");
    SealOptions options;
    options.priority = priority;
    // With a guard, the outcome depends on when things go wrong. If it lapses before encryption,
    // the caller gets OrderedWriteWithdrawn and the session lives on. If it lapses later or the
    // write fails, the session closes. Without a guard, a failed write is only reported to the
    // caller.
    if (current) {
        options.isCurrent = std::move(current);
        options.cancelledBeforeEncryption = std::make_exception_ptr(OrderedWriteWithdrawn());
        options.retireWriteFailure = true;
    }
    co_await seal(dataContent(std::move(data)), std::move(options));
}

QCoro::Task<void> SecureSession::sendMeshRelay(Bytes frame, std::function<bool()> current,
                                               TransmissionPriority priority) {
    // Asks meshRelayReady rather than isLive, so relay frames can already flow while a contact is
    // being recorded.
    if (!meshRelayReady()) throw StateError("Mesh relay is unavailable");
    if (frame.size() > kMaxPacketSize) throw ArgumentError("Packet too large");
    SealOptions options;
    options.priority = priority;
    // Readiness is asked again when the frame's turn comes, since it may end while the frame is
    // queued; the caller's own guard is optional.
    options.isCurrent = [this, current = std::move(current)] { return meshRelayReady() && (!current || current()); };
    options.cancelledBeforeEncryption = std::make_exception_ptr(OrderedWriteWithdrawn());
    options.retireWriteFailure = true;
    co_await seal(dataContent(std::move(frame)), std::move(options));
}

QCoro::Task<void> SecureSession::sendGathering(Bytes data, std::function<bool()> current,
                                               TransmissionPriority priority) {
    const auto purpose = m_options.gathering;
    if (!purpose || !isLive() || !purpose->current()) throw StateError("Gathering pairing is unavailable");
    if (data.size() > kMaxPacketSize) throw ArgumentError("Packet too large");
    SealOptions options;
    options.priority = priority;
    // The purpose is captured beside the caller's guard, so data queued for a gathering that has
    // since ended is withdrawn before encryption.
    options.isCurrent = [purpose, current = std::move(current)] { return purpose->current() && (!current || current()); };
    options.cancelledBeforeEncryption = std::make_exception_ptr(OrderedWriteWithdrawn());
    options.retireWriteFailure = true;
    // The order is fixed by receiveGatheringData, which expects exactly three entries: the integer
    // 1, the gathering's id and the bytes.
    Value::List payload{Value(1), purpose->gatheringId(), Value(std::move(data))};
    ValueMap content{{"kind", "gatheringData"}, {"payload", std::move(payload)}};
    co_await seal(std::move(content), std::move(options));
}

bool SecureSession::meshRelayReady() const {
    if (m_options.gathering) return false;
    if (isLive()) return true;
    // Without a required code this is true at once. With one, localVerified true and
    // remoteVerified false gives false, and the relay waits for a live session.
    const bool approved =
        !codeApprovalRequired() || (m_consent.localVerified && m_consent.remoteVerified);
    // Before the session is live, each of these must hold: the option, a recordable contact, both
    // policies, the approval and a local consent that has not lapsed.
    return m_options.allowMeshRelayWhileRecording && canRecordContact() && m_consent.localPolicySent &&
           m_consent.remotePolicyReceived && approved &&
           !(m_options.localConsentCurrent && !m_options.localConsentCurrent());
}

QCoro::Task<void> SecureSession::sendPong() {
    SealOptions options;
    options.priority = TransmissionPriority::control;
    ValueMap content{{"kind", "pong"}};
    co_await seal(std::move(content), std::move(options));
}

// --- receiving -----------------------------------------------------------

QCoro::Task<void> SecureSession::receiveContent(ValueMap content, std::optional<SecureSessionFrame> frame) {
    // Noted before the content is examined, so a packet of any kind counts as a sign of life, even
    // one rejected below.
    m_lastReceived = m_clock();
    const auto* kindText = content.get("kind").text();
    // A missing or non-text kind becomes an empty string, matches no branch and ends in a
    // FormatError.
    const std::string kind = kindText ? *kindText : std::string();

    // The four kinds up to "approved" are handled before the ready code is checked, because they
    // are part of reaching consent; their handlers judge for themselves whether they come at the
    // right time.
    if (kind == "wavePhoto") {
        receiveWavePhoto(content, frame);
        co_return;
    }
    if (kind == "wave") {
        co_await receiveWave(content);
        co_return;
    }
    if (kind == "sessionPolicy") {
        co_await receiveSessionPolicy(std::move(content));
        co_return;
    }
    if (kind == "approved") {
        co_await receiveApproved(std::move(content));
        co_return;
    }
    // A pending wave goes on without a ready code once its wave is retired,
    // until its deadline.
    if (!m_readyCode && !pendingWaveSession()) throw FormatError("Consent before session policy");

    if (kind == "declined") {
        if (pendingWaveSession()) {
            retireWaveQuietly();
        } else {
            (void)close(kPairingDeclined);
        }
    } else if (kind == "identity") {
        co_await receiveIdentity(std::move(content));
    } else if (kind == "contactRecorded") {
        receiveContactRecorded(content);
    } else if (kind == "gatheringData") {
        receiveGatheringData(content, frame);
    } else if (kind == "data") {
        co_await receiveData(content);
    } else if (kind == "ping") {
        // Answered in a task of its own, so that receiving does not wait for the pong to pass the
        // scheduler. A ping before the session is live is ignored without an error.
        if (isLive()) m_tasks.start([this] { return sendPong(); }, "pong");
    } else if (kind != "pong") {
        // A pong needs no branch: the time noted on entry is its whole effect.
        throw FormatError("Unknown packet");
    }
}

void SecureSession::receiveGatheringData(const ValueMap& content, const std::optional<SecureSessionFrame>& frame) {
    const auto& purpose = m_options.gathering;
    if (!purpose || !purpose->current() || !isLive()) throw FormatError("Invalid gathering packet");
    const auto* payload = content.get("payload").list();
    // The length is tested first, so the indexed reads stay in range. An entry too many is refused
    // just like a missing one.
    if (!payload || payload->size() != 3 || !isInteger((*payload)[0], 1) || (*payload)[1] != purpose->gatheringId()) {
        throw FormatError("Invalid gathering packet");
    }
    const auto* bytes = (*payload)[2].bytes();
    if (!bytes || bytes->size() > kMaxPacketSize) throw FormatError("Invalid gathering packet");
    // With no listener the packet is dropped here, which spares a copy of its bytes.
    if (isSignalConnected(QMetaMethod::fromSignal(&SecureSession::gatheringPacketReceived))) {
        Q_EMIT gatheringPacketReceived(ReceivedSessionPacket{this, *bytes, frame});
    }
}

QCoro::Task<void> SecureSession::receiveData(const ValueMap& content) {
    // This points into the content held by receiveContent, which stays suspended until this
    // coroutine ends, so the bytes remain valid across the wait below.
    const auto* data = content.get("data").bytes();
    if (!data) throw FormatError("Invalid binary application packet");
    if (data->size() > kMaxPacketSize) throw FormatError("Oversized packet");
    if (m_options.gathering) throw FormatError("Unapproved session");
    // Before the session is live only mesh frames pass, and only while the relay is ready; other
    // data may have to wait.
    if (!isLive() && !(meshRelayReady() && isMeshFrame(*data))) {
        // The peer may have connected a moment before the local user confirmed
        // the contact recording: its first data waits for that confirmation.
        if (waitingForLocalContactRecording() && m_localRecording) {
            try {
                co_await m_localRecording->wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                // The recording's failure has closed the session already.
            }
        }
        // The wait ends on success and on failure alike, so only a session that is now live lets
        // the data through.
        if (!isLive()) throw FormatError("Unapproved session");
    }
    Q_EMIT packetReceived(*data);
}

// --- negotiated capabilities ---------------------------------------------

bool SecureSession::deferredPrekeysNegotiated() const {
    // A capability counts only when this side's option and the peer's flag are both set, and only
    // while the session is live.
    return isLive() && m_options.supportsDeferredPrekeys && m_peerDeferredPrekeys;
}

bool SecureSession::privateInternetNegotiated() const {
    // Private internet also needs deferred prekeys: if both sides support it but one lacks
    // deferred prekeys, the answer is false.
    return isLive() && !m_options.verificationOnly && !m_options.gathering && m_options.supportsPrivateInternet &&
           m_peerPrivateInternet && deferredPrekeysNegotiated();
}

bool SecureSession::privateReactionsNegotiated() const {
    // Unlike contact cards, reactions are not ruled out here by a verification-only or gathering
    // session.
    return isLive() && m_options.supportsPrivateReactions && m_peerPrivateReactions;
}

bool SecureSession::contactCardsNegotiated() const {
    return isLive() && !m_options.verificationOnly && !m_options.gathering && m_options.supportsContactCards &&
           m_peerContactCards;
}

bool SecureSession::bleTalkieLiveNegotiated() const {
    // Verification-only sessions are excluded, but a gathering is not.
    return isLive() && !m_options.verificationOnly && m_options.supportsBleTalkieLive && m_peerBleTalkieLive;
}

}  // namespace ulvox
