// The recording screens as the baby monitor screen opens them: pushed on the
// navigator of the mounted screens, with their controllers installed
// through the graph's RecordingScreensPort. Back leaves through the screen
// (which releases its controller first); the application's life cycle and
// a route over the screen stop the preview's playback.
#pragma once

#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QString>

#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class AppServices;
class MonitorRecordingStore;

// Pushes the recordings list and completes when it closed. Nothing is
// pushed without screens or without the port.
QCoro::Task<void> showMonitorRecordings(AppServices& services, std::shared_ptr<MonitorRecordingStore> store);

// Pushes the preview of one recording and completes when it closed, with
// the recording as it then stands (kept, for instance), or none after a
// deletion or when nothing could be pushed.
QCoro::Task<std::optional<MonitorRecording>> showMonitorRecordingPreview(AppServices& services,
                                                                         std::shared_ptr<MonitorRecordingStore> store,
                                                                         MonitorRecording recording,
                                                                         std::optional<QString> peerName);

}  // namespace ulvox
