// The lock surface: what covers the application's content while the
// application lock does not allow revealing it (the application name, the
// retry text after a failed attempt, the unlock button and the password
// prompt), the forwarding of the life cycle to the lock, and the paint-ticket
// exchange with the window: the content shows again only after a frame
// drawn in the present lock state was put on the screen while the exposure
// guard still holds. Every late result is checked against the controller's
// current lock, window and paint request.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/lock/pam/pam_local_authentication.h"

namespace ulvox {

class AppLifecycleBinding;
class AppUi;
class ApplicationLock;
class ApplicationLockWindow;

// The lock surface's password field as PAM's prompt: a request shows it,
// submitting hands the typed text over as secret bytes and forgets it.
class LockPasswordPrompt : public QObject, public PasswordPrompt {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The lock surface owns it.")
    Q_PROPERTY(bool visible READ isVisible NOTIFY changed)
    Q_PROPERTY(QString reason READ reason NOTIFY changed)
public:
    using QObject::QObject;
    ~LockPasswordPrompt() override;

    QCoro::Task<std::optional<SecretBytes>> requestPassword(QString reason) override;
    void dismiss() override;

    bool isVisible() const { return m_pending.has_value(); }
    QString reason() const { return m_reason; }
    // The text is copied into secret bytes and overwritten in this copy; the
    // field itself is cleared by the page.
    Q_INVOKABLE void submit(QString password);
    Q_INVOKABLE void cancel() { dismiss(); }

Q_SIGNALS:
    void changed();

private:
    std::optional<SharedResult<std::shared_ptr<SecretBytes>>> m_pending;
    QString m_reason;
};

class LockSurfaceController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created with the application lock it shows.")
    Q_PROPERTY(bool hidden READ hidden NOTIFY changed)
    Q_PROPERTY(bool contentShown READ contentShown NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool attemptRunning READ attemptRunning NOTIFY changed)
    Q_PROPERTY(bool canUnlock READ canUnlock NOTIFY changed)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString unlockLabel READ unlockLabel CONSTANT)
    Q_PROPERTY(QString retryText READ retryText CONSTANT)
    Q_PROPERTY(QObject* prompt READ prompt CONSTANT)
public:
    struct Dependencies {
        std::shared_ptr<ApplicationLock> lock;
        // The window bridge; none when the registry holds none.
        std::shared_ptr<ApplicationLockWindow> window;
        // Completes after the next frame was drawn.
        std::function<QCoro::Task<void>()> nextFrame;
        // The root's restoring of the content after a painted frame; it
        // finds the content still hidden. Without one the surface shows the
        // content itself.
        std::function<void()> painted;
        AppLifecycleBinding* lifecycle = nullptr;
        // Told when content is hidden; optional.
        AppUi* ui = nullptr;
        std::shared_ptr<LockPasswordPrompt> prompt;
        QString unlockLabel;
        QString retryText;
    };

    explicit LockSurfaceController(Dependencies dependencies, QObject* parent = nullptr);
    ~LockSurfaceController() override;

    bool hidden() const;
    bool contentShown() const { return !hidden() && m_contentRestored; }
    bool failed() const { return m_failed; }
    bool attemptRunning() const;
    bool canUnlock() const;
    QString appName() const { return QStringLiteral("Ulvoxen"); }
    QString unlockLabel() const { return m_dependencies.unlockLabel; }
    QString retryText() const { return m_dependencies.retryText; }
    QObject* prompt() const { return m_dependencies.prompt.get(); }
    bool paintRequestRunning() const { return m_paintRequest != nullptr; }

    // Tickets one paint request asks for before it leaves the content
    // hidden: the window refusing this many in a row is not just late.
    static constexpr int kPaintAttempts = 3;

    Q_INVOKABLE void unlock();
    // Something other than the lock hid the content (the beacon surface
    // while it showed): a frame painted in the present lock state brings it
    // back through the same exchange as an unlock.
    void repaint() { requestPaint(); }

Q_SIGNALS:
    void changed();
    // The lock no longer allows revealing: whatever holds the keyboard
    // focus in the content gives it up.
    void focusWithdrawn();

private:
    void attach();
    void lockChanged();
    void requestPaint();
    void restorePainted();

    Dependencies m_dependencies;
    bool m_failed = false;
    bool m_contentRestored = false;
    std::shared_ptr<const int> m_paintRequest;
    QMetaObject::Connection m_lockConnection;
    TaskOwner m_tasks;
};

}  // namespace ulvox
