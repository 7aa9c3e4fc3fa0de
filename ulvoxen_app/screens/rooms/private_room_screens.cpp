/*
 * Opens the private room screens on the mounted navigator and builds the ports through which their
 * controllers reach the ui, the navigator and the room service. A port set has to exist before its
 * screen is pushed, while the route id and the shown item exist only after the push, so both
 * travel in shared slots that start empty and are filled once the push succeeds. An opener builds
 * the controller on those ports, pushes its page, fills the slots and then waits for the route to
 * close. The members and invitation screens are opened the same way from inside the ports, with a
 * new slot of their own.
 */
#include "ulvoxen_app/screens/rooms/private_room_screens.h"

#include <optional>
#include <utility>

#include <QClipboard>
#include <QCoroTask>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/lifecycle_watcher.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/rooms/private_room_entry_controller.h"
#include "ulvoxen_app/screens/rooms/private_room_page_controller.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"
#include "ulvoxen_app/transport_service/ports/private_room_screens_ports.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {

namespace {

using RouteSlot = std::shared_ptr<std::optional<Navigator::RouteId>>;
// The item the root shows a route in, once the route is pushed.
using ViewSlot = std::shared_ptr<std::shared_ptr<const QPointer<QObject>>>;

// One picture from the files over the window of the route's item: this
// build has no camera, which answers as a cancel does.
QCoro::Task<std::optional<QString>> pickRoomPicture(AppServices* services, ViewSlot view, RoomPictureSource source) {
    // The slot is taken by value, so the coroutine's own copy keeps it alive while the picker is
    // open.
    std::optional<QString> none;
    // The slot holds a null pointer until the entry's push succeeds, so a pick asked before that
    // ends here like a cancel.
    if (source == RoomPictureSource::camera || !view || !*view || !services->contains<ConversationPickers>()) {
        co_return none;
    }
    const std::shared_ptr<ConversationPickers> pickers = services->read<ConversationPickers>();
    // Three steps lead to the item: the slot, the pointer the push returned, and the QPointer,
    // which turns null when the item is destroyed. With no item, or an item in no window,
    // setWindow is skipped and the picker still runs.
    if (auto* item = qobject_cast<QQuickItem*>((*view)->data()); item != nullptr && item->window() != nullptr) {
        pickers->setWindow(qmlEngine(item), item->window());
    }
    // The callable holds its own share of the pickers, so they live as long as the file operation
    // keeps it.
    auto running = services->runFileOperation([pickers]() { return pickers->pickImage(ConversationImageSource::gallery); });
    const std::optional<PickedConversationFile> picked = co_await running;
    if (!picked) co_return none;
    co_return QString::fromStdString(picked->path);
}

// The room screens' ports over the ui and the navigator; `route` is the
// screen's own route once pushed.
PrivateRoomScreenPorts roomScreenPorts(AppServices& services, const std::shared_ptr<AppUi>& ui, Navigator& navigator,
                                       RouteSlot route, std::shared_ptr<PrivateRoomService> service,
                                       ViewSlot view = nullptr) {
    // The navigator, the ui and the service are held weakly, so a controller that stores these
    // ports does not keep them alive. The graph is a plain pointer and has to outlive the ports
    // and the screens started from them.
    const QPointer<Navigator> guarded(&navigator);
    const std::weak_ptr<AppUi> weakUi = ui;
    const std::weak_ptr<PrivateRoomService> weakService = service;
    const AppLocalizations texts = graphTexts(services);
    AppServices* graph = &services;
    PrivateRoomScreenPorts ports;
    // The outer call runs at the gesture and fixes what was visible then; the returned check
    // compares the present with it each time it is asked. The route is read from the slot at check
    // time, since the ports are built before the push.
    ports.capture = [guarded, route, weakUi, weakService](bool checkFocus) {
        const auto current = weakUi.lock();
        const AppUi::Guard visible = current ? current->captureVisibleContent() : AppUi::Guard([] { return false; });
        // The latch is shared because a std::function may be copied: with a plain bool in the
        // closure, one copy could still answer true after another had answered false. It starts as
        // failed when the ui or the service is already gone.
        auto failed = std::make_shared<bool>(!current || weakService.expired());
        return PrivateRoomScreenPorts::Check([guarded, route, visible, weakUi, weakService, checkFocus, failed] {
            if (*failed) return false;
            // The order matters: the slot is tested before its id is read. A check asked before
            // the push has filled the slot is therefore false, and stays so.
            bool holds = guarded && *route && guarded->isCurrent(**route) && visible() && !weakService.expired();
            if (holds && checkFocus) {
                const auto current = weakUi.lock();
                // The locked ui stays in scope to the end of the block, which keeps the lifecycle
                // pointer valid. A lifecycle that has no state yet counts as foreground; a ui that
                // is gone does not.
                const AppLifecycleBinding* lifecycle = current ? &current->lifecycle() : nullptr;
                // On a desktop an unfocused window is still in the
                // foreground: the platform's rule decides, as for every
                // foreground check.
                holds = lifecycle != nullptr &&
                        (!lifecycle->state() || isUiForeground(*lifecycle->state(), platformUiForegroundRule()));
            }
            // Once false it stays false, as every admission check does.
            if (!holds) *failed = true;
            return holds;
        });
    };
    ports.copy = [](QString text) -> QCoro::Task<void> {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
        co_return;
    };
    ports.showShort = [weakUi](QString text) {
        if (const auto current = weakUi.lock()) current->message(std::string(), text.toStdString());
    };
    // What the closure captured is used before the wait and not after it, because a coroutine
    // lambda's captures live in the closure and not in the coroutine's frame. The locked ui is a
    // local of the frame and stays alive while the question is open.
    ports.confirmRemoval = [weakUi, texts](QString name) -> QCoro::Task<bool> {
        const auto current = weakUi.lock();
        if (!current) co_return false;
        auto asking = showAlertDialogBox(*current, std::move(name), texts.roomRemoveWarning(),
                                         {{QStringLiteral("cancel"), texts.cancel()},
                                          {QStringLiteral("remove"), texts.roomRemove(), QStringLiteral("error")}});
        const std::optional<QString> answer = co_await asking;
        // An empty answer compares unequal, so closing the question without a choice counts as
        // cancel.
        co_return answer == QStringLiteral("remove");
    };
    // The service is locked at the press and then held strongly by the started screen, so it
    // cannot go away between the press and the push.
    ports.openMembers = [guarded, graph, weakService, texts](std::string roomId) {
        const auto held = weakService.lock();
        if (!guarded || !held) return;
        guarded->startScreen(
            [graph, held, roomId, texts]() -> QCoro::Task<void> {
                // The ui and its root are looked up again here rather than taken from the opener,
                // since this step belongs to the started screen.
                if (!graph->contains<AppUi>()) co_return;
                const auto ui = graph->read<AppUi>();
                if (!ui->root()) co_return;
                Navigator& navigator = screensRootOf(*ui).navigator();
                // This slot hides the opener's slot of the same name on purpose: the gesture
                // checks of the members screen have to follow its own route, not that of the room
                // below it.
                auto route = std::make_shared<std::optional<Navigator::RouteId>>();
                auto controller = std::make_unique<PrivateRoomMembersController>(
                    held, roomId, roomScreenPorts(*graph, ui, navigator, route, held), texts);
                const auto pushed =
                    navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kPrivateRoomMembersPageUrl)),
                                   {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
                // After a failed push the controller is still owned here and is destroyed on
                // return.
                if (!pushed) co_return;
                *route = pushed->id;
                auto closing = navigator.routeClosed(*pushed, controller);
                co_await closing;
            },
            "private room members");
    };
    // Works as openMembers does, but carries the whole record: the invitation screen shows the
    // link of the record it was opened with.
    ports.openInvite = [guarded, graph, weakService, texts](PrivateRoomRecord record) {
        const auto held = weakService.lock();
        if (!guarded || !held) return;
        guarded->startScreen(
            [graph, held, record = std::move(record), texts]() -> QCoro::Task<void> {
                if (!graph->contains<AppUi>()) co_return;
                const auto ui = graph->read<AppUi>();
                if (!ui->root()) co_return;
                Navigator& navigator = screensRootOf(*ui).navigator();
                auto route = std::make_shared<std::optional<Navigator::RouteId>>();
                auto controller = std::make_unique<PrivateRoomInviteController>(
                    held, record, roomScreenPorts(*graph, ui, navigator, route, held), texts);
                const auto pushed =
                    navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kPrivateRoomInvitePageUrl)),
                                   {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
                if (!pushed) co_return;
                *route = pushed->id;
                auto closing = navigator.routeClosed(*pushed, controller);
                co_await closing;
            },
            "private room invitation");
    };
    // The entry's route id is copied before anything is started, so the later removal names that
    // route and not whichever one is on top by then.
    ports.replaceWithRoom = [guarded, route, graph](std::string roomId) -> QCoro::Task<void> {
        if (!guarded || !*route) co_return;
        const Navigator::RouteId entry = **route;
        // The room's screen goes on top first, so the home never shows
        // between the two; then the entry leaves from under it.
        guarded->startScreen([graph, roomId] { return showPrivateRoom(*graph, roomId); }, "private room");
        // Removed at the next turn: the entry's controller, which goes with
        // its route, is still running the step that called this.
        QMetaObject::invokeMethod(
            guarded.data(),
            [guarded, entry] {
                if (guarded) guarded->removeRoute(entry);
            },
            Qt::QueuedConnection);
        co_return;
    };
    // The entry is the one screen that passes a view slot. For the others both members stay empty,
    // which the ports define as no picture.
    if (view) {
        ports.pickPicture = [graph, view](RoomPictureSource source) { return pickRoomPicture(graph, view, source); };
        ports.scan = [](QString path) { return scanQrImage(std::move(path)); };
    }
    // Read from the login controller at each call, so a nickname changed while the screen is open
    // is the one used.
    ports.nickname = [graph] {
        if (!graph->contains<LoginController>()) return std::string();
        return graph->read<LoginController>()->username.value().toStdString();
    };
    return ports;
}

}  // namespace

