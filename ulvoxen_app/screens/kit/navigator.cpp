/*
 * Keeps the route stack and the snack-bar messages, and turns both into signals for the QML root.
 * push() hands back a handle that shares the route's result and item; every removal from the stack
 * goes through removeAt(), which settles that result. Screens wait for it in routeClosed(),
 * together with a token of m_screens that unmounting and destruction cancel. UiMessenger works
 * apart from the stack and moves an action message's callback out before calling it, so it runs
 * once.
 */
#include "ulvoxen_app/screens/kit/navigator.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/timer_factory.h"

namespace ulvox {

Navigator::Navigator(QObject* parent) : QObject(parent), m_screens(std::make_unique<TaskOwner>()) {}

Navigator::~Navigator() {
    // Awaiters of open routes learn that no result will come.
    for (auto& route : m_routes) route.result.complete(QVariant());
    // Settled results wake their waiters only from the event loop, so this cancel is what unwinds
    // the screens now, while the navigator's members still exist.
    m_screens->cancel();
}

void Navigator::setMounted(bool mounted) {
    if (m_mounted == mounted) return;
    if (!mounted) {
        while (!m_routes.empty()) popTop(QVariant());
        endScreens();
    }
    m_mounted = mounted;
    Q_EMIT mountedChanged(mounted);
}

void Navigator::endScreens() {
    // The screens unwind inside cancel(); the owner they ran under then has
    // nothing left and makes way for the next mount's.
    m_screens->cancel();
    m_screens = std::make_unique<TaskOwner>();
}

namespace {

// Counts itself among the navigator's waits while it lives.
class CountedWait {
public:
    explicit CountedWait(std::shared_ptr<std::size_t> count) : m_count(std::move(count)) { ++*m_count; }
    CountedWait(const CountedWait&) = delete;
    CountedWait& operator=(const CountedWait&) = delete;
    ~CountedWait() { --*m_count; }

private:
    std::shared_ptr<std::size_t> m_count;
};

QCoro::Task<QVariant> countedWait(SharedResult<QVariant> result, CancellationToken token,
                                  std::shared_ptr<std::size_t> count) {
    // Lives in the coroutine's frame, so the count drops however the wait ends: by a result, by
    // cancellation or by the frame being destroyed.
    const CountedWait counted(std::move(count));
    auto waiting = result.wait(std::move(token));
    co_return co_await waiting;
}

}  // namespace

QCoro::Task<QVariant> Navigator::routeClosed(const Pushed& pushed) const {
    return countedWait(pushed.result, m_screens->token(), m_waiting);
}

QCoro::Task<QVariant> Navigator::routeClosed(Pushed pushed, CancellationToken owner) const {
    // Shared with the callbacks: either token may fire after the other.
    const auto either = std::make_shared<CancellationSource>();
    const auto end = [either] { either->cancel(); };
    const CancellationToken::Registration screens = m_screens->token().onCancel(end);
    const CancellationToken::Registration own = owner.onCancel(end);
    auto waiting = countedWait(pushed.result, either->token(), m_waiting);
    co_return co_await waiting;
}

std::optional<Navigator::Pushed> Navigator::push(RouteKind kind, const QUrl& source, const QVariantMap& properties) {
    if (!m_mounted) return std::nullopt;
    Route route{m_nextId++, kind, SharedResult<QVariant>(), {}, std::make_shared<QPointer<QObject>>()};
    // Copied before the route is moved away; likewise, the covered route is read before the new
    // one becomes the top.
    const Pushed handle{route.id, route.result, route.view};
    const std::optional<RouteId> covered = currentRoute();
    m_routes.push_back(std::move(route));
    Q_EMIT pushed(handle.id, static_cast<int>(kind), source, properties);
    Q_EMIT depthChanged();
    if (covered) Q_EMIT coveredChanged(*covered, true);
    return handle;
}

// Needs a route on the stack: size() - 1 would wrap round on an empty one.
void Navigator::popTop(const QVariant& result) { removeAt(m_routes.size() - 1, result); }

void Navigator::removeAt(std::size_t index, const QVariant& result) {
    const bool wasTop = index + 1 == m_routes.size();
    // Taken off the stack before any signal, so slots already see it gone. With routes 1, 2 and 3,
    // removing 3 uncovers 2, while removing 2 uncovers nothing, as 3 stays on top. The result is
    // settled last, after the signals.
    Route route = std::move(m_routes[index]);
    m_routes.erase(m_routes.begin() + static_cast<std::ptrdiff_t>(index));
    Q_EMIT popped(route.id, static_cast<int>(route.kind));
    Q_EMIT depthChanged();
    if (wasTop && !m_routes.empty()) Q_EMIT coveredChanged(m_routes.back().id, false);
    route.result.complete(result);
}

bool Navigator::removeRoute(quint64 id, const QVariant& result) {
    const auto it = std::find_if(m_routes.begin(), m_routes.end(), [id](const Route& route) { return route.id == id; });
    if (it == m_routes.end()) return false;
    removeAt(static_cast<std::size_t>(it - m_routes.begin()), result);
    return true;
}

bool Navigator::pop(const QVariant& result) {
    if (m_routes.empty()) return false;
    popTop(result);
    return true;
}

bool Navigator::popRoute(RouteId id, const QVariant& result) {
    // Also guards the loop below, which would otherwise pop the whole stack looking for an id that
    // is not there.
    if (!contains(id)) return false;
    while (m_routes.back().id != id) popTop(QVariant());
    popTop(result);
    return true;
}

bool Navigator::isCurrent(RouteId id) const { return !m_routes.empty() && m_routes.back().id == id; }

bool Navigator::contains(RouteId id) const {
    return std::any_of(m_routes.begin(), m_routes.end(), [id](const Route& route) { return route.id == id; });
}

std::optional<Navigator::RouteId> Navigator::routeOfView(const QObject* view) const {
    // A route without an item holds null, so a null view would otherwise match it.
    if (view == nullptr) return std::nullopt;
    for (const Route& route : m_routes) {
        if (route.view->data() == view) return route.id;
    }
    return std::nullopt;
}

std::optional<Navigator::RouteId> Navigator::currentRoute() const {
    if (m_routes.empty()) return std::nullopt;
    return m_routes.back().id;
}

std::optional<RouteKind> Navigator::kindOf(RouteId id) const {
    const auto it = std::find_if(m_routes.begin(), m_routes.end(), [id](const Route& route) { return route.id == id; });
    if (it == m_routes.end()) return std::nullopt;
    return it->kind;
}

Navigator::Route* Navigator::find(RouteId id) {
    const auto it = std::find_if(m_routes.begin(), m_routes.end(), [id](const Route& route) { return route.id == id; });
    return it == m_routes.end() ? nullptr : &*it;
}

void Navigator::setRouteView(quint64 id, QObject* view) {
    // Written through the shared pointer, so the handle given out by push() sees the item too.
    if (auto* route = find(id)) *route->view = view;
}

void Navigator::setBackHandler(RouteId id, BackHandler handler) {
    if (auto* route = find(id)) route->back = std::move(handler);
}

bool Navigator::handleBack() {
    if (m_routes.empty()) return false;
    const Route& top = m_routes.back();
    if (top.back) {
        // The handler may push or pop itself; copy it off the stack first.
        const BackHandler handler = top.back;
        if (handler()) return true;
    }
    // Pages are counted, not routes: a lone page stays even when a dialog lies beneath it, and
    // with two pages the top one is popped.
    const bool onlyPage = top.kind == RouteKind::page &&
                          std::count_if(m_routes.begin(), m_routes.end(),
                                        [](const Route& route) { return route.kind == RouteKind::page; }) == 1;
    if (onlyPage) return false;
    popTop(QVariant());
    return true;
}

// m_ownTimers is declared before m_timers, so it is ready when m_timers reads it. A given factory
// is not owned and has to outlive its use here.
UiMessenger::UiMessenger(TimerFactory* timers, QObject* parent)
    : QObject(parent),
      m_ownTimers(timers == nullptr ? std::make_unique<SystemTimerFactory>() : nullptr),
      m_timers(timers != nullptr ? timers : m_ownTimers.get()) {}

UiMessenger::~UiMessenger() = default;

void UiMessenger::setMounted(bool mounted) {
    if (m_mounted == mounted) return;
    m_mounted = mounted;
    // The flag is already down, so a callback that shows another message is refused.
    if (!mounted) closeAction(false);
    Q_EMIT mountedChanged(mounted);
}

void UiMessenger::show(const QString& title, const QString& text, const QVariant& background,
                       const QVariant& textColor) {
    if (!m_mounted) return;
    closeAction(false);
    Q_EMIT messageRequested(title, text, background, textColor, kMessageMilliseconds);
    // Replacing the timer drops the earlier one: a message at 0 s followed by one at 3 s is
    // dismissed at 8 s, not at 5 s.
    m_timer = m_timers->createSingleShot(std::chrono::milliseconds(kMessageMilliseconds));
    connect(m_timer.get(), &Timer::fired, this, &UiMessenger::messageDismissed);
    m_timer->start();
}

void UiMessenger::showWithAction(const QString& text, const QString& action,
                                 std::function<void(bool byAction)> closed) {
    if (!m_mounted) {
        if (closed) closed(false);
        return;
    }
    closeAction(false);
    // An earlier timed message's timer must not hide this one.
    m_timer.reset();
    // A filled callback is what marks an action message as shown, so a missing one is replaced by
    // one that does nothing.
    m_actionClosed = closed ? std::move(closed) : [](bool) {};
    Q_EMIT actionMessageRequested(text, action);
}

void UiMessenger::pressAction() {
    if (!m_actionClosed) return;
    // Sent before the callback runs, so a message the callback shows is not taken down by this
    // signal.
    Q_EMIT messageDismissed();
    closeAction(true);
}

void UiMessenger::dismissAction() {
    if (!m_actionClosed) return;
    Q_EMIT messageDismissed();
    closeAction(false);
}

void UiMessenger::closeAction(bool byAction) {
    // Taken first: the owner may show another action message at once.
    if (auto closed = std::exchange(m_actionClosed, {})) closed(byAction);
}

}  // namespace ulvox
