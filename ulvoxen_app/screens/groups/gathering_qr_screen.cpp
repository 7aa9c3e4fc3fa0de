/*
 * Connects the QR sheet's controller to the transport's gatherings and shows it as a bottom sheet.
 * Opening goes from the controller's port through openOffer() to the transport's offers, and
 * sheetOffer() wraps the result in functions that read the live offer on each call.
 * showGatheringCode() adds the guard, pushes the route, and ties refreshing to gathering changes
 * and closing to the route's pop. The ports hold the transport weakly, so an open sheet does not
 * keep it alive.
 */
#include "ulvoxen_app/screens/groups/gathering_qr_screen.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QVariant>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/gathering_qr_controller.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_offers.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"

namespace ulvox {
namespace {

std::vector<GatheringArrivalEntry> arrivalsOf(const std::weak_ptr<GroupScreensTransport>& weak,
                                              const std::shared_ptr<transport::GatheringOffer>& offer) {
    std::vector<GatheringArrivalEntry> entries;
    const auto service = weak.lock();
    // With the transport gone the list is empty, so the sheet shows nobody waiting.
    if (!service) return entries;
    for (const transport::GatheringArrival& arrival : service->gatherings().arrivals(offer)) {
        const std::shared_ptr<transport::GatheringExchange>& exchange = arrival.exchange();
        GatheringArrivalEntry entry;
        entry.id = exchange->sessionId();
        // The session or its profile may be absent; the nickname then stays empty and the arrival
        // is still listed.
        if (const auto& session = exchange->session(); session && session->peerProfile()) {
            entry.nickname = session->peerProfile()->name;
        }
        entry.delegated = exchange->awaitingDelegation();
        // Each function holds its own copy of the arrival, so it can still be called after this
        // list has been replaced.
        entry.accept = [arrival] { return arrival.accept(); };
        entry.decline = [arrival] { return arrival.decline(); };
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::shared_ptr<GatheringQrOffer> sheetOffer(std::weak_ptr<GroupScreensTransport> weak,
                                             std::shared_ptr<transport::GatheringOffer> offer) {
    // A null offer stays null, so the controller holds no offer and shows no code.
    if (!offer) return nullptr;
    auto shown = std::make_shared<GatheringQrOffer>();
    // Asks the offer anew on each call, so a code that is no longer current turns into none at the
    // next refresh.
    shown->qr = [offer]() -> std::optional<std::string> {
        const std::optional<GatheringQr> code = offer->qr();
        if (!code) return std::nullopt;
        return code->encode();
    };
    shown->arrivals = [weak, offer] { return arrivalsOf(weak, offer); };
    shown->close = [weak, offer] {
        const auto service = weak.lock();
        // Without the transport there is nothing to ask, and closing counts as done.
        if (!service) return SharedResult<void>::completed();
        return service->gatherings().offers().close(offer);
    };
    return shown;
}

QCoro::Task<std::shared_ptr<GatheringQrOffer>> openOffer(std::weak_ptr<GroupScreensTransport> weak,
                                                         std::string group, bool approve,
                                                         std::function<bool()> current) {
    // This strong reference lives in the coroutine frame and keeps the transport alive until the
    // opening has finished. The arguments are taken by value for the same reason: the caller's
    // copies may be gone by then.
    const auto service = weak.lock();
    if (!service) throw StateError("Groups unavailable");
    auto opening = service->gatherings().offers().openGathering(std::move(group), approve, std::move(current));
    std::shared_ptr<transport::GatheringOffer> offer = co_await opening;
    co_return sheetOffer(weak, std::move(offer));
}

}  // namespace

GatheringQrPorts transportGatheringQrPorts(std::weak_ptr<GroupScreensTransport> transport) {
    GatheringQrPorts ports;
    ports.open = [transport](std::string groupId, bool approve, GatheringQrPorts::Check current) {
        return openOffer(transport, std::move(groupId), approve, std::move(current));
    };
    ports.selectionClick = [] { HapticFeedback::shared().selectionClick(); };
    return ports;
}

QCoro::Task<void> showGatheringCode(AppServices& services, std::string group) {
    // Leaves without showing anything when the interface, its root or the transport is not there.
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto transport = services.read<GroupScreensTransport>();
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<GroupScreensTransport> weak = transport;
    // Shared with the guard because the route's id exists only after the push, while the ports
    // must be complete before the controller is made.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();

    GatheringQrPorts ports = transportGatheringQrPorts(weak);
    ports.capture = [guarded, route, weakUi, weak] {
        const auto current = weakUi.lock();
        const AppUi::Guard visible = current ? current->captureVisibleContent() : AppUi::Guard([] { return false; });
        const std::shared_ptr<GroupScreensTransport> service = weak.lock();
        const std::weak_ptr<GroupScreensTransport> captured = service;
        // Shared by all copies of one check, so a false seen through one copy holds for the others
        // too. It starts true when the transport is already gone.
        auto failed = std::make_shared<bool>(!service);
        return GatheringQrPorts::Check([guarded, route, visible, captured, weak, failed] {
            if (*failed) return false;
            // While *route is empty this is false, and the result sticks, so a check must not be
            // asked before the push has stored the id. A sheet that is covered and later uncovered
            // does not make a failed check true again; a new capture is needed.
            const bool holds = guarded && *route && guarded->isCurrent(**route) && visible() && !captured.expired() &&
                               weak.lock() == captured.lock();
            if (!holds) *failed = true;
            return holds;
        });
    };

    auto controller = std::make_unique<GatheringQrController>(std::move(group), std::move(ports), graphTexts(services));
    GatheringQrController* raw = controller.get();
    // Reading the code and the arrivals follows every gathering change.
    QObject::connect(&transport->gatherings(), &transport::TransportGatherings::gatheringRevisionChanged, raw,
                     &GatheringQrController::refresh);
    const auto pushed = navigator.push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kGatheringQrSheetUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // If nothing was pushed, the unique_ptr destroys the controller as the coroutine ends.
    if (!pushed) co_return;
    *route = pushed->id;
    // The offer closes as the sheet does, not when its item goes.
    QObject::connect(&navigator, &Navigator::popped, raw, [raw, id = pushed->id](quint64 popped, int) {
        // The signal reports every popped route, so the id is compared: with this sheet as route
        // 7, popping route 8 above it leaves the offer open.
        if (popped == id) (void)raw->close();
    });
    // Suspends until the route has closed, which is what lets the caller await the whole life of
    // the sheet.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

}  // namespace ulvox
