// The end-of-stream bookkeeping shared by every frame link.
#include "ulvox_transport/link/frame_link.h"

#include <QPointer>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Lets a link's stream end only once, directly or from the event loop.
FrameLink::FrameLink(QObject* parent) : QObject(parent) {}

FrameLink::~FrameLink() = default;

void FrameLink::writeNow(Bytes) { throw StateError("Frame link cannot write at once"); }

void FrameLink::endStream() {
    if (m_ended) return;
    // Set before the signal, so a slot that re-enters cannot emit it again.
    m_ended = true;
    Q_EMIT ended();
}

void FrameLink::endStreamLater() {
    // With this as context, the call is dropped if the link is destroyed first.
    QMetaObject::invokeMethod(this, [this] { endStream(); }, Qt::QueuedConnection);
}

}  // namespace ulvox
