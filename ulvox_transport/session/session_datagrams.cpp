// Datagram mode of a secure session: for links that do not keep order, each
// datagram carries its Noise nonce and is bound to the caller's datagram
// session identifier; openings run one at a time behind the replay window.
#include "ulvox_transport/session/secure_session.h"

#include <limits>
#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/session/session_wire.h"

namespace ulvox {

using namespace session_wire;

namespace {

constexpr const char* kUnavailableDatagramSession = "Unavailable datagram session";
constexpr const char* kInvalidDatagram = "Invalid Noise datagram";
constexpr const char* kInvalidDatagramBinding = "Invalid Noise datagram binding";

// The associated data: the identifier and sequence, authenticated with the payload.
Bytes datagramBinding(const std::string& datagramSession, const Bytes& sequence) {
    return BinaryCodec::encodeMap(ValueMap{{"session", datagramSession}, {"sequence", sequence}});
}

}  // namespace

void SecureSession::useDatagrams() {
    if (!isLive() || m_options.gathering) throw StateError("Unapproved datagram session");
    if (m_datagramMode) return;
    if (!m_scheduler->isEmpty()) throw StateError("Ordered stream writes are still pending");
    m_datagramMode = true;
    m_window.begin(m_handshake->noise()->receiveCipher()->counter());
}

QCoro::Task<Bytes> SecureSession::sealDatagram(Bytes data, std::string datagramSession) {
    if (!isLive() || !m_datagramMode) throw StateError(kUnavailableDatagramSession);
    auto sealed = m_writeChain.run([this, data = std::move(data), datagramSession = std::move(datagramSession)] {
        return sealDatagramInTurn(data, datagramSession);
    });
    co_return co_await sealed.wait(m_tasks.token());
}

// The chain keeps the calling lambda, and with it both arguments, until this ends.
QCoro::Task<Bytes> SecureSession::sealDatagramInTurn(const Bytes& data, const std::string& datagramSession) {
    if (!isLive()) throw StateError(kSessionClosed);
    NoiseCipher& cipher = *m_handshake->noise()->sendCipher();
    Bytes sequence = sequenceBytes(cipher.counter());
    Bytes ciphertext = cipher.encrypt(data, datagramBinding(datagramSession, sequence));
    const ValueMap datagram{{"session", datagramSession}, {"sequence", std::move(sequence)}, {"data", std::move(ciphertext)}};
    co_return BinaryCodec::frame(BinaryFrameType::sessionDatagram, BinaryCodec::encodeMap(datagram));
}

QCoro::Task<bool> SecureSession::receiveDatagram(Bytes frame, std::string datagramSession, DeliverPacket deliver) {
    if (!isLive() || !m_datagramMode) throw StateError(kUnavailableDatagramSession);
    auto opened = m_datagramChain.run([this, frame = std::move(frame), datagramSession = std::move(datagramSession),
                                       deliver = std::move(deliver)] {
        return openDatagramInTurn(frame, datagramSession, deliver);
    });
    co_return co_await opened.wait(m_tasks.token());
}

QCoro::Task<bool> SecureSession::openDatagramInTurn(const Bytes& frame, const std::string& datagramSession,
                                                    const DeliverPacket& deliver) {
    if (!isLive()) throw StateError(kSessionClosed);
    ParsedFrame parsed{};
    try {
        parsed = BinaryCodec::parse(frame);
    } catch (const FormatError&) {
        throw FormatError(kInvalidDatagram);
    }
    if (parsed.type != static_cast<int>(BinaryFrameType::sessionDatagram)) throw FormatError(kInvalidDatagram);
    ValueMap datagram;
    try {
        datagram = BinaryCodec::decodeMap(parsed.payload);
    } catch (const FormatError&) {
        throw FormatError(kInvalidDatagramBinding);
    }
    const auto* boundSession = datagram.get("session").text();
    const auto* sequence = datagram.get("sequence").bytes();
    const auto* data = datagram.get("data").bytes();
    if (!boundSession || *boundSession != datagramSession || !sequence || sequence->size() != 8 || !data) {
        throw FormatError(kInvalidDatagramBinding);
    }

    const std::uint64_t number = sequenceFromBytes(*sequence);
    if (!m_window.admits(number)) co_return false;

    Bytes plaintext;
    try {
        // Sequences beyond the cipher's nonce range cannot authenticate.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw AuthenticationError();
        }
        plaintext = m_handshake->noise()->receiveCipher()->decrypt(*data, datagramBinding(*boundSession, *sequence),
                                                                   static_cast<std::int64_t>(number));
    } catch (...) {
        (void)close("Noise authentication failed");
        throw;
    }
    co_await withCancellation(m_tasks.token(), deliver(std::move(plaintext)));
    // Only an authenticated, delivered datagram moves the window.
    m_window.accept(number);
    co_return true;
}

QCoro::Task<bool> SecureSession::receiveDatagramFrame(SecureSessionFrame frame, std::string datagramSession,
                                                      DeliverReceivedPacket deliver) {
    Bytes bytes = frame.bytes();
    // Built apart from the co_await below: GCC 12 destroys a lambda temporary
    // of a co_await expression twice when it moves a coroutine parameter.
    DeliverPacket delivery = packetDelivery(QPointer<SecureSession>(this), std::move(frame), std::move(deliver));
    co_return co_await receiveDatagram(std::move(bytes), std::move(datagramSession), std::move(delivery));
}

SecureSession::DeliverPacket SecureSession::packetDelivery(QPointer<SecureSession> session, SecureSessionFrame frame,
                                                           DeliverReceivedPacket deliver) {
    return [session, frame = std::move(frame), deliver = std::move(deliver)](Bytes plaintext) {
        return deliver(ReceivedSessionPacket{session, std::move(plaintext), frame});
    };
}

QCoro::Task<void> SecureSession::commitDatagramFrame(SecureSessionFrame frame, std::string datagramSession,
                                                     DeliverReceivedPacket deliver) {
    const bool accepted = co_await receiveDatagramFrame(std::move(frame), std::move(datagramSession), std::move(deliver));
    if (!accepted) throw StateError("Noise datagram was not admitted");
}

}  // namespace ulvox
