/*
 * Connects the gathering announcement screens to the group engine that the registered transport
 * holds. The ports keep weak pointers and look the engine up when called, so they neither prolong
 * its life nor go on using one that was replaced. Both menu flows first check that this device may
 * act, then build ports whose capture yields a latched check of the visible screen, the engine and
 * the app's lifecycle. That check travels with the request into the engine, which can ask it again
 * while the work is under way. The flows keep their service pointers in the coroutine frame until
 * they finish.
 */
#include "ulvoxen_app/screens/groups/group_announcement_screens.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QGuiApplication>
#include <QInputMethod>
#include <QPointer>
#include <QUrl>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/group_announcement_dialogs.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"

namespace ulvox {
namespace {

using Check = std::function<bool()>;

// Null stands for a missing transport as well as for one without an engine, so callers need a
// single test.
std::shared_ptr<PrivateGroupEngine> engineOf(const std::shared_ptr<GroupScreensTransport>& service) {
    if (!service || !service->groupState().hasEngine()) return nullptr;
    return service->groupState().sharedEngine();
}

// Holds while the graph still holds that transport and the transport that
// engine.
Check sameEngine(std::function<bool()> registryHolds, const std::weak_ptr<GroupScreensTransport>& weak) {
    // Remembers which engine is present now and compares by identity later: if the transport swaps
    // engine A for engine B, the check turns false although an engine is there.
    const std::shared_ptr<GroupScreensTransport> service = weak.lock();
    const std::weak_ptr<PrivateGroupEngine> engine = engineOf(service);
    // Without an engine at capture the check is false from the start, and an engine that appears
    // later does not make it true.
    const bool held = service && !engine.expired();
    return [registryHolds = std::move(registryHolds), weak, engine, held] {
        if (!held || !registryHolds || !registryHolds()) return false;
        // Both are locked for the length of the comparison, so neither can be destroyed in the
        // middle of it.
        const std::shared_ptr<GroupScreensTransport> present = weak.lock();
        const std::shared_ptr<PrivateGroupEngine> same = engine.lock();
        return present && same && engineOf(present) == same;
    };
}

// The graph still holds that transport.
std::function<bool()> registryHolding(AppServices* graph, std::weak_ptr<GroupScreensTransport> weak) {
    // Captures the graph as a raw pointer, so the graph has to outlive the check whenever the
    // transport does; with the transport gone, the graph is not touched.
    return [graph, weak] {
        const std::shared_ptr<GroupScreensTransport> present = weak.lock();
        // contains is asked before read, and the pointers must match: another transport registered
        // in its place does not count.
        return present && graph->contains<GroupScreensTransport>() && graph->read<GroupScreensTransport>() == present;
    };
}

Check sameEngine(AppServices* graph, const std::weak_ptr<GroupScreensTransport>& weak) {
    return sameEngine(registryHolding(graph, weak), weak);
}

// Once false it stays false, as every admission check does.
Check latched(Check holds) {
    // The flag is shared because std::function may be copied: once one copy has seen a failure,
    // all copies answer false, even if the condition holds again. For example, an app that is
    // paused and resumed between two checks passes the second only if the first was not asked
    // during the pause.
    auto failed = std::make_shared<bool>(false);
    return [holds = std::move(holds), failed] {
        if (*failed) return false;
        if (!holds()) *failed = true;
        return !*failed;
    };
}

void hideKeyboard() {
    if (QInputMethod* input = QGuiApplication::inputMethod()) input->hide();
}

QCoro::Task<void> markOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, std::string messageId,
                         Check current) {
    // This local pointer keeps the engine alive across the wait below, since the caller passed
    // only a weak one. A missing engine is reported by an exception, which reaches whoever awaits
    // the task.
    const std::shared_ptr<PrivateGroupEngine> engine = engineOf(weak.lock());
    if (!engine) throw StateError("Groups unavailable");
    auto marking = engine->announcements().markGatheringAnnouncementRead(std::move(groupId), std::move(messageId),
                                                                         std::move(current));
    co_await marking;
}

QCoro::Task<void> publishOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, std::string text,
                            Check current, std::chrono::milliseconds lifetime, std::optional<std::string> replaces) {
    // `replaces` goes on to the engine unchanged; when empty, it names no announcement to be
    // replaced.
    const std::shared_ptr<PrivateGroupEngine> engine = engineOf(weak.lock());
    if (!engine) throw StateError("Groups unavailable");
    auto publishing = engine->announcements().publishGatheringAnnouncement(
        std::move(groupId), std::move(text), std::move(current), lifetime, std::move(replaces));
    co_await publishing;
}

