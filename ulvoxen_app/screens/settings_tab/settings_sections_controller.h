// SettingsSectionsController: the settings tab below the profile card. It
// decides which entries show (settings_entries.h) from what the registry
// holds and the user's state, gives their final texts, stores the two
// message settings and the in-person-only choice, and opens what each entry
// leads to: a page or a dialog.
//
// A refused write of the cool-down or the retention keeps the stored value
// and says the storage cannot be used, as the in-person-only switch does: a
// silent snap back would leave the user believing the choice was kept. A
// stored value that is none of the choices selects nothing and stays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/settings/legal_documents.h"
#include "ulvoxen_app/screens/settings_tab/settings_entries.h"

namespace ulvox {

class AppServices;
class AppUi;
class ContactAccessService;
class LockSettingController;
class LoginController;
class SettingsController;

// Where each entry leads, by the page's own name for it.
inline constexpr const char* kEmergencyErasePageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Onboarding/EmergencyErasePage.qml";
inline constexpr const char* kCommunityPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Community/CommunityPage.qml";
inline constexpr const char* kSoftwareNoticesPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Notices/SoftwareNoticesPage.qml";
// A page of another module shown with a back action that leaves its route.
inline constexpr const char* kHostedPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/HostedPage.qml";
inline constexpr const char* kPrivateInternetOptionsUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/PrivateInternetOptions.qml";
inline constexpr const char* kClearHistoryDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/ClearHistoryDialog.qml";
inline constexpr const char* kPrivacyPolicyDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/SettingsTab/PrivacyPolicyDialog.qml";

class SettingsSectionsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    Q_PROPERTY(QVariantMap shown READ shown NOTIFY changed)
    Q_PROPERTY(QString transferText READ transferText NOTIFY changed)
    Q_PROPERTY(bool transferTappable READ transferTappable NOTIFY changed)
    Q_PROPERTY(bool appSharingEnabled READ active NOTIFY changed)
    Q_PROPERTY(bool notificationsGranted READ notificationsGranted NOTIFY changed)
    Q_PROPERTY(QStringList cooldownLabels READ cooldownLabels NOTIFY changed)
    Q_PROPERTY(int cooldownIndex READ cooldownIndex NOTIFY changed)
    Q_PROPERTY(QStringList retentionLabels READ retentionLabels NOTIFY changed)
    Q_PROPERTY(int retentionIndex READ retentionIndex NOTIFY changed)
    Q_PROPERTY(bool restricted READ restricted NOTIFY changed)
    Q_PROPERTY(bool restrictionChangeable READ restrictionChangeable NOTIFY changed)
    Q_PROPERTY(QString versionText READ versionText NOTIFY changed)
    Q_PROPERTY(QObject* lockSetting READ lockSetting NOTIFY changed)
public:
    // What the page opens; tests replace it. The default pushes the page on
    // the graph's AppUi.
    using Open = std::function<void(const QUrl& page, const QVariantMap& properties)>;

    explicit SettingsSectionsController(QObject* parent = nullptr);
    ~SettingsSectionsController() override;

    void classBegin() override {}
    void componentComplete() override;
    // Reads the registry once; the entries follow the reactive cells they
    // read (communication, contact access).
    void attach(AppServices& services, std::optional<PackageInfo> package = buildPackageInfo());

    bool active() const { return m_active; }
    void setActive(bool active);
    QVariantMap texts() const { return m_textMap; }
    // By entry name: "translation", "sociable", ...
    QVariantMap shown() const;
    const SettingsEntries& entries() const { return m_entries; }
    QString transferText() const;
    bool transferTappable() const { return m_active && m_entries.transfer != ProfileTransferEntry::hidden; }
    bool notificationsGranted() const;
    QStringList cooldownLabels() const;
    int cooldownIndex() const;
    QStringList retentionLabels() const;
    int retentionIndex() const;
    bool restricted() const;
    bool restrictionChangeable() const;
    bool savingRestriction() const { return m_savingRestriction; }
    QString versionText() const { return settingsVersionText(m_package); }
    QObject* lockSetting() const;

    // Opens the entry's page or dialog: "translation",
    // "socialProfile", "transfer", "appSharing", "selfTest", "erase",
    // "blocked", "trusted", "findingAccess", "beacon", "privateInternet",
    // "community", "relayMode", "arrivalCheckIns", "browserMonitor", "guide", "outdoor",
    // "legal", "licenses", "contactDetails". False when nothing opened.
    Q_INVOKABLE bool open(const QString& entry);
    Q_INVOKABLE void chooseCooldown(int index);
    Q_INVOKABLE void chooseRetention(int index);
    Q_INVOKABLE void setRestricted(bool restricted);
    Q_INVOKABLE void grantNotifications();
    Q_INVOKABLE void showClearHistory();
    Q_INVOKABLE void showPrivacyPolicy();
    void setOpen(Open open) { m_open = std::move(open); }
    // The page's own view of the registry changed (a service came or went).
    void refresh();

Q_SIGNALS:
    void changed();

private:
    SettingsFacts facts() const;
    void buildTexts();
    void openUrl(const char* url, const QVariantMap& properties = {});
    void showMessage(const QString& title, const QString& body);
    QCoro::Task<void> storeCooldown(std::int64_t minutes);
    QCoro::Task<void> storeRetention(std::string policy);
    QCoro::Task<void> storeRestriction(bool restricted);
    QCoro::Task<void> requestNotifications();

    AppServices* m_services = nullptr;
    std::shared_ptr<SettingsController> m_settings;
    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<ContactAccessService> m_access;
    std::shared_ptr<AppUi> m_ui;
    std::unique_ptr<LockSettingController> m_lockSetting;
    std::optional<AppLocalizations> m_texts;
    QVariantMap m_textMap;
    std::optional<PackageInfo> m_package;
    SettingsEntries m_entries;
    Open m_open;
    bool m_active = true;
    bool m_attached = false;
    bool m_savingRestriction = false;
    // The stored value the field shows until a choice is stored.
    std::optional<std::int64_t> m_cooldown;
    std::optional<std::string> m_retention;
    std::shared_ptr<const int> m_alive;
    std::vector<QPropertyNotifier> m_notifiers;
    TaskOwner m_tasks;
};

}  // namespace ulvox
