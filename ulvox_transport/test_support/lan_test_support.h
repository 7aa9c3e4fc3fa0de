// Helpers for the LAN tests: a raw HTTP client over a loopback TCP socket
// (optionally from a chosen 127.0.0.N address), which sends exactly the
// bytes a test gives it and reads the answers back; content streams that
// record how far the host pulled them; and a fixed list of interface
// addresses the tests can change.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/rendezvous.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/lan/lan_content.h"
#include "ulvox_transport/lan/lan_host.h"

namespace ulvox::test {

// Lets the event loop run for `duration` of real time (sockets move on).
inline QCoro::Task<void> spin(std::chrono::milliseconds duration) {
    static SystemTimerFactory realTimers;
    co_await sleep(realTimers, duration);
}

// Runs the event loop until `condition` holds; false after `limit` of real time.
inline QCoro::Task<bool> waitUntil(TimerFactory&, std::function<bool()> condition,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    static SystemTimerFactory realTimers;
    const auto deadline = realTimers.now() + limit;
    while (!condition()) {
        if (realTimers.now() >= deadline) co_return false;
        co_await sleep(realTimers, std::chrono::milliseconds(2));
    }
    co_return true;
}

// Waits, on real time, for a client process the test started to end while
// the event loop keeps serving the host it talks to; false while it still
// runs after `limit`. Polled like the socket waits below, never through
// QCoro 0.8's process wait: that one races the finished signal against its
// own time-out and can resume its coroutine a second time, into a freed
// frame. The poll ends before runTask's safety limit, so the coroutine never
// outlives the process object.
inline bool waitForExit(QProcess& process, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    static SystemTimerFactory realTimers;
    auto ended = waitUntil(realTimers, [&process] { return process.state() == QProcess::NotRunning; }, limit);
    return runTask(std::move(ended), limit + std::chrono::seconds(10));
}

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

class RawHttpClient {
public:
    // A `receiveBuffer` above 0 fixes the kernel's receive buffer, so that
    // a client that stops reading holds no more than that much there.
    RawHttpClient(const std::string& host, std::uint16_t port, const std::string& localAddress = {},
                  int receiveBuffer = 0) {
        if (!localAddress.empty() || receiveBuffer > 0) {
            m_socket.bind(QHostAddress(QString::fromStdString(localAddress.empty() ? host : localAddress)));
        }
        if (receiveBuffer > 0) m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBuffer);
        m_socket.connectToHost(QString::fromStdString(host), port);
        connected = runTask(waitConnected());
    }

    void send(const std::string& bytes) { m_socket.write(bytes.data(), static_cast<qint64>(bytes.size())); }

    // One answer; status 0 when the connection ended before a whole head.
    HttpReply read(bool head = false) { return runTask(readReply(head)); }

    HttpReply request(const std::string& bytes, bool head = false) {
        send(bytes);
        return read(head);
    }

    // True once the host has closed the connection (within a real-time limit).
    bool waitClosed() { return runTask(waitEnd()); }
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QTcpSocket& socket() { return m_socket; }
    // Everything received and not yet read as an answer.
    const QByteArray& pending() const { return m_buffer; }

    bool connected = false;

private:
    // The waits below poll the socket instead of awaiting QCoro 0.8's socket
    // waits: those resume their coroutine at the time-out and once more from
    // the signal queued just before it, into the freed frame.
    static TimerFactory& realTime() {
        static SystemTimerFactory timers;
        return timers;
    }

    QCoro::Task<bool> waitConnected() {
        // Unconnected again after connectToHost: the connection failed.
        auto settled = waitUntil(realTime(), [this] {
            const auto state = m_socket.state();
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        });
        co_await std::move(settled);
        co_return m_socket.state() == QAbstractSocket::ConnectedState;
    }

    QCoro::Task<bool> more() {
        auto arrived = waitUntil(realTime(), [this] {
            return m_socket.bytesAvailable() > 0 || m_socket.state() != QAbstractSocket::ConnectedState;
        });
        co_await std::move(arrived);
        if (m_socket.bytesAvailable() == 0) co_return false;
        m_buffer += m_socket.readAll();
        co_return true;
    }

