#include "ulvoxen_app/transport_service/testing/bed/testbed_lan_relay.h"

#include <algorithm>
#include <utility>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "ulvox_protocol/errors.h"

namespace ulvox {

TestbedLanRelay::TestbedLanRelay(std::string hostAddress, std::uint16_t hostPort)
    : m_hostAddress(std::move(hostAddress)), m_hostPort(hostPort), m_server(new QTcpServer(this)) {
    if (!m_server->listen(QHostAddress::LocalHost, 0)) throw StateError("Testbed LAN relay cannot listen");
    connect(m_server, &QTcpServer::newConnection, this, [this] { accept(); });
}

TestbedLanRelay::~TestbedLanRelay() { close(); }

std::uint16_t TestbedLanRelay::port() const { return m_server->serverPort(); }

void TestbedLanRelay::accept() {
    while (QTcpSocket* inbound = m_server->nextPendingConnection()) {
        inbound->setParent(this);
        if (m_cut) {
            ++m_refused;
            inbound->abort();
            inbound->deleteLater();
            continue;
        }
        auto* outbound = new QTcpSocket(this);
        // A wire between two devices holds nothing back: without no-delay the
        // relay's own sockets added Nagle's wait to every reply they carried.
        // A socket takes options only once it has a connection: the outbound
        // one is set when it connects, else the option is silently dropped.
        inbound->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(outbound, &QTcpSocket::connected, outbound,
                [outbound] { outbound->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        m_pipes.push_back(Pipe{inbound, outbound});
        // Bytes written before the host answers wait in the socket's buffer.
        connect(inbound, &QTcpSocket::readyRead, outbound,
                [inbound, outbound] { outbound->write(inbound->readAll()); });
        connect(outbound, &QTcpSocket::readyRead, inbound,
                [inbound, outbound] { inbound->write(outbound->readAll()); });
        connect(inbound, &QTcpSocket::disconnected, this, [this, inbound] { drop(inbound); });
        connect(outbound, &QTcpSocket::disconnected, this, [this, outbound] { drop(outbound); });
        connect(outbound, &QTcpSocket::errorOccurred, this, [this, outbound] { drop(outbound); });
        outbound->connectToHost(QString::fromStdString(m_hostAddress), m_hostPort);
    }
}

std::vector<QTcpSocket*> TestbedLanRelay::openSockets() const {
    std::vector<QTcpSocket*> sockets;
    for (const Pipe& pipe : m_pipes) {
        sockets.push_back(pipe.inbound);
        sockets.push_back(pipe.outbound);
    }
    return sockets;
}

void TestbedLanRelay::drop(QTcpSocket* either) {
    const auto found = std::find_if(m_pipes.begin(), m_pipes.end(), [either](const Pipe& pipe) {
        return pipe.inbound == either || pipe.outbound == either;
    });
    if (found == m_pipes.end()) return;
    const Pipe pipe = *found;
    m_pipes.erase(found);
    // What one side already sent still reaches the other before it closes.
    if (pipe.inbound->bytesAvailable() > 0) pipe.outbound->write(pipe.inbound->readAll());
    if (pipe.outbound->bytesAvailable() > 0) pipe.inbound->write(pipe.outbound->readAll());
    for (QTcpSocket* socket : {pipe.inbound, pipe.outbound}) {
        socket->disconnect(this);
        socket->disconnectFromHost();
        socket->deleteLater();
    }
}

void TestbedLanRelay::setCut(bool cut) {
    m_cut = cut;
    if (!cut) return;
    const std::vector<Pipe> open = std::exchange(m_pipes, {});
    for (const Pipe& pipe : open) {
        for (QTcpSocket* socket : {pipe.inbound, pipe.outbound}) {
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
        }
    }
}

void TestbedLanRelay::close() {
    m_server->close();
    setCut(true);
    m_cut = false;
}

}  // namespace ulvox
