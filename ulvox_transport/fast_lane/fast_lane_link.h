// The raw link of a fast lane and the stream on which an attempt's backend
// hears the peer's later parameters. Kept apart from the backend contract so
// that Qt's meta-object compiler never reads the capability header, whose
// platform enumeration names "linux".
#pragma once

#include <QObject>

#include "ulvox_protocol/value.h"
#include "ulvox_transport/link/frame_link.h"

namespace ulvox {

// A fast lane's raw link is a frame link: whole frames both ways, so the
// authenticated session runs on it without an adapter.
using FastLaneLink = FrameLink;

// Frames on a fast link are refused past this size before they are buffered.
inline constexpr std::size_t kFastLaneMaxFrame = 65536;

inline constexpr const char* kFastPeerRevoked = "Fast peer revoked";

// The peer's later parameter sets during one attempt ("fastReady",
// "fastParameters"), delivered synchronously to whoever listens.
class FastLaneParameterStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void publish(const ValueMap& parameters) {
        if (!m_closed) Q_EMIT updated(parameters);
    }
    void close() {
        if (m_closed) return;
        m_closed = true;
        Q_EMIT ended();
    }
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    void updated(const ulvox::ValueMap& parameters);
    void ended();

private:
    bool m_closed = false;
};

}  // namespace ulvox
