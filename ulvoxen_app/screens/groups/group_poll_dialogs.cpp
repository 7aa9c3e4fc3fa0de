/*
 * Opens the poll routes and waits in a coroutine until each has closed. A show function pushes its
 * route with the model among the properties, then awaits routeClosed with the model passed along;
 * the form and close models are first connected to the navigator's changes. A push that yields no
 * route ends the task at once, and the model goes with it.
 */
#include "ulvoxen_app/screens/groups/group_poll_dialogs.h"

#include <utility>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {
namespace {

// Tells the route's model whether its route is current, as the navigator
// changes.
template <typename Model>
void followRoute(Navigator& navigator, Model* model, Navigator::RouteId route) {
    // The navigator may go before the model; the guarded pointer is then null and the model is
    // told false.
    const QPointer<Navigator> guarded(&navigator);
    auto follow = [model, guarded, route] { model->setRouteCurrent(guarded && guarded->isCurrent(route)); };
    // The model is the context object of each connection, so Qt drops them when it is destroyed
    // and the plain pointer in follow is not used afterwards.
    QObject::connect(&navigator, &Navigator::coveredChanged, model, follow);
    QObject::connect(&navigator, &Navigator::popped, model, follow);
    QObject::connect(&navigator, &Navigator::mountedChanged, model, follow);
    // Reports the state once by hand, since changes during the push came before these connections.
    follow();
}

}  // namespace

QCoro::Task<void> showGroupPollForm(Navigator& navigator, GroupPollFormModel::Host host, AppLocalizations texts) {
    auto model = std::make_unique<GroupPollFormModel>();
    // Bound before the push, so the sheet finds its host and texts in place when it loads.
    model->bind(std::move(host), std::move(texts));
    const auto pushed = navigator.push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kGroupPollSheetUrl)),
                                       {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}});
    if (!pushed) co_return;
    followRoute(navigator, model.get(), pushed->id);
    auto closing = navigator.routeClosed(*pushed, model);
    co_await closing;
}

QCoro::Task<void> showGroupPollClose(Navigator& navigator, std::unique_ptr<GroupPollCloseDialogModel> model) {
    // GroupPollActions::closeDialog gives null when its guard says no, so its result can be passed
    // here untested.
    if (!model) co_return;
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kGroupPollCloseUrl)),
                                       {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}});
    if (!pushed) co_return;
    followRoute(navigator, model.get(), pushed->id);
    auto closing = navigator.routeClosed(*pushed, model);
    co_await closing;
}

// There is no followRoute here: GroupPollVotersModel has no setRouteCurrent and is renewed through
// refresh instead.
QCoro::Task<void> showGroupPollVoters(Navigator& navigator, std::unique_ptr<GroupPollVotersModel> model) {
    if (!model) co_return;
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kGroupPollVotersUrl)),
                                       {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}});
    if (!pushed) co_return;
    auto closing = navigator.routeClosed(*pushed, model);
    co_await closing;
}

}  // namespace ulvox
