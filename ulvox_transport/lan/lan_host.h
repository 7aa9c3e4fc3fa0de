// LanHost: the small HTTP server behind every listener the application opens
// on the local network. A host binds one TCP listener per usable private
// address, all on one port, answers only clients whose address is private,
// upgrades WebSocket requests on exactly one session path and hands each
// upgraded socket to its owner, answers GET and HEAD from content callbacks
// (in memory or streamed with a declared length) and, in monitor mode,
// serves nothing but the browser monitor's POST endpoint.
//
// The host reads every request head itself (bounded in size, field count
// and time), so it can refuse an upgrade (403, 429) before a WebSocket
// exists and stream downloads with back-pressure; an accepted upgrade goes
// to Qt's WebSocket server with the request still unread. Qt WebSockets
// negotiates no per-message compression, so no path offers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_transport/lan/lan_content.h"

namespace ulvox {

class BrowserMonitorHttpEndpoint;
class TimerFactory;
class WebSocketFrameLink;
template <typename T>
class SharedResult;

// The largest message a LAN WebSocket carries: the first frame of a LAN
// session may take 65536 bytes, and every LAN socket reads just above that,
// so the session's own checks answer before Qt buffers anything larger.
inline constexpr std::uint64_t kLanLargestMessage = 65536;

// Receives each upgraded socket with the remote address; owns it from then on.
using LanSocketHandler = std::function<void(std::unique_ptr<WebSocketFrameLink>, std::string remoteAddress)>;
// The candidate local addresses, as text.
using LanInterfaceAddresses = std::function<QCoro::Task<std::vector<std::string>>()>;

struct LanHostOptions {
    LanSocketHandler onSocket;
    // When given: not empty, each entry its own private bind form.
    std::optional<std::set<std::string>> bindAddresses;
    LanContentCallback content;
    LanStreamContentCallback streamContent;
    std::shared_ptr<const BrowserMonitorHttpEndpoint> monitorEndpoint;
    // "/ulvox/v1", or "/ulvox/v1/" and a 24-character token.
    std::string path = "/ulvox/v1";
    // 0: the kernel picks one port for all addresses. When a picked port
    // is in use on a later address, the host lets go of it and listens on
    // another one; a port given here, or one already advertised, is kept.
    std::uint16_t port = 0;
    // Default: the machine's interfaces (systemLanAddresses).
    LanInterfaceAddresses interfaceAddresses;
    // Tests only: the client address the host sees for a peer address, so
    // that the private-network rule can be seen from loopback.
    std::function<std::string(const std::string&)> remoteAddressOf;
    // Tests only: addresses() also lists bound 127.0.0.N other than
    // 127.0.0.1, so that hosts on 127.0.0.2 and up can find each other.
    bool listLoopbackAliases = false;
    // Tests only: told each port the kernel picks, once the first listener
    // holds it and before the other addresses bind on it, so that a test
    // can take the port on one of them first.
    std::function<void(std::uint16_t)> portPicked;
    // Connections held at once (HTTP, in their handshake, or upgraded and
    // still connected), in all and from one address: one past either is
    // closed as it comes, so that idle clients cannot take every descriptor
    // of the process.
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerAddress = 32;
    // How long the listeners stop accepting once the process or the system
    // has no descriptor left; they accept again after it.
    std::chrono::milliseconds acceptPause{1000};
    // Unsent bytes past which an upgraded connection whose own input made
    // them grow (pongs, answers) is cut once it reads none of them while it
    // sends on (lan_reply_bound.h).
    std::int64_t maxQueuedBytes = 262144;
    // Control frames a WebSocket client may send within the window; one
    // more closes it (1008), as an unmasked frame does (1002).
    int maxControlFrames = 64;
    std::chrono::milliseconds controlWindow{1000};
};

class LanHost : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kDefaultPath = "/ulvox/v1";
    static constexpr std::chrono::milliseconds kIdleTimeout{8000};
    static constexpr std::chrono::milliseconds kBodySilence{8000};
    static constexpr std::size_t kMaxMonitorBody = 65536;
    static constexpr std::size_t kMinMonitorBody = 69;
    static constexpr int kMaxMonitorPosts = 2;
    static constexpr const char* kMonitorNeedsOwnAddress = "Browser monitor needs its own private address";
    static constexpr const char* kListenerUnavailable = "Local listener unavailable";

    // Validates the options (ArgumentError naming `path` or `bindAddresses`,
    // or kMonitorNeedsOwnAddress), binds the wanted addresses once, and
    // answers the host; when that first refresh fails the host is closed and
    // the failure passes on.
    static QCoro::Task<std::unique_ptr<LanHost>> start(TimerFactory& timers, LanHostOptions options);

    // The addresses of the machine's LAN interfaces: loopback included,
    // link-local only when `linkLocal`, without duplicates.
    static std::vector<std::string> systemLanAddresses(bool linkLocal);

    ~LanHost() override;

    // Refreshes the bound addresses, then the WebSocket URI of each bound
    // address that is not loopback, in binding order. Empty once closed.
    QCoro::Task<std::vector<std::string>> addresses();
    // Closes once: cuts open connections and downloads, waits for requests
    // in progress, and fails with the first failure; a failed close can be
    // called again. The host stays closed.
    SharedResult<void> close();

    bool isClosed() const;
    // 0 until the first listener is bound.
    std::uint16_t port() const;
    // Requests being answered now.
    int activeRequests() const;
    // Connections being served as HTTP (neither ended nor upgraded).
    std::size_t httpConnections() const;
    // Every connection the host counts against its limits.
    std::size_t openConnections() const;
    // The local addresses with a listener, in binding order.
    std::vector<std::string> boundAddresses() const;
    // The WebSocket URI of the listener on 127.0.0.1, which addresses()
    // leaves out; none while that listener is not bound or once closed.
    // Two instances on one machine without a network reach each other here.
    std::optional<std::string> loopbackAddress() const;
    // Downloads in progress and downloads whose input could not be given back.
    std::size_t streamResponses() const;
    // Told each time the host waits for a client to read what it was sent:
    // a download that has filled the socket, or answers to pipelined
    // requests left unread past the front's bound.
    void setClientStalledObserver(std::function<void()> observer);

Q_SIGNALS:
    void activeRequestsChanged(int count);

private:
    class Impl;
    LanHost(TimerFactory& timers, LanHostOptions options);

    std::unique_ptr<Impl> d;
};

}  // namespace ulvox
