/*
 * Carries requests made through the AppUi root port to one navigator and one messenger, both owned
 * by the root. Pages and dialogs go through the same push and hand back the new route's shared
 * result, while showDialog() waits in a coroutine until its route closes. A root has to be
 * attached to an AppUi before screensRootOf() can find it there.
 */
#include "ulvoxen_app/screens/kit/screens_root.h"

#include <memory>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

ScreensRoot::ScreensRoot(TimerFactory* timers) : m_messenger(timers) {}

ScreensRoot::~ScreensRoot() = default;

bool ScreensRoot::isMounted() const { return m_navigator.isMounted(); }

std::optional<SharedResult<QVariant>> ScreensRoot::openPage(const QUrl& page, const QVariantMap& properties) {
    return open(RouteKind::page, page, properties);
}

std::optional<SharedResult<QVariant>> ScreensRoot::openDialog(const QUrl& dialog, const QVariantMap& properties) {
    return open(RouteKind::dialog, dialog, properties);
}

QCoro::Task<std::optional<QVariant>> ScreensRoot::showDialog(QUrl dialog, QVariantMap properties) {
    const auto pushed = m_navigator.push(RouteKind::dialog, dialog, properties);
    // No route was pushed, so there is no closing to wait for and the caller gets an empty
    // optional.
    if (!pushed) co_return std::nullopt;
    // Nothing of the root is read once the wait began: the root may go with
    // its navigator, which then ends the wait.
    auto closing = m_navigator.routeClosed(*pushed);
    std::optional<QVariant> result = co_await closing;
    co_return result;
}

std::optional<SharedResult<QVariant>> ScreensRoot::open(RouteKind kind, const QUrl& source,
                                                        const QVariantMap& properties) {
    const auto pushed = m_navigator.push(kind, source, properties);
    if (!pushed) return std::nullopt;
    return pushed->result;
}

void ScreensRoot::showMessage(const QString& title, const QString& text, const QVariant& background,
                              const QVariant& textColor) {
    m_messenger.show(title, text, background, textColor);
}

ScreensRoot& attachScreensRoot(AppUi& ui, TimerFactory* timers) {
    auto root = std::make_shared<ScreensRoot>(timers);
    // Taken before the move below, which leaves `root` null; the reference is good only while the
    // ui or another owner keeps the root alive.
    ScreensRoot& attached = *root;
    ui.setRoot(std::move(root));
    return attached;
}

ScreensRoot& screensRootOf(const AppUi& ui) {
    // The cast gives null for a missing root and for a root of another type, so both end in the
    // same StateError.
    auto* root = dynamic_cast<ScreensRoot*>(ui.root());
    if (root == nullptr) throw StateError(kNoScreensRoot);
    return *root;
}

}  // namespace ulvox
