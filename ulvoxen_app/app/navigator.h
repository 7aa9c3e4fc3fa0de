// Navigator: the application's one route stack. Pages, dialogs and bottom
// sheets are routes; the QML root shows pages in a StackView and the others
// in its popup host, following pushed() and popped(). Each route has a
// result (settled when it is popped), a "current" state (the top route: a
// page under a dialog is not current, and hears coveredChanged) and its own
// back handling. A route can also be removed from under others (a dialog
// whose request ended while a page was pushed over it). Nothing is pushed
// until the QML root has mounted the navigator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"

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

    bool m_mounted = false;
    RouteId m_nextId = 1;
    std::vector<Route> m_routes;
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
