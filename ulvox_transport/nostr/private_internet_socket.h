// The relay socket: one secure WebSocket to one Nostr relay. It resolves
// the relay's name, connects to the first resolved address the public
// address rule allows (exactly that address, no proxy), runs TLS with the
// relay's host name against the trust anchors, makes its own upgrade
// request (no redirect followed, a bounded answer head), and passes every
// received byte through the input budget before its own framer sees it.
// The whole opening, answer included, is bounded by the connection limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"

class QSslSocket;

namespace ulvox::transport {

inline constexpr const char* kPrivateInternetSocketRetired = "Private internet socket retired";
inline constexpr const char* kRelayConnectionTimedOut = "Secure relay connection timed out";
inline constexpr const char* kRelaySocketNotOpen = "Secure relay socket is not open";
inline constexpr const char* kInvalidPrivateRelayEndpoint = "Invalid private relay endpoint";

// Work of a socket went on after its owner stopped wanting it, or after
// the socket began closing.
class PrivateInternetSocketRetired : public StateError {
public:
    PrivateInternetSocketRetired() : StateError(kPrivateInternetSocketRetired) {}
};

// A socket or TLS failure of the relay connection, with the platform's text.
class RelaySocketError : public Error {
public:
    using Error::Error;
};

class PrivateInternetSocket : public QObject {
    Q_OBJECT
public:
    ~PrivateInternetSocket() override;

    // Completes once the WebSocket is open while the socket is not closing
    // and its owner still wants it; fails with PrivateInternetSocketRetired
    // or the opening's error.
    virtual SharedResult<void> ready() = 0;
    // One text message; StateError kRelaySocketNotOpen unless open.
    virtual void send(const std::string& text) = 0;
    // Closes once (1001 when open); every call returns the same close, which
    // completes once the TLS connection is closed.
    virtual SharedResult<void> close() = 0;

Q_SIGNALS:
    // One whole message of an unfragmented, unmasked frame within the limit.
    void messageReceived(QByteArray payload, bool text);
    // The message stream ended (the relay closed, the socket refused a
    // frame, an error, or close); once.
    void ended();
};

// Where the socket reaches the network: name resolution, the TCP and TLS
// connection to one address, the address rule and the trust anchors.
class RelayNetwork {
public:
    virtual ~RelayNetwork();
    // Calls `done` in `context`'s thread with the addresses in the
    // resolver's order (none on failure); not at all once `context` is gone.
    virtual void lookup(const QString& host, QObject* context, std::function<void(QList<QHostAddress>)> done) = 0;
    // Starts the encrypted connection to exactly this address and port with
    // `peerName` for SNI and certificate verification.
    virtual void connect(QSslSocket& socket, const QHostAddress& address, std::uint16_t port,
                         const QString& peerName) = 0;
    // The public address rule by default.
    virtual bool isPublic(const QHostAddress& address) const;
    // The system's trust store by default.
    virtual std::optional<QList<QSslCertificate>> trustAnchors() const;
};

// The system's resolver and connector.
class SystemRelayNetwork : public RelayNetwork {
public:
    void lookup(const QString& host, QObject* context, std::function<void(QList<QHostAddress>)> done) override;
    void connect(QSslSocket& socket, const QHostAddress& address, std::uint16_t port,
                 const QString& peerName) override;
};

struct RelaySocketSettings {
    std::shared_ptr<RelayNetwork> network;
    // Outlives every socket made with it.
    TimerFactory* timers = nullptr;
    // Masks and upgrade keys; the secure random source when empty.
    std::function<void(std::span<std::uint8_t>)> random;
    std::chrono::milliseconds connectionLimit{20000};
    std::chrono::milliseconds handshakeLimit{10000};
    std::chrono::milliseconds closeWait{5000};
};

// A new socket for a "wss" address; the opening starts at once. `current`
// answers whether the owner still wants the connection.
std::shared_ptr<PrivateInternetSocket> openPrivateInternetSocket(const std::string& address,
                                                                 std::function<bool()> current,
                                                                 RelaySocketSettings settings);

}  // namespace ulvox::transport
