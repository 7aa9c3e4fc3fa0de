// The sockets of the hotspot fast lane: a LAN host serving one WebSocket on
// the temporary network, and a client that reaches such a host either
// through the shell's local proxy or from a source address on the joined
// network.
//
// Qt's WebSocket client can neither bind its source address nor write
// bytes before its handshake, so the client goes through a small forwarder
// in this process: the WebSocket connects to the forwarder on 127.0.0.1,
// and the forwarder opens the one allowed target (bound to the source
// address, or to the proxy with the "UXHP" preamble and the proxy secret
// first) and relays the bytes both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvoxen_app/links/fast_lane/hotspot_socket_contract.h"

class QTcpServer;
class QTcpSocket;

namespace ulvox {

class TimerFactory;

inline constexpr std::chrono::seconds kHotspotConnectTime{15};
inline constexpr const char* kHotspotConnectTimedOut = "Hotspot connection timed out";
inline constexpr char kHotspotProxyMagic[] = "UXHP";

// The one place a hotspot client may connect to.
struct HotspotSocketTarget {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> sourceAddress;
    std::shared_ptr<const SecretBytes> proxySecret;
};

// FormatError "Unexpected hotspot socket target" unless the scheme is
// "http", no proxy is asked for, and host and port are the target's.
void checkHotspotSocketTarget(const HotspotSocketTarget& target, const std::string& scheme, const std::string& host,
                              std::uint16_t port, bool viaProxy);

class HotspotForwarder : public QObject {
    Q_OBJECT
public:
    explicit HotspotForwarder(HotspotSocketTarget target, QObject* parent = nullptr);
    ~HotspotForwarder() override;

    // Listens on 127.0.0.1; StateError "Hotspot closed" when it cannot.
    void listen();
    // The local port of the one client the forwarder serves, 0 while it is
    // not connected yet. Any other local connection is closed unserved:
    // another program on the machine must neither reach the target through
    // the forwarder nor be sent the proxy secret. Until this is set, or the
    // port is known, connections wait (at most kWaitingClients).
    void expectClient(std::function<std::uint16_t()> localPort);
    static constexpr std::size_t kWaitingClients = 8;
    std::uint16_t port() const;
    // Opens the target for the client once its TCP connection is there.
    // FormatError "Unexpected hotspot socket target" for anything else.
    QTcpSocket* openTarget(const std::string& scheme, const std::string& host, std::uint16_t port);
    // Destroys every socket; later connections are refused.
    void abandon();
    bool abandoned() const { return m_abandoned; }

private:
    void onClient();
    // Serves the expected client once its port is known and closes the others.
    void settleClients();
    void serve(QTcpSocket* client);
    void onTargetConnected();
    void pump(QTcpSocket* from, QTcpSocket* to);

    HotspotSocketTarget m_target;
    QTcpServer* m_server;
    std::function<std::uint16_t()> m_expectedPort;
    std::vector<QPointer<QTcpSocket>> m_waiting;
    QTcpSocket* m_client = nullptr;
    QTcpSocket* m_outbound = nullptr;
    bool m_relaying = false;
    bool m_abandoned = false;
};

struct PlatformHotspotSocketsOptions {
    // Which addresses a host may listen on and a client may bind to.
    std::function<bool(const std::string&)> addressAllowed;
    // Tests only: the loopback address that stands for a hotspot address.
    std::function<std::string(const std::string&)> localAddressOf;
    LanInterfaceAddresses interfaceAddresses;
    bool listLoopbackAliases = false;
};

class PlatformHotspotSockets final : public HotspotSockets {
public:
    explicit PlatformHotspotSockets(TimerFactory& timers, PlatformHotspotSocketsOptions options = {});

    QCoro::Task<std::shared_ptr<FastLaneLink>> connect(std::string token, HotspotParameters host,
                                                       HotspotJoinedNetwork joined) override;
    QCoro::Task<std::shared_ptr<HotspotSocketHost>> listen(std::string token,
                                                           std::set<std::string> addresses) override;

private:
    std::string local(const std::string& address) const;

    TimerFactory& m_timers;
    PlatformHotspotSocketsOptions m_options;
};

// A link over one WebSocket: binary frames of 1 to 65536 bytes. Anything
// else from the peer ends the link.
class HotspotLink final : public FastLaneLink {
    Q_OBJECT
public:
    HotspotLink(std::shared_ptr<FrameLink> channel, std::shared_ptr<HotspotForwarder> forwarder = {});
    ~HotspotLink() override;

    QCoro::Task<void> write(Bytes frame) override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> ready() override;
    bool isReady() const override;
    // Why the link ended on its own, if a bad frame ended it.
    const std::string& failure() const { return m_failure; }

private:
    void onItem(const FrameLinkItem& item);

    std::shared_ptr<FrameLink> m_channel;
    std::shared_ptr<HotspotForwarder> m_forwarder;
    bool m_closed = false;
    std::string m_failure;
};

}  // namespace ulvox
