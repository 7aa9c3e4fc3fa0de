// The "App lock" switch of the settings: shown only when the device offers
// local authentication, enabled only while the settings tab is the selected
// one and no authentication runs; every change goes through the lock's
// authentication, and a change whose page is no longer current (another
// tab, another route, the background) is abandoned without an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"

namespace ulvox {

class AppLifecycleBinding;
class ApplicationLock;
class ApplicationLockWindow;

class LockSettingController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created with the application lock it sets.")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool lockEnabled READ lockEnabled NOTIFY changed)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
    Q_PROPERTY(bool error READ error NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText CONSTANT)
public:
    struct Texts {
        QString title;       // appLockOption
        QString hint;        // appLockHint
        QString screenshots; // appLockScreenshots
        QString error;       // error_generic
    };

    LockSettingController(std::shared_ptr<ApplicationLock> lock, std::shared_ptr<ApplicationLockWindow> window,
                          Texts texts, AppLifecycleBinding* lifecycle = nullptr, QObject* parent = nullptr);
    ~LockSettingController() override;

    bool shown() const { return m_availability && m_availability->first; }
    bool lockEnabled() const;
    bool switchEnabled() const;
    bool error() const { return m_error; }
    bool active() const { return m_active; }
    void setActive(bool active);
    QString title() const { return m_texts.title; }
    QString hint() const;
    QString errorText() const { return m_texts.error; }
    bool availabilityPending() const { return !m_availability.has_value(); }

    // Whether the page's route is the current route; a change of route or
    // of currency abandons a pending change.
    void setRouteCurrent(std::function<bool()> isCurrent);
    void routeChanged();

    Q_INVOKABLE void change(bool wanted);

Q_SIGNALS:
    void changed();

private:
    void readAvailability();
    void renewChangeToken();

    std::shared_ptr<ApplicationLock> m_lock;
    std::shared_ptr<ApplicationLockWindow> m_window;
    Texts m_texts;
    AppLifecycleBinding* m_lifecycle;
    bool m_active = false;
    bool m_error = false;
    std::optional<std::pair<bool, bool>> m_availability;
    std::shared_ptr<const int> m_changeToken;
    std::shared_ptr<const int> m_availabilityToken;
    std::function<bool()> m_routeCurrent;
    TaskOwner m_tasks;
};

}  // namespace ulvox
