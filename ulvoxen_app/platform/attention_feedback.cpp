/*
 * Asks the shell for a short signal with a pattern chosen by kind, and turns a failed call into
 * false, so callers need no error handling of their own.
 */
#include "ulvoxen_app/platform/attention_feedback.h"

#include <exception>

#include <QCoroTask>

namespace ulvox {

std::vector<std::int64_t> attentionPattern(AttentionKind kind) {
    switch (kind) {
        case AttentionKind::message:
            return {0, 120};
        case AttentionKind::sos:
            // Three buzzes of 400 ms with pauses of 150 ms between them, 1500 ms in all.
            return {0, 400, 150, 400, 150, 400};
        case AttentionKind::alert:
            return {0, 250, 120, 250};
    }
    return {};
}

QCoro::Task<bool> PlatformAttentionFeedback::play(AttentionKind kind, std::string channelId) {
    if (!m_enabled) co_return false;
    // Indexed by the enum's value, so the order must follow AttentionKind: sos is 1 and gives
    // "sos".
    static constexpr const char* kNames[] = {"message", "sos", "alert"};
    ValueList pattern;
    for (const auto value : attentionPattern(kind)) pattern.emplace_back(value);
    bool played = false;
    try {
        auto call = m_channel.invokeFlag("attention", ValueMap{{"kind", kNames[static_cast<int>(kind)]},
                                                               {"channelId", std::move(channelId)},
                                                               {"pattern", Value(std::move(pattern))}});
        played = co_await call;
    } catch (const std::exception&) {
        // A shell without the signal, or one that failed: nothing played.
    }
    co_return played;
}

}  // namespace ulvox
