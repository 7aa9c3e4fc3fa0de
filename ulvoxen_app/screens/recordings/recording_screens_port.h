// RecordingScreensPort: how the recording screens install their
// controllers in the registry. The application binds the installation that
// checks the store is the graph's, builds the permission of the signed-in
// profile and the preview's outputs; DirectRecordingScreens builds the
// controllers from what it is given, for the screens' tests and for a
// graph without that installation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

class QVideoSink;

#include <QCoroFwd>

#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"

namespace ulvox {

class AppServices;
class MonitorRecordingStore;
class MonitorRecordingsController;

class RecordingScreensPort {
public:
    virtual ~RecordingScreensPort() = default;
    // Replaces (and so closes) a registered preview and registers a new one
    // that plays only while `visible` holds.
    virtual QCoro::Task<std::shared_ptr<MonitorRecordingPreview>> installMonitorRecordingPreview(
        AppServices& services, std::function<bool()> visible, std::shared_ptr<MonitorRecordingStore> store) = 0;
    // Replaces (and so closes) a registered list and registers a new one.
    virtual QCoro::Task<std::shared_ptr<MonitorRecordingsController>> installMonitorRecordings(
        AppServices& services, std::shared_ptr<MonitorRecordingStore> store) = 0;
    // The sink the native preview player draws the texture's frames into;
    // none when the id is unknown (or retired).
    virtual QVideoSink* recordingPicture(std::int64_t textureId) const = 0;
};

// What a recording screen asks of the navigation it is shown in.
class RecordingScreenHost {
public:
    virtual ~RecordingScreenHost() = default;
    // The screen's route is the current one (or has no route information).
    virtual bool routeCurrent() const = 0;
    // The application has the foreground focus.
    virtual bool hasForegroundFocus() const = 0;
    // The delete confirmation; true to delete.
    virtual QCoro::Task<bool> confirmDeletion() = 0;
    // Pops the screen's route after the current frame, with the recording
    // as it stands (none after a deletion, and from the list).
    virtual void popRoute(std::optional<MonitorRecording> result) = 0;
    // Pushes the preview screen over the list and completes when it closed.
    virtual QCoro::Task<void> openPreview(MonitorRecording recording, std::optional<QString> peerName) = 0;
};

class DirectRecordingScreens final : public RecordingScreensPort {
public:
    // `permitted` for both controllers; the preview's hooks without its
    // visibility, which each installation brings.
    DirectRecordingScreens(std::function<bool()> permitted, MonitorRecordingPreview::Hooks previewHooks);

    QCoro::Task<std::shared_ptr<MonitorRecordingPreview>> installMonitorRecordingPreview(
        AppServices& services, std::function<bool()> visible, std::shared_ptr<MonitorRecordingStore> store) override;
    QCoro::Task<std::shared_ptr<MonitorRecordingsController>> installMonitorRecordings(
        AppServices& services, std::shared_ptr<MonitorRecordingStore> store) override;
    // Pictures come from the sinks given here.
    QVideoSink* recordingPicture(std::int64_t textureId) const override;
    std::function<QVideoSink*(std::int64_t)> pictures;

private:
    std::function<bool()> m_permitted;
    MonitorRecordingPreview::Hooks m_previewHooks;
};

}  // namespace ulvox
