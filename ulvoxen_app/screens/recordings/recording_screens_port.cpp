/*
 * Builds the recording controllers from the functions and hooks given to the constructor and
 * registers them as services. Both installations keep one order: remove the old controller, check,
 * build, register, so a refusal throws with none registered.
 */
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_controller.h"

namespace ulvox {

DirectRecordingScreens::DirectRecordingScreens(std::function<bool()> permitted,
                                               MonitorRecordingPreview::Hooks previewHooks)
    : m_permitted(std::move(permitted)), m_previewHooks(std::move(previewHooks)) {
    // An empty permission means always permitted; filling it in here lets the installations call
    // it without a check.
    if (!m_permitted) m_permitted = [] { return true; };
}

QCoro::Task<std::shared_ptr<MonitorRecordingPreview>> DirectRecordingScreens::installMonitorRecordingPreview(
    AppServices& services, std::function<bool()> visible, std::shared_ptr<MonitorRecordingStore> store) {
    co_await services.remove<MonitorRecordingPreview>();
    // An empty visible is refused before it is called, since calling an empty std::function throws
    // std::bad_function_call instead of this error.
    if (!m_permitted() || !visible || !visible()) throw StateError("Visible preview unavailable");
    // Works on a copy, so one installation's visibility does not carry over to the next.
    MonitorRecordingPreview::Hooks hooks = m_previewHooks;
    hooks.permitted = m_permitted;
    hooks.visible = std::move(visible);
    auto preview = std::make_shared<MonitorRecordingPreview>(std::move(store), std::move(hooks));
    services.registerService<MonitorRecordingPreview>(preview);
    co_return preview;
}

QCoro::Task<std::shared_ptr<MonitorRecordingsController>> DirectRecordingScreens::installMonitorRecordings(
    AppServices& services, std::shared_ptr<MonitorRecordingStore> store) {
    co_await services.remove<MonitorRecordingsController>();
    if (!m_permitted()) throw StateError("Recording archive unavailable");
    auto controller = std::make_shared<MonitorRecordingsController>(std::move(store), m_permitted);
    services.registerService<MonitorRecordingsController>(controller);
    co_return controller;
}

QVideoSink* DirectRecordingScreens::recordingPicture(std::int64_t textureId) const {
    return pictures ? pictures(textureId) : nullptr;
}

}  // namespace ulvox
