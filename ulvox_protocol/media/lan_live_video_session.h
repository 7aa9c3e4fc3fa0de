// LanLiveVideoSession: what one LAN live-video session lets through, apart
// from its socket and its secure session. Each decrypted record is an
// application frame {"type": "liveVideo", "payload": the signal's bytes};
// the watch rule lets exactly one watch pass first, towards the listener and
// with a group proof exactly for a group live video, and nothing else before
// it. Records name their live video; a signal of another one never passes.
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/media/live_video_signal.h"

namespace ulvox {

class LanLiveVideoSession {
public:
    // `listener`: this side hosts the live video, so the watch comes in.
    LanLiveVideoSession(std::string liveVideoId, bool listener, bool group);

    // The record that carries a signal.
    static Bytes writeRecord(const LiveVideoSignal& signal);
    // The signal a record carries; none for another frame type or an
    // application frame of another kind. The binary codec's FormatError for
    // a bad frame or map, the signal reader's for a bad signal.
    static std::optional<LiveVideoSignal> readRecord(ByteView record);

    // Whether the signal may pass in this direction now; an admitted watch
    // starts the watching.
    bool admit(const LiveVideoSignal& signal, bool outgoing);
    // readRecord, then admit as received: the signal to hand on, or none.
    std::optional<LiveVideoSignal> receive(ByteView record);

    const std::string& liveVideoId() const { return m_liveVideoId; }
    bool watching() const { return m_watching; }

private:
    std::string m_liveVideoId;
    bool m_listener = false;
    bool m_group = false;
    bool m_watching = false;
};

}  // namespace ulvox
