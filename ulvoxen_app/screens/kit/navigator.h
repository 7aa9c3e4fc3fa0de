// Navigator: the application's one route stack. Pages, dialogs and bottom
// sheets are routes; the QML root shows pages in a StackView and the others
// in its popup host, following pushed() and popped(). Each route has a
// result (settled when it is popped), a "current" state (the top route: a
// page under a dialog is not current, and hears coveredChanged) and its own
// back handling. A route can also be removed from under others (a dialog
// whose request ended while a page was pushed over it). Nothing is pushed
// until the QML root has mounted the navigator.
//
// A screen's own state (its controller, its notifiers) lives in the
// coroutine that pushed its route and awaits it. Such coroutines are the
// navigator's own (startScreen) and await their route through
// routeClosed(): when the navigator is unmounted or destroyed, each of them
// resumes at once and unwinds there. Waking them from the event loop, as a
// settled result does, would leave their frames behind when the
// application quits on a page, since no event-loop turn follows the last
// unmount.
//
// A route's result settles as its page's pop transition starts (or as its
// popup starts closing), while the page's bindings still read its
// controller. The QML root therefore names each route's item
// (setRouteView), and a screen that hands its controller to routeClosed()
// leaves the controller to that item, so it goes when the item goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {

class Timer;
class TimerFactory;

enum class RouteKind { page, dialog, bottomSheet };

class Navigator : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool mounted READ isMounted NOTIFY mountedChanged)
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
public:
    using RouteId = std::uint64_t;
    // Answers true when it handled the back action itself (the route stays).
    using BackHandler = std::function<bool()>;

    struct Pushed {
        RouteId id;
        SharedResult<QVariant> result;
        // The item the QML root shows the route in, once it made it.
        std::shared_ptr<const QPointer<QObject>> view = std::make_shared<QPointer<QObject>>();
    };

    explicit Navigator(QObject* parent = nullptr);
    ~Navigator() override;

    bool isMounted() const { return m_mounted; }
    // Set by the QML root when its StackView exists and cleared when it goes;
    // unmounting settles every open route with an empty result.
    Q_INVOKABLE void setMounted(bool mounted);

    int depth() const { return static_cast<int>(m_routes.size()); }

    // Pushes a route; nothing when the navigator is not mounted.
    std::optional<Pushed> push(RouteKind kind, const QUrl& source, const QVariantMap& properties = {});
    // Pops the top route with the result; false when there is none.
    Q_INVOKABLE bool pop(const QVariant& result = {});
    // Pops the route and every route above it; the route gets the result,
    // those above an empty one. False for a route not on the stack.
    bool popRoute(RouteId id, const QVariant& result = {});
    // Removes that one route wherever it lies, leaving the routes above it;
    // false for a route not on the stack. A popup closing itself calls it.
    Q_INVOKABLE bool removeRoute(quint64 id, const QVariant& result = {});
    // The QML root's item for the route: a page, or a dialog's or sheet's
    // popup. Nothing for a route not on the stack.
    Q_INVOKABLE void setRouteView(quint64 id, QObject* view);
    // Whether another route lies above the route.
    bool isCovered(RouteId id) const { return contains(id) && !isCurrent(id); }

    bool isCurrent(RouteId id) const;
    bool contains(RouteId id) const;
    // The route whose item (setRouteView) is `view`; nothing for an item
    // that shows no route.
    std::optional<RouteId> routeOfView(const QObject* view) const;
    std::optional<RouteId> currentRoute() const;
    std::optional<RouteKind> kindOf(RouteId id) const;

    // The route's own back handling; without one, back pops the route
    // unless it is the only page.
    void setBackHandler(RouteId id, BackHandler handler);
    // Escape, Alt+Left and the mouse back button: true when a route took it.
    Q_INVOKABLE bool handleBack();

    // Runs `make` () -> QCoro::Task<void>, a screen's coroutine, as the
    // navigator's own; a failure of it is logged.
    template <typename Make>
    void startScreen(Make make, std::string label = {}) {
        m_screens->start(std::move(make), std::move(label));
    }
    // The route's result as a screen's coroutine awaits it: it ends with
    // OperationCancelled, synchronously, when the navigator is unmounted or
    // destroyed before the waiter resumed.
    QCoro::Task<QVariant> routeClosed(const Pushed& pushed) const;
    // The same, also ended by `owner`, the token of the object whose own
    // coroutine waits (a dialog a page's controller opened): when that
    // object goes before the route closed, its wait unwinds then.
    QCoro::Task<QVariant> routeClosed(Pushed pushed, CancellationToken owner) const;
    // The same for a route whose page reads `controller`, which the page
    // binds to until it is destroyed: once the route closed, the controller
    // goes with the route's item (the route's result settles as its pop
    // transition starts), or at once when the item is already gone. When the
    // wait is cancelled, the controller goes by deleteLater(), after the
    // page's items that the navigator's root deletes with itself. Either way
    // none of their bindings reads a destroyed controller.
    template <typename Controller>
    QCoro::Task<QVariant> routeClosed(Pushed pushed, std::unique_ptr<Controller>& controller) const {
        QVariant result;
        try {
            auto closing = routeClosed(pushed);
            result = co_await closing;
        } catch (const OperationCancelled&) {
            if (controller) controller.release()->deleteLater();
            throw;
        }
        leaveToView(pushed, controller);
        co_return result;
    }
    // Hands a closed route's controller to the route's item, which deletes
    // it when it goes; deletes it now when the item is already gone.
    template <typename Controller>
    static void leaveToView(const Pushed& pushed, std::unique_ptr<Controller>& controller) {
        if (QObject* view = pushed.view->data(); view && controller) controller.release()->setParent(view);
        controller.reset();
    }
    // The token that ends every screen's wait when the navigator is
    // unmounted or destroyed, for a screen's waits after its route closed.
    CancellationToken screensToken() const { return m_screens->token(); }
    // Screens' coroutines still running.
    std::size_t runningScreens() const { return m_screens->pendingCount(); }
    // Waits through routeClosed() still suspended, whoever started them:
    // each one ends when the navigator goes.
    std::size_t waitingRoutes() const { return *m_waiting; }

