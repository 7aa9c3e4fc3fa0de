// The Linux shell's handler of "fr.korvaldi.ulvoxen/monitor_recordings":
// the inspection and the preview methods on the one channel (a channel has
// one handler), each answered by its own part.
#pragma once

#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/value.h"

namespace ulvox {

class GStreamerRecordingInspection;
class GStreamerRecordingPreview;
class PlatformChannels;

// The recording methods ("recordingCapabilities", "recordingStart", ...),
// answered by the shell's recorder of received media.
class NativeRecordingMethods {
public:
    virtual ~NativeRecordingMethods() = default;
    virtual bool answers(const std::string& method) const = 0;
    virtual QCoro::Task<Value> handle(std::string method, Value arguments) = 0;
};

void installMonitorRecordingsShell(PlatformChannels& channels, GStreamerRecordingInspection& inspection,
                                   GStreamerRecordingPreview& preview);
// With a recorder: its methods go to it, the rest as above.
void installMonitorRecordingsShell(PlatformChannels& channels, GStreamerRecordingInspection& inspection,
                                   GStreamerRecordingPreview& preview, NativeRecordingMethods& recorder);

}  // namespace ulvox
