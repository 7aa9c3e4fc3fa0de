// The recording store's view of native inspection: before a recording is
// kept for good or played, the native shell opens the closed file, measures
// its tracks and closes it again. drain stops and waits out the native
// reader of one recording, so that the store never seals, deletes or
// checkpoints a file a native reader still holds.
#pragma once

#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class MonitorRecordingOutput;

class MonitorRecordingInspector {
public:
    virtual ~MonitorRecordingInspector() = default;
    // Whether inspection works now; never fails.
    virtual QCoro::Task<bool> initialize() = 0;
    virtual QCoro::Task<MonitorRecordingMedia> inspect(std::shared_ptr<MonitorRecordingOutput> output) = 0;
    // Done at once unless an inspection of this recording is in hand.
    virtual QCoro::Task<void> drain(std::string fileId) = 0;
    virtual QCoro::Task<void> close() = 0;
};

}  // namespace ulvox
