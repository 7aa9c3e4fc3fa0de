// A scripted video renderer for the tests of what shows received video:
// every call recorded, an initialisation the test may hold or fail, and
// frames the test reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/live/local_monitor_video_output.h"

namespace ulvox::test {

class ScriptedVideoRenderer final : public LocalVideoRenderer {
public:
    QCoro::Task<void> initialize() override {
        calls.push_back("initialize");
        if (gate) co_await *gate;
        if (failInit) throw StateError("renderer refused");
        texture = true;
    }
    bool hasTexture() const override { return texture; }
    QCoro::Task<void> setSource(std::optional<LocalAudioTrack> source) override {
        calls.push_back(source ? "source " + source->track.id : "no source");
        co_return;
    }
    QCoro::Task<void> dispose() override {
        calls.push_back("dispose");
        texture = false;
        co_return;
    }
    bool renderingVideo() const override { return frames; }
    int videoWidth() const override { return 640; }
    int videoHeight() const override { return 480; }
    int rotation() const override { return 0; }
    void frame() {
        frames = true;
        Q_EMIT changed();
    }

    std::vector<std::string> calls;
    std::optional<SharedResult<void>> gate;
    bool failInit = false;
    bool texture = false;
    bool frames = false;
};

}  // namespace ulvox::test
