// FrameLink: the link a secure session runs over — an ordered stream of
// whole frames in both directions, with close. Incoming items are frames
// (bytes) or texts: a WebSocket peer may send text messages, and they reach
// the session, which refuses them. Signals are emitted from the event loop.
#pragma once

#include <string>
#include <variant>

#include <QMetaType>
#include <QObject>
#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// One incoming item: a binary frame, or a text message (UTF-8).
using FrameLinkItem = std::variant<Bytes, std::string>;

inline constexpr const char* kFrameLinkClosed = "Frame link closed";
inline constexpr const char* kFrameLinkWriteFailed = "Frame link write failed";

class FrameLink : public QObject {
    Q_OBJECT
public:
    ~FrameLink() override;

    // Hands one whole frame to the link; completes once the link has accepted
    // it (not once the peer has read it). StateError kFrameLinkClosed after
    // the stream has ended or the link was closed.
    virtual QCoro::Task<void> write(Bytes frame) = 0;
    // Closes the link locally; the peer's stream ends, and this side's
    // ended() follows from the event loop. Closing twice does nothing.
    virtual QCoro::Task<void> close() = 0;
    // Completes when the link carries frames (at once when it already does);
    // StateError kFrameLinkClosed when the stream ends first.
    virtual QCoro::Task<void> ready() = 0;
    virtual bool isReady() const = 0;
    // Whether writeNow() can take a frame at once, without waiting. A link
    // that never can keeps the default.
    virtual bool canWriteNow() const { return false; }
    // write() for a link that canWriteNow(): done when it returns, with the
    // same errors.
    virtual void writeNow(Bytes frame);

    // True once ended() has been emitted.
    bool hasEnded() const { return m_ended; }

Q_SIGNALS:
    void received(const ulvox::FrameLinkItem& item);
    // The stream is over, closed by the peer or locally; emitted once.
    void ended();

protected:
    explicit FrameLink(QObject* parent = nullptr);
    // Emits ended() unless it already was.
    void endStream();
    // endStream() from the event loop, after what is already queued.
    void endStreamLater();

private:
    bool m_ended = false;
};

}  // namespace ulvox

Q_DECLARE_METATYPE(ulvox::FrameLinkItem)
