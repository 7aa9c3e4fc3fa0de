/*
 * Decides which settings entries the page can show, keeps the stored choices it displays, and
 * opens the page or dialog behind a tapped entry. attach() takes services from the registry, fills
 * the texts and starts the first load. facts() then gathers registry and login state, and
 * settingsEntries() turns that into m_entries, which shown(), transferText() and open() read.
 * Writes run as coroutines in m_tasks: they store through a service, take up what the service then
 * holds and emit changed, the one signal behind every property. The controller can be destroyed
 * while a coroutine waits, so coroutines check a weak copy of m_alive before touching members
 * again.
 */
#include "ulvoxen_app/screens/settings_tab/settings_sections_controller.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>

#include "ulvoxen_app/kernel/application_runtime_port.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/arrival/show_arrival_check_ins.h"
#include "ulvoxen_app/screens/emergency/outdoor_safety.h"
#include "ulvoxen_app/screens/emergency/show_relay_mode.h"
#include "ulvoxen_app/screens/emergency/show_self_test.h"
#include "ulvoxen_app/screens/guide/show_survival_guide.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/monitor/browser_monitor_screens.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/screens/bubbles/contact_details_page_controller.h"
#include "ulvoxen_app/screens/contacts/blocked_users_controller.h"
#include "ulvoxen_app/screens/contacts/trusted_devices_controller.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/device_state/battery/battery_mode_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/feature_presence.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/kernel/profile_migration_port.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/lock/application_lock_window.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/screens/finding/beacon_setup_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/lock/lock_setting_controller.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/screens/settings_tab/offline_translation_controller.h"
#include "ulvoxen_app/screens/sharing/app_invitation_page_controller.h"
#include "ulvoxen_app/screens/sharing/quick_picture_picker.h"
#include "ulvoxen_app/screens/social/social_own_profile_binding.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"

