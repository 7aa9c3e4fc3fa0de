// The relay tests' network: a resolver that answers fixed (public) addresses
// for any name, and a connector that records where the socket meant to go
// and connects to a server on loopback instead, trusting the test's CA.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QSslCertificate>
#include <QSslSocket>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ulvox_transport/nostr/private_internet_socket.h"

namespace ulvox::test {

// Spins the real event loop (a loopback connection, a peer process) until
// the condition holds; the limit only catches a hang.
inline bool waitForLoopback(const std::function<bool()>& condition, int limitMs = 15000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

class LoopbackRelayNetwork : public transport::RelayNetwork {
public:
    void lookup(const QString& host, QObject* context, std::function<void(QList<QHostAddress>)> done) override {
        looked.push_back(host);
        QMetaObject::invokeMethod(context, [this, done = std::move(done)] { done(addresses); }, Qt::QueuedConnection);
    }
    void connect(QSslSocket& socket, const QHostAddress& address, std::uint16_t port, const QString& peerName) override {
        connected.push_back({address, port, peerName});
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), target, peerName);
    }
    std::optional<QList<QSslCertificate>> trustAnchors() const override { return anchors; }

    struct Connection {
        QHostAddress address;
        std::uint16_t port;
        QString peerName;
    };
    QList<QHostAddress> addresses{QHostAddress(QStringLiteral("10.0.0.5")), QHostAddress(QStringLiteral("5.6.7.8"))};
    std::uint16_t target = 0;
    QList<QSslCertificate> anchors;
    std::vector<QString> looked;
    std::vector<Connection> connected;
};

}  // namespace ulvox::test
