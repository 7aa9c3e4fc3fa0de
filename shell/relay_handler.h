// The Linux shell's answers on "com.ulvoxen/relay", the channel of the
// background relay:
//   - "state": {"powered": bool} read from UPower over D-Bus (true unless
//     UPower says the computer runs on battery); {} without UPower;
//   - "active": records whether the relay is active and answers true;
//   - "setBackground": writes (enabled) or removes the XDG autostart entry
//     that starts the ulvoxen executable at log-in, and answers true;
//     "backgroundLaunchRegistered" tells whether that entry exists;
//   - "hiddenLaunch" and "claimHiddenExit": false, since a start at log-in
//     shows the window here;
//   - "cancelBackgroundEnable": nothing to cancel.
// Once installed, every change of UPower's OnBattery property is passed to
// the application as one "changed" call.
#pragma once

#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/value.h"

class QDBusConnection;

namespace ulvox {

class PlatformChannels;

class RelayHandler : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kAutostartName = "ulvoxen.desktop";

    // `bus` is where UPower is looked for (the system bus in the shell);
    // the entry goes into `autostartFolder` and starts `executable`. The
    // channels must outlive the handler.
    RelayHandler(PlatformChannels& channels, const QDBusConnection& bus, std::string autostartFolder,
                 std::string executable);
    ~RelayHandler() override;

    // The handler of the running shell: the system bus, the user's autostart
    // folder and this process's own executable.
    static std::string defaultAutostartFolder();

    // Answers the channel and starts watching UPower.
    void install();

    // One call. PlatformException "invalid-arguments" for arguments of the
    // wrong kind, "unavailable" when the autostart entry cannot be written
    // or removed; MissingPluginException for an unknown method.
    QCoro::Task<Value> handle(std::string method, Value arguments);

    bool active() const { return m_active; }
    std::string autostartFile() const;
    // The entry's text, its Exec line quoted for the desktop entry format.
    static std::string autostartEntry(const std::string& executable);

private Q_SLOTS:
    void upowerPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                 const QStringList& invalidated);

private:
    QCoro::Task<Value> state();
    void writeAutostart(bool enabled) const;

    PlatformChannels& m_channels;
    QString m_busName;
    std::string m_autostartFolder;
    std::string m_executable;
    bool m_active = false;
    bool m_installed = false;
    TaskOwner m_notifications;
};

}  // namespace ulvox
