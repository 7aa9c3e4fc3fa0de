/*
 * Pushes one route for the request and suspends until that route closes, while a notifier on the
 * pending list can close it early. A shared DialogCall carries the route ids; the scope and the
 * notifier reach it weakly, so neither keeps it alive after the call. The request is recognised by
 * its address, not by its fields.
 */
#include "ulvoxen_app/screens/people/pairing_dialog.h"

#include <algorithm>

#include <QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QPropertyNotifier>
#include <QUrl>
#include <QVariantMap>

#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/pairing_card_controller.h"

namespace ulvox {

namespace {

struct DialogCall {
    QPointer<Navigator> navigator;
    // Set before the closing is queued, so that later changes of the list do not queue a second
    // one.
    bool closing = false;
    std::vector<Navigator::RouteId> remembered;
    std::optional<Navigator::RouteId> own;
};

bool stillPending(const PendingConnectionRequests& pending, const PeerConnectionRequest* request) {
    const auto& list = pending.value();
    return std::any_of(list.begin(), list.end(), [request](const auto& held) { return held.get() == request; });
}

// Closes the remembered routes newest first, then the call's own route,
// after the current frame.
void closeAll(const std::shared_ptr<DialogCall>& call) {
    call->closing = true;
    QMetaObject::invokeMethod(
        call->navigator.data(),
        [call] {
            Navigator* navigator = call->navigator.data();
            if (!navigator) return;
            // A route may already have been closed on its own, hence the check before each
            // removal. With 4 and 7 remembered and 3 as the own route, the order is 7, 4, 3.
            for (auto it = call->remembered.rbegin(); it != call->remembered.rend(); ++it) {
                if (navigator->contains(*it)) navigator->removeRoute(*it);
            }
            if (call->own && navigator->contains(*call->own)) navigator->removeRoute(*call->own);
        },
        Qt::QueuedConnection);
}

}  // namespace

QCoro::Task<void> showPairingDialog(AppUi& ui, PendingConnectionRequests& pending,
                                    std::shared_ptr<PeerConnectionRequest> request) {
    if (!request || !ui.root()) co_return;
    auto call = std::make_shared<DialogCall>();
    call->navigator = &screensRootOf(ui).navigator();
    // Used for comparison only. The coroutine's own share of the request keeps this address from
    // being reused while the dialog is open.
    const PeerConnectionRequest* identity = request.get();
    const std::weak_ptr<DialogCall> weak = call;
    auto scope = std::make_unique<PairingScope>(
        [&pending, identity] { return stillPending(pending, identity); },
        [weak](std::uint64_t route) {
            const auto held = weak.lock();
            if (!held || !held->navigator) return;
            auto& routes = held->remembered;
            // Ids of routes already closed are dropped first, so the list does not grow with each
            // page opened and left.
            routes.erase(std::remove_if(routes.begin(), routes.end(),
                                        [&held](Navigator::RouteId id) { return !held->navigator->contains(id); }),
                         routes.end());
            routes.push_back(route);
        });
    QVariantMap properties;
    properties.insert(QStringLiteral("request"), QVariant::fromValue<QObject*>(request.get()));
    properties.insert(QStringLiteral("scope"), QVariant::fromValue<QObject*>(scope.get()));
    const bool verification = request->fields().verificationOnly;
    const auto pushed = call->navigator->push(verification ? RouteKind::page : RouteKind::dialog,
                                              QUrl(QString::fromLatin1(verification ? kVerificationPageUrl
                                                                                    : kPairingDialogUrl)),
                                              properties);
    if (!pushed) co_return;
    call->own = pushed->id;
    auto watch = [&pending, identity, weak] {
        const auto held = weak.lock();
        if (!held || held->closing || stillPending(pending, identity)) return;
        closeAll(held);
    };
    const QPropertyNotifier notifier = pending.addNotifier(watch);
    // The notifier reports later changes only; this call catches a request that left the list
    // before it was registered.
    watch();
    // Ends at once when the navigator goes from under the dialog.
    auto closing = call->navigator->routeClosed(*pushed, scope);
    // The locals live in the suspended frame until then; leaving it destroys the notifier, and the
    // list stops calling watch.
    co_await closing;
}

}  // namespace ulvox
