// ShellWindow: the one window of the ulvoxen process and what it shows: the
// start-up screen, the start-up failure screen, the application mounted over
// a service graph, or nothing. Each mounting replaces the whole element tree
// with its own QML engine, so that a new graph starts from a fresh root and
// its own AppGraph singleton, and nothing of an earlier graph survives.
// Replaced trees are deleted on the next turn of the event loop, never from
// inside one of their own handlers.
#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "ulvoxen_app/transport_service/ports/bootstrap_screens.h"

class QQuickItem;
class QQuickWindow;

namespace ulvox {

class AppLocalizations;
class InitializationErrorController;
class QuickApplicationLockWindow;
class LockPasswordPrompt;
class RootController;
class ToolkitTranslations;

class ShellWindow : public QObject, public BootstrapScreens {
    Q_OBJECT
public:
    enum class Shown { nothing, startup, failure, application };
    // One element tree with what it needs.
    struct Screen;

    // The window outlives this; the lock window bridge follows it and may be null.
    ShellWindow(QQuickWindow& window, std::shared_ptr<QuickApplicationLockWindow> lockWindow,
                QObject* parent = nullptr);
    ~ShellWindow() override;

    void showStartup(ThemeMode themeMode, bool highContrast) override;
    void showFailure(StartupFailure failure) override;
    void mountApplication(const std::shared_ptr<AppServices>& graph) override;
    QCoro::Task<void> unmount() override;

    // Tears down what is shown now and what was replaced before, at once,
    // and frees the textures of their images (at exit and on destruction).
    void clear();
    // The password field the lock screen shows when PAM asks; none keeps
    // the lock screen without one.
    void setPasswordPrompt(std::shared_ptr<LockPasswordPrompt> prompt) { m_passwordPrompt = std::move(prompt); }

    Shown shown() const;
    // The controllers of what is shown; null when something else is shown.
    InitializationErrorController* failureController() const;
    RootController* rootController() const;
    // The graph of the mounted application; none otherwise.
    std::shared_ptr<AppServices> graph() const;
    QQuickWindow& window() const { return m_window; }
    // The root element of what is shown; null when nothing is.
    QQuickItem* item() const;

Q_SIGNALS:
    // Something else is shown now; `description` says what, for the log.
    void shownChanged(const QString& description);
    // The mounted root shows another page (see RootController::page).
    void rootPageChanged(const QString& page);

private:
    void replace(std::unique_ptr<Screen> screen, const QString& description);

    QQuickWindow& m_window;
    std::shared_ptr<QuickApplicationLockWindow> m_lockWindow;
    std::shared_ptr<LockPasswordPrompt> m_passwordPrompt;
    std::unique_ptr<AppLocalizations> m_texts;
    // Qt's own buttons and dialogs (a date picker's OK) in the catalogue's
    // language, for as long as the window lives.
    std::unique_ptr<ToolkitTranslations> m_toolkitTexts;
    std::unique_ptr<Screen> m_screen;
};

}  // namespace ulvox
