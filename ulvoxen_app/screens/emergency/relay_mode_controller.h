// The relay mode screen's state: the state card and the switch from the
// relay mode service, the three relay counters of the mesh refreshed every
// three seconds while the application is in the foreground, and the hint
// for the host (the battery settings where the discovery bridge handles
// relay mode, else keeping the computer plugged in).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QPropertyNotifier>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/mesh/mesh_diagnostics.h"
#include "ulvoxen_app/device_state/relay/relay_mode_state.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

// What the screen reads and switches: the relay mode service, the router's
// counters and the discovery bridge, bound in showRelayMode.
class RelayModeScreenSource {
public:
    virtual ~RelayModeScreenSource() = default;
    virtual bool requested() const = 0;
    virtual bool busy() const = 0;
    virtual RelayModeState state() const = 0;
    // Whether the host's discovery bridge handles relay mode (an Android host).
    virtual bool discoverySupported() const = 0;
    virtual MeshRelayStatistics statistics() const = 0;
    virtual SharedResult<void> setEnabled(bool enabled, const AppLocalizations& texts) = 0;
    virtual SharedResult<void> refresh() = 0;
    virtual SharedResult<void> openBatterySettings() = 0;
    // Calls `changed` on every change of the requested position, busy or
    // state, for as long as the notifiers live.
    virtual std::vector<QPropertyNotifier> watch(std::function<void()> changed) = 0;
};

class RelayModeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by showRelayMode")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QString stateText READ stateText NOTIFY changed)
    Q_PROPERTY(QString stateIcon READ stateIcon NOTIFY changed)
    Q_PROPERTY(bool switchOn READ switchOn NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString switchLabel READ switchLabel NOTIFY changed)
    // "progress", "stop" or "power".
    Q_PROPERTY(QString switchIcon READ switchIcon NOTIFY changed)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
    Q_PROPERTY(QString neighbours READ neighbours NOTIFY countersChanged)
    Q_PROPERTY(QString forwarded READ forwarded NOTIFY countersChanged)
    Q_PROPERTY(QString storage READ storage NOTIFY countersChanged)
    Q_PROPERTY(bool batteryHelp READ batteryHelp CONSTANT)
public:
    using Message = std::function<void(const QString& title, const QString& body)>;
    RelayModeController(std::shared_ptr<RelayModeScreenSource> source, TimerFactory& timers, AppLocalizations texts,
                        Message message, QObject* parent = nullptr);
    ~RelayModeController() override;

    QVariantMap texts() const { return m_textMap; }
    QString stateText() const;
    QString stateIcon() const;
    bool switchOn() const { return m_source->requested(); }
    bool busy() const { return m_source->busy(); }
    QString switchLabel() const;
    QString switchIcon() const;
    bool switchEnabled() const { return !busy() || switchOn(); }
    QString neighbours() const;
    QString forwarded() const;
    QString storage() const;
    bool batteryHelp() const { return m_batteryHelp; }
    // Counter refreshes so far (ticks in the foreground).
    int counterRefreshes() const { return m_counterRefreshes; }

    Q_INVOKABLE void toggle();
    Q_INVOKABLE void openBatterySettings();
    // The application's life-cycle state: resumed sets the foreground and
    // refreshes the service; every other state clears the foreground.
    void setLifecycle(AppLifecycleState state);

Q_SIGNALS:
    void changed();
    void countersChanged();
    void closeRequested();

private:
    void tick();
    void showFailure();
    static QCoro::Task<void> awaitSwitch(RelayModeController* self, std::weak_ptr<const int> alive,
                                         SharedResult<void> switching);

    std::shared_ptr<RelayModeScreenSource> m_source;
    AppLocalizations m_texts;
    Message m_message;
    QVariantMap m_textMap;
    bool m_batteryHelp;
    bool m_foreground = true;
    int m_counterRefreshes = 0;
    MeshRelayStatistics m_statistics;
    std::unique_ptr<Timer> m_ticker;
    std::vector<QPropertyNotifier> m_notifiers;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
