/*
 * Opens the join page and connects its controller to the transport, the file picker, the contact
 * restriction and the navigator. The ports are built before the page exists, so they share two
 * boxes, for the route and for the view, that are filled once the push succeeds. From then on the
 * function waits for the route to close. A successful join pops the route with the group's
 * identifier, which travels back as the route's result and becomes the return value; closing the
 * page otherwise gives none.
 */
#include "ulvoxen_app/screens/groups/gathering_join_screen.h"

#include <memory>
#include <utility>

#include <QCoroTask>
#include <QPointer>
#include <QPropertyNotifier>
#include <QUrl>
#include <QVariant>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/gathering_join_controller.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/sharing/quick_picture_picker.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {
namespace {

// Takes the participation by value, so the coroutine frame keeps it alive across the wait. An
// empty record becomes a StateError, which the controller treats like any failed join.
QCoro::Task<std::string> joinedGroupOf(std::shared_ptr<transport::GatheringParticipation> participation) {
    const SharedResult<GroupRecord> joined = participation->joined();
    const GroupRecord group = co_await joined;
    if (!group) throw StateError("Groups unavailable");
    co_return group->id();
}

QCoro::Task<std::optional<QString>> pickGatheringPicture(AppServices* services,
                                                         std::shared_ptr<QuickPicturePicker> picker,
                                                         std::shared_ptr<std::shared_ptr<const QPointer<QObject>>> view,
                                                         GatheringPictureSource source) {
    std::optional<QString> none;
    // This build has no camera; pictures come from the files.
    if (source == GatheringPictureSource::camera || !*view) co_return none;
    const QPointer<QObject> shown = (*view)->data();
    auto running = services->runFileOperation([picker, shown]() { return picker->pick(shown); });
    co_return co_await running;
}

}  // namespace

// Fills only the join, scan and click ports; the caller adds those that depend on the screen. The
// transport is held weakly and locked when a join starts, so an open page does not keep it alive.
GatheringJoinPorts transportGatheringJoinPorts(std::weak_ptr<GroupScreensTransport> transport) {
    GatheringJoinPorts ports;
    ports.join = [transport](GatheringQr code, GatheringJoinPorts::Check current) {
        const auto service = transport.lock();
        if (!service) throw StateError("Groups unavailable");
        auto participation = std::make_shared<transport::GatheringParticipation>(
            service->gatherings().joinGathering(code, std::move(current)));
        GatheringJoinAttempt attempt;
        // Both functions share one participation, so closing acts on the very exchange being
        // waited for, and it lives as long as either function does.
        attempt.joined = [participation] { return joinedGroupOf(participation); };
        attempt.close = [participation] { return participation->close(); };
        return attempt;
    };
    ports.scan = [](QString path) { return scanQrImage(std::move(path)); };
    ports.selectionClick = [] { HapticFeedback::shared().selectionClick(); };
    return ports;
}

QCoro::Task<std::optional<std::string>> showGatheringJoin(AppServices& services, std::optional<std::string> group) {
    std::optional<std::string> none;
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) co_return none;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return none;
    const auto transport = services.read<GroupScreensTransport>();
    // The access service is optional; without it the restricted port below answers false.
    const std::shared_ptr<ContactAccessService> access =
        services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr;
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<GroupScreensTransport> weak = transport;
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    auto view = std::make_shared<std::shared_ptr<const QPointer<QObject>>>();
    // Kept as a plain address by the pick port, so the services must outlive the open page.
    AppServices* graph = &services;

    GatheringJoinPorts ports = transportGatheringJoinPorts(weak);
    ports.restricted = [access] { return access && access->restricted.value(); };
    ports.capture = [guarded, route, weakUi, weak](bool visible) {
        const auto current = weakUi.lock();
        // Without visible the guard is always true. With it, a user interface that is already gone
        // gives a guard that is always false, so the check fails instead of skipping the
        // condition.
        const AppUi::Guard shown = !visible ? AppUi::Guard([] { return true; })
                                   : current ? current->captureVisibleContent()
                                             : AppUi::Guard([] { return false; });
        const std::shared_ptr<GroupScreensTransport> service = weak.lock();
        const std::weak_ptr<GroupScreensTransport> captured = service;
        // Shared because std::function copies its target: every copy of one check sees the same
        // flag. It starts as true when the transport is already gone.
        auto failed = std::make_shared<bool>(!service);
        // Once false it stays false, as every admission check does.
        return GatheringJoinPorts::Check([guarded, route, shown, captured, weak, failed] {
            if (*failed) return false;
            // The order matters: the navigator and the route box are tested before either is
            // dereferenced. A check called before the route is filled in fails, and stays failed.
            const bool holds = guarded && *route && guarded->isCurrent(**route) && shown() && !captured.expired() &&
                               weak.lock() == captured.lock();
            if (!holds) *failed = true;
            return holds;
        });
    };
    auto picker = std::make_shared<QuickPicturePicker>();
    ports.pick = [graph, picker, view](GatheringPictureSource source) {
        return pickGatheringPicture(graph, picker, view, source);
    };
    ports.gallery = true;
    ports.finish = [guarded, route](std::string groupId) {
        if (guarded && *route) guarded->popRoute(**route, QString::fromStdString(groupId));
    };

    auto controller = std::make_unique<GatheringJoinController>(std::move(group), std::move(ports), graphTexts(services));
    GatheringJoinController* raw = controller.get();
    std::optional<QPropertyNotifier> restriction;
    // The notifier works only while its handle lives, and it holds a bare pointer to the
    // controller. The handle is declared after the controller, so on the early return below it is
    // destroyed first.
    if (access) restriction = access->restricted.addNotifier([raw] { raw->refresh(); });
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kGatheringJoinPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    if (!pushed) co_return none;
    *route = pushed->id;
    *view = pushed->view;
    auto closing = navigator.routeClosed(*pushed, controller);
    const QVariant result = co_await closing;
    // From here a change of the restriction no longer calls into the controller.
    restriction.reset();
    const QString joined = result.toString();
    // A page closed without a result gives a QVariant whose text is empty, which is reported as no
    // group joined.
    if (joined.isEmpty()) co_return none;
    co_return joined.toStdString();
}

}  // namespace ulvox
