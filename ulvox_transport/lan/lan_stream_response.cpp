// Streamed downloads of a LAN host, with back-pressure.
#include "ulvox_transport/lan/lan_stream_response.h"

#include <utility>

#include <QByteArray>
#include <QPointer>
#include <QTcpSocket>
#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/lan/lan_socket_io.h"

namespace ulvox {
namespace {

// Holds the stream until its read ends, even when the reader stops waiting.
QCoro::Task<std::optional<Bytes>> pullLanChunk(std::shared_ptr<LanByteStream> input) {
    // `input` is a parameter held by value, so this coroutine's own frame keeps the stream alive
    // during the read, whatever happens to m_input.
    auto chunk = co_await input->next();
    co_return chunk;
}

}  // namespace

LanStreamResponse::LanStreamResponse(LanStreamContent content)
    : m_content(std::move(content)), m_remaining(m_content.length()) {}

LanStreamResponse::~LanStreamResponse() = default;

QCoro::Task<bool> LanStreamResponse::write(QTcpSocket* socket, std::function<bool()> current,
                                           std::function<void()> onPaused, CancellationToken token) {
    // close() can set m_done while the writer is suspended, so this is asked again after each
    // wait. Capturing `current` by reference works because the parameter lives in the coroutine
    // frame.
    const auto live = [this, &current] { return !m_done && current(); };
    if (!live()) co_return false;
    m_input = m_content.open();
    QPointer<QTcpSocket> guarded(socket);
    while (live()) {
        if (guarded && guarded->bytesToWrite() > kHighWater && onPaused) onPaused();
        const auto writable = co_await waitLanWritable(guarded.data(), kHighWater, token);
        if (writable != LanSocketWait::ready) throw StateError("Local download connection closed");
        if (!live()) co_return false;
        auto pulling = pullLanChunk(m_input);
        // On cancellation the writer leaves while the read may still be running. m_input stays
        // set, so close() can still cancel the stream.
        auto chunk = co_await withCancellation(token, std::move(pulling));
        if (!live()) co_return false;
        if (!chunk) {
            // The input ended by itself: nothing to give back.
            m_input.reset();
            // m_input is already empty here, so close() cancels nothing even when this throws. For
            // a length of 10, chunks of 6 and 4 and then the end give true; 6 and then the end
            // leave 4 and fail.
            if (m_remaining > 0) throw StateError(kEndedEarly);
            co_return true;
        }
        const auto size = static_cast<std::int64_t>(chunk->size());
        m_pulled += size;
        // Checked before writing, so no byte of the excess chunk goes out. With 4 remaining, a
        // chunk of 5 fails, though m_pulled has already counted it.
        if (size > m_remaining) throw StateError(kExceeded);
        m_remaining -= size;
        if (!guarded) throw StateError("Local download connection closed");
        guarded->write(reinterpret_cast<const char*>(chunk->data()), size);
    }
    co_return false;
}

QCoro::Task<void> LanStreamResponse::cancelInput() {
    if (!m_input) co_return;
    // This copy keeps the stream alive across the wait. m_input itself is cleared only on success,
    // so after a failure inputReleased() stays false and cancelError() tells why.
    const auto input = m_input;
    try {
        co_await input->cancel();
    } catch (...) {
        m_cancelError = std::current_exception();
        throw;
    }
    m_input.reset();
    m_cancelError = nullptr;
}

SharedResult<void> LanStreamResponse::close() {
    // Set at once, before any cancelling, so that a suspended write() stops at its next check and
    // writes no further chunk.
    m_done = true;
    return m_close.run([this]() -> QCoro::Task<void> {
        auto cancelling = m_cancel.run([this] { return cancelInput(); });
        co_await cancelling;
    });
}

}  // namespace ulvox
