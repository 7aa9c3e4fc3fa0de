// The installation of the recording screens' controllers: the list and the
// preview of the profile's monitor recordings. Each installation replaces
// the controller an earlier screen left in the registry and binds the new
// one to the account signed in at that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QCoroFwd>

#include "ulvoxen_app/monitor/recordings/recording_preview_output.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"

class QVideoSink;

namespace ulvox {

class AppServices;
class MonitorRecordingStore;
class MonitorRecordingsController;

inline constexpr const char* kRecordingStoreOfAnotherGraph = "Recording store belongs to another graph";
inline constexpr const char* kRecordingArchiveUnavailable = "Recording archive unavailable";
inline constexpr const char* kVisiblePreviewUnavailable = "Visible preview unavailable";

// True while the login controller read at the call is open, still holds the
// account it held then, may communicate, and contacts are not restricted.
// StateError from the registry when either service is missing.
std::function<bool()> monitorRecordingsPermitted(AppServices& services);

// What the installed preview plays through and where its pictures go.
struct MonitorRecordingPreviewPlatform {
    RecordingPreviewPlatform outputs;
    // The sink of a native preview texture; none when unknown.
    std::function<QVideoSink*(std::int64_t)> pictures;
};

// The recording screens' port in the application: the store must be the
// registry's own; the controllers follow the login and contact-access
// cells their permission reads.
class AppRecordingScreens final : public RecordingScreensPort {
public:
    explicit AppRecordingScreens(MonitorRecordingPreviewPlatform platform);
    ~AppRecordingScreens() override;

    QCoro::Task<std::shared_ptr<MonitorRecordingPreview>> installMonitorRecordingPreview(
        AppServices& services, std::function<bool()> visible, std::shared_ptr<MonitorRecordingStore> store) override;
    QCoro::Task<std::shared_ptr<MonitorRecordingsController>> installMonitorRecordings(
        AppServices& services, std::shared_ptr<MonitorRecordingStore> store) override;
    QVideoSink* recordingPicture(std::int64_t textureId) const override;

private:
    struct Watch;

    MonitorRecordingPreviewPlatform m_platform;
    std::unique_ptr<Watch> m_listWatch;
    std::unique_ptr<Watch> m_previewWatch;
};

// Registers the port; a preview without players in `platform` plays
// through the registry's audio players.
void registerRecordingScreens(AppServices& services, MonitorRecordingPreviewPlatform platform);

}  // namespace ulvox
