// The connection panel: how this device can be reached without internet.
// ConnectionPanelFacts is what the panel reads of the transport service and
// the platform's radios; the rules turn it into the Bluetooth and Local
// Wi-Fi subtitles, the radio buttons and the shared form of each host
// address. ConnectionPanelController holds the panel's own state (the
// failed flag of radio actions) and runs its actions; a result that lands
// after the sheet closed changes nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class AppServices;
class AppUi;

struct ConnectionPanelFacts {
    BleStatus bleStatus = BleStatus::starting;
    bool identityStored = false;
    int lanLinks = 0;
    bool hosting = false;
    std::vector<std::string> hostAddresses;
    // The host's loopback URI, empty when it has none.
    std::string loopbackAddress;
    bool lanBusy = false;
    bool lanFailed = false;
    bool browserClient = false;
    // The platform's radios: used only when registered and supported.
    bool radiosSupported = false;
    std::optional<bool> wifiOn;
    bool backgroundAllowed = true;
};

QString bluetoothSubtitle(BleStatus status, const AppLocalizations& texts);
// The button under the Bluetooth row; none for starting, active and
// central only.
std::optional<QString> bluetoothButton(BleStatus status, bool radiosSupported, const AppLocalizations& texts);
QString localWifiSubtitle(const ConnectionPanelFacts& facts, const AppLocalizations& texts);
bool wifiButtonShown(const ConnectionPanelFacts& facts);
// With the browser client: the first "ws://" becomes "http://" and then the
// first "/ulvox/v1" becomes "/"; otherwise the address unchanged.
QString sharedAddress(const QString& address, bool browserClient);
// The addresses the share rows list, in their shared form: the host
// addresses, or, on a machine whose only network is loopback, the loopback
// one, so that a second instance on this machine can still join.
QStringList shownAddresses(const ConnectionPanelFacts& facts);

// The actions the panel runs; the graph binds them to the transport
// service and the radios.
struct ConnectionPanelActions {
    std::function<QCoro::Task<void>()> startBluetooth;
    std::function<QCoro::Task<bool>(std::string)> connect;
    std::function<QCoro::Task<void>()> startHosting;
    std::function<QCoro::Task<void>()> openWifiSettings;
    std::function<QCoro::Task<void>(bool)> setBackgroundAllowed;
    std::function<void(const QString&)> copy;
    std::function<void()> openDiagnostics;
};

inline constexpr const char* kConnectionPanelUrl = "qrc:/qt-project.org/imports/Ulvoxen/People/ConnectionPanel.qml";

// Shows the panel as a bottom sheet on the root navigator; the result
// settles when the sheet closes. Nothing before the screens are mounted.
std::optional<SharedResult<QVariant>> showConnectionPanel(AppUi& ui, bool focusNearby = false);

class ConnectionPanelController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString bluetoothSubtitle READ bluetoothSubtitleText NOTIFY changed)
    Q_PROPERTY(QString bluetoothButton READ bluetoothButtonText NOTIFY changed)
    Q_PROPERTY(QString wifiSubtitle READ wifiSubtitle NOTIFY changed)
    Q_PROPERTY(bool wifiButton READ wifiButton NOTIFY changed)
    Q_PROPERTY(bool temporaryIdentity READ temporaryIdentity NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool joining READ joining NOTIFY changed)
    Q_PROPERTY(bool joinFailed READ joinFailed NOTIFY changed)
    Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed)
    Q_PROPERTY(bool shareButton READ shareButton NOTIFY changed)
    Q_PROPERTY(bool backgroundSwitch READ backgroundSwitch NOTIFY changed)
    Q_PROPERTY(bool backgroundAllowed READ backgroundAllowed NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
public:
    explicit ConnectionPanelController(QObject* parent = nullptr);
    ~ConnectionPanelController() override;

    void classBegin() override {}
    void componentComplete() override;
    // Reads the graph's transport service and radios, and AppUi.
    void attach(AppServices& services);
    // Tests: the facts, the actions and the texts.
    void attach(std::function<ConnectionPanelFacts()> read, ConnectionPanelActions actions, AppLocalizations texts);
    // A value the panel reads changed.
    void refresh() { Q_EMIT changed(); }

    QString bluetoothSubtitleText() const;
    QString bluetoothButtonText() const;
    QString wifiSubtitle() const;
    bool wifiButton() const;
    bool temporaryIdentity() const;
    bool failed() const { return m_failed; }
    bool joining() const;
    bool joinFailed() const;
    QStringList addresses() const;
    bool shareButton() const;
    bool backgroundSwitch() const;
    bool backgroundAllowed() const;
    QVariantMap texts() const;

    Q_INVOKABLE void retryBluetooth();
    Q_INVOKABLE void openWifiSettings();
    Q_INVOKABLE void setBackgroundAllowed(bool allowed);
    // Joins the typed address unless it is blank; true answers close the sheet.
    Q_INVOKABLE void join(const QString& address);
    Q_INVOKABLE void share();
    Q_INVOKABLE void copy(const QString& address);
    Q_INVOKABLE void openDiagnostics();

Q_SIGNALS:
    void changed();
    // A join succeeded: the sheet closes.
    void joined();
    // The diagnostics tile closes the sheet first.
    void closeRequested();

private:
    ConnectionPanelFacts facts() const { return m_read ? m_read() : ConnectionPanelFacts{}; }
    void radioAction(std::function<QCoro::Task<void>()> action);

    std::function<ConnectionPanelFacts()> m_read;
    ConnectionPanelActions m_actions;
    std::optional<AppLocalizations> m_texts;
    bool m_attached = false;
    bool m_failed = false;
    std::vector<QMetaObject::Connection> m_connections;
    TaskOwner m_tasks;
};

}  // namespace ulvox
