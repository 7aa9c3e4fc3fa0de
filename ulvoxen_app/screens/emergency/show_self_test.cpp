/*
 * Opens the connection self-test page over a run obtained from the transport and closes the run's
 * controller once the page's route has closed. One shared visibility object ties the parts
 * together: the run asks it whether it may act, and it draws on the lifecycle state and on the
 * navigator's current route. Ownership is nested, the screen controller holding the self-test
 * controller, which holds the run. The order matters: visibility must exist before the run is
 * opened, and the route id is filled in only after the push.
 */
#include "ulvoxen_app/screens/emergency/show_self_test.h"

#include <QPointer>
#include <QUrl>

#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/bubbles/translation_pack_pages.h"
#include "ulvoxen_app/screens/emergency/self_test_screen.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/screens/people/connection_panel_controller.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/translation/translation_runtime.h"

namespace ulvox {

namespace {

// The transport must not be null; the notification controller may be.
class TransportCheckSources final : public SelfTestCheckSources {
public:
    TransportCheckSources(std::shared_ptr<transport::TransportService> transport,
                          std::shared_ptr<NotificationController> notifications)
        : m_transport(std::move(transport)), m_notifications(std::move(notifications)) {}

    QCoro::Task<transport::SelfTestBluetoothCheck> bluetoothCheck(CancellationToken) override {
        auto checking = m_transport->selfTestBluetoothCheck();
        co_return co_await checking;
    }
    bool lanVisible() const override { return m_transport->selfTestLanVisible(); }
    int lanLinkCount() const override { return m_transport->directSessions().lanLinkCount(); }
    QCoro::Task<std::optional<bool>> notificationsPermitted(CancellationToken) override {
        // No controller means the answer is unknown, which nullopt keeps apart from a refused
        // permission (false).
        if (!m_notifications) co_return std::nullopt;
        auto asking = m_notifications->permissionGranted();
        co_return co_await asking;
    }

private:
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<NotificationController> m_notifications;
};

class GraphSelfTestHost final : public SelfTestScreenHost {
public:
    GraphSelfTestHost(std::shared_ptr<ContactAccessService> access, std::weak_ptr<AppUi> ui, bool translationRuntime,
                      std::shared_ptr<TranslationPackPages> translationPages)
        : m_access(std::move(access)),
          m_ui(std::move(ui)),
          m_translationRuntime(translationRuntime),
          m_translationPages(std::move(translationPages)) {}

    // Without an access service the contacts count as unrestricted.
    bool contactsRestricted() const override { return m_access && m_access->restricted.value(); }
    // Offered with the offline translation runtime, when the graph has a
    // way to its page (the settings tab's, registered by the home shell).
    bool translationAvailable() const override { return m_translationRuntime && m_translationPages; }
    void openConnectionOptions() override {
        if (const auto ui = m_ui.lock()) showConnectionPanel(*ui);
    }
    void openTranslation() override {
        // The check is repeated at the call, since the pages pointer may be null.
        if (translationAvailable()) m_translationPages->showAllPacks();
    }

private:
    std::shared_ptr<ContactAccessService> m_access;
    std::weak_ptr<AppUi> m_ui;
    // Taken once when the screen opens; a runtime registered later does not change it for this
    // screen.
    bool m_translationRuntime;
    std::shared_ptr<TranslationPackPages> m_translationPages;
};

}  // namespace

QCoro::Task<void> showSelfTestScreen(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<transport::TransportService>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto transport = services.read<transport::TransportService>();
    const auto notifications =
        services.contains<NotificationController>() ? services.read<NotificationController>() : nullptr;
    const auto settings = services.contains<SettingsController>() ? services.read<SettingsController>() : nullptr;
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);

