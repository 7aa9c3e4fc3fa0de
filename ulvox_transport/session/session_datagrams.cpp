// The datagram mode of a secure session.
#include "ulvox_transport/session/session_datagrams.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session/session_datagram.h"
#include "ulvox_protocol/session_handshake.h"
#include "ulvox_transport/session/session_record_channel.h"
#include "ulvox_transport/session/session_wire.h"

namespace ulvox {

using namespace session_wire;

namespace {
// Seals and opens single datagrams with the two ciphers of a live Noise session. Nothing passes
// until use() has switched the session over. Sealing takes its turn on the record channel's write
// chain, and opening on a chain of its own. An incoming frame is parsed, checked against the
// caller's identifier and the replay window, decrypted, delivered and only then noted in the
// window. commitFrame builds on receiveFrame, which builds on receive.
constexpr const char* kUnavailableDatagramSession = "Unavailable datagram session";
}  // namespace

SessionDatagrams::SessionDatagrams(Host& host, const SecureSessionOptions& options, TaskOwner& tasks)
    : m_host(host), m_options(options), m_tasks(tasks), m_openings(tasks.token()) {}

void SessionDatagrams::use() {
    if (!m_host.sessionLive() || m_options.gathering) throw StateError("Unapproved datagram session");
    // A repeated call must not reach begin() again, which would restart the window in the middle
    // of the traffic.
    if (m_active) return;
    // Throws before m_active is set, so the caller can try again once the queued writes are out.
    if (m_host.channel().hasPendingTransmissions()) throw StateError("Ordered stream writes are still pending");
    m_active = true;
    // Ordered records have already advanced this cipher, so the window starts at its present
    // counter and not at zero.
    m_window.begin(m_host.noise().receiveCipher()->counter());
}

void SessionDatagrams::onClosed() { m_window.clear(); }

QCoro::Task<Bytes> SessionDatagrams::seal(Bytes data, std::string datagramSession) {
    if (!m_host.sessionLive() || !m_active) throw StateError(kUnavailableDatagramSession);
    // Datagram nonces come from the same cipher as the records: the same chain orders them.
    auto sealed = m_host.channel().writeChain().run(
        [this, data = std::move(data), datagramSession = std::move(datagramSession)] {
            return sealInTurn(data, datagramSession);
        });
    co_return co_await sealed.wait(m_tasks.token());
}

// The chain keeps the calling lambda, and with it both arguments, until this ends.
QCoro::Task<Bytes> SessionDatagrams::sealInTurn(const Bytes& data, const std::string& datagramSession) {
    // The session may have closed while this call waited for its turn, and noise() may only be
    // asked while it is live.
    if (!m_host.sessionLive()) throw StateError(kSessionClosed);
    const SessionDatagram datagram = SessionDatagram::seal(*m_host.noise().sendCipher(), datagramSession, data);
    co_return datagram.write();
}

QCoro::Task<bool> SessionDatagrams::receive(Bytes frame, std::string datagramSession,
                                            SecureSession::DeliverPacket deliver) {
    if (!m_host.sessionLive() || !m_active) throw StateError(kUnavailableDatagramSession);
    // As in seal, the lambda owns the arguments, because openInTurn takes them by reference and
    // may run later.
    auto opened =
        m_openings.run([this, frame = std::move(frame), datagramSession = std::move(datagramSession),
                        deliver = std::move(deliver)] { return openInTurn(frame, datagramSession, deliver); });
    co_return co_await opened.wait(m_tasks.token());
}

QCoro::Task<bool> SessionDatagrams::openInTurn(const Bytes& frame, const std::string& datagramSession,
                                               const SecureSession::DeliverPacket& deliver) {
    if (!m_host.sessionLive()) throw StateError(kSessionClosed);
    SessionDatagram datagram = SessionDatagram::read(frame);
    // A wrong identifier fails this one call: the cipher is not touched, the window does not move
    // and the session stays open.
    if (datagram.session != datagramSession) throw FormatError(kInvalidSessionDatagramBinding);

    const std::uint64_t number = datagram.sequence;
    // A refused number is an ordinary result, not an error: no decryption, no delivery, just
    // false.
    if (!m_window.admits(number)) co_return false;

    Bytes plaintext;
    try {
        plaintext = datagram.open(*m_host.noise().receiveCipher());
    } catch (...) {
        // Unlike the refusals above, a failed decryption ends the whole session; the caller still
        // gets the original exception.
        m_host.closeSession("Noise authentication failed");
        throw;
    }
    // Delivery is awaited inside the turn, so the next frame waits for it. If it throws or is
    // cancelled, the number stays unaccepted.
    co_await withCancellation(m_tasks.token(), deliver(std::move(plaintext)));
    // Only an authenticated, delivered datagram moves the window.
    m_window.accept(number);
    co_return true;
}

QCoro::Task<bool> SessionDatagrams::receiveFrame(SecureSessionFrame frame, std::string datagramSession,
                                                 SecureSession::DeliverReceivedPacket deliver) {
    // Must come before the frame is moved into the delivery below.
    Bytes bytes = frame.bytes();
    // Built apart from the co_await below: GCC 12 destroys a lambda temporary
    // of a co_await expression twice when it moves a coroutine parameter.
    SecureSession::DeliverPacket delivery =
        packetDelivery(QPointer<SecureSession>(&m_host.publicSession()), std::move(frame), std::move(deliver));
    co_return co_await receive(std::move(bytes), std::move(datagramSession), std::move(delivery));
}

SecureSession::DeliverPacket SessionDatagrams::packetDelivery(QPointer<SecureSession> session, SecureSessionFrame frame,
                                                              SecureSession::DeliverReceivedPacket deliver) {
    return [session, frame = std::move(frame), deliver = std::move(deliver)](Bytes plaintext) {
        return deliver(ReceivedSessionPacket{session, std::move(plaintext), frame});
    };
}

QCoro::Task<void> SessionDatagrams::commitFrame(SecureSessionFrame frame, std::string datagramSession,
                                                SecureSession::DeliverReceivedPacket deliver) {
    const bool accepted = co_await receiveFrame(std::move(frame), std::move(datagramSession), std::move(deliver));
    // Turns the quiet false into an exception, for callers that need the frame to be taken.
    if (!accepted) throw StateError("Noise datagram was not admitted");
}

}  // namespace ulvox
