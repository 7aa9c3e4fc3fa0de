/*
 * Works out which screen a request came from and runs the shared path to the search, access and
 * lost pages. FindingCaller::of gathers the registry, navigator and route, and openFinding awaits
 * the runtime, runs the entry check it was given and passes the navigator to a page maker. The
 * maker's task ends when the pushed route closes, so openFinding stays suspended while its page is
 * open. The two offered functions answer at once from the same entry checks, without waiting for
 * the runtime.
 */
#include "ulvoxen_app/screens/finding/finding_opener.h"

#include <exception>
#include <memory>
#include <utility>

#include <QQuickItem>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/finding/finding_access_controller.h"
#include "ulvoxen_app/screens/finding/finding_lost_controller.h"
#include "ulvoxen_app/screens/finding/finding_search_controller.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"

namespace ulvox {

// Filled step by step and returned as soon as a step fails, so a caller may have services but no
// navigator, or a navigator but no route. openFinding copes with each of these.
FindingCaller FindingCaller::of(QObject* part) {
    FindingCaller caller;
    caller.part = part;
    caller.services = AppGraph::of(part);
    if (!caller.services || !caller.services->contains<AppUi>()) return caller;
    const auto ui = caller.services->read<AppUi>();
    if (!ui->root()) return caller;
    try {
        caller.navigator = &screensRootOf(*ui).navigator();
    } catch (const std::exception&) {
        return caller;
    }
    // The route is the one whose item holds the part.
    for (QObject* at = part; at; at = at->parent()) {
        if (const auto route = caller.navigator->routeOfView(at)) {
            caller.route = route;
            return caller;
        }
        // A Quick item's visual parent can differ from its QObject parent, which is what the loop
        // climbs, so the visual parent is asked as well at each step.
        if (auto* item = qobject_cast<QQuickItem*>(at); item && item->parentItem()) {
            if (const auto route = caller.navigator->routeOfView(item->parentItem())) {
                caller.route = route;
                return caller;
            }
        }
    }
    return caller;
}

namespace {

// Needs a caller whose services is not null; openFinding checks that before it can get here.
// Without an AppUi the message is dropped silently.
void showStorageMessage(const FindingCaller& caller) {
    if (!caller.services->contains<AppUi>()) return;
    const QString text = graphTexts(*caller.services).storageUnavailableBody();
    caller.services->read<AppUi>()->message({}, text.toStdString());
}

}  // namespace

QCoro::Task<void> openFinding(FindingCaller caller, FindingEntryCheck entry, FindingPageMaker make) {
    AppServices* services = caller.services;
    if (!caller.part || !services || !services->contains<finding::FindingRuntime>()) co_return;
    const auto runtime = services->read<finding::FindingRuntime>();
    const std::weak_ptr<finding::FindingRuntime> remembered = runtime;
    const QPointer<QObject> part = caller.part;
    Navigator* navigator = caller.navigator;
    const auto route = caller.route;
    // The navigator lives as long as the graph the part belongs to.
    const auto current = [part, services, remembered, navigator, route]() -> bool {
        try {
            if (!part || AppGraph::of(part.data()) != services) return false;
            if (!services->contains<finding::FindingRuntime>()) return false;
            const auto now = remembered.lock();
            if (!now || services->read<finding::FindingRuntime>() != now) return false;
            if (now->closed() || !now->profileCurrent()) return false;
            // A caller without a route skips the test for being in front; the runtime conditions
            // above still apply to it.
            return !route || (navigator && navigator->isCurrent(*route));
        } catch (...) {
            return false;
        }
    };
    try {
        co_await runtime->ready();
        if (!current()) co_return;
        // Asked only after ready(), so the check sees a runtime that has finished starting. A
        // refusal shows the storage message, while a screen that is gone ends quietly one line
        // earlier.
        if (!entry(*services)) {
            showStorageMessage(caller);
            co_return;
        }
        if (!navigator) co_return;
        std::shared_ptr<NotificationController> notifications;
        if (services->contains<NotificationController>()) notifications = services->read<NotificationController>();
        // The shared pointer is captured by value, so the controller stays alive as long as the
        // page maker keeps this function. With no controller registered the answer is false.
        FindingNotificationPreparation prepare = [notifications](std::function<bool()> allowed) -> QCoro::Task<bool> {
            if (!notifications) co_return false;
            co_return co_await notifications->prepareFindingNotifications(std::move(allowed));
        };
        co_await make(*services, *navigator, std::move(prepare));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        if (current()) showStorageMessage(caller);
    }
}

namespace {

// A push that gives no route ends the task at once, and openFinding then completes just as if the
// page had been closed. The navigator is held by reference across the wait, so it must outlive the
// page.
QCoro::Task<void> openPage(Navigator& navigator, const char* url) {
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(url)));
    if (!pushed) co_return;
    co_await navigator.routeClosed(*pushed);
}

