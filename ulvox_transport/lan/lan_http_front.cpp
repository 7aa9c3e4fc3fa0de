// The request front of a LAN host: one coroutine per TCP connection.
#include "ulvox_transport/lan/lan_http_front.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <QHostAddress>
#include <QString>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocketServer>
#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/lan_address_policy.h"
#include "ulvox_transport/lan/lan_host_state.h"
#include "ulvox_transport/lan/lan_http_exchange.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_frame_gate.h"
#include "ulvox_transport/lan/lan_monitor_exchange.h"
#include "ulvox_transport/lan/lan_reply_bound.h"
#include "ulvox_transport/lan/lan_socket_io.h"
#include "ulvox_transport/lan/lan_stream_response.h"
#include "ulvox_transport/link/web_socket_limits.h"

namespace ulvox {
namespace {

// Why no head came: the client went, it stayed silent, or it sent no head.
enum class LanHeadMissing { closed, timedOut };
using LanHeadOutcome = std::variant<HttpRequestHead, LanHeadMissing, FormatError>;

// Peeks until a whole head is buffered: the head stays unread, so an
// upgrade can go to the WebSocket server as it came.
QCoro::Task<LanHeadOutcome> peekLanHead(LanHostState& state, QPointer<QTcpSocket> socket, CancellationToken token) {
    // One deadline covers the whole head, so a client that trickles bytes gains no time: if its
    // first bytes come after 5000 ms, 3000 ms are left for the rest.
    const auto deadline = state.timers.now() + LanHost::kIdleTimeout;
    std::int64_t known = 0;
    while (true) {
        if (!socket) co_return LanHeadOutcome(LanHeadMissing::closed);
        const auto available = socket->bytesAvailable();
        // known is the byte count already searched without finding an end. Peeked bytes stay
        // buffered, so the search starts from the first byte again, and just when more has
        // arrived.
        if (available > known) {
            const auto peeked =
                socket->peek(std::min<qint64>(available, static_cast<qint64>(HttpRequestHead::kMaxHeadBytes)));
            const ByteView view(reinterpret_cast<const std::uint8_t*>(peeked.constData()),
                                static_cast<std::size_t>(peeked.size()));
            try {
                const auto end = HttpRequestHead::findEnd(view);
                if (end) co_return LanHeadOutcome(HttpRequestHead::read(view.first(*end)));
            } catch (const FormatError& error) {
                co_return LanHeadOutcome(error);
            }
            known = available;
        }
        const auto left = deadline - state.timers.now();
        if (left <= std::chrono::milliseconds::zero()) co_return LanHeadOutcome(LanHeadMissing::timedOut);
        const auto waited = co_await waitLanReadable(socket.data(), state.timers, left, token, known);
        if (waited == LanSocketWait::timedOut) co_return LanHeadOutcome(LanHeadMissing::timedOut);
        // A client may send the rest of its head and close at once. Bytes beyond known are
        // therefore searched once more before the connection counts as closed.
        if (waited == LanSocketWait::closed && (!socket || socket->bytesAvailable() <= known)) {
            co_return LanHeadOutcome(LanHeadMissing::closed);
        }
    }
}

// All three conditions must hold. A POST with the same upgrade headers is treated as an ordinary
// request and ends in answerContent's 404.
bool isLanUpgradeRequest(const HttpRequestHead& head) {
    return head.method() == "GET" && head.hasToken("upgrade", "websocket") && head.hasToken("connection", "upgrade");
}

// Ends a connection in the way its last request asked for. A handed-over socket is left alone
// because the WebSocket server has it now, a cut drops unsent bytes, and a plain close lets them
// drain for at most kIdleTimeout.
void endLanConnection(QPointer<LanHostTimers> timers, QPointer<QTcpSocket> socket, LanAfterRequest after) {
    if (!socket || after == LanAfterRequest::handedOver) return;
    if (after == LanAfterRequest::cut) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Written answers go out before the connection closes.
    QObject::connect(socket.data(), &QAbstractSocket::disconnected, socket.data(), &QObject::deleteLater);
    socket->disconnectFromHost();
    // A socket that was already unconnected emits no disconnected signal, so the connection made
    // above would not delete it.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // Without the host's timers no grace can run: what the kernel does not
    // take now is dropped.
    if (!timers) {
        socket->flush();
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A client that reads none of them would keep the connection, out of
    // every table that bounds connections, and what is queued for it: it
    // is cut after the idle time. The timer goes with the socket, or with
    // the host's timers when they go first: the connection is cut then.
    const QPointer<Timer> grace = timers->factory().createSingleShot(LanHost::kIdleTimeout).release();
    grace->setParent(socket.data());
    QObject::connect(grace, &Timer::fired, socket.data(), [socket] {
        if (socket) socket->abort();
    });
    // The timer must go before its factory does. Aborting the socket then emits disconnected,
    // which leads to its deletion. With the socket as context, this handler also ends when the
    // socket goes first, and the QPointer is null if the timer has gone already.
    QObject::connect(timers.data(), &QObject::destroyed, socket.data(), [socket, grace] {
        delete grace.data();
        if (socket) socket->abort();
    });
    grace->start();
}

}  // namespace

std::string lanPeerText(const QTcpSocket& socket) {
    const auto address = socket.peerAddress();
    if (address.isNull()) return {};
    // A client of an IPv6 listener may come as an IPv4-mapped address.
    bool mapped = false;
    const auto ipv4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(ipv4).toString().toStdString();
    return address.toString().toStdString();
}

// Takes exactly length bytes from the socket and leaves what follows for the next request. A null
// into discards them. It returns false once stillWanted says no, with the rest unread, and throws
// on silence or a lost connection. A length of 0 returns true without waiting or asking.
QCoro::Task<bool> readLanBody(LanHostState& state, QTcpSocket* socket, std::uint64_t length, Bytes* into,
                              std::function<bool()> stillWanted, CancellationToken token) {
    QPointer<QTcpSocket> guarded(socket);
    std::uint64_t left = length;
    char buffer[16384];
    while (left > 0) {
        // The limit is on silence, not on the whole body: every wait starts a new kBodySilence
        // period.
        const auto waited = co_await waitLanReadable(guarded.data(), state.timers, LanHost::kBodySilence, token);
        if (waited == LanSocketWait::timedOut) throw TimeoutError("Request body timed out");
        // A closed connection may still hold buffered body bytes, so it is the empty buffer that
        // counts as lost, not the closing itself.
        if (!guarded || guarded->bytesAvailable() == 0) throw StateError("Connection closed");
        while (left > 0 && guarded->bytesAvailable() > 0) {
            // With 40000 bytes left and all of them buffered, the reads ask for 16384, 16384 and
            // then 7232, never past the end of the body.
            const auto want = static_cast<qint64>(std::min<std::uint64_t>(left, sizeof(buffer)));
            const auto got = guarded->read(buffer, want);
            if (got <= 0) throw StateError("Connection closed");
            if (into) into->insert(into->end(), buffer, buffer + got);
            left -= static_cast<std::uint64_t>(got);
        }
        if (stillWanted && !stillWanted()) co_return false;
    }
    co_return true;
}

// Runs a connection from its first byte to its end. Each pass drains old answers, peeks one head
// and answers it before the next head is looked at, so pipelined requests are answered in order.
// Every way out of the loop leaves its verdict in after, which endLanConnection carries out.
QCoro::Task<void> LanHttpFront::serve(LanHostState& state, QTcpSocket* rawSocket, CancellationToken token) {
    QPointer<QTcpSocket> socket(rawSocket);
    state.connections.push_back(socket);
    state.headless.push_back(socket);
    const auto headSeen = [&state, &socket] {
        std::erase_if(state.headless, [&socket](const QPointer<QTcpSocket>& held) { return !held || held == socket; });
    };
    // With a bounded read buffer, Qt stops taking bytes from the kernel when it is full, so a
    // client cannot fill memory while its requests wait.
    socket->setReadBufferSize(kReadBuffer);
    // Taken once while the socket is certainly there; later requests on this connection reuse the
    // text.
    const auto peer = lanPeerText(*socket);
    const auto remote = state.options.remoteAddressOf ? state.options.remoteAddressOf(peer) : peer;
    auto after = LanAfterRequest::next;
    try {
        while (after == LanAfterRequest::next) {
            // A client that leaves its answers unread is given the idle time to
            // read them; meanwhile its next request stays unread.
            if (socket && socket->bytesToWrite() > kPendingAnswers && state.clientStalled) state.clientStalled();
            auto draining = withTimeout(state.timers, LanHost::kIdleTimeout,
                                        waitLanWritable(socket.data(), kPendingAnswers, token),
                                        std::string("Answers left unread"), token);
            // Stays empty when the wait times out, and an empty optional differs from ready, so a
            // timeout and a closed connection both lead to the cut below. Cancellation passes on
            // to the outer handler.
            std::optional<LanSocketWait> drained;
            try {
                drained = co_await std::move(draining);
            } catch (const TimeoutError&) {
            }
            if (drained != LanSocketWait::ready) {
                after = LanAfterRequest::cut;
                break;
            }
            auto outcome = co_await peekLanHead(state, socket, token);
            if (const auto* missing = std::get_if<LanHeadMissing>(&outcome)) {
                // A silent client is cut, while one that closed gets the gentler close, which
                // still lets earlier answers drain.
                after = *missing == LanHeadMissing::timedOut ? LanAfterRequest::cut : LanAfterRequest::close;
                break;
            }
            // Even a malformed head counts as sent. The connection is not put back into headless
            // while it idles between later requests, so from here on it no longer gives its place
            // to a newcomer.
            headSeen();
            if (const auto* refused = std::get_if<FormatError>(&outcome)) {
                qCDebug(lcLan) << "request head refused:" << refused->what();
                LanRequestCount counted(state);
                const std::string refusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                socket->write(refusal.data(), static_cast<qint64>(refusal.size()));
                after = LanAfterRequest::close;
                break;
            }
            // Counted from the whole head to the end of its answer, and not while waiting for the
            // next head, so idle keep-alive connections do not hold up LanHostState::idle().
            LanRequestCount counted(state);
            LanHttpExchange exchange(socket.data(), std::get<HttpRequestHead>(std::move(outcome)), remote);
            after = co_await answer(state, exchange, token);
        }
    } catch (const OperationCancelled&) {
        after = LanAfterRequest::cut;
    }
    // An upgrade has moved the connection to the handshakes already.
    std::erase_if(state.connections, [&socket](const QPointer<QTcpSocket>& held) { return !held || held == socket; });
    // Needed for a connection that ended before its first whole head; otherwise it finds nothing
    // left to remove for this socket.
    headSeen();
    endLanConnection(state.connectionTimers.get(), socket, after);
}

// Chooses who answers, in a fixed order: closed host, foreign address, monitor, upgrade, then
// content. Cancellation is passed on and makes serve cut the connection; any other failure becomes
// a 503 if no response head has gone out yet.
QCoro::Task<LanAfterRequest> LanHttpFront::answer(LanHostState& state, LanHttpExchange& exchange,
                                                  CancellationToken token) {
    const auto& head = exchange.head;
    try {
        if (state.closed) {
            exchange.keepAlive = false;
            exchange.respond(503);
            co_return LanAfterRequest::close;
        }
        if (!isPrivateLanAddress(exchange.remoteAddress)) {
            exchange.keepAlive = false;
            exchange.respond(403);
            co_return LanAfterRequest::close;
        }
        if (state.options.monitorEndpoint) {
            // The monitor reads its own body; nothing else may follow it.
            exchange.keepAlive = false;
            // Takes the peeked head out of the buffer, so the monitor's reading starts at the
            // first body byte.
            exchange.socket->read(static_cast<qint64>(head.size()));
            co_await LanMonitorExchange::answer(state, exchange, token);
            co_return LanAfterRequest::close;
        }
        const auto path = exchange.path();
        const bool sharedPath = state.options.path == LanHost::kDefaultPath;
        // The shared default path accepts a query, so "/ulvox/v1?x=1" upgrades, but a path with a
        // token must match without one. A request that misses goes on to the content callbacks.
        // This test comes before the head is read, since the WebSocket server needs the head
        // unread.
        if (isLanUpgradeRequest(head) && path == state.options.path && (sharedPath || !exchange.hasQuery())) {
            co_return upgrade(state, exchange);
        }
        // Without this read the next peek would find the same head again.
        exchange.socket->read(static_cast<qint64>(head.size()));
        const auto bodyLength = head.contentLength().value_or(0);
        if (head.hasTransferEncoding() || bodyLength > kMaxDrainedBody) {
            // The body is not read: the connection ends after the answer.
            exchange.keepAlive = false;
        } else if (bodyLength > 0) {
            // The body is thrown away, but it has to be read: otherwise its bytes would be taken
            // for the next request's head.
            co_await readLanBody(state, exchange.socket.data(), bodyLength, nullptr, {}, token);
        }
        const auto after = co_await answerContent(state, exchange, token);
        co_return after;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcLan) << "request failed:" << error.what();
        // Once a head is out, a second status line would be read as part of the body, so cutting
        // is the one way left to signal the failure.
        if (exchange.headersSent) co_return LanAfterRequest::cut;
        exchange.keepAlive = false;
        // Headers meant for the failed content must not appear on the 503.
        exchange.headers.clear();
        exchange.respond(503);
        co_return LanAfterRequest::close;
    }
}

// Asks the stream callback first and the in-memory one when that gives nothing; if neither has
// content the answer is 404. Other methods and invalid targets get 404 too, without a callback
// being asked.
QCoro::Task<LanAfterRequest> LanHttpFront::answerContent(LanHostState& state, LanHttpExchange& exchange,
                                                         CancellationToken token) {
    const auto closeOrNext = [&exchange] { return exchange.keepAlive ? LanAfterRequest::next : LanAfterRequest::close; };
    const auto& method = exchange.head.method();
    const QUrl uri(QString::fromLatin1(exchange.head.target()), QUrl::StrictMode);
    if ((method != "GET" && method != "HEAD") || !uri.isValid()) {
        exchange.respond(404);
        co_return closeOrNext();
    }
    std::optional<LanStreamContent> stream;
    if (state.options.streamContent) {
        auto asking = state.options.streamContent(uri);
        stream = co_await withCancellation(token, std::move(asking));
        // The host may have closed while the callback was running. The exception becomes a 503 in
        // answer, as no head has been sent yet.
        if (state.closed) throw StateError("Host closed");
    }
    if (!stream) {
        std::optional<LanContent> content;
        if (state.options.content) {
            auto asking = state.options.content(uri);
            content = co_await withCancellation(token, std::move(asking));
            if (state.closed) throw StateError("Host closed");
        }
        if (!content) {
            exchange.respond(404);
            co_return closeOrNext();
        }
        exchange.addHeader("content-type", content->contentType);
        exchange.addHeader("X-Content-Type-Options", "nosniff");
        exchange.addHeader("Cache-Control", "no-cache");
        exchange.respond(200, content->body);
        co_return closeOrNext();
    }
    exchange.addHeader("content-type", stream->contentType());
    exchange.addHeader("X-Content-Type-Options", "nosniff");
    exchange.addHeader("Cache-Control", "no-cache");
    // Sends the head alone with the stream's length; the bytes follow through LanStreamResponse.
    // From here on headersSent is set, so an exception that leaves this method cuts the
    // connection.
    exchange.respond(200, {}, static_cast<std::uint64_t>(stream->length()));
    if (exchange.isHead()) co_return closeOrNext();

    auto response = std::make_shared<LanStreamResponse>(std::move(*stream));
    // Listed before the first byte is written, so the host counts the download for as long as it
    // runs.
    state.streams.insert(response);
    bool complete = false;
    try {
        std::function<bool()> current = [&state] { return !state.closed; };
        auto writing = response->write(exchange.socket.data(), std::move(current), state.clientStalled, token);
        complete = co_await std::move(writing);
    } catch (const OperationCancelled&) {
        // Cancellation skips the release below, so the response stays in state.streams.
        throw;
    } catch (const std::exception& error) {
        // Not passed on: the input below still has to be released, and complete stays false.
        qCWarning(lcLan) << "download cut:" << error.what();
    }
    auto closing = response->close();
    try {
        co_await closing;
    } catch (const std::exception& error) {
        qCWarning(lcLan) << "download input not released:" << error.what();
    }
    // A response whose input could not be released stays listed, which keeps it in the host's
    // streamResponses() count.
    if (response->inputReleased()) state.streams.erase(response);
    // A download that stopped short ends its connection: the client sees
    // fewer bytes than declared, after those that were written.
    co_return complete ? closeOrNext() : LanAfterRequest::close;
}

// Refuses with 403 or 429, or hands the connection to the WebSocket server with its head unread.
// The origin is checked first, so a request refused for its origin is never put to the attempt
// counter.
LanAfterRequest LanHttpFront::upgrade(LanHostState& state, LanHttpExchange& exchange) {
    if (!lanUpgradeOriginAllowed(exchange.head.field("origin"))) {
        exchange.socket->read(static_cast<qint64>(exchange.head.size()));
        exchange.keepAlive = false;
        exchange.respond(403);
        return LanAfterRequest::close;
    }
    if (!state.attempts.admit(exchange.remoteAddress, state.timers.now())) {
        exchange.socket->read(static_cast<qint64>(exchange.head.size()));
        exchange.keepAlive = false;
        exchange.respond(429);
        return LanAfterRequest::close;
    }
    QTcpSocket* wire = exchange.socket.data();
    // The connection changes tables here, from connections to handshakes. There is no suspension
    // point in this method, so no other coroutine on this thread sees it between the two.
    std::erase_if(state.connections, [wire](const QPointer<QTcpSocket>& held) { return held == wire || !held; });
    const auto& o = state.options;
    QTcpSocket* socket = interposeLanFrameGate(*wire, exchange.head.size(), *state.connectionTimers,
                                               LanFrameGateLimits{o.maxQueuedBytes, o.maxControlFrames, o.controlWindow,
                                                                  webSocketIncomingLimit(kLanLargestMessage),
                                                                  LanHost::kIdleTimeout});
    // A null result means no gate was put in between, and the accepted socket goes on by itself.
    if (socket == nullptr) socket = wire;
    watchLanReplies(*socket, *wire);
    // The WebSocket server's child until its WebSocket takes it: a host
    // that goes during the handshake takes the connection along.
    socket->setParent(state.webSockets);
    // Recorded before the hand-over, because handleConnection can process an already buffered head
    // within the call.
    state.handshakes.emplace_back(socket);
    state.webSockets->handleConnection(socket);
    return LanAfterRequest::handedOver;
}

}  // namespace ulvox