    auto visibility = std::make_shared<SelfTestVisibility>();
    const auto state = ui->lifecycle().state();
    // An unknown lifecycle state counts as visible, so a platform that has not reported one yet
    // does not block the test.
    visibility->lifecycleVisible = !state || *state == AppLifecycleState::resumed;
    // The route is known once pushed; until then the screen is not on top.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    // `focus` is stored inside the visibility object itself, so capturing the shared pointer there
    // would make a cycle that is never freed.
    const std::weak_ptr<SelfTestVisibility> weakVisibility = visibility;
    visibility->focus = [weakVisibility] {
        const auto held = weakVisibility.lock();
        return appHasForegroundFocus({}, held && held->lifecycleVisible);
    };
    // The order of the tests protects the last one: the navigator must still exist and the route
    // must be set before either is dereferenced. Before the push the optional is empty and the
    // answer is false.
    visibility->onTop = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };

    // The run gets a weak view of the visibility too: once that object is gone the answer is
    // false, so the run is no longer allowed to act.
    std::unique_ptr<MeshSelfTestSession> run =
        transport->openSelfTest([weakVisibility] {
            const auto held = weakVisibility.lock();
            return held && held->allowed();
        });
    // Without a run no page is pushed, and the caller gets no sign of it.
    if (!run) co_return;
    // Taken before `run` is moved away. Moving a unique_ptr leaves the object where it is, so the
    // reference stays good for as long as the self-test controller keeps the run.
    MeshSelfTestSession& session = *run;
    auto timers = std::make_shared<SystemTimerFactory>();
    auto sources = std::make_shared<TransportCheckSources>(transport, notifications);
    const std::weak_ptr<transport::TransportService> weakTransport = transport;
    auto selfTest = std::make_unique<SelfTestController>(
        [weakTransport]() -> QCoro::Task<void> {
            const auto held = weakTransport.lock();
            if (!held) co_return;
            const SharedResult<void> starting = held->startBluetooth();
            co_await starting;
        },
        [settings]() -> QCoro::Task<void> {
            // Without a settings controller the step simply completes.
            if (!settings) co_return;
            auto updating = settings->updateNotificationPermissionNeeded();
            co_await updating;
        },
        [sources, timers](CancellationToken token) { return gatherSelfTestLocalChecks(*sources, *timers, token); },
        std::move(run));
    auto controller = std::make_unique<SelfTestScreenController>(
        std::move(selfTest), session, visibility,
        std::make_shared<GraphSelfTestHost>(
            services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr, ui,
            services.contains<TranslationRuntime>(),
            services.contains<TranslationPackPages>() ? services.read<TranslationPackPages>() : nullptr),
        graphTexts(services));
    SelfTestScreenController* raw = controller.get();
    // The timers and sources live as long as the controller, which the view may keep.
    QObject::connect(raw, &QObject::destroyed, [timers, sources] {});
    // Later changes go through the controller; the state at opening was written straight into the
    // visibility object above.
    QObject::connect(&ui->lifecycle(), &AppLifecycleBinding::stateChanged, raw,
                     [raw](AppLifecycleState now) { raw->setLifecycle(now); });
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kSelfTestPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // The controller is still owned here, so a refused push destroys it together with the run it
    // holds.
    if (!pushed) co_return;
    *route = pushed->id;
    // With the route filled in, onTop can now answer true. The lambda below takes its own copy of
    // the id.
    const auto id = pushed->id;
    QObject::connect(raw, &SelfTestScreenController::closeRequested, &navigator, [guarded, id] {
        if (guarded) guarded->popRoute(id);
    });
    // The pointer becomes null if the controller is destroyed during the wait; `raw` would then
    // dangle. In that case close() is skipped.
    const QPointer<SelfTestScreenController> alive(raw);
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
    if (alive) alive->close();
}

// Checks what the coroutine checks again, because the navigator can only be reached through an
// interface that has a root. The registry is passed on by address and must outlive the screen.
void showSelfTest(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<transport::TransportService>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showSelfTestScreen(*graph); }, "self-test");
}

}  // namespace ulvox
