// SessionDatagrams: the datagram mode of a secure session, for links that do
// not keep order. Each datagram carries its Noise nonce and is bound to the
// caller's datagram session identifier; openings run one at a time behind
// the replay window. What it needs of its session is its Host.
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/session/datagram_replay_window.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {

class NoiseXX;
class SessionRecordChannel;
class TaskOwner;

class SessionDatagrams {
public:
    // What the datagrams ask of their session.
    class Host {
    public:
        virtual bool sessionLive() const = 0;
        virtual void closeSession(std::string reason) = 0;
        // Only asked while the session is live.
        virtual NoiseXX& noise() const = 0;
        // The session that received packets name.
        virtual SecureSession& publicSession() = 0;
        virtual SessionRecordChannel& channel() const = 0;

    protected:
        ~Host() = default;
    };

    SessionDatagrams(Host& host, const SecureSessionOptions& options, TaskOwner& tasks);

    // Switches a connected session to datagram mode (one way).
    void use();
    bool active() const { return m_active; }
    QCoro::Task<Bytes> seal(Bytes data, std::string datagramSession);
    QCoro::Task<bool> receive(Bytes frame, std::string datagramSession, SecureSession::DeliverPacket deliver);
    QCoro::Task<bool> receiveFrame(SecureSessionFrame frame, std::string datagramSession,
                                   SecureSession::DeliverReceivedPacket deliver);
    QCoro::Task<void> commitFrame(SecureSessionFrame frame, std::string datagramSession,
                                  SecureSession::DeliverReceivedPacket deliver);
    // Forgets the window: nothing opens after the session closed.
    void onClosed();

private:
    QCoro::Task<Bytes> sealInTurn(const Bytes& data, const std::string& datagramSession);
    QCoro::Task<bool> openInTurn(const Bytes& frame, const std::string& datagramSession,
                                 const SecureSession::DeliverPacket& deliver);
    static SecureSession::DeliverPacket packetDelivery(QPointer<SecureSession> session, SecureSessionFrame frame,
                                                       SecureSession::DeliverReceivedPacket deliver);

    Host& m_host;
    const SecureSessionOptions& m_options;
    TaskOwner& m_tasks;
    bool m_active = false;
    DatagramReplayWindow m_window;
    OperationChain m_openings;
};

}  // namespace ulvox