    QCoro::Task<HttpReply> readReply(bool head) {
        HttpReply reply;
        qsizetype end = -1;
        while ((end = m_buffer.indexOf("\r\n\r\n")) < 0) {
            // Named: GCC 12 loses the awaiting coroutine when a task made in a
            // condition is awaited there (a crash, or it never resumes).
            auto reading = more();
            if (!co_await reading) co_return reply;
        }
        const auto headText = m_buffer.left(end).toStdString();
        m_buffer.remove(0, end + 4);
        std::size_t lineStart = 0;
        bool first = true;
        while (lineStart <= headText.size()) {
            auto lineEnd = headText.find("\r\n", lineStart);
            if (lineEnd == std::string::npos) lineEnd = headText.size();
            const auto line = headText.substr(lineStart, lineEnd - lineStart);
            if (first) {
                reply.status = std::stoi(line.substr(9, 3));
                first = false;
            } else if (const auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                reply.headers[name] = value;
            }
            lineStart = lineEnd + 2;
        }
        const auto length = reply.headers.contains("content-length") ? std::stoull(reply.headers["content-length"]) : 0;
        if (head || reply.status == 204) co_return reply;
        while (static_cast<std::uint64_t>(m_buffer.size()) < length) {
            auto reading = more();
            if (!co_await reading) break;
        }
        const auto taken = std::min<qsizetype>(m_buffer.size(), static_cast<qsizetype>(length));
        reply.body = m_buffer.left(taken).toStdString();
        m_buffer.remove(0, taken);
        co_return reply;
    }

    QCoro::Task<bool> waitEnd() {
        // Reads on meanwhile: the end comes behind what was sent before it.
        // The limit stays below runTask's, so that the wait ends first.
        auto ended = waitUntil(realTime(), [this] {
            if (m_socket.bytesAvailable() > 0) m_buffer += m_socket.readAll();
            return m_socket.state() != QAbstractSocket::ConnectedState;
        });
        const bool closed = co_await std::move(ended);
        if (m_socket.bytesAvailable() > 0) m_buffer += m_socket.readAll();
        co_return closed;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// A stream of fixed chunks, then its end (or a failure, or no end at all),
// that counts what the host pulled and whether it was given back.
class ScriptedByteStream final : public LanByteStream {
public:
    struct Script {
        std::deque<Bytes> chunks;
        // After the chunks: end (false) or wait for ever (true).
        bool endless = false;
        // Repeats this chunk for ever instead of the chunks above.
        std::optional<Bytes> repeat;
        int cancelFailures = 0;
        std::int64_t pulled = 0;
        int cancels = 0;
        int pendingReads = 0;
    };

    explicit ScriptedByteStream(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    QCoro::Task<std::optional<Bytes>> next() override {
        auto script = m_script;
        if (script->repeat) {
            script->pulled += static_cast<std::int64_t>(script->repeat->size());
            co_return Bytes(*script->repeat);
        }
        if (!script->chunks.empty()) {
            auto chunk = std::move(script->chunks.front());
            script->chunks.pop_front();
            script->pulled += static_cast<std::int64_t>(chunk.size());
            co_return chunk;
        }
        if (!script->endless) co_return std::nullopt;
        ++script->pendingReads;
        // Never answers: the host must cut the download without it.
        auto never = std::make_shared<ulvox::detail::Rendezvous<void>>();
        m_never = never;
        co_await ulvox::detail::Rendezvous<void>::awaitable(never);
        co_return std::nullopt;
    }

    QCoro::Task<void> cancel() override {
        ++m_script->cancels;
        if (m_never) m_never->setValue(ulvox::detail::Wake::queued);
        if (m_script->cancelFailures > 0) {
            --m_script->cancelFailures;
            throw StateError("Source would not let go");
        }
        co_return;
    }

private:
    std::shared_ptr<Script> m_script;
    std::shared_ptr<ulvox::detail::Rendezvous<void>> m_never;
};

inline LanStreamContent scriptedStream(std::int64_t length, std::shared_ptr<ScriptedByteStream::Script> script) {
    return LanStreamContent(length, [script] { return std::make_unique<ScriptedByteStream>(script); });
}

// Interface addresses a test changes between refreshes.
struct FakeInterfaces {
    std::vector<std::string> addresses;
    LanInterfaceAddresses operation() {
        // A copy: QCoro 0.8 moves out of a returned lvalue.
        return [this]() -> QCoro::Task<std::vector<std::string>> { co_return std::vector<std::string>(addresses); };
    }
};

inline std::string httpGet(const std::string& target, const std::string& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

inline std::string upgradeRequest(const std::string& path, const std::string& extra = {}) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

}  // namespace ulvox::test
