/*
 * Serves one attachment to a local player over loopback HTTP. bind opens the server and builds the
 * secret URL; accept then starts one task in m_responses for a new connection, and serve reads a
 * single request, checks it and streams the requested range. The tasks share m_closed, the
 * isCurrent callback and the cancellation token of m_responses. close sets the flag first, then
 * closeSteps cuts the sockets and waits for the tasks before the source is released. Callbacks
 * hold weak pointers, so they do not keep a forgotten session alive.
 */
#include "ulvoxen_app/media/playback/attachment_playback.h"

#include <chrono>
#include <exception>

#include <QCoroTask>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/http_request_head.h"
#include "ulvox_transport/lan/lan_socket_io.h"
#include "ulvoxen_app/media/playback/playback_request.h"
#include "ulvoxen_app/media/playback/playback_source.h"

namespace ulvox {
namespace {

constexpr auto kRequestHeadTimeout = std::chrono::seconds(30);
constexpr const char* kPlaybackRetired = "Attachment playback retired";

const char* statusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        default:
            return "Error";
    }
}

void writeHead(QTcpSocket& socket, int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::int64_t contentLength) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    // One connection carries one request, as the close header announces. For HEAD the length
    // describes a body that is not sent.
    head += "content-length: " + std::to_string(contentLength) + "\r\nconnection: close\r\n\r\n";
    socket.write(head.data(), static_cast<qint64>(head.size()));
}

void finish(QTcpSocket* socket) {
    // disconnectFromHost still sends what is queued, whereas abort drops it, so this is the ending
    // for complete answers. A null socket is accepted because the client may be gone.
    if (socket && socket->state() == QAbstractSocket::ConnectedState) socket->disconnectFromHost();
}

}  // namespace

AttachmentPlayback::AttachmentPlayback(Options options)
    : m_options(std::move(options)), m_server(std::make_unique<QTcpServer>()), m_responses(kPlaybackRetired) {}

AttachmentPlayback::~AttachmentPlayback() {
    // Covers a session dropped without close(). m_released keeps the source from being released
    // again after closeSteps or a failed bind.
    for (const auto& socket : m_sockets) {
        if (socket) socket->abort();
    }
    if (!m_released && m_options.releaseSource) m_options.releaseSource();
}

std::shared_ptr<AttachmentPlayback> AttachmentPlayback::bind(Options options) {
    // The constructor is private, so std::make_shared cannot be used here.
    std::shared_ptr<AttachmentPlayback> playback(new AttachmentPlayback(std::move(options)));
    // Port 0 lets the system choose a free port, which is read back below.
    if (!playback->m_server->listen(QHostAddress::LocalHost, 0)) {
        const std::string reason = playback->m_server->errorString().toStdString();
        // Set before the throw, because the throw destroys the session and its destructor would
        // otherwise release the source a second time.
        playback->m_released = true;
        if (playback->m_options.releaseSource) playback->m_options.releaseSource();
        throw StateError("Attachment playback server unavailable: " + reason);
    }
    const Bytes token = crypto::randomBytes(kTokenBytes);
    playback->m_path = "/" + base64UrlEncode(token, true) + playbackExtension(playback->m_options.source->name());
    const auto port = playback->m_server->serverPort();
    // serve compares the Host field with this exact text, so a request for localhost with the same
    // port gets 404.
    playback->m_authority = "127.0.0.1:" + std::to_string(port);
    playback->m_url = QUrl(QString::fromStdString("http://" + playback->m_authority + playback->m_path));
    // The session owns the server and the server owns this connection; a strong pointer here would
    // form a cycle and the session would never be freed.
    const std::weak_ptr<AttachmentPlayback> weak = playback;
    QObject::connect(playback->m_server.get(), &QTcpServer::newConnection, playback->m_server.get(), [weak] {
        if (auto self = weak.lock()) self->accept();
    });
    return playback;
}

// A missing isCurrent callback counts as not live, so such a session serves nothing.
bool AttachmentPlayback::live() const { return !m_closed && m_options.isCurrent && m_options.isCurrent(); }

void AttachmentPlayback::accept() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        QPointer<QTcpSocket> guarded(socket);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // deleteLater turns the pointers of finished sockets null; removing them here keeps the
        // list from growing with every request.
        std::erase_if(m_sockets, [](const QPointer<QTcpSocket>& known) { return known.isNull(); });
        m_sockets.push_back(guarded);
        if (m_closed) {
            socket->abort();
            continue;
        }
        const std::weak_ptr<AttachmentPlayback> weak = weak_from_this();
        m_responses.start(
            [weak, guarded]() -> QCoro::Task<void> {
                auto self = weak.lock();
                if (!self) co_return;
                // self stays in this task's frame until serve ends, which keeps the session valid
                // across the awaits in serve.
                auto serving = self->serve(guarded);
                co_await serving;
            },
            "attachment playback request");
    }
}

