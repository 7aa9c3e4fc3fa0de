// The Linux shell's handler of "fr.korvaldi.ulvoxen/monitor_recordings":
// the inspection and the preview methods on the one channel (a channel has
// one handler), each answered by its own part.
#pragma once

namespace ulvox {

class GStreamerRecordingInspection;
class GStreamerRecordingPreview;
class PlatformChannels;

void installMonitorRecordingsShell(PlatformChannels& channels, GStreamerRecordingInspection& inspection,
                                   GStreamerRecordingPreview& preview);

}  // namespace ulvox
