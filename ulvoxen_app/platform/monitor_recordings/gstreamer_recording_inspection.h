// The Linux side of the inspection methods of
// "fr.korvaldi.ulvoxen/monitor_recordings": a closed MP4 recording is demuxed
// by GStreamer's qtdemux into app sinks, and only the samples' times and the
// tracks' caps are read (nothing is decoded). The file is opened, measured
// and closed within the call, so every answer, and every refusal's details,
// prove it released: they echo the caller's binding with "released" true.
//   "ulvoxAppleInspectCapabilities" -> 1
//   "ulvoxAppleInspectAudio" / "ulvoxAppleInspectMedia" {binding, "path"}
//       -> the binding, "released": true, "codec", "bytes", "durationUs",
//          "sampleRate", "channels", "firstSampleUs", "secondSampleUs",
//          "endSampleUs"; for media also "videoCodec", "videoFrames",
//          "firstFrameUs", "secondFrameUs", "endFrameUs"
//   "ulvoxAppleInspectStop" {binding} -> the binding, "released": true
// With protected reads the call also carries the read loan's four fields,
// checked against the files before the file is opened (see
// recording_loan_check.h). The preview methods are not answered here
// (MissingPluginException).
// The demuxing runs on a pool thread; a stop for an inspection still
// running waits for it to close the file before it answers.
#pragma once

#include <map>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class PlatformChannels;

// The facts of one closed file, without the binding; PlatformException
// "inspect-failed" when it cannot be read as an MP4 recording, or changed
// while it was read.
ValueMap inspectRecordingFile(const std::string& path, bool withVideo);

class GStreamerRecordingInspection {
public:

    void install(PlatformChannels& channels);
    // PlatformException "invalid-arguments" for arguments of the wrong
    // kind or a path that is not absolute; MissingPluginException for
    // every other method.
    QCoro::Task<Value> handle(std::string method, Value arguments);

private:
    // The inspections running, by request token.
    std::map<std::string, SharedResult<void>> m_reading;
};

}  // namespace ulvox
