// SelectedMonitorRecordingInspector: inspection of closed recording files by
// the native shell over "fr.korvaldi.ulvoxen/monitor_recordings". One
// inspection at a time; each carries a binding (version, a fresh request
// token, the file id and, when typed, the kind) that every answer must
// echo, and the native reader counts as open until an answer, a refusal's
// details or a stop proves it released. An inspection whose reader was
// never proven closed stays in hand, and refuses every other inspection,
// until drain stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_inspector.h"

namespace ulvox {

struct RecordingInspectorSettings {
    std::string channel = "fr.korvaldi.ulvoxen/monitor_recordings";
    std::string methodPrefix = "ulvoxApple";
    std::string videoCodec = "video/avc";
    std::int64_t version = 1;
    // None: recordings with video take `version` too, and untyped.
    std::optional<std::int64_t> videoVersion = 2;
    // Claim a native read lease and send the file's length and digest.
    bool protectedReads = false;
    // Fresh 24-character request tokens; empty: the protocol's tokens.
    std::function<std::string()> newToken;
};

class SelectedMonitorRecordingInspector final : public MonitorRecordingInspector {
public:
    static constexpr const char* kChannel = "fr.korvaldi.ulvoxen/monitor_recordings";
    static constexpr const char* kMethodPrefix = "ulvoxApple";

    using CurrentTest = std::function<bool()>;
    using TokenSource = std::function<std::string()>;


    SelectedMonitorRecordingInspector(CurrentTest current, PlatformChannels& channels, RecordingInspectorSettings settings = {});
    ~SelectedMonitorRecordingInspector() override;

    QCoro::Task<bool> initialize() override;
    bool available() const;
    QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) override;
    QCoro::Task<void> drain(std::string fileId) override;
    QCoro::Task<void> close() override;

    // Whether an inspection (answered or not) is still in hand.
    bool holdsInspection() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// The inspector of this platform for the recording storage.
std::unique_ptr<MonitorRecordingInspector> createMonitorRecordingInspector(
    SelectedMonitorRecordingInspector::CurrentTest current, PlatformChannels& channels);

}  // namespace ulvox