// Null has two causes, no registered transport port or a port that gives no service; callers have
// to test for it, as both openers below do.
std::shared_ptr<PrivateRoomService> graphPrivateRooms(AppServices& services) {
    if (!services.contains<PrivateRoomScreensTransport>()) return nullptr;
    return services.read<PrivateRoomScreensTransport>()->privateRooms();
}

// The service graph comes by reference and is used before the wait, not after it. The ui is a
// local of the coroutine and is held until the screen closes.
QCoro::Task<void> showPrivateRoomEntry(AppServices& services, bool join) {
    if (!services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const std::shared_ptr<PrivateRoomService> service = graphPrivateRooms(services);
    if (!service) co_return;
    Navigator& navigator = screensRootOf(*ui).navigator();
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    auto view = std::make_shared<std::shared_ptr<const QPointer<QObject>>>();
    auto controller = std::make_unique<PrivateRoomEntryController>(
        service, join, roomScreenPorts(services, ui, navigator, route, service, view), graphTexts(services));
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kPrivateRoomEntryPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return;
    *route = pushed->id;
    *view = pushed->view;
    // Both slots are filled by now. Until then the gesture checks answer false and the picker
    // answers none.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

// The id is taken by value because it is moved into the controller, which outlives the caller's
// string. No view slot is passed, as this screen picks no pictures.
QCoro::Task<void> showPrivateRoom(AppServices& services, std::string roomId) {
    if (!services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const std::shared_ptr<PrivateRoomService> service = graphPrivateRooms(services);
    if (!service) co_return;
    Navigator& navigator = screensRootOf(*ui).navigator();
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    auto controller = std::make_unique<PrivateRoomPageController>(
        service, std::move(roomId), roomScreenPorts(services, ui, navigator, route, service), graphTexts(services));
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kPrivateRoomPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return;
    *route = pushed->id;
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

}  // namespace ulvox
