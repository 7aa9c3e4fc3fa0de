/*
 * Runs one live video screen from opening to cleanup inside a single coroutine; the surface's
 * entry in the registry doubles as the mark that a screen is open. showLiveVideo registers the
 * surface, wires the page controller to the navigator and AppUi, then waits until the route
 * closes. Afterwards it disposes the controller, passes it to leaveToView and removes the surface,
 * in that order. Cancellation leaves early and skips these steps; another error is kept until the
 * removal was tried and is then rethrown. openLiveVideo starts the same coroutine through the
 * navigator.
 */
#include "ulvoxen_app/screens/live_video/live_video_screen.h"

#include <memory>
#include <utility>

#include <QCoroTask>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>
#include <QWindow>

#include "ulvox_async/async_log.h"
#include "ulvox_async/cancellation.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/live_video/live_video_surface.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/live_video/live_video_page_controller.h"
#include "ulvoxen_app/screens/live_video/live_video_screen_port.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcLiveVideoScreen, "ulvox.live_video.screen")

// Removes the surface while the registry still holds this very one; false
// when removing it failed.
QCoro::Task<bool> removeSurface(AppServices& services, std::shared_ptr<LiveVideoSurface> surface) {
    // Comparing the pointers, not just presence, keeps a late cleanup from removing a surface that
    // a newer screen registered; finding it gone or replaced counts as success.
    if (!services.contains<LiveVideoSurface>() || services.read<LiveVideoSurface>().get() != surface.get()) {
        co_return true;
    }
    try {
        co_await services.remove<LiveVideoSurface>();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        qCWarning(lcLiveVideoScreen) << "the live video surface did not close:"
                                     << describeException(std::current_exception()).c_str();
        co_return false;
    }
    co_return true;
}

}  // namespace

QCoro::Task<void> showLiveVideo(AppServices& services, std::optional<std::string> contact,
                                std::optional<std::string> group, std::string name) {
    if (!services.contains<AppUi>() || !services.contains<LiveVideoScreenPort>()) co_return;
    // Only one live video screen exists at a time.
    if (services.contains<LiveVideoSurface>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto port = services.read<LiveVideoScreenPort>();
    const auto surface = port->makeSurface();
    if (!surface) co_return;
    // No co_await lies between the contains check above and this line, so two calls on one thread
    // cannot both get past that check.
    services.registerService<LiveVideoSurface>(surface);

    // A catch handler may not co_await, so the error is stored here; the surface is removed after
    // the try block and the error rethrown last.
    std::exception_ptr pushFailure;
    try {
        Navigator& navigator = screensRootOf(*ui).navigator();
        const QPointer<Navigator> guarded(&navigator);
        // routeCurrent reads the id through this shared slot, which stays empty until push has
        // returned, so the page counts as not current until then.
        const auto route = std::make_shared<std::optional<Navigator::RouteId>>();
        const std::weak_ptr<AppUi> weakUi = ui;

        LiveVideoPageInputs inputs;
        inputs.surface = surface;
        inputs.port = port;
        inputs.contact = std::move(contact);
        inputs.group = std::move(group);
        inputs.name = QString::fromStdString(name);
        inputs.lifecycle = &ui->lifecycle();
        inputs.routeCurrent = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };
        inputs.contentVisible = [weakUi] {
            const auto current = weakUi.lock();
            return current && current->hasVisibleContent();
        };
        inputs.captureVisibleContent = [weakUi]() -> std::function<bool()> {
            const auto current = weakUi.lock();
            if (!current) return [] { return false; };
            return current->captureVisibleContent();
        };
        inputs.message = [weakUi](const QString& text) {
            if (const auto current = weakUi.lock()) current->message(std::string(), text.toStdString());
        };
        auto controller = std::make_unique<LiveVideoPageController>(std::move(inputs), graphTexts(services));
        const auto pushed =
            navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kLiveVideoPageUrl)),
                           {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
        if (pushed) {
            *route = pushed->id;
            LiveVideoPageController* raw = controller.get();
            // The route pops only once leaving finished: a back before that
            // starts leaving.
            navigator.setBackHandler(pushed->id, [raw] {
                if (raw->left()) return false;
                raw->leave();
                return true;
            });
            QObject::connect(&navigator, &Navigator::coveredChanged, raw, [raw, id = pushed->id](quint64 changed, bool) {
                if (changed == id) raw->contextChanged();
            });
            QObject::connect(ui.get(), &AppUi::contentVisibleChanged, raw, [raw](bool) { raw->contextChanged(); });
            QObject::connect(ui.get(), &AppUi::visibilityRevisionChanged, raw, [raw](int) { raw->contextChanged(); });
            if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
                QObject::connect(application, &QGuiApplication::focusWindowChanged, raw,
                                 [raw](QWindow*) { raw->contextChanged(); });
            }
            // The connections above report later changes only; this first call lets the controller
            // read its context now that the route id is set.
            raw->contextChanged();
            try {
                auto closing = navigator.routeClosed(*pushed);
                co_await closing;
            } catch (const OperationCancelled&) {
                // The navigator went: the registry's reset closes the surface.
                controller.release()->deleteLater();
                // The unique_ptr has given the controller up, so unwinding does not delete it;
                // deleteLater does that from the event loop.
                throw;
            }
            co_await controller->dispose();
            Navigator::leaveToView(*pushed, controller);
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        pushFailure = std::current_exception();
    }
    const bool removed = co_await removeSurface(services, surface);
    // The root may have gone during the waits above, so it is checked again before a message is
    // shown.
    if (!removed && ui->root()) ui->message(std::string(), graphTexts(services).liveVideoFailed().toStdString());
    if (pushFailure) std::rethrow_exception(pushFailure);
}

void openLiveVideo(AppServices& services, std::optional<std::string> contact, std::optional<std::string> group,
                   std::string name) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen(
        [graph = &services, contact = std::move(contact), group = std::move(group), name = std::move(name)] {
            // The captures are copied, not moved, and showLiveVideo takes them by value, so its
            // coroutine frame does not depend on this closure staying alive.
            return showLiveVideo(*graph, contact, group, name);
        },
        "live video");
}

}  // namespace ulvox
