/*
 * Installs the recording list and the recording preview, each as a registered controller that
 * replaces the one before it. Both installers keep one order: check the store, drop the old watch,
 * await the old controller's removal, evaluate the permission, register the new controller, then
 * watch the cells the permission reads. The permission and the watch callbacks hold weak pointers,
 * while a watch owns the services it observes. The watches belong to the port, so they end with
 * it.
 */
#include "ulvoxen_app/app/monitor_recordings_installation.h"

#include <utility>
#include <vector>

#include <QCoroTask>
#include <QProperty>
#include <QString>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"
#include "ulvoxen_app/screens/recordings/monitor_recordings_controller.h"
#include "ulvoxen_app/screens/recordings/recording_audio_session.h"

namespace ulvox {
namespace {

// Compares pointers, so another store object over the same recordings is refused too. It runs
// before an installer touches the current controller, which therefore survives this error.
void requireGraphStore(AppServices& services, const std::shared_ptr<MonitorRecordingStore>& store) {
    if (!store || !services.contains<MonitorRecordingStore>() || services.read<MonitorRecordingStore>() != store) {
        throw StateError(kRecordingStoreOfAnotherGraph);
    }
}

}  // namespace

// The account is copied now and compared at each call. Bound while "a" is signed in, the answer
// turns false once "b" signs in, even if "b" may communicate.
std::function<bool()> monitorRecordingsPermitted(AppServices& services) {
    const std::shared_ptr<LoginController> login = services.read<LoginController>();
    const std::shared_ptr<ContactAccessService> access = services.read<ContactAccessService>();
    const QString account = login->userId.value();
    // Weak, because the controller keeps this closure; owning pointers would keep both services
    // alive as long as the controller.
    const std::weak_ptr<LoginController> weakLogin = login;
    const std::weak_ptr<ContactAccessService> weakAccess = access;
    return [weakLogin, weakAccess, account] {
        const auto login = weakLogin.lock();
        const auto access = weakAccess.lock();
        if (!login || !access || login->isClosed()) return false;
        if (login->userId.value() != account) return false;
        if (!login->canCommunicate()) return false;
        return !access->restricted.value();
    };
}

// The cells one installation's permission reads; a change of any asks the
// controller to evaluate it again. It keeps the services it observes, so
// they outlive their notifiers.
struct AppRecordingScreens::Watch {
    // addNotifier reports later changes only, not the current value. The installers evaluate the
    // permission just before, without suspending in between, so no change is missed.
    Watch(AppServices& services, std::function<void()> changed)
        : login(services.read<LoginController>()), access(services.read<ContactAccessService>()) {
        notifiers.push_back(login->userId.addNotifier(changed));
        notifiers.push_back(login->communicationAllowed().addNotifier(changed));
        notifiers.push_back(access->restricted.addNotifier(std::move(changed)));
    }

    std::shared_ptr<LoginController> login;
    std::shared_ptr<ContactAccessService> access;
    // Declared last and so destroyed first: the notifiers detach while the services owning the
    // observed cells still exist. Dropping a notifier ends its observation, so they must be kept.
    std::vector<QPropertyNotifier> notifiers;
};

AppRecordingScreens::AppRecordingScreens(MonitorRecordingPreviewPlatform platform)
    : m_platform(std::move(platform)) {}

// Defined here because destroying the unique_ptr members needs the complete Watch type.
AppRecordingScreens::~AppRecordingScreens() = default;

// The registry is held by reference across the await, so it must outlive the task.
QCoro::Task<std::shared_ptr<MonitorRecordingPreview>> AppRecordingScreens::installMonitorRecordingPreview(
    AppServices& services, std::function<bool()> visible, std::shared_ptr<MonitorRecordingStore> store) {
    requireGraphStore(services, store);
    // The previous preview goes before anything is asked, so a refusal
    // leaves none behind.
    m_previewWatch.reset();
    if (services.contains<MonitorRecordingPreview>()) co_await services.remove<MonitorRecordingPreview>();
    // Built after the removal, which may suspend, so it binds the account signed in now and not
    // the one at the start of the call.
    std::function<bool()> permitted = monitorRecordingsPermitted(services);
    // An empty `visible` counts as not visible; calling it would throw bad_function_call instead
    // of this error.
    if (!permitted() || !visible || !visible()) throw StateError(kVisiblePreviewUnavailable);
    MonitorRecordingPreview::Hooks hooks;
    hooks.permitted = std::move(permitted);
    hooks.visible = std::move(visible);
    hooks.supported = true;
    hooks.audioSession = [] { return platformRecordingAudioSession(); };
    // The registry's audio players, kept by the preview's outputs.
    std::shared_ptr<AudioPlayerFactory> players;
    if (!m_platform.outputs.players && services.contains<AudioPlayerFactory>()) {
        players = services.read<AudioPlayerFactory>();
    }
    RecordingPreviewPlatform outputs = m_platform.outputs;
    // The captures are copies, without `this`, so the hook does not depend on the port. It owns
    // the registry's factory, since the platform takes only a raw pointer to it.
    hooks.createOutput = [outputs, players](MonitorRecordingKind kind) -> std::shared_ptr<RecordingPreviewOutput> {
        RecordingPreviewPlatform platform = outputs;
        if (players) platform.players = players.get();
        return createRecordingPreviewOutput(kind, platform);
    };
    auto preview = std::make_shared<MonitorRecordingPreview>(std::move(store), std::move(hooks));
    services.registerService<MonitorRecordingPreview>(preview);
    const std::weak_ptr<MonitorRecordingPreview> watched = preview;
    m_previewWatch = std::make_unique<Watch>(services, [watched] {
        const auto preview = watched.lock();
        if (preview && !preview->isClosed()) preview->checkPermission();
    });
    co_return preview;
}

QCoro::Task<std::shared_ptr<MonitorRecordingsController>> AppRecordingScreens::installMonitorRecordings(
    AppServices& services, std::shared_ptr<MonitorRecordingStore> store) {
    requireGraphStore(services, store);
    // Dropped before the await, so a login change during the removal does not call into the
    // outgoing controller.
    m_listWatch.reset();
    if (services.contains<MonitorRecordingsController>()) co_await services.remove<MonitorRecordingsController>();
    std::function<bool()> permitted = monitorRecordingsPermitted(services);
    // The old controller is already gone here, so a refusal leaves no list registered.
    if (!permitted()) throw StateError(kRecordingArchiveUnavailable);
    auto controller = std::make_shared<MonitorRecordingsController>(std::move(store), std::move(permitted));
    services.registerService<MonitorRecordingsController>(controller);
    // Weak, so the watch does not keep a controller alive that the registry has removed.
    const std::weak_ptr<MonitorRecordingsController> watched = controller;
    m_listWatch = std::make_unique<Watch>(services, [watched] {
        const auto controller = watched.lock();
        if (controller && !controller->isClosed()) controller->checkPermission();
    });
    co_return controller;
}

// Null both without a picture lookup and when the lookup finds no sink.
QVideoSink* AppRecordingScreens::recordingPicture(std::int64_t textureId) const {
    return m_platform.pictures ? m_platform.pictures(textureId) : nullptr;
}

void registerRecordingScreens(AppServices& services, MonitorRecordingPreviewPlatform platform) {
    services.registerService<RecordingScreensPort>(std::make_shared<AppRecordingScreens>(std::move(platform)));
}

}  // namespace ulvox
