/*
 * Files each sink under a fresh id without owning it. The entry exists before textureAdded is
 * emitted, so a slot can look it up at once.
 */
#include "ulvoxen_app/platform/monitor_recordings/recording_preview_textures.h"

#include <QVideoSink>

namespace ulvox {

std::int64_t RecordingPreviewTextures::add(QVideoSink* sink) {
    const std::int64_t id = m_next++;
    m_sinks.emplace(id, sink);
    Q_EMIT textureAdded(id);
    return id;
}

void RecordingPreviewTextures::remove(std::int64_t textureId) {
    if (m_sinks.erase(textureId) > 0) Q_EMIT textureRemoved(textureId);
}

QVideoSink* RecordingPreviewTextures::sink(std::int64_t textureId) const {
    const auto found = m_sinks.find(textureId);
    // A sink destroyed before its removal reads as null here.
    return found == m_sinks.end() ? nullptr : found->second.data();
}

}  // namespace ulvox
