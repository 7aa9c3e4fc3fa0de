// ScreensRoot: the screens' root navigator and messenger bound to AppUi's
// root port. The composition attaches one to the AppUi of every service graph
// it builds; the QML root mounts both when it shows them.
#pragma once

#include <optional>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {

class TimerFactory;

class ScreensRoot final : public AppUiRoot {
public:
    // The messenger's timers default to real ones.
    explicit ScreensRoot(TimerFactory* timers = nullptr);
    ~ScreensRoot() override;

    Navigator& navigator() { return m_navigator; }
    UiMessenger& messenger() { return m_messenger; }

    bool isMounted() const override;
    std::optional<SharedResult<QVariant>> openPage(const QUrl& page, const QVariantMap& properties) override;
    std::optional<SharedResult<QVariant>> openDialog(const QUrl& dialog, const QVariantMap& properties) override;
    // Through routeClosed(): the navigator going ends the wait.
    QCoro::Task<std::optional<QVariant>> showDialog(QUrl dialog, QVariantMap properties) override;
    void showMessage(const QString& title, const QString& text, const QVariant& background,
                     const QVariant& textColor) override;

private:
    std::optional<SharedResult<QVariant>> open(RouteKind kind, const QUrl& source, const QVariantMap& properties);

    Navigator m_navigator;
    UiMessenger m_messenger;
};

// Attaches a new screens root to the ui and gives it.
ScreensRoot& attachScreensRoot(AppUi& ui, TimerFactory* timers = nullptr);
// The screens root attached to the ui; StateError kNoScreensRoot without one.
ScreensRoot& screensRootOf(const AppUi& ui);

inline constexpr const char* kNoScreensRoot = "No screens root is attached to the user interface";

}  // namespace ulvox
