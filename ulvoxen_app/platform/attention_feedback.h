// PlatformAttentionFeedback: the short signal the native shell gives
// instead of a notification when the conversation or group is on screen,
// asked over the discovery channel ("attention"). The Linux shell has no
// such signal, so the notification controller makes it disabled there and
// it answers false without calling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

enum class AttentionKind : std::uint8_t { message, sos, alert };

// The vibration pattern of the kind, in milliseconds (pause, buzz, ...).
std::vector<std::int64_t> attentionPattern(AttentionKind kind);

class PlatformAttentionFeedback {
public:
    PlatformAttentionFeedback(PlatformChannels& channels, bool enabled)
        : m_channel(channels, kDiscoveryChannel), m_enabled(enabled) {}

    bool enabled() const { return m_enabled; }

    // Whether the native side played it. Never fails.
    QCoro::Task<bool> play(AttentionKind kind, std::string channelId);

private:
    MethodChannel m_channel;
    bool m_enabled;
};

}  // namespace ulvox