// The search screen is the one page opened with inputs: whose phone it
// looks for, and the name it was known by where the user asked.
QCoro::Task<void> openSearch(Navigator& navigator, QString peer, QString displayName) {
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kFindingSearchPageUrl)),
                                       {{QStringLiteral("peer"), peer}, {QStringLiteral("displayName"), displayName}});
    if (!pushed) co_return;
    co_await navigator.routeClosed(*pushed);
}

// The pointer is borrowed from the registry, so use it within one synchronous check and don't keep
// it over an await. Null means no checks are registered, which the entry lambdas turn into a
// refusal.
FindingEntryChecks* entryChecks(AppServices& services) {
    return services.contains<FindingEntryChecks>() ? services.read<FindingEntryChecks>().get() : nullptr;
}

}  // namespace

namespace {

// Looks at the runtime as it is now: one still starting gives false here, whereas openFinding
// would wait for it. It also establishes that FindingEntryChecks is registered, which the two
// callers below rely on when they read it without asking.
bool runtimeStarted(AppServices& services) {
    if (!services.contains<finding::FindingRuntime>() || !services.contains<FindingEntryChecks>()) return false;
    const auto runtime = services.read<finding::FindingRuntime>();
    return runtime->started() && !runtime->closed();
}

}  // namespace

// Any exception means not offered, so a screen deciding whether to show the entry doesn't have to
// handle failures.
bool findingSearchOffered(AppServices& services, const std::string& peer) {
    try {
        return runtimeStarted(services) && services.read<FindingEntryChecks>()->searchAvailable(services, peer);
    } catch (...) {
        return false;
    }
}

bool findingLostOffered(AppServices& services) {
    try {
        return runtimeStarted(services) && services.read<FindingEntryChecks>()->lostAvailable(services);
    } catch (...) {
        return false;
    }
}

// Both lambdas copy the peer because they run after openFinding has waited for the runtime. The
// availability is asked again there, since an earlier yes from findingSearchOffered may no longer
// hold.
QCoro::Task<void> showFindingSearch(FindingCaller caller, QString displayName, std::string peer) {
    co_await openFinding(
        std::move(caller),
        [peer](AppServices& services) {
            auto* checks = entryChecks(services);
            return checks && checks->searchAvailable(services, peer);
        },
        [peer, displayName](AppServices&, Navigator& navigator, FindingNotificationPreparation) {
            return openSearch(navigator, QString::fromStdString(peer), displayName);
        });
}

QCoro::Task<void> showFindingAccess(FindingCaller caller) {
    co_await openFinding(
        std::move(caller),
        [](AppServices& services) {
            auto* checks = entryChecks(services);
            return checks && checks->accessAvailable(services);
        },
        [](AppServices&, Navigator& navigator, FindingNotificationPreparation) {
            return openPage(navigator, kFindingAccessPageUrl);
        });
}

// Uses the same lostAvailable check as findingLostOffered, but asks it after the wait, so an entry
// that was offered can still be refused here.
QCoro::Task<void> showFindingLost(FindingCaller caller) {
    co_await openFinding(
        std::move(caller),
        [](AppServices& services) {
            auto* checks = entryChecks(services);
            return checks && checks->lostAvailable(services);
        },
        [](AppServices&, Navigator& navigator, FindingNotificationPreparation) {
            return openPage(navigator, kFindingLostPageUrl);
        });
}

}  // namespace ulvox
