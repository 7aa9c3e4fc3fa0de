/*
 * Carries the three tokens of a shown recording mark, asks the owner's callback whether that mark
 * still holds, and maps recorder completion names to enum values and back. Once the callback
 * answers false, or retire() is called, m_retired stays set, since nothing clears it.
 */
#include "ulvoxen_app/monitor/recordings/local_recording_indication.h"

#include <utility>

namespace ulvox {

LocalRecordingIndication::LocalRecordingIndication(std::string localMediaToken, std::string localMediaAccount,
                                                   std::string localRecordingToken, MonitorRecordingKind kind,
                                                   std::function<bool()> stillCurrent)
    : m_localMediaToken(std::move(localMediaToken)),
      m_localMediaAccount(std::move(localMediaAccount)),
      m_localRecordingToken(std::move(localRecordingToken)),
      m_kind(kind),
      m_stillCurrent(std::move(stillCurrent)) {}

bool LocalRecordingIndication::current() {
    if (m_retired) return false;
    // An empty callback counts as a refusal. After retirement the callback is not asked again, so
    // a later true cannot revive the mark.
    if (!m_stillCurrent || !m_stillCurrent()) m_retired = true;
    return !m_retired;
}

ValueMap LocalRecordingIndication::fields() const {
    ValueMap map;
    map.append("localMediaToken", m_localMediaToken);
    map.append("localMediaAccount", m_localMediaAccount);
    map.append("localRecordingToken", m_localRecordingToken);
    return map;
}

namespace {

// Indexed by the enum's numeric value in both directions, so the order must match the enum:
// durationLimit is 1 and reads entry 1.
constexpr std::string_view kCompletionNames[] = {"byteLimit", "durationLimit", "queueLimit"};

}  // namespace

std::string localMonitorRecordingCompletionText(LocalMonitorRecordingCompletion completion) {
    return "LocalMonitorRecordingCompletion." + std::string(kCompletionNames[static_cast<int>(completion)]);
}

std::optional<LocalMonitorRecordingCompletion> readLocalMonitorRecordingCompletion(const Value& reply) {
    const Value* completion = reply.isMap() ? reply.asMap().find("completion") : nullptr;
    const std::string* name = completion ? completion->text() : nullptr;
    if (name == nullptr) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (*name == kCompletionNames[i]) return static_cast<LocalMonitorRecordingCompletion>(i);
    }
    return std::nullopt;
}

}  // namespace ulvox
