// The controllers of the two small applications shown while the real one is
// not mounted: the start-up screen ("Opening Ulvoxen…") and the start-up
// failure screen. Both get everything they show from the shell: the theme
// inputs, the failure and the recovery actions. The failure screen decides
// its rule table here (which body, which look, which buttons) and runs its
// retry and its restart without history; QML only lays them out.
#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/transport_service/ports/bootstrap_screens.h"

namespace ulvox {

class AppLocalizations;
class TaskOwner;

// The theme inputs both screens share.
class StartupThemeInputs : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    // "system", "light" or "dark".
    Q_PROPERTY(QString themeMode READ themeMode CONSTANT)
    Q_PROPERTY(bool highContrast READ highContrast CONSTANT)
public:
    StartupThemeInputs(ThemeMode themeMode, bool highContrast, QObject* parent = nullptr);

    QString themeMode() const;
    bool highContrast() const { return m_highContrast; }
    // Dark when the mode says so, or the system's colour scheme for "system".
    Q_INVOKABLE bool dark(bool systemDark) const;

private:
    ThemeMode m_themeMode;
    bool m_highContrast;
};

class StartupScreenController : public StartupThemeInputs {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The shell creates it with the start-up's inputs.")
    Q_PROPERTY(QString openingText READ openingText CONSTANT)
public:
    StartupScreenController(const AppLocalizations& texts, ThemeMode themeMode, bool highContrast,
                            QObject* parent = nullptr);

    QString openingText() const { return m_openingText; }

private:
    QString m_openingText;
};

class InitializationErrorController : public StartupThemeInputs {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The shell creates it with the failure.")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString body READ body CONSTANT)
    // The information look (an information icon, no technical detail) or
    // the error look (an error icon and the detail line).
    Q_PROPERTY(bool informationalLook READ informationalLook CONSTANT)
    // "Error: " and the failure's text; empty in the informational look.
    Q_PROPERTY(QString detail READ detail CONSTANT)
    Q_PROPERTY(bool retryShown READ retryShown CONSTANT)
    Q_PROPERTY(bool restartShown READ restartShown CONSTANT)
    Q_PROPERTY(QString retryLabel READ retryLabel CONSTANT)
    Q_PROPERTY(QString restartLabel READ restartLabel CONSTANT)
    Q_PROPERTY(QString restartExplanation READ restartExplanation CONSTANT)
    Q_PROPERTY(QString restartConfirmLabel READ restartConfirmLabel CONSTANT)
    Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool restartRunning READ restartRunning NOTIFY restartChanged)
    // The text the confirmation dialog shows after the restart failed.
    Q_PROPERTY(QString restartError READ restartError NOTIFY restartChanged)
public:
    InitializationErrorController(const AppLocalizations& texts, StartupFailure failure, QObject* parent = nullptr);
    ~InitializationErrorController() override;

    QString title() const { return m_title; }
    QString body() const { return m_body; }
    bool informationalLook() const { return m_informationalLook; }
    QString detail() const { return m_detail; }
    bool retryShown() const { return static_cast<bool>(m_failure.retry); }
    bool restartShown() const { return static_cast<bool>(m_failure.restartWithoutHistory); }
    QString retryLabel() const { return m_retryLabel; }
    QString restartLabel() const { return m_restartLabel; }
    QString restartExplanation() const { return m_restartExplanation; }
    QString restartConfirmLabel() const { return m_restartConfirmLabel; }
    QString cancelLabel() const { return m_cancelLabel; }
    bool busy() const { return m_busy; }
    bool restartRunning() const { return m_restartRunning; }
    QString restartError() const { return m_restartError; }
    const StartupFailure& failure() const { return m_failure; }

    // Nothing while a retry runs or without a retry action. A failure of the
    // retry is dropped: the runtime mounts a new failure screen itself.
    Q_INVOKABLE void retry();
    // The confirmed restart without history; its failure shows in the dialog.
    Q_INVOKABLE void restartWithoutHistory();

Q_SIGNALS:
    void busyChanged();
    void restartChanged();
    // The restart completed; the dialog closes.
    void restartCompleted();

private:
    QCoro::Task<void> runRetry(StartupFailure::Action action);
    QCoro::Task<void> runRestart(StartupFailure::Action action);

    StartupFailure m_failure;
    QString m_title;
    QString m_body;
    bool m_informationalLook;
    QString m_detail;
    QString m_retryLabel;
    QString m_restartLabel;
    QString m_restartExplanation;
    QString m_restartConfirmLabel;
    QString m_cancelLabel;
    QString m_storageUnavailable;
    bool m_busy = false;
    bool m_restartRunning = false;
    QString m_restartError;
    // Last: destroyed first, so no retry resumes into a destroyed screen.
    std::unique_ptr<TaskOwner> m_tasks;
};

}  // namespace ulvox