QCoro::Task<void> AttachmentPlayback::serve(QPointer<QTcpSocket> socket) {
    const auto token = m_responses.token();
    try {
        // The request head, bounded in size and time.
        Bytes received;
        std::optional<std::size_t> end;
        while (!(end = HttpRequestHead::findEnd(received))) {
            if (!socket) co_return;
            auto waiting = waitLanReadable(socket.data(), *m_options.timers, kRequestHeadTimeout, token);
            const auto outcome = co_await waiting;
            // A timeout, a cancellation or a lost client ends the connection without an answer.
            // The socket is tested again after the await because it may have been deleted
            // meanwhile.
            if (outcome != LanSocketWait::ready || !socket) {
                if (socket) socket->abort();
                co_return;
            }
            const QByteArray chunk = socket->readAll();
            received.insert(received.end(), chunk.begin(), chunk.end());
        }
        const HttpRequestHead head = HttpRequestHead::read(ByteView(received.data(), *end));
        const std::string& target = head.target();
        const auto host = head.field("host");
        // A missing or different host, a wrong path, another method and a retired session all get
        // the same empty 404.
        const bool known = live() && host && *host == m_authority && target == m_path &&
                           (head.method() == "GET" || head.method() == "HEAD");
        if (!known) {
            writeHead(*socket, 404, {}, 0);
            finish(socket);
            co_return;
        }
        auto measuring = m_options.source->length();
        const std::int64_t length = co_await measuring;
        if (!socket) co_return;
        if (!live()) {
            writeHead(*socket, 200, {}, 0);
            finish(socket);
            co_return;
        }
        std::vector<std::string_view> ranges;
        for (const auto& field : head.fields()) {
            if (field.name == "range") ranges.push_back(field.value);
        }
        std::optional<PlaybackRange> range;
        // Two or more Range fields leave the range empty, which leads to the 416 below; with none,
        // the status stays 200.
        if (ranges.size() < 2) {
            range = playbackRange(ranges.empty() ? std::nullopt : std::optional<std::string_view>(ranges[0]), length);
        }
        std::vector<std::pair<std::string, std::string>> headers{{"accept-ranges", "bytes"},
                                                                 {"cache-control", "no-store"}};
        if (!range) {
            headers.emplace_back("content-range", "bytes */" + std::to_string(length));
            writeHead(*socket, 416, headers, 0);
            finish(socket);
            co_return;
        }
        headers.emplace_back("content-type", m_options.contentType);
        int status = 200;
        if (!ranges.empty()) {
            status = 206;
            // The range's end is exclusive but the header's is inclusive: start 0 and end 100 of
            // 1000 give "bytes 0-99/1000" with a content length of 100.
            headers.emplace_back("content-range", "bytes " + std::to_string(range->start) + "-" +
                                                      std::to_string(range->end - 1) + "/" + std::to_string(length));
        }
        writeHead(*socket, status, headers, range->end - range->start);
        if (head.method() == "GET" && range->end > range->start) {
            const std::weak_ptr<AttachmentPlayback> weak = weak_from_this();
            PlaybackSource::ChunkListener listener = [weak, socket, token](Bytes chunk) -> QCoro::Task<bool> {
                auto self = weak.lock();
                // Checked again for each chunk, so retiring the session stops a running body: the
                // exception reaches the catch below, which aborts the socket.
                if (!self || !self->live()) throw StateError(kPlaybackRetired);
                if (!socket) co_return false;
                socket->write(reinterpret_cast<const char*>(chunk.data()), static_cast<qint64>(chunk.size()));
                self.reset();
                // The listener answers only after this wait, which ties reading the source to the
                // client's pace and limits what queues up in the socket.
                auto draining = waitLanWritable(socket.data(), kWriteHighWater, token);
                const auto outcome = co_await draining;
                co_return outcome == LanSocketWait::ready;
            };
            auto reading = m_options.source->read(range->start, range->end, std::move(listener));
            co_await reading;
        }
        finish(socket);
    } catch (const std::exception& error) {
        qDebug("Attachment playback request ended: %s", error.what());
        // The head may already have been sent, so no error status can follow; aborting shows the
        // client that the body was cut short.
        if (socket) socket->abort();
    }
}

QCoro::Task<void> AttachmentPlayback::close() {
    // Set outside the shared run, so live() turns false at once and accept aborts newcomers even
    // before the steps begin.
    m_closed = true;
    const std::weak_ptr<AttachmentPlayback> weak = weak_from_this();
    auto closing = m_close.run(true, [weak](bool) -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto steps = self->closeSteps();
        co_await steps;
    });
    co_await closing;
}

QCoro::Task<void> AttachmentPlayback::closeSteps() {
    // Keeps the session alive to the end, as unregister may drop the registry's pointer to it.
    auto self = shared_from_this();
    m_server->close();
    for (const auto& socket : m_sockets) {
        if (socket) socket->abort();
    }
    // Cancelling wakes tasks still waiting on a socket. They must finish before the release below,
    // because serve may still be reading the source.
    m_responses.cancel();
    auto answering = m_responses.close();
    co_await answering;
    if (!m_released) {
        // Set before the call, so a retry after a later failure does not release the source again.
        m_released = true;
        if (m_options.releaseSource) m_options.releaseSource();
    }
    if (m_options.unregister) m_options.unregister(*this);
}

}  // namespace ulvox
