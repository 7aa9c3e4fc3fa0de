// EmergencyEraseController: the emergency erase page's state. The user
// presses one button three times; the third press opens the kit's reset
// confirmation, and confirming it asks the runtime to erase everything on
// this device and start afresh.
//
// Pending presses and an open confirmation count only while the page is in
// front of the user: leaving the foreground, losing the window focus,
// hiding the content, another screen covering the page or the dialog all
// withdraw them (the count starts from 0 and a confirmation is removed after
// the next turn of the event loop). The confirmation is admitted when the
// user confirms, and the runtime asks the same check again on its own chain
// just before it starts the reset, so a confirmation that went stale while
// the runtime was busy erases nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class AppUi;
class Navigator;
class ResetDialogController;

class EmergencyEraseController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(int pressCount READ pressCount NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming NOTIFY changed)
    Q_PROPERTY(bool erasing READ erasing NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString prompt READ prompt NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    Q_PROPERTY(bool viewFocused READ viewFocused WRITE setViewFocused NOTIFY changed)
public:
    // Starts the erase when the check still passes; true when it started.
    using Erase = std::function<SharedResult<bool>(std::function<bool()> canAdmit)>;

    explicit EmergencyEraseController(QObject* parent = nullptr);
    ~EmergencyEraseController() override;

    // Reads AppUi (its navigator, content capture and visibility), and by
    // default erases through the graph's runtime and local data reset. The
    // route on top now is the page's route.
    void attach(AppServices& services, AppLifecycleBinding* lifecycle = nullptr);
    void classBegin() override {}
    void componentComplete() override;
    // Replaces the erase callback; a confirmation opened with the previous
    // one is no longer admitted.
    void setErase(Erase erase);

    int pressCount() const { return m_count; }
    bool confirming() const { return m_confirming; }
    bool erasing() const { return m_erasing; }
    int generation() const { return m_generation; }
    QString title() const;
    QString prompt() const;
    QString buttonText() const;
    bool viewFocused() const { return m_viewFocused; }
    // The window's focus: losing it withdraws.
    void setViewFocused(bool focused);

    bool foreground() const;

    // One press of the button.
    Q_INVOKABLE void press();

Q_SIGNALS:
    void changed();

private:
    bool pageCurrent() const;
    bool canAdmit(int generation, std::uint64_t dialogRoute, int eraseGeneration) const;
    void withdraw();
    void retireConfirmation(std::optional<std::uint64_t> route);
    void routeCovered(std::uint64_t route, bool covered);
    QCoro::Task<void> confirm(int generation, int eraseGeneration);

    bool m_attached = false;
    std::shared_ptr<AppUi> m_ui;
    QPointer<Navigator> m_navigator;
    std::optional<std::uint64_t> m_pageRoute;
    std::optional<std::uint64_t> m_dialogRoute;
    QPointer<AppLifecycleBinding> m_lifecycle;
    std::optional<AppLocalizations> m_texts;
    Erase m_erase;
    int m_eraseGeneration = 0;
    std::function<bool()> m_contentCheck;
    int m_count = 0;
    int m_generation = 0;
    bool m_confirming = false;
    bool m_erasing = false;
    bool m_viewFocused = true;
    std::unique_ptr<ResetDialogController> m_dialog;
    TaskOwner m_tasks;
};

}  // namespace ulvox
