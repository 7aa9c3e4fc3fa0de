// LanStreamResponse: one streamed download of a LAN host. It pulls the
// content stream's chunks only while the socket's write buffer is below its
// high-water mark, so a client that stops reading stops the source, and
// holds the stream to its declared length: a chunk past it or an end
// before it fails the download, and the front then cuts the connection so
// the client sees a short body. Closing marks it done and gives the input
// back once; a failed give-back is remembered for the host's close.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/lan/lan_content.h"

class QTcpSocket;

namespace ulvox {

class LanStreamResponse {
public:
    static constexpr std::int64_t kHighWater = 1 << 20;
    static constexpr const char* kExceeded = "Local download exceeded its declared length";
    static constexpr const char* kEndedEarly = "Local download ended before its declared length";

    explicit LanStreamResponse(LanStreamContent content);
    LanStreamResponse(const LanStreamResponse&) = delete;
    LanStreamResponse& operator=(const LanStreamResponse&) = delete;
    ~LanStreamResponse();

    // Writes the body after the head has gone out. Answers true when the
    // whole declared length was written and the input ended, false when it
    // stopped early because the response became done or `current` stopped
    // holding; fails with the
    // errors above, an input's own failure, or a StateError when the socket
    // went away. `onPaused` is told each time the writer waits on the socket.
    QCoro::Task<bool> write(QTcpSocket* socket, std::function<bool()> current, std::function<void()> onPaused,
                            CancellationToken token);
    // Marks it done and gives the input back unless it ended (single-flight).
    SharedResult<void> close();

    bool done() const { return m_done; }
    // Whether no input is held any more.
    bool inputReleased() const { return !m_input; }
    // The failure of the last give-back that failed, if any.
    std::exception_ptr cancelError() const { return m_cancelError; }
    std::int64_t pulledBytes() const { return m_pulled; }

private:
    QCoro::Task<void> cancelInput();

    LanStreamContent m_content;
    // Shared with a pending read, which keeps the stream alive to its end.
    std::shared_ptr<LanByteStream> m_input;
    std::int64_t m_remaining;
    std::int64_t m_pulled = 0;
    bool m_done = false;
    std::exception_ptr m_cancelError;
    SingleFlight<void> m_cancel;
    SingleFlight<void> m_close;
};

}  // namespace ulvox
