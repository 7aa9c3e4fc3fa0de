// The records the transport publishes for the feature ports: each admitted
// incoming signal with what carried it. Ports filter them by their binding.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>

#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox {

class SecureSession;

namespace transport {

// A live-video signal received on a direct session.
struct LiveVideoRecord {
    QPointer<SecureSession> session;
    LiveVideoSignal signal;
};

// A Bluetooth talkie signal received over a direct Bluetooth ingress
// through the contact's mesh private session; `group` is set only for the
// group talkie, whose records never reach a private port.
struct BleTalkieRecord {
    std::function<bool()> current;
    std::optional<std::string> group;
    std::shared_ptr<const MeshDirectIngress> ingress;
    QPointer<SecureSession> session;
    TalkieBleSignal signal;
};

// A live talkie signal received on a direct LAN session.
struct TalkieLiveRecord {
    QPointer<SecureSession> session;
    TalkieLiveSignal signal;
};

// A baby monitor signal from a contact; an output signal carries the
// direct session it came on, a control signal none.
struct MonitorRecord {
    QPointer<SecureSession> outputSession;
    std::string contact;
    BabyMonitorSignal signal;
};

struct FeatureBroadcasts {
    FeatureBroadcast<LiveVideoRecord> liveVideo;
    FeatureBroadcast<BleTalkieRecord> bleTalkie;
    FeatureBroadcast<TalkieLiveRecord> talkieLive;
    FeatureBroadcast<MonitorRecord> babyMonitor;

    void close() const {
        liveVideo.close();
        bleTalkie.close();
        talkieLive.close();
        babyMonitor.close();
    }
};

}  // namespace transport
}  // namespace ulvox
