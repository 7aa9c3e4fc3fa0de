// The Linux side of the preview methods of
// "fr.korvaldi.ulvoxen/monitor_recordings": a closed recording lent by the
// application is played in a GStreamer playbin. For a recording with video
// its frames reach a QVideoSink registered under the texture id the state
// reports; the sound goes to the configured audio sink.
//   "ulvoxApplePreviewCapabilities" -> 3 (1 audio, 2 with video)
//   "ulvoxApplePreviewOpen" {binding, "path", "bytes", "sha256",
//       "durationMs", "fileAccount", "fileBinding", "fileBudget",
//       "fileLock"} -> a state
//   "ulvoxApplePreviewState" / "...Play" / "...Pause" / "...Seek"
//       {binding[, "positionUs"]} -> a state
//   "ulvoxApplePreviewStop" {binding} -> the binding, "released": true
// A state echoes the binding with "released" false, "ready", "failed",
// "playing", "completed", "bytes", "sha256", "positionUs", "durationUs" and,
// with video, "textureId", "width", "height", "imageReady".
// Before the file is opened the loan is checked against the files (see
// recording_loan_check.h), and the file's length, digest and measured
// duration against what the call claims; any refusal before the player
// exists proves the file released. The binding ("version", "kind",
// "playerToken", "fileId") is echoed as given; the player token names the
// player. The bus is read on every call (the application polls), so no
// GLib loop is needed.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class RecordingPreviewTextures;

class GStreamerRecordingPreview {
public:
    struct Options {
        // A gst-launch description of the sound's sink; the tests give a
        // fakesink that keeps the clock.
        std::string audioSink = "autoaudiosink";
        // Players open at once: each holds a file and a pipeline.
        std::size_t maxPlayers = 4;
    };

    explicit GStreamerRecordingPreview(RecordingPreviewTextures& textures);
    GStreamerRecordingPreview(RecordingPreviewTextures& textures, Options options);
    ~GStreamerRecordingPreview();
    GStreamerRecordingPreview(const GStreamerRecordingPreview&) = delete;
    GStreamerRecordingPreview& operator=(const GStreamerRecordingPreview&) = delete;

    // Whether the method is one of the preview's.
    static bool answers(const std::string& method);
    // PlatformException "invalid-arguments", "loan-refused",
    // "preview-refused", "preview-busy", "preview-closed";
    // MissingPluginException for a method that is not the preview's.
    QCoro::Task<Value> handle(std::string method, Value arguments);

    std::size_t openPlayers() const { return m_players.size(); }

    struct Player;

private:
    struct Opening {
        SharedResult<void> done;
        bool stopRequested = false;
    };

    RecordingPreviewTextures& m_textures;
    Options m_options;
    std::map<std::string, std::unique_ptr<Player>> m_players;
    std::map<std::string, std::shared_ptr<Opening>> m_opening;
};

}  // namespace ulvox
