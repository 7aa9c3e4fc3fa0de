// AttachmentPlayback: one playback session, a small HTTP server on the IPv4
// loopback address that serves one attachment under a random path (32
// secure random bytes in padded base64url and the name's extension), with
// byte ranges, to the platform player for as long as the session is open.
// Anything but a GET or HEAD of exactly that path and host gets 404; a
// session that is no longer current answers 404 and cuts a running body.
// Bodies go out as the client reads them: at most a few hundred KiB wait in
// the socket, whatever the client does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QPointer>
#include <QUrl>

#include "ulvox_async/retryable_close.h"
#include "ulvox_async/task_owner.h"

class QTcpServer;
class QTcpSocket;

namespace ulvox {

class PlaybackSource;
class TimerFactory;

class AttachmentPlayback : public std::enable_shared_from_this<AttachmentPlayback> {
public:
    static constexpr std::int64_t kWriteHighWater = 262144;
    static constexpr std::size_t kTokenBytes = 32;

    struct Options {
        std::shared_ptr<const PlaybackSource> source;
        std::string contentType;
        // The session's liveness: false once the registry closed or the
        // caller's check failed.
        std::function<bool()> isCurrent;
        std::function<void(const AttachmentPlayback&)> unregister;
        // Runs once after the session closed.
        std::function<void()> releaseSource;
        TimerFactory* timers = nullptr;
    };

    // Binds the server; StateError with the system's message when the
    // loopback address cannot be bound (the source is then released).
    static std::shared_ptr<AttachmentPlayback> bind(Options options);
    ~AttachmentPlayback();

    const QUrl& url() const { return m_url; }
    bool closed() const { return m_closed; }
    // Closes the server, drops open connections, waits for their answers,
    // releases the source and leaves the registry; a second call gives the
    // same completion, one after a failed close tries again.
    QCoro::Task<void> close();
    // The requests being answered now.
    std::size_t answering() const { return m_responses.pendingCount(); }

private:
    explicit AttachmentPlayback(Options options);
    bool live() const;
    void accept();
    QCoro::Task<void> serve(QPointer<QTcpSocket> socket);
    QCoro::Task<void> closeSteps();

    Options m_options;
    std::unique_ptr<QTcpServer> m_server;
    std::vector<QPointer<QTcpSocket>> m_sockets;
    QUrl m_url;
    std::string m_path;
    std::string m_authority;
    bool m_closed = false;
    bool m_released = false;
    TaskOwner m_responses;
    RetryableClose m_close;
};

}  // namespace ulvox
