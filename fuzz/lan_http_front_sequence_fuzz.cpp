// Drives the LAN host's HTTP front over a loopback connection with what a
// hostile client on the local network may send after or instead of a
// request head: bodies of any declared length, pipelined requests, upgrades,
// pieces of any size, and silences on virtual time.
//
// Input: steps, each a byte whose low two bits choose it, then what it
// needs:
//   0 bytes as they are: a length byte, then them
//   1 a request head: a byte choosing the method, target and headers (bit 0
//     a body length header of the next byte, bit 1 keep-alive, bit 2 an
//     upgrade, bit 3 chunked), then that many body bytes
//   2 a byte times one second of virtual time passes
//   3 the client reads what arrived
// Promises: the first answer starts with an HTTP/1.1 status line (or a
// close frame for a client that upgraded and sent frames early); once the
// client has gone the host holds no request; and the host answers the next
// client's ordinary request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/link/web_socket_frame_link.h"

namespace {

namespace lan_http_front_sequence_fuzz {

using ulvox::Bytes;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

ulvox::VirtualTimerFactory& timers() {
    static ulvox::VirtualTimerFactory factory;
    return factory;
}

// Loopback traffic is in the peer's socket once write() returns: a few
// rounds of the loop deliver it.
void pump() {
    for (int round = 0; round < 4; ++round) ulvox::VirtualTimerFactory::settle();
}

void settled(QCoro::Task<void> task) {
    auto result = ulvox::SharedResult<void>::fromTask(std::move(task));
    for (int round = 0; round < 1000 && !result.isFinished(); ++round) pump();
    require(result.isFinished() && !result.isFailed());
}

QCoro::Task<void> startInto(std::unique_ptr<ulvox::LanHost>& into, ulvox::LanHostOptions options) {
    auto starting = ulvox::LanHost::start(timers(), std::move(options));
    into = co_await starting;
}

// One host for the whole run, on 127.0.0.1; an upgraded link it hands
// over is dropped at once, which closes it.
ulvox::LanHost& host() {
    static std::unique_ptr<ulvox::LanHost> started = [] {
        ulvox::LanHostOptions options;
        options.interfaceAddresses = []() -> QCoro::Task<std::vector<std::string>> {
            co_return std::vector<std::string>{"127.0.0.1"};
        };
        options.content = [](QUrl uri) -> QCoro::Task<std::optional<ulvox::LanContent>> {
            if (uri.path() == QStringLiteral("/missing")) co_return std::nullopt;
            co_return ulvox::LanContent{ulvox::toBytes(uri.path().toStdString()), "text/plain"};
        };
        options.onSocket = [](std::unique_ptr<ulvox::WebSocketFrameLink>, std::string) {};
        std::unique_ptr<ulvox::LanHost> lan;
        settled(startInto(lan, std::move(options)));
        return lan;
    }();
    return *started;
}

const char* const kTargets[] = {"/", "/missing", "/ulvox/v1", "/a%00b", "/../../etc/passwd", "*"};
const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "OPTIONS", "BREW"};

std::string requestHead(std::uint8_t choice, std::uint8_t flags, std::uint8_t bodyLength) {
    std::string head = std::string(kMethods[choice % 6]) + " " + kTargets[choice / 6 % 6] + " HTTP/1.1\r\n";
    head += "Host: 127.0.0.1\r\n";
    if ((flags & 1) != 0) head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    head += (flags & 2) != 0 ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    if ((flags & 4) != 0) {
        head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    }
    if ((flags & 8) != 0) head += "Transfer-Encoding: chunked\r\n";
    return head + "\r\n";
}

// What arrived starts with a status line, or with a WebSocket close frame
// once the client asked for an upgrade: the host cuts a client that sends
// frames before the upgrade's answer (which it must wait for) with 1002 at
// once. The answers after the first are not followed: an answer to HEAD
// names a length it does not send.
void requireFirstAnswer(const QByteArray& received, const QByteArray& sent) {
    if (received.isEmpty()) return;
    if (static_cast<unsigned char>(received.front()) == 0x88 && sent.toLower().contains("upgrade")) return;
    require(received.startsWith(QByteArray("HTTP/1.1 ").left(received.size())));
}

}  // namespace lan_http_front_sequence_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lan_http_front_sequence_fuzz;
    if (size > 4096) return 0;
    ulvox::fuzz::quietApplication();
    auto& lan = host();
    FuzzInput input(data, size);
    QByteArray received;
    QByteArray sent;
    {
        QTcpSocket client;
        client.connectToHost(QHostAddress(QHostAddress::LocalHost), lan.port());
        require(client.waitForConnected(5000));
        pump();
        for (int step = 0; step < 32 && !input.rest().empty(); ++step) {
            const auto operation = input.byte();
            switch (operation % 4) {
                case 0: {
                    const Bytes bytes = input.bytes(input.byte());
                    sent.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
                    client.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
                    break;
                }
                case 1: {
                    const auto choice = input.byte();
                    const auto flags = input.byte();
                    const auto bodyLength = input.byte();
                    std::string request = requestHead(choice, flags, bodyLength);
                    request += ulvox::toString(input.bytes(bodyLength));
                    sent.append(request.data(), static_cast<qsizetype>(request.size()));
                    client.write(request.data(), static_cast<qint64>(request.size()));
                    break;
                }
                case 2: timers().advance(std::chrono::seconds(input.byte())); break;
                default: received += client.readAll(); break;
            }
            client.flush();
            pump();
        }
        received += client.readAll();
        client.abort();
    }
    requireFirstAnswer(received, sent);
    // The host lets go of the connection once it sees it gone, within its
    // idle time at the latest.
    for (int round = 0; round < 20 && lan.activeRequests() > 0; ++round) {
        timers().advance(std::chrono::seconds(1));
        pump();
    }
    require(lan.activeRequests() == 0);

    // And it serves the next client.
    QTcpSocket next;
    next.connectToHost(QHostAddress(QHostAddress::LocalHost), lan.port());
    require(next.waitForConnected(5000));
    const QByteArray get = "GET /still HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    next.write(get);
    next.flush();
    QByteArray answer;
    for (int round = 0; round < 1000 && !answer.contains("/still"); ++round) {
        pump();
        answer += next.readAll();
        if (next.state() != QAbstractSocket::ConnectedState && next.bytesAvailable() == 0) break;
    }
    require(answer.startsWith("HTTP/1.1 200"));
    next.abort();
    pump();
    return 0;
}
