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
    // Whether another route lies above the route.
    bool isCovered(RouteId id) const { return contains(id) && !isCurrent(id); }

    bool isCurrent(RouteId id) const;
    bool contains(RouteId id) const;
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
    // The same for a route whose page reads `controller`: when the wait is
    // cancelled, the controller goes by deleteLater(), after the page's
    // items that the navigator's root deletes with itself, so that none of
    // their bindings reads a destroyed controller.
    template <typename Controller>
    QCoro::Task<QVariant> routeClosed(Pushed pushed, std::unique_ptr<Controller>& controller) const {
        try {
            auto closing = routeClosed(pushed);
            co_return co_await closing;
        } catch (const OperationCancelled&) {
            if (controller) controller.release()->deleteLater();
            throw;
        }
    }
    // Screens' coroutines still running.
    std::size_t runningScreens() const { return m_screens->pendingCount(); }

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

Q_SIGNALS:
    void mountedChanged(bool mounted);
    void messageRequested(const QString& title, const QString& text, const QVariant& background,
                          const QVariant& textColor, int milliseconds);
    void messageDismissed();

private:
    std::unique_ptr<TimerFactory> m_ownTimers;
    TimerFactory* m_timers;
    std::unique_ptr<Timer> m_timer;
    bool m_mounted = false;
};

}  // namespace ulvox