QCoro::Task<void> withdrawOn(std::weak_ptr<GroupScreensTransport> weak, std::string groupId, std::string reference,
                             Check current) {
    const std::shared_ptr<PrivateGroupEngine> engine = engineOf(weak.lock());
    if (!engine) throw StateError("Groups unavailable");
    auto withdrawing = engine->announcements().withdrawGatheringAnnouncement(std::move(groupId),
                                                                            std::move(reference), std::move(current));
    co_await withdrawing;
}

QCoro::Task<bool> confirmOn(std::weak_ptr<AppUi> weakUi, QString title, QString text, AppLocalizations texts) {
    // Stays locked until the answer arrives, because the dialog is given a plain reference to the
    // ui.
    const std::shared_ptr<AppUi> ui = weakUi.lock();
    if (!ui) co_return false;
    std::vector<AlertAction> actions{{QStringLiteral("cancel"), texts.cancel()},
                                     {QStringLiteral("continue"), texts.continueAction(), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(*ui, std::move(title), std::move(text), std::move(actions));
    const std::optional<QString> answer = co_await asking;
    // Only the "continue" action confirms. An empty answer compares unequal to the string, so it
    // counts as a refusal, just like "cancel".
    co_return answer == QStringLiteral("continue");
}

}  // namespace

GroupAnnouncementPorts groupAnnouncementPorts(AppServices& services, std::string groupId) {
    // With no transport registered the result is a default-constructed set, whose functions are
    // not bound.
    if (!services.contains<GroupScreensTransport>()) return {};
    const std::weak_ptr<GroupScreensTransport> weak = services.read<GroupScreensTransport>();
    // The ui is optional here: without one the pointer is empty, the test below rejects each
    // rectangle, and no text counts as painted.
    const std::weak_ptr<AppUi> weakUi = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    return transportAnnouncementPorts(weak, std::move(groupId), registryHolding(&services, weak),
                                      [weakUi](const ScreenRect& rect) {
                                          const std::shared_ptr<AppUi> ui = weakUi.lock();
                                          return ui && ui->isBitchatTextUncovered(rect);
                                      });
}

GroupAnnouncementPorts transportAnnouncementPorts(std::weak_ptr<GroupScreensTransport> weak, std::string groupId,
                                                  std::function<bool()> registryHolds, UncoveredTest uncovered) {
    GroupAnnouncementPorts ports;
    // Gives nothing both when the engine is missing and when it has no announcement to display for
    // the group.
    ports.display = [weak, groupId]() -> std::optional<GroupAnnouncementDisplayRecord> {
        const std::shared_ptr<PrivateGroupEngine> engine = engineOf(weak.lock());
        if (!engine) return std::nullopt;
        const std::optional<GatheringAnnouncementDisplay> display =
            engine->announcements().gatheringAnnouncementDisplay(groupId);
        if (!display) return std::nullopt;
        GroupAnnouncementDisplayRecord record;
        record.reference = display->announcement.reference();
        record.text = QString::fromStdString(display->announcement.text());
        // The expiry as whole milliseconds since the clock's epoch; the cast drops the fraction,
        // so 1700.9 ms becomes 1700.
        record.untilMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(display->expires.time_since_epoch()).count();
        return record;
    };
    // Asks for the active announcement rather than the displayed one; the two come from separate
    // engine queries and need not agree.
    ports.activeReference = [weak, groupId]() -> std::optional<std::string> {
        const std::shared_ptr<PrivateGroupEngine> engine = engineOf(weak.lock());
        if (!engine) return std::nullopt;
        const std::optional<GatheringAnnouncement> active = engine->announcements().gatheringAnnouncementFor(groupId);
        return active ? std::optional<std::string>(active->reference()) : std::nullopt;
    };
    // A missing engine reads as nothing pending.
    ports.pending = [weak, groupId] {
        const std::shared_ptr<PrivateGroupEngine> engine = engineOf(weak.lock());
        return engine && engine->announcements().gatheringAnnouncementPending(groupId);
    };
    // The engine is pinned when this port is called, not when the ports are built, so each call
    // gives a check for the engine present at that moment.
    ports.captureEngine = [weak, registryHolds] { return sameEngine(registryHolds, weak); };
    ports.markRead = [weak, groupId](std::string messageId, Check current) {
        return markOn(weak, groupId, std::move(messageId), std::move(current));
    };
    ports.uncovered = std::move(uncovered);
    // Read once, here: if there is no engine yet, timers keeps its default, whereas the ports
    // above find an engine that arrives later.
    if (const std::shared_ptr<PrivateGroupEngine> engine = engineOf(weak.lock())) ports.timers = engine->inputs().timers;
    return ports;
}

QCoro::Task<void> showGatheringAnnouncementPublish(AppServices& services, std::string groupId,
                                                   std::function<bool()> conversationShown) {
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) co_return;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    // The navigator is reached through the root, so there is nowhere to push a dialog without one.
    if (!ui->root()) co_return;
    const std::shared_ptr<GroupScreensTransport> transport = services.read<GroupScreensTransport>();
    const std::shared_ptr<PrivateGroupEngine> engine = engineOf(transport);
    if (!engine || !engine->routes().mayHostGathering(groupId)) co_return;
    const std::optional<GatheringAnnouncement> active = engine->announcements().gatheringAnnouncementFor(groupId);
    std::optional<std::string> replaces;
    // Fixed before the dialog opens: it names the announcement that was active then, or stays
    // empty when there was none.
    if (active) replaces = active->reference();
    // The ports get weak pointers, while the shared ones above stay in this coroutine's frame and
    // hold the ui, transport and engine until the dialog closes.
    const std::weak_ptr<GroupScreensTransport> weak = transport;
    const std::weak_ptr<AppUi> weakUi = ui;
    AppServices* graph = &services;
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // The ports are built before the push, when the dialog has no route id yet. This shared slot
    // lets the checks see the id once it is stored; until then they fail.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();

    GroupAnnouncementPublishPorts ports;
    ports.capture = [graph, weak, weakUi, guarded, route, conversationShown] {
        const std::shared_ptr<AppUi> present = weakUi.lock();
        // Captures the content visible at this moment. Without a ui, a check that always fails
        // takes its place, so the combined check needs no separate case.
        const Check visible = present ? present->captureVisibleContent() : Check([] { return false; });
        const Check engineSame = sameEngine(graph, weak);
        AppLifecycleBinding* lifecycle = present ? &present->lifecycle() : nullptr;
        return latched([guarded, route, visible, engineSame, lifecycle, conversationShown] {
            // The dialog must be the current route and the conversation still shown beneath it.
            // The guarded pointer and the slot are tested before they are dereferenced, so their
            // order matters.
            return conversationShown && conversationShown() && guarded && *route && guarded->isCurrent(**route) &&
                   visible() && engineSame() && lifecycle != nullptr && lifecycle->isResumed();
        });
    };
    ports.publish = [weak, groupId](std::string text, Check current, std::chrono::milliseconds lifetime,
                                    std::optional<std::string> replacing) {
        return publishOn(weak, groupId, std::move(text), std::move(current), lifetime, std::move(replacing));
    };
    // Linux has no haptics.
    ports.selectionFeedback = [] {};
    auto controller =
        std::make_unique<GroupAnnouncementDialogController>(std::move(replaces), std::move(ports), graphTexts(services));
    hideKeyboard();
    // The page receives a raw pointer to the controller, which this frame owns, so the controller
    // has to live as long as the page uses it.
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kGroupAnnouncementDialogUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    // A refused push ends the flow here, and the controller is destroyed with the frame.
    if (!pushed) co_return;
    *route = pushed->id;
    // Runs only after the route id is stored: a latched check asked before that would fail and
    // then stay false for the whole life of the dialog.
    controller->begin();
    // Waiting here keeps the frame, and the objects it owns, in place until the route has closed.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

QCoro::Task<void> showGatheringAnnouncementWithdraw(AppServices& services, std::string groupId,
                                                    std::function<bool()> conversationShown,
                                                    std::function<bool()> conversationCurrent) {
    if (!services.contains<AppUi>() || !services.contains<GroupScreensTransport>()) co_return;
    const std::shared_ptr<AppUi> ui = services.read<AppUi>();
    const std::shared_ptr<GroupScreensTransport> transport = services.read<GroupScreensTransport>();
    const std::shared_ptr<PrivateGroupEngine> engine = engineOf(transport);
    if (!engine || !engine->routes().mayHostGathering(groupId)) co_return;
    const std::optional<GatheringAnnouncement> active = engine->announcements().gatheringAnnouncementFor(groupId);
    // Hosting alone is not enough: the engine must also allow this particular announcement to be
    // withdrawn.
    if (!active || !engine->announcements().mayWithdrawGatheringAnnouncement(groupId, active->reference())) co_return;
    const std::weak_ptr<GroupScreensTransport> weak = transport;
    const std::weak_ptr<AppUi> weakUi = ui;
    AppServices* graph = &services;
    // The texts are copied into the closures below, which therefore need no access to the services
    // later.
    const AppLocalizations texts = graphTexts(services);

    GroupAnnouncementWithdrawPorts ports;
    ports.capture = [graph, weak, weakUi, conversationShown, conversationCurrent] {
        const std::shared_ptr<AppUi> present = weakUi.lock();
        const Check visible = present ? present->captureVisibleContent() : Check([] { return false; });
        const Check engineSame = sameEngine(graph, weak);
        AppLifecycleBinding* lifecycle = present ? &present->lifecycle() : nullptr;
        // Asked before and after the confirmation, never while it covers
        // the conversation.
        return latched([visible, engineSame, lifecycle, conversationShown, conversationCurrent] {
            // Here the conversation itself must be the current route, unlike in the publish flow,
            // where the dialog is. While the confirmation is on top this is false, and the latch
            // would keep it false after the dialog closed.
            return conversationShown && conversationShown() && conversationCurrent && conversationCurrent() &&
                   visible() && engineSame() && lifecycle != nullptr && lifecycle->isResumed();
        });
    };
    ports.confirm = [weakUi, texts](QString title, QString text) {
        return confirmOn(weakUi, std::move(title), std::move(text), texts);
    };
    ports.withdraw = [weak, groupId](std::string reference, Check current) {
        return withdrawOn(weak, groupId, std::move(reference), std::move(current));
    };
    ports.selectionFeedback = [] {};
    // Shows a general message without the error's details; if the ui has gone, the error is
    // dropped silently.
    ports.showError = [weakUi, texts] {
        if (const std::shared_ptr<AppUi> present = weakUi.lock()) {
            present->message(std::string(), texts.error_generic().toStdString());
        }
    };
    hideKeyboard();
    // Passes the reference read before the confirmation, so an announcement published in the
    // meantime is not the one named in the request.
    auto withdrawing = withdrawGatheringAnnouncement(std::move(ports), active->reference(), texts);
    co_await withdrawing;
}

}  // namespace ulvox
