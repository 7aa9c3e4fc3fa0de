// EmergencyShellController: behind the banner that the emergency shell
// shows above every screen while someone's SOS waits for the user. It keeps
// the private SOS list read from the history (refreshes never overlap: one
// asked for meanwhile is one more pass), the dismissed set stored under
// "dismissed_public_sos" (writes one after another, in order), and a
// 60-second expiry timer while a public SOS is considered, so that a post
// whose visibility ended goes without any other change. The choice itself
// is chooseIncomingSos's.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/emergency_shell_ports.h"
#include "ulvoxen_app/screens/safety/incoming_sos_choice.h"

namespace ulvox {

class AppServices;
class Timer;
class TimerFactory;
enum class AppLifecycleState;

class EmergencyShellController : public QObject, public QQmlParserStatus, private EmergencyShellListener {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString bannerId READ bannerId NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString viewLabel READ viewLabel NOTIFY changed)
    Q_PROPERTY(QString closeLabel READ closeLabel NOTIFY changed)
public:
    static constexpr std::chrono::seconds kExpiryPeriod{60};

    explicit EmergencyShellController(QObject* parent = nullptr);
    ~EmergencyShellController() override;
    void classBegin() override {}
    void componentComplete() override;
    // The shell's start: reads the dismissed set once, subscribes and
    // refreshes the private list.
    void attach(AppServices& services);
    void attach(std::shared_ptr<EmergencyShellSource> source, TimerFactory& timers, AppLocalizations texts);
    // The texts read at each use, in the screens' locale as it is then.
    void attach(std::shared_ptr<EmergencyShellSource> source, TimerFactory& timers,
                std::function<AppLocalizations()> texts);

    bool shown() const { return m_current.has_value(); }
    QString bannerId() const { return m_current ? QString::fromStdString(m_current->id) : QString(); }
    QString text() const;
    QString viewLabel() const { return m_texts ? m_texts().sosView() : QString(); }
    QString closeLabel() const { return m_texts ? m_texts().close() : QString(); }
    const std::optional<IncomingSos>& current() const { return m_current; }
    const DismissedSos& dismissed() const { return m_dismissed; }
    bool expiryRunning() const;

    void refreshPrivate();
    void watchExpiry();
    void dismiss(const std::string& id);
    // Chooses again and tells the view when the banner changed.
    void redraw();
    void setLifecycle(AppLifecycleState state);
    // The screens' locale changed: the texts are read again.
    void retranslate() { Q_EMIT changed(); }

    Q_INVOKABLE void view();
    Q_INVOKABLE void dismissShown();

Q_SIGNALS:
    void changed();

private:
    void messagesChanged() override { refreshPrivate(); }
    void stateChanged() override { redraw(); }
    QCoro::Task<void> refreshLoop();
    void writeNext();
    void stopExpiry(bool forget);

    std::shared_ptr<EmergencyShellSource> m_source;
    TimerFactory* m_timers = nullptr;
    std::unique_ptr<TimerFactory> m_ownTimers;
    std::function<AppLocalizations()> m_texts;
    std::unique_ptr<EmergencyShellWatch> m_watch;
    DismissedSos m_dismissed;
    bool m_dismissedRead = false;
    std::vector<Message> m_private;
    bool m_refreshing = false;
    bool m_refreshWanted = false;
    std::unique_ptr<Timer> m_expiry;
    bool m_background = false;
    std::deque<std::vector<std::string>> m_writes;
    bool m_writing = false;
    std::optional<IncomingSos> m_current;
    bool m_attached = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
