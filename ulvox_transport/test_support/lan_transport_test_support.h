// Helpers for the LAN transport tests: a device with its transport hosting
// on its own 127.0.0.N address, the refusals the transport logs, and a raw
// WebSocket client from a chosen address that sends exactly the frames a
// test gives it and reads the close frame it gets back.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QLoggingCategory>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/test_support/lan_test_support.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox::test {

// The transport's log lines of refused connections, in order.
class LanRefusalLog : public CategoryRefusalLog {
public:
    LanRefusalLog() : CategoryRefusalLog("ulvox.lan", {"incoming connection refused: "}, true) {}
};

// A device with its transport, hosting on `address` once host() ran.
struct LanDevice {
    LanDevice(TimerFactory& timers, const std::string& name, std::string hostAddress,
              LanTransportOptions options = {})
        : device(name), address(std::move(hostAddress)) {
        interfaces.addresses = {address};
        options.interfaceAddresses = interfaces.operation();
        options.listLoopbackAliases = true;
        transport = std::make_unique<LanTransport>(
            timers, [this] { return canConnect; }, device.device, [this] { return inPerson; },
            [this] { return device.privateProfile; }, [this] { return device.discovery; },
            [this] { return device.publicProfile; }, std::move(options));
        QObject::connect(transport.get(), &LanTransport::sessionOpened,
                         [this](QPointer<SecureSession> session) { sessions.push_back(session); });
    }

    // The device's address on its host's port, once the host listens there.
    // The host keeps a port another program holds on the address when it
    // found no free one (it then serves the address no more): a connection
    // to it would reach that program, so the test is stopped here instead.
    std::string hostAndPort() const {
        const auto* host = transport->lanHost();
        const auto bound = host ? host->boundAddresses() : std::vector<std::string>{};
        if (std::find(bound.begin(), bound.end(), address) == bound.end()) {
            throw StateError("the host does not listen on " + address);
        }
        return address + ":" + std::to_string(*transport->port());
    }

    TestDevice device;
    std::string address;
    FakeInterfaces interfaces;
    bool canConnect = true;
    bool inPerson = false;
    std::unique_ptr<LanTransport> transport;
    std::vector<QPointer<SecureSession>> sessions;
};

// A WebSocket client on a raw socket from a chosen local address.
class LanWebSocketClient {
public:
    LanWebSocketClient(const std::string& host, std::uint16_t port, const std::string& from = {},
                       const std::string& path = "/ulvox/v1")
        : m_http(host, port, from) {
        upgraded = m_http.request(upgradeRequest(path)).status == 101;
    }

    void sendBinary(const Bytes& payload) { send(0x82, payload); }
    // Bytes as they are, frames or not.
    void sendRaw(const std::string& bytes) { m_http.send(bytes); }
    void sendText(const std::string& text) { send(0x81, Bytes(text.begin(), text.end())); }

    // The code and reason of the close frame the host sent, or none when
    // the connection ended without one.
    std::optional<std::pair<int, std::string>> readClose() {
        m_http.waitClosed();
        const auto& bytes = m_http.pending();
        for (qsizetype at = 0; at + 2 <= bytes.size();) {
            const auto opcode = static_cast<std::uint8_t>(bytes[at]) & 0x0f;
            std::size_t length = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7f;
            qsizetype start = at + 2;
            if (length == 126) {
                length = static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8 |
                         static_cast<std::uint8_t>(bytes[at + 3]);
                start += 2;
            }
            if (opcode == 0x8 && length >= 2) {
                const int code = static_cast<std::uint8_t>(bytes[start]) << 8 | static_cast<std::uint8_t>(bytes[start + 1]);
                return std::make_pair(code, bytes.mid(start + 2, static_cast<qsizetype>(length) - 2).toStdString());
            }
            at = start + static_cast<qsizetype>(length);
        }
        return std::nullopt;
    }
    bool isOpen() const { return m_http.isOpen(); }

    bool upgraded = false;

private:
    void send(std::uint8_t opcode, const Bytes& payload) {
        std::string frame;
        frame.push_back(static_cast<char>(opcode));
        if (payload.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | payload.size()));
        } else if (payload.size() < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(payload.size() >> 8));
            frame.push_back(static_cast<char>(payload.size() & 0xff));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
        }
        // A zero mask leaves the payload as it is.
        frame.append(4, '\0');
        frame.append(payload.begin(), payload.end());
        m_http.send(frame);
    }

    RawHttpClient m_http;
};

// A session commit as its first frame, with a LAN admission map.
inline Bytes lanCommitFrame(const Value& hash, std::optional<ValueMap> admission) {
    ValueMap control{{"type", "commit"}, {"version", 4}, {"hash", hash}};
    if (admission) control.set("lanAdmission", *admission);
    return BinaryCodec::frame(BinaryFrameType::sessionControl, BinaryCodec::encodeMap(control));
}

}  // namespace ulvox::test
