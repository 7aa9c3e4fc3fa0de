// A recording screen's navigation as the tests script it: whether its route
// is current and the application focused, the deletion answer, the pops it
// asked for (with whether the screen's controller was closed by then) and
// the previews it opened, each held open until the test lets it return.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"

namespace ulvox::test {

class ScriptedRecordingScreenHost final : public RecordingScreenHost {
public:
    bool routeCurrent() const override { return current; }
    bool hasForegroundFocus() const override { return focused; }
    QCoro::Task<bool> confirmDeletion() override {
        ++confirmations;
        co_return confirms;
    }
    void popRoute(std::optional<MonitorRecording> result) override {
        pops.push_back(std::move(result));
        if (onPop) onPop();
    }
    QCoro::Task<void> openPreview(MonitorRecording recording, std::optional<QString>) override {
        previews.push_back(recording);
        if (duringPreview) {
            auto acting = duringPreview(recording);
            co_await acting;
        }
    }

    bool current = true;
    bool focused = true;
    bool confirms = true;
    int confirmations = 0;
    std::vector<std::optional<MonitorRecording>> pops;
    std::function<void()> onPop;
    std::vector<MonitorRecording> previews;
    std::function<QCoro::Task<void>(MonitorRecording)> duringPreview;
};

}  // namespace ulvox::test
