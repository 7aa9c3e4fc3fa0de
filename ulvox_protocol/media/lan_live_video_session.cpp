/*
 * Wraps live-video signals in typed application records and decides which of them may pass on one
 * session. Incoming records go through receive, which chains readRecord into admit; an outgoing
 * signal needs its own admit call, because writeRecord is static and knows no session. The only
 * state that changes is the watching flag, which an admitted watch sets and nothing here clears.
 */
#include "ulvox_protocol/media/lan_live_video_session.h"

#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

constexpr const char* kRecordType = "liveVideo";

}  // namespace

LanLiveVideoSession::LanLiveVideoSession(std::string liveVideoId, bool listener, bool group)
    : m_liveVideoId(std::move(liveVideoId)), m_listener(listener), m_group(group) {}

Bytes LanLiveVideoSession::writeRecord(const LiveVideoSignal& signal) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame,
                              BinaryCodec::encodeMap(ValueMap{{"type", kRecordType}, {"payload", signal.toWire()}}));
}

std::optional<LiveVideoSignal> LanLiveVideoSession::readRecord(ByteView record) {
    const auto frame = BinaryCodec::parse(record);
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) return std::nullopt;
    const auto map = BinaryCodec::decodeMap(frame.payload, true);
    const auto* type = map.find("type");
    const auto* payload = map.find("payload");
    if (type == nullptr || type->text() == nullptr || *type->text() != kRecordType || payload == nullptr ||
        payload->bytes() == nullptr) {
        return std::nullopt;
    }
    return LiveVideoSignal::parse(*payload->bytes());
}

bool LanLiveVideoSession::admit(const LiveVideoSignal& signal, bool outgoing) {
    if (signal.session() != m_liveVideoId) return false;
    // After the watch, other methods pass both ways; a stop does not end the watching.
    if (signal.method() != LiveVideoMethod::watch) return m_watching;
    // True when the host receives (false != true) or the viewer sends (true != false).
    const bool towardsListener = outgoing != m_listener;
    if (m_watching || !towardsListener || signal.groupProof().has_value() != m_group) return false;
    m_watching = true;
    return true;
}

std::optional<LiveVideoSignal> LanLiveVideoSession::receive(ByteView record) {
    auto signal = readRecord(record);
    if (!signal || !admit(*signal, false)) return std::nullopt;
    return signal;
}

}  // namespace ulvox