namespace ulvox {

namespace {

// The own profile's photo: the files' picture picker, one at a time.
class QuickSocialPhotoPicker final : public SocialPhotoPicker {
public:
    // The coroutine reaches m_picker through this, so the picker object has to stay alive until
    // the pick has finished. The view is moved on because this function has no further use for it.
    QCoro::Task<std::optional<QString>> pickImage(QPointer<QObject> view) override {
        co_return co_await m_picker.pick(std::move(view));
    }

private:
    QuickPicturePicker m_picker;
};

// A registry without FeaturePresence counts as having no feature: the contains() check
// short-circuits, so read() runs only when the service is there.
bool holds(AppServices& services, FeaturePresence::Feature feature) {
    return services.contains<FeaturePresence>() && services.read<FeaturePresence>()->holds(feature);
}

}  // namespace

// The number inside m_alive has no meaning; only whether the pointer still exists counts.
// Coroutines keep a weak_ptr to it, which expires as soon as the controller lets go.
SettingsSectionsController::SettingsSectionsController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

// The token is dropped in the destructor body, before members are destroyed. m_tasks and
// m_notifiers are declared after m_alive and so go first; without this reset, a coroutine resumed
// during their destruction would still find the token alive and use a half-destroyed controller.
SettingsSectionsController::~SettingsSectionsController() { m_alive.reset(); }

// QML calls this after the initial property values are set, so m_active already holds the page's
// value when attach() reads it. A controller attached by hand beforehand is left as it is.
void SettingsSectionsController::componentComplete() {
    if (m_attached) return;
    // Without a graph above this object nothing is attached: facts() gives its defaults, the texts
    // stay empty and open() returns false.
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

// Call this once. The check against a second run is in componentComplete(), not here, and a call
// adds its notifiers to those already in m_notifiers. The registry is kept as a plain pointer, so
// it must outlive the controller. A service that is missing leaves its member null, and the
// methods using that member test for it.
void SettingsSectionsController::attach(AppServices& services, std::optional<PackageInfo> package) {
    m_attached = true;
    m_services = &services;
    m_package = std::move(package);
    // The texts come before the lock setting and buildTexts(), as both dereference m_texts without
    // a check.
    m_texts = graphTexts(services);
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (services.contains<SettingsController>()) m_settings = services.read<SettingsController>();
    if (services.contains<LoginController>()) {
        m_login = services.read<LoginController>();
        // Qt removes the callback when the returned notifier is destroyed, so it is stored in
        // m_notifiers. The callback runs on later changes only; the first entries come from the
        // refresh() at the end of attach().
        m_notifiers.push_back(m_login->communicationAllowed().addNotifier([this] { refresh(); }));
    }
    if (services.contains<ContactAccessService>()) {
        m_access = services.read<ContactAccessService>();
        m_notifiers.push_back(m_access->restricted.addNotifier([this] { refresh(); }));
    }
    if (services.contains<ApplicationLock>()) {
        // The lock window is optional: the lock setting is still made without it and then gets a
        // null pointer.
        const auto window =
            services.contains<ApplicationLockWindow>() ? services.read<ApplicationLockWindow>() : nullptr;
        m_lockSetting = std::make_unique<LockSettingController>(
            services.read<ApplicationLock>(), window,
            LockSettingController::Texts{m_texts->appLockOption(), m_texts->appLockHint(),
                                         m_texts->appLockScreenshots(), m_texts->error_generic()});
        // setActive() forwards only changes, and any made before this point found no lock setting
        // to tell, so the current value is handed over here.
        m_lockSetting->setActive(m_active);
    }
    buildTexts();
    // The values held now are shown at once, so the fields need not wait for the load. The first
    // task below replaces them when ready() completes.
    if (m_settings) {
        m_cooldown = m_settings->notificationCooldown().count();
        m_retention = m_settings->messageRetentionPolicy();
        // The stored values once the first load is done.
        const std::weak_ptr<const int> alive = m_alive;
        const std::shared_ptr<SettingsController> settings = m_settings;
        // The task has its own shared_ptr to the settings, which keeps that service alive through
        // the wait even if the controller and its m_settings go away.
        m_tasks.start([this, alive, settings]() -> QCoro::Task<void> {
            const SharedResult<void> loading = settings->ready();
            co_await loading;
            // Past a co_await the controller may be gone, and the two assignments and the signal
            // below all go through this.
            if (alive.expired()) co_return;
            m_cooldown = settings->notificationCooldown().count();
            m_retention = settings->messageRetentionPolicy();
            Q_EMIT changed();
        }, "Settings load");
        // The permission flag as the platform has it now.
        m_tasks.start([this, alive, settings]() -> QCoro::Task<void> {
            // Nothing is copied into a member here: notificationsGranted() asks the settings
            // service on every read, so emitting changed is enough to make the page read the new
            // flag.
            auto refreshing = settings->refreshNotificationPermission();
            co_await refreshing;
            if (!alive.expired()) Q_EMIT changed();
        }, "Notification permission");
        m_settings->updateLocationPermissionNeeded();
    }
    // This comes last because facts() uses m_login, m_access and m_settings, which are filled
    // above.
    refresh();
}

// Builds a fresh snapshot on each call and stores nothing. Before attach() there is no registry,
// and the result is a SettingsFacts with its default values.
SettingsFacts SettingsSectionsController::facts() const {
    SettingsFacts facts;
    if (!m_services) return facts;
    AppServices& services = *m_services;
    facts.translationRuntime = holds(services, FeaturePresence::Feature::translation);
    facts.sociableRuntime = holds(services, FeaturePresence::Feature::sociable);
    facts.socialProfileRuntime = holds(services, FeaturePresence::Feature::socialProfile);
    facts.relayModeService = holds(services, FeaturePresence::Feature::relayMode);
    facts.arrivalCheckIns = arrivalCheckInsAvailable(services);
    facts.localMediaIndicators = holds(services, FeaturePresence::Feature::localMediaIndicators);
    facts.migrationFlow = services.contains<ProfileMigrationPort>();
    // available() may throw. The exception is caught so that one failing service does not stop the
    // other facts from being gathered: migrationFlow stays true, and migrationAvailable keeps its
    // default.
    if (facts.migrationFlow) {
        try {
            facts.migrationAvailable = services.read<ProfileMigrationPort>()->available();
        } catch (const std::exception& error) {
            qDebug() << "Profile transfer unavailable:" << error.what();
        }
    }
    facts.applicationLock = services.contains<ApplicationLock>();
    // Erasing counts as possible only with both services present; either one alone leaves this
    // false.
    facts.eraseServices = services.contains<ApplicationRuntimePort>() && services.contains<LocalDataReset>();
    // The finding screens' own checks: without a finding runtime (native
    // finding is off on Linux) neither entry shows.
    facts.beaconParticipation = services.contains<safety::BeaconParticipation>();
    facts.findingAccess = services.contains<FindingEntryChecks>() &&
                          services.read<FindingEntryChecks>()->accessAvailable(services);
    facts.bitchatModeRuntime = services.contains<bitchat::BitchatModeRuntime>();
    facts.bitchatDiscoveryRuntime = services.contains<bitchat::BitchatDiscoveryRuntime>();
    facts.batteryModeService = services.contains<BatteryModeService>();
    facts.contactDetailsProfile = services.contains<ContactDetailsProfile>();
    // Without a login service these three facts keep the defaults of SettingsFacts.
    if (m_login) {
        facts.migrationMode = m_login->migrationMode();
        facts.canCommunicate = m_login->canCommunicate();
        facts.beaconOwnerEligible = m_login->beaconOwnerEligible();
    }
    // A missing contact access service counts as not restricted, the same answer restricted()
    // gives.
    facts.contactsRestricted = m_access && m_access->restricted.value();
    facts.permissionDialog = m_settings && m_settings->offersPermissionDialog();
    // Relay mode is supported on Linux whatever the discovery host says.
    facts.relaySupported = true;
    return facts;
}

// Entries are replaced before the signal, since QML reads the properties again while changed is
// being emitted and would otherwise get the old ones.
void SettingsSectionsController::refresh() {
    m_entries = settingsEntries(facts());
    Q_EMIT changed();
}

// An equal value returns early, which keeps a QML binding from causing needless signals. The
// entries are not rebuilt, as facts() does not depend on m_active; the signal is still needed
// because transferTappable and appSharingEnabled do.
void SettingsSectionsController::setActive(bool active) {
    if (active == m_active) return;
    m_active = active;
    if (m_lockSetting) m_lockSetting->setActive(active);
    Q_EMIT changed();
}

// The keys are the names the page looks entries up by. Most are also names open() accepts, but
// "sociable", "notificationPermission", "applicationLock", "bitchatMode", "bitchatPeople" and
// "batteryInfo" have no branch there. The three-way transfer state is reduced to a flag: resume
// and transfer both give true, hidden gives false, and transferText() tells the first two apart.
QVariantMap SettingsSectionsController::shown() const {
    const SettingsEntries& e = m_entries;
    return {
        {QStringLiteral("translation"), e.translation},
        {QStringLiteral("sociable"), e.sociable},
        {QStringLiteral("socialProfile"), e.socialProfile},
        {QStringLiteral("transfer"), e.transfer != ProfileTransferEntry::hidden},
        {QStringLiteral("appSharing"), e.appSharing},
        {QStringLiteral("notificationPermission"), e.notificationPermission},
        {QStringLiteral("applicationLock"), e.applicationLock},
        {QStringLiteral("erase"), e.emergencyErase},
        {QStringLiteral("findingAccess"), e.findingAccess},
        {QStringLiteral("beacon"), e.beacon},
        {QStringLiteral("relayMode"), e.relayMode},
        {QStringLiteral("arrivalCheckIns"), e.arrivalCheckIns},
        {QStringLiteral("browserMonitor"), e.browserMonitor},
        {QStringLiteral("bitchatMode"), e.bitchatMode},
        {QStringLiteral("bitchatPeople"), e.bitchatPeople},
        {QStringLiteral("batteryInfo"), e.batteryInfo},
        {QStringLiteral("contactDetails"), e.contactDetails},
    };
}

// Empty both before attach() and while the entry is hidden. The switch has no default, so a
// compiler can warn when a new ProfileTransferEntry value is not handled.
QString SettingsSectionsController::transferText() const {
    if (!m_texts) return {};
    switch (m_entries.transfer) {
    case ProfileTransferEntry::resume:
        return m_texts->profileTransferResume();
    case ProfileTransferEntry::transfer:
        return m_texts->profileTransferTitle();
    case ProfileTransferEntry::hidden:
        break;
    }
    return {};
}

bool SettingsSectionsController::notificationsGranted() const {
    return m_settings && m_settings->notificationPermissionGranted();
}

// Order matters: the page sends back a position, and chooseCooldown() uses it to index
// kCooldownChoices. A label added or moved here needs the same change there.
QStringList SettingsSectionsController::cooldownLabels() const {
    if (!m_texts) return {};
    return {m_texts->one_minute(), m_texts->five_minutes(), m_texts->fifteen_minutes(), m_texts->one_hour()};
}

// Gives -1, no selection, in two cases: no value has been read yet, or cooldownChoiceIndex() does
// not find the stored number among the choices.
int SettingsSectionsController::cooldownIndex() const {
    if (!m_cooldown) return -1;
    return cooldownChoiceIndex(*m_cooldown).value_or(-1);
}

// These labels pair by position with kRetentionChoices, so position 0 is the last 10 messages and
// position 4 keeps all of them.
QStringList SettingsSectionsController::retentionLabels() const {
    if (!m_texts) return {};
    return {m_texts->keep_last_10_messages(), m_texts->keep_last_30_messages(), m_texts->keep_last_50_messages(),
            m_texts->keep_last_100_messages(), m_texts->keep_all_messages()};
}

int SettingsSectionsController::retentionIndex() const {
    if (!m_retention) return -1;
    return retentionChoiceIndex(*m_retention).value_or(-1);
}

bool SettingsSectionsController::restricted() const { return m_access && m_access->restricted.value(); }

// The switch is locked while a write is running, so two writes cannot overlap, and also while the
// service itself demands protection. Without the service there is nothing to change.
bool SettingsSectionsController::restrictionChangeable() const {
    return m_access && !m_savingRestriction && !m_access->requiresProtection();
}

// Null when the registry has no ApplicationLock. The object stays owned by m_lockSetting; callers
// only borrow it.
QObject* SettingsSectionsController::lockSetting() const { return m_lockSetting.get(); }

// Needs m_texts to be set. The keys are the names of the AppLocalizations methods, and QML looks
// them up as plain strings: a key missing here reads as undefined on the page, with no compile
// error. The map is filled once, by attach().
void SettingsSectionsController::buildTexts() {
    const AppLocalizations& t = *m_texts;
    m_textMap = {
        {QStringLiteral("offlineTranslation"), t.offlineTranslation()},
        {QStringLiteral("socialProfileTitle"), t.socialProfileTitle()},
        {QStringLiteral("profileOptional"), t.profileOptional()},
        {QStringLiteral("appInviteTitle"), t.appInviteTitle()},
        {QStringLiteral("selfTestTitle"), t.selfTestTitle()},
        {QStringLiteral("settingsPermissions"), t.settingsPermissions()},
        {QStringLiteral("connectionOptions"), t.connectionOptions()},
        {QStringLiteral("connectionOfflineReady"), t.connectionOfflineReady()},
        {QStringLiteral("notifications"), t.notifications()},
        {QStringLiteral("granted"), t.granted()},
        {QStringLiteral("optional_for_alerts"), t.optional_for_alerts()},
        {QStringLiteral("grant"), t.grant()},
        {QStringLiteral("notification_cooldown"), t.notification_cooldown()},
        {QStringLiteral("settingsContactsSecurity"), t.settingsContactsSecurity()},
        {QStringLiteral("inPersonContactsOnly"), t.inPersonContactsOnly()},
        {QStringLiteral("inPersonContactsOnlyHint"), t.inPersonContactsOnlyHint()},
        {QStringLiteral("clear_message_history"), t.clear_message_history()},
        {QStringLiteral("delete_all_messages"), t.delete_all_messages()},
        {QStringLiteral("emergencyEraseTitle"), t.emergencyEraseTitle()},
        {QStringLiteral("blocked_users_title"), t.blocked_users_title()},
        {QStringLiteral("manage_blocked_devices"), t.manage_blocked_devices()},
        {QStringLiteral("conversationListTitle"), t.conversationListTitle()},
        {QStringLiteral("recognitionSetting"), t.recognitionSetting()},
        {QStringLiteral("findingAccessTitle"), t.findingAccessTitle()},
        {QStringLiteral("findingAccessHint"), t.findingAccessHint()},
        {QStringLiteral("beaconMode"), t.beaconMode()},
        {QStringLiteral("message_retention"), t.message_retention()},
        {QStringLiteral("privateInternetTitle"), t.privateInternetTitle()},
        {QStringLiteral("communityTitle"), t.communityTitle()},
        {QStringLiteral("communitySettingsHint"), t.communitySettingsHint()},
        {QStringLiteral("message_encryption"), t.message_encryption()},
        {QStringLiteral("encryption_enabled"), t.encryption_enabled()},
        {QStringLiteral("data_storage"), t.data_storage()},
        {QStringLiteral("local_database"), t.local_database()},
        {QStringLiteral("relayModeTitle"), t.relayModeTitle()},
        {QStringLiteral("relayModeHint"), t.relayModeHint()},
        {QStringLiteral("arrivalTitle"), t.arrivalTitle()},
        {QStringLiteral("arrivalStepChoose"), t.arrivalStepChoose()},
        {QStringLiteral("babyMonitorBrowserTitle"), t.babyMonitorBrowserTitle()},
        {QStringLiteral("babyMonitorBrowserHint"), t.babyMonitorBrowserHint()},
        {QStringLiteral("settingsAdvanced"), t.settingsAdvanced()},
        {QStringLiteral("statistics"), t.statistics()},
        {QStringLiteral("diagnosticsTitle"), t.diagnosticsTitle()},
        {QStringLiteral("fieldTestTitle"), t.fieldTestTitle()},
        {QStringLiteral("guideTitle"), t.guideTitle()},
        {QStringLiteral("about"), t.about()},
        {QStringLiteral("outdoorSafetyTitle"), t.outdoorSafetyTitle()},
        {QStringLiteral("outdoorSafetySummary"), t.outdoorSafetySummary()},
        {QStringLiteral("version"), t.version()},
        {QStringLiteral("privacy_policy"), t.privacy_policy()},
        {QStringLiteral("view_privacy_policy"), t.view_privacy_policy()},
        {QStringLiteral("legalDocumentsTitle"), t.legalDocumentsTitle()},
        {QStringLiteral("communityDetailsTitle"), t.communityDetailsTitle()},
        {QStringLiteral("softwareLicenses"), t.softwareLicenses()},
        {QStringLiteral("softwareLicensesSummary"), t.softwareLicensesSummary()},
        {QStringLiteral("myContactDetails"), t.myContactDetails()},
    };
}

// A replacement set with setOpen() takes the whole call, and AppUi is then not asked. With neither
// one present, nothing happens.
void SettingsSectionsController::openUrl(const char* url, const QVariantMap& properties) {
    const QUrl page(QString::fromLatin1(url));
    if (m_open) {
        m_open(page, properties);
        return;
    }
    if (m_ui) m_ui->open(page, properties);
}

// Compares the name with each known entry in turn and stops at the first match. Entries that can
// be hidden check their flag again, so a name sent from an outdated page opens nothing; entries
// such as "selfTest" or "guide" have no flag and need only the registry.
bool SettingsSectionsController::open(const QString& entry) {
    if (!m_attached) return false;
    // Read at the moment of the tap: a service may have come or gone.
    m_entries = settingsEntries(facts());
    // A reference, not a copy: the branches and transferTappable(), which reads m_entries itself,
    // work from the same freshly built values.
    const SettingsEntries& e = m_entries;
    // The root is checked first because the screen is started on the navigator that
    // screensRootOf() finds from it.
    if (entry == u"translation") {
        // A page of its own, pushed on the root navigator.
        if (!e.translation || m_services == nullptr || !m_ui || !m_ui->root()) return false;
        // The lambda copies the registry pointer instead of capturing this, so it does not depend
        // on the controller still existing when the navigator runs it.
        screensRootOf(*m_ui).navigator().startScreen([graph = m_services] { return showOfflineTranslation(*graph); },
                                                     "offline translation page");
        return true;
    }
    // Each opening gets its own picker, shared with the profile page, so the page does not depend
    // on this controller to keep it alive. The result is whatever openSocialOwnProfile() reports.
    if (entry == u"socialProfile")
        return e.socialProfile && m_services != nullptr &&
               openSocialOwnProfile(*m_services, std::make_shared<QuickSocialPhotoPicker>());
    // transferTappable() also asks for an active page, so a visible entry can still refuse the
    // tap. Resume and transfer lead to the same page.
    if (entry == u"transfer") {
        if (!transferTappable()) return false;
        openUrl("qrc:/qt-project.org/imports/Ulvoxen/Transfer/ProfileMigrationPage.qml",
                {{QStringLiteral("isReceiver"), false}});
        return true;
    }
    // Needs an active page as well as the entry flag, matching appSharingEnabled, which the page
    // reads from active().
    if (entry == u"appSharing") {
        if (!m_active || !e.appSharing || m_services == nullptr) return false;
        openAppInvitationPage(*m_services);
        return true;
    }
    if (entry == u"selfTest") {
        if (m_services == nullptr) return false;
        showSelfTest(*m_services);
        return true;
    }
    if (entry == u"blocked" || entry == u"trusted") {
        if (m_services == nullptr) return false;
        if (entry == u"blocked") {
            openBlockedUsers(*m_services);
        } else {
            openTrustedDevices(*m_services);
        }
        return true;
    }
    // FindingCaller::of(this) is evaluated now, at the tap, and the lambda carries the result; it
    // does not look at the controller later.
    if (entry == u"findingAccess") {
        if (!e.findingAccess || !m_ui || !m_ui->root()) return false;
        screensRootOf(*m_ui).navigator().startScreen(
            [caller = FindingCaller::of(this)] { return showFindingAccess(caller); }, "finding access page");
        return true;
    }
    // Success is judged by AppUi::open() itself: an empty result means no page was opened and is
    // passed on as false.
    if (entry == u"beacon") {
        if (!e.beacon || !m_ui) return false;
        return m_ui->open(QUrl(QString::fromLatin1(kBeaconSetupPageUrl))).has_value();
    }
    // This one is a dialog, so it cannot go through openUrl(), which would push it as a page. A
    // replacement opener still gets the call, with no properties.
    if (entry == u"privateInternet") {
        const QUrl sheet(QString::fromLatin1(kPrivateInternetOptionsUrl));
        if (m_open) {
            m_open(sheet, {});
        } else if (m_ui) {
            m_ui->openDialog(sheet);
        }
        return true;
    }
    if (entry == u"arrivalCheckIns") {
        if (!e.arrivalCheckIns || m_services == nullptr) return false;
        showArrivalCheckIns(*m_services, false);
        return true;
    }
    if (entry == u"relayMode") {
        if (!e.relayMode || m_services == nullptr) return false;
        showRelayMode(*m_services);
        return true;
    }
    if (entry == u"browserMonitor") {
        if (!e.browserMonitor || m_services == nullptr) return false;
        showBrowserMonitor(*m_services);
        return true;
    }
    if (entry == u"guide") {
        if (m_services == nullptr) return false;
        showSurvivalGuide(*m_services);
        return true;
    }
    if (entry == u"outdoor") {
        if (m_services == nullptr) return false;
        showOutdoorSafety(*m_services);
        return true;
    }
    if (entry == u"contactDetails") {
        if (!e.contactDetails || m_services == nullptr) return false;
        openContactDetails(*m_services);
        return true;
    }
    // The page opened is the hosting page; the erase page's own address travels in "source" for it
    // to load.
    if (entry == u"erase") {
        if (!e.emergencyErase) return false;
        openUrl(kHostedPageUrl, {{QStringLiteral("source"), QString::fromLatin1(kEmergencyErasePageUrl)}});
        return true;
    }
    // Properties come in two levels: the outer map is set on the hosting page, while the nested
    // "pageProperties" carries the values meant for the page named in "source".
    if (entry == u"community") {
        openUrl(kHostedPageUrl, {{QStringLiteral("source"), QString::fromLatin1(kCommunityPageUrl)},
                                 {QStringLiteral("pageProperties"), QVariantMap{{QStringLiteral("onboarding"), false}}}});
        return true;
    }
    // Two names share one page and differ in the document it starts on: "legal" gives "terms",
    // "privacyLegal" gives "privacy".
    if (entry == u"legal" || entry == u"privacyLegal") {
        const QString document = entry == u"legal" ? QStringLiteral("terms") : QStringLiteral("privacy");
        openUrl(kLegalDocumentsPageUrl, {{QStringLiteral("initialDocument"), document}});
        return true;
    }
    if (entry == u"licenses") {
        // Once per process; the page lists what the registry holds.
        registerBundledSoftwareNotices(std::make_shared<ResourceAssetSource>());
        // m_texts can be dereferenced here because the m_attached check at the top means attach()
        // has filled it. The title is passed twice, once for each of the two levels.
        openUrl(kHostedPageUrl, {{QStringLiteral("source"), QString::fromLatin1(kSoftwareNoticesPageUrl)},
                                 {QStringLiteral("title"), m_texts->softwareLicenses()},
                                 {QStringLiteral("pageProperties"),
                                  QVariantMap{{QStringLiteral("title"), m_texts->softwareLicenses()}}}});
        return true;
    }
    // Reached for any name without a branch, including some keys of shown(), such as "sociable".
    return false;
}

// Without an AppUi the message is dropped.
void SettingsSectionsController::showMessage(const QString& title, const QString& body) {
    if (m_ui) m_ui->message(title.toStdString(), body.toStdString());
}

// The index comes from QML and can be -1, the value cooldownIndex() gives for no selection. It has
// to be refused before the cast: as a size_t, -1 becomes a huge number, and at() would throw.
void SettingsSectionsController::chooseCooldown(int index) {
    if (!m_settings || index < 0 || index >= static_cast<int>(kCooldownChoices.size())) return;
    const std::int64_t minutes = kCooldownChoices.at(static_cast<std::size_t>(index));
    m_tasks.start([this, minutes]() { return storeCooldown(minutes); }, "Notification cooldown");
}

// An exception and a plain false from the service end the same way: saved stays false, the value
// is read back from the service and the user is told.
QCoro::Task<void> SettingsSectionsController::storeCooldown(std::int64_t minutes) {
    const std::weak_ptr<const int> alive = m_alive;
    // This copy keeps the settings service alive until the write has finished, even if the
    // controller is destroyed meanwhile.
    const std::shared_ptr<SettingsController> settings = m_settings;
    bool saved = false;
    try {
        auto saving = settings->saveNotificationCooldown(minutes);
        saved = co_await saving;
    } catch (const std::exception& error) {
        qWarning() << "Notification cooldown not stored:" << error.what();
    }
    // Leaving here skips only the display; the write itself has already ended.
    if (alive.expired()) co_return;
    // The field shows what is stored, the new choice or the old value.
    m_cooldown = settings->notificationCooldown().count();
    Q_EMIT changed();
    // The message follows the signal, so the field already shows the stored value when the user
    // reads that the choice was not kept.
    if (!saved && m_texts) showMessage(m_texts->settings(), m_texts->storageUnavailableBody());
}

// Works like chooseCooldown(), with the same refusal of -1 and of positions past the end, but the
// choice is a policy name, copied into a string the task can hold.
void SettingsSectionsController::chooseRetention(int index) {
    if (!m_settings || index < 0 || index >= static_cast<int>(kRetentionChoices.size())) return;
    std::string policy(kRetentionChoices.at(static_cast<std::size_t>(index)));
    m_tasks.start([this, policy]() { return storeRetention(policy); }, "Message retention");
}

// The policy is taken by value so that the coroutine frame owns the text while it waits; a
// reference could point to a string that is already gone.
QCoro::Task<void> SettingsSectionsController::storeRetention(std::string policy) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::shared_ptr<SettingsController> settings = m_settings;
    bool saved = false;
    try {
        auto saving = settings->saveMessageRetentionPolicy(policy);
        saved = co_await saving;
    } catch (const std::exception& error) {
        qWarning() << "Message retention not stored:" << error.what();
    }
    if (alive.expired()) co_return;
    m_retention = settings->messageRetentionPolicy();
    Q_EMIT changed();
    if (!saved && m_texts) showMessage(m_texts->settings(), m_texts->storageUnavailableBody());
}

// The flag is set and announced before the task starts, so the page disables the switch at once. A
// second tap during the write then finds restrictionChangeable() false and is ignored. Only
// storeRestriction() clears the flag again.
void SettingsSectionsController::setRestricted(bool restricted) {
    if (!restrictionChangeable()) return;
    m_savingRestriction = true;
    Q_EMIT changed();
    m_tasks.start([this, restricted]() { return storeRestriction(restricted); }, "In-person contacts");
}

// This service reports failure by throwing rather than by a bool, so failed starts false and is
// set only in the handler.
QCoro::Task<void> SettingsSectionsController::storeRestriction(bool restricted) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::shared_ptr<ContactAccessService> access = m_access;
    bool failed = false;
    try {
        const SharedResult<void> storing = access->setRestricted(restricted);
        co_await storing;
    } catch (const std::exception& error) {
        qWarning() << "Contact policy not stored:" << error.what();
        failed = true;
    }
    // Every path on which the controller is still alive must reach the next line; returning
    // earlier would leave the switch locked.
    if (alive.expired()) co_return;
    // Cleared before refresh(), whose signal makes the page read restrictionChangeable again. A
    // full refresh is used because contactsRestricted is one of the facts the entries are built
    // from.
    m_savingRestriction = false;
    refresh();
    if (failed && m_texts) showMessage(m_texts->settings(), m_texts->storageUnavailableBody());
}

