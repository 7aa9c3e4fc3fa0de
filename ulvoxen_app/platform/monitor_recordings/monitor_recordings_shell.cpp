/*
 * Routes a call by its method name: a chain of answers() tests picks the object, and the
 * inspection gets whatever no test claimed, so refusing an unknown name is left to it. The
 * arguments pass on unread, and the task returned is the chosen object's own. The two forms set
 * the handler of the same channel and are alternatives.
 */
#include "ulvoxen_app/platform/monitor_recordings/monitor_recordings_shell.h"

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/selected_monitor_recording_inspector.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_inspection.h"
#include "ulvoxen_app/platform/monitor_recordings/gstreamer_recording_preview.h"

namespace ulvox {

void installMonitorRecordingsShell(PlatformChannels& channels, GStreamerRecordingInspection& inspection,
                                   GStreamerRecordingPreview& preview) {
    // The lambda keeps references, so the inspection and the preview must outlive the handler set
    // here.
    channels.setNativeHandler(SelectedMonitorRecordingInspector::kChannel,
                              [&inspection, &preview](std::string method, Value arguments) {
                                  if (GStreamerRecordingPreview::answers(method)) {
                                      return preview.handle(std::move(method), std::move(arguments));
                                  }
                                  return inspection.handle(std::move(method), std::move(arguments));
                              });
}

void installMonitorRecordingsShell(PlatformChannels& channels, GStreamerRecordingInspection& inspection,
                                   GStreamerRecordingPreview& preview, NativeRecordingMethods& recorder) {
    channels.setNativeHandler(SelectedMonitorRecordingInspector::kChannel,
                              [&inspection, &preview, &recorder](std::string method, Value arguments) {
                                  // The recorder is asked first, so a name it claims reaches
                                  // neither the preview nor the inspection.
                                  if (recorder.answers(method)) {
                                      return recorder.handle(std::move(method), std::move(arguments));
                                  }
                                  if (GStreamerRecordingPreview::answers(method)) {
                                      return preview.handle(std::move(method), std::move(arguments));
                                  }
                                  return inspection.handle(std::move(method), std::move(arguments));
                              });
}

}  // namespace ulvox