Q_SIGNALS:
    void mountedChanged(bool mounted);
    void depthChanged();
    void pushed(quint64 id, int kind, const QUrl& source, const QVariantMap& properties);
    void popped(quint64 id, int kind);
    // The route became covered by a route pushed over it, or current again.
    void coveredChanged(quint64 id, bool covered);

private:
    struct Route {
        RouteId id;
        RouteKind kind;
        SharedResult<QVariant> result;
        BackHandler back;
        std::shared_ptr<QPointer<QObject>> view;
    };

    Route* find(RouteId id);
    void popTop(const QVariant& result);
    void removeAt(std::size_t index, const QVariant& result);

    // Ends every screen's wait now and starts a fresh owner for the next
    // mount.
    void endScreens();

    bool m_mounted = false;
    RouteId m_nextId = 1;
    std::vector<Route> m_routes;
    // Shared with the waits, which may end after the navigator.
    std::shared_ptr<std::size_t> m_waiting = std::make_shared<std::size_t>(0);
    // Last: the screens unwind while the routes still exist.
    std::unique_ptr<TaskOwner> m_screens;
};

// The root snack-bar messenger: the QML root shows what messageRequested
// asks for while it is mounted, and hides it at messageDismissed, 5 seconds
// later on the messenger's timers (a newer message starts them again).
class UiMessenger : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool mounted READ isMounted NOTIFY mountedChanged)
public:
    static constexpr int kMessageMilliseconds = 5000;

    // Real timers when none are given.
    explicit UiMessenger(TimerFactory* timers = nullptr, QObject* parent = nullptr);
    ~UiMessenger() override;

    bool isMounted() const { return m_mounted; }
    Q_INVOKABLE void setMounted(bool mounted);

    // Does nothing while not mounted. Colours are 0xAARRGGBB, or invalid.
    void show(const QString& title, const QString& text, const QVariant& background, const QVariant& textColor);

    // A message with one action that stays until its action is pressed or it
    // is dismissed: no timer hides it. `closed` is told once, true when the
    // action closed it; false when it was dismissed, replaced by another
    // message or unmounted, and at once while not mounted.
    void showWithAction(const QString& text, const QString& action, std::function<void(bool byAction)> closed);
    // The shown action message's button and its dismissal (from the root).
    Q_INVOKABLE void pressAction();
    Q_INVOKABLE void dismissAction();
    bool showsAction() const { return static_cast<bool>(m_actionClosed); }

Q_SIGNALS:
    void mountedChanged(bool mounted);
    void messageRequested(const QString& title, const QString& text, const QVariant& background,
                          const QVariant& textColor, int milliseconds);
    void messageDismissed();
    void actionMessageRequested(const QString& text, const QString& action);

private:
    // Tells the shown action message's owner how it closed, once.
    void closeAction(bool byAction);

    std::unique_ptr<TimerFactory> m_ownTimers;
    std::function<void(bool)> m_actionClosed;
    TimerFactory* m_timers;
    std::unique_ptr<Timer> m_timer;
    bool m_mounted = false;
};

}  // namespace ulvox