// Once permission is granted there is nothing to ask for, so further taps start no task.
void SettingsSectionsController::grantNotifications() {
    if (!m_settings || notificationsGranted()) return;
    m_tasks.start([this]() { return requestNotifications(); }, "Notification permission");
}

// No result is kept: after the wait the signal makes the page ask the settings service again
// through notificationsGranted(). A refusal therefore shows as the unchanged flag, without a
// message.
QCoro::Task<void> SettingsSectionsController::requestNotifications() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::shared_ptr<SettingsController> settings = m_settings;
    auto asking = settings->updateNotificationPermissionNeeded();
    co_await asking;
    if (!alive.expired()) Q_EMIT changed();
}

// Dialogs opened here and in showPrivacyPolicy() go straight to AppUi, so an opener set with
// setOpen() does not see them.
void SettingsSectionsController::showClearHistory() {
    if (m_ui) m_ui->openDialog(QUrl(QString::fromLatin1(kClearHistoryDialogUrl)));
}

void SettingsSectionsController::showPrivacyPolicy() {
    if (!m_ui || !m_texts) return;
    // "sections" hands the dialog this controller as a plain QObject pointer, through which its
    // QML can reach the properties and invokable methods. The dialog does not own it.
    m_ui->openDialog(QUrl(QString::fromLatin1(kPrivacyPolicyDialogUrl)),
                     {{QStringLiteral("title"), m_texts->privacy_policy()},
                      {QStringLiteral("text"), m_texts->privacy_policy_content(QStringLiteral("2026"))},
                      {QStringLiteral("legalText"), m_texts->legalDocumentsTitle()},
                      {QStringLiteral("closeText"), m_texts->close()},
                      {QStringLiteral("sections"), QVariant::fromValue<QObject*>(this)}});
}

}  // namespace ulvox
