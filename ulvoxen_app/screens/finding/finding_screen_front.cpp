/*
 * Tracks whether a finding screen is in front and signals when that may have changed. attach takes
 * the runtime, navigator and lifecycle from the component's graph, and current() weighs them
 * together with the view's route. Living Asking tokens are counted in m_asking, which lets an
 * inactive application still pass while a dialog is open. foregroundWait hands out a shared result
 * that a resume or detach completes, and prepareNotifications uses both around the permission
 * dialog. After detach, current() stays false.
 */
#include "ulvoxen_app/screens/finding/finding_screen_front.h"

#include <utility>

#include <QQmlEngine>

#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations_qml.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {

using finding::FindingRuntime;

FindingScreenFront::Asking::Asking(FindingScreenFront* front) : m_front(front) {
    if (m_front) ++m_front->m_asking;
}

// The QPointer is null once the front is destroyed, so a token that outlives its screen touches
// nothing.
FindingScreenFront::Asking::~Asking() {
    if (m_front) --m_front->m_asking;
}

FindingScreenFront::Asking::Asking(Asking&& other) noexcept : m_front(std::exchange(other.m_front, nullptr)) {}

FindingScreenFront::Asking& FindingScreenFront::Asking::operator=(Asking&& other) noexcept {
    // Without this test a self-move would lower a count of 1 to 0 yet keep the pointer, and the
    // destructor would then take it to -1.
    if (this != &other) {
        if (m_front) --m_front->m_asking;
        m_front = std::exchange(other.m_front, nullptr);
    }
    return *this;
}

FindingScreenFront::FindingScreenFront(QObject* controller) : QObject(controller) {}

FindingScreenFront::~FindingScreenFront() {
    // Nothing is woken here: whatever waited is the screen's, going with it.
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

bool FindingScreenFront::attach(QObject* component) {
    if (QQmlEngine* engine = qmlEngine(component))
        if (AppLocalizationsQml* catalogue = AppLocalizationsQml::forEngine(*engine))
            m_connections.push_back(
                connect(catalogue, &AppLocalizationsQml::catalogueChanged, this, &FindingScreenFront::textsChanged));
    m_services = AppGraph::of(component);
    if (!m_services) return false;
    // Read once and kept: current() compares the graph's runtime with this one, so a runtime
    // registered later doesn't bring the screen to the front.
    if (m_services->contains<FindingRuntime>()) m_runtime = m_services->read<FindingRuntime>();
    m_navigator = FindingCaller::of(component).navigator;
    if (m_navigator) {
        // Another screen over this one (or gone from above it) may change
        // whether it is in front.
        m_connections.push_back(connect(m_navigator, &Navigator::coveredChanged, this, &FindingScreenFront::moved));
        m_connections.push_back(connect(m_navigator, &Navigator::depthChanged, this, &FindingScreenFront::moved));
    }
    if (m_services->contains<AppUi>()) {
        AppLifecycleBinding* lifecycle = &m_services->read<AppUi>()->lifecycle();
        // The signal reports only later changes, so the starting state is read here. Without an
        // AppUi m_state stays empty, which current() treats as foreground.
        m_state = lifecycle->state();
        m_connections.push_back(
            connect(lifecycle, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
                // Stored first, so that waiters and controllers woken by the next two steps see
                // the new state when they ask current().
                m_state = state;
                if (state == AppLifecycleState::resumed) releaseForeground();
                Q_EMIT moved();
            }));
    }
    return true;
}

void FindingScreenFront::detach() {
    // Set before the waiters are released: they wake to find current() false, and without the
    // release they would stay suspended.
    m_detached = true;
    for (const auto& connection : m_connections) QObject::disconnect(connection);
    m_connections.clear();
    releaseForeground();
}

bool FindingScreenFront::setView(QObject* view) {
    if (m_view == view) return false;
    m_view = view;
    return true;
}

// Climbs from the view to the nearest ancestor that has a route, and that route alone decides.
bool FindingScreenFront::routeCurrent() const {
    if (!m_view || !m_navigator) return false;
    for (QObject* at = m_view; at; at = at->parent())
        if (const auto route = m_navigator->routeOfView(at)) return m_navigator->isCurrent(*route);
    return false;
}

bool FindingScreenFront::current() const {
    if (m_detached || !m_services || !m_runtime || !routeCurrent()) return false;
    try {
        if (!m_services->contains<FindingRuntime>() || m_services->read<FindingRuntime>() != m_runtime) return false;
        if (m_runtime->closed() || !m_runtime->profileCurrent()) return false;
    } catch (...) {
        return false;
    }
    // A platform dialog this screen opened makes the application inactive;
    // the screen stays in front for it, and for nothing else.
    if (!m_state || *m_state == AppLifecycleState::resumed) return true;
    // Inactive with m_asking at 0 is not in front, with 1 it is; any other state here fails
    // whatever the count.
    return *m_state == AppLifecycleState::inactive && m_asking >= 1;
}

std::optional<SharedResult<void>> FindingScreenFront::foregroundWait() {
    if (m_detached || m_state != AppLifecycleState::inactive) return std::nullopt;
    // Callers in the same inactive spell share one result, so a single release ends all their
    // waits.
    if (!m_foreground) m_foreground = SharedResult<void>();
    return *m_foreground;
}

void FindingScreenFront::releaseForeground() {
    if (!m_foreground) return;
    const SharedResult<void> waiting = *m_foreground;
    // Cleared before completing, so a woken caller that asks for another wait gets a fresh result,
    // not the finished one.
    m_foreground.reset();
    waiting.complete();
}

QCoro::Task<FindingScreenFront::Prepared> FindingScreenFront::prepareNotifications(QPointer<FindingScreenFront> front,
                                                           std::shared_ptr<FindingNotifications> notifications,
                                                           std::function<bool()> check) {
    Prepared prepared;
    if (!front) co_return prepared;
    // Held here because the front may be destroyed during any of the waits below.
    const std::shared_ptr<FindingRuntime> runtime = front->runtime();
    bool going = check();
    if (going && notifications) {
        co_await notifications->ready();
        going = check();
    }
    if (going && notifications) {
        // The token must exist before the dialog opens, or check could fail as the application
        // turns inactive. ask() raises the count to 1 and the move into prepared leaves it at 1.
        if (front && notifications->asksUser()) prepared.asking = front->ask();
        // granted keeps the answer even if check fails right after, so the caller has to ask its
        // own condition again.
        prepared.granted = co_await notifications->prepare(check);
        going = check();
    }
    // The permission dialog may still hold the application inactive.
    if (going && front) {
        if (const auto waiting = front->foregroundWait()) {
            co_await *waiting;
            going = check();
        }
    }
    // Runs whether or not notifications were granted, as long as check still held.
    if (going && runtime && runtime->host()) co_await runtime->host()->refresh();
    co_return prepared;
}

}  // namespace ulvox
