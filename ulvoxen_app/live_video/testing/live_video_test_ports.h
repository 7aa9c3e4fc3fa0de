// A scripted live-video port for the live video tests: what the side sent
// (read back through the wire form), a current flag the test turns off, the
// incoming signals the test or the other end publishes, and an optional
// other end that receives every sent signal. Every port of one end shares
// one carrier, so ports of the same end ride the same link.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"
#include "ulvoxen_app/live_video/transport_private_live_video.h"

namespace ulvox::test {

class ScriptedLiveVideoEnd {
public:
    transport::LiveVideoPort port() {
        transport::LiveVideoPort port;
        port.carrier = m_carrier;
        port.current = [this] { return current; };
        port.signals = incoming.view<LiveVideoSignal>(
            [](const LiveVideoSignal& signal) { return std::optional<LiveVideoSignal>(signal); });
        port.send = [this](LiveVideoSignal signal, transport::LiveVideoPort::Check check) -> QCoro::Task<void> {
            if (!current || !check || !check() || refuse) throw MessageAdmissionCancelled();
            LiveVideoSignal wire = LiveVideoSignal::parse(signal.toWire());
            sent.push_back(wire);
            if (other && deliver) other->incoming.publish(wire);
            co_return;
        };
        return port;
    }
    void connect(ScriptedLiveVideoEnd& end) {
        other = &end;
        end.other = this;
    }
    std::size_t count(LiveVideoMethod method) const {
        std::size_t n = 0;
        for (const auto& signal : sent) n += signal.method() == method ? 1 : 0;
        return n;
    }
    std::vector<LiveVideoSignal> of(LiveVideoMethod method) const {
        std::vector<LiveVideoSignal> found;
        for (const auto& signal : sent) {
            if (signal.method() == method) found.push_back(signal);
        }
        return found;
    }

    bool current = true;
    bool refuse = false;
    bool deliver = true;
    std::vector<LiveVideoSignal> sent;
    transport::FeatureBroadcast<LiveVideoSignal> incoming;
    ScriptedLiveVideoEnd* other = nullptr;

private:
    std::shared_ptr<QObject> m_carrier = std::make_shared<QObject>();
};

}  // namespace ulvox::test
