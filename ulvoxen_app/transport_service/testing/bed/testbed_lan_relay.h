// TestbedLanRelay: the LAN from one bed device to another device's host, as
// the bed lets it through. A listener on 127.0.0.1 (any free port) pipes each
// connection to the host's own address and port. While the LAN between the
// two is cut, it refuses new connections (accepts and closes them at once)
// and drops the open ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace ulvox {

class TestbedLanRelay final : public QObject {
public:
    TestbedLanRelay(std::string hostAddress, std::uint16_t hostPort);
    ~TestbedLanRelay() override;

    std::uint16_t port() const;
    const std::string& hostAddress() const { return m_hostAddress; }
    std::uint16_t hostPort() const { return m_hostPort; }

    bool cut() const { return m_cut; }
    // Cutting drops every open connection.
    void setCut(bool cut);
    // Connections piped now.
    std::size_t openConnections() const { return m_pipes.size(); }
    // Connections refused because the LAN was cut.
    std::size_t refusedConnections() const { return m_refused; }
    // Both sockets of every open connection, inbound first (for checks on
    // what the relay's wire adds).
    std::vector<QTcpSocket*> openSockets() const;
    // Stops listening and drops every connection.
    void close();

private:
    struct Pipe {
        QTcpSocket* inbound = nullptr;
        QTcpSocket* outbound = nullptr;
    };

    void accept();
    void drop(QTcpSocket* either);

    std::string m_hostAddress;
    std::uint16_t m_hostPort;
    QTcpServer* m_server;
    bool m_cut = false;
    std::size_t m_refused = 0;
    std::vector<Pipe> m_pipes;
};

}  // namespace ulvox
