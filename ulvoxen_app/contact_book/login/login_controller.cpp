#include "ulvoxen_app/contact_book/login/login_controller.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/storage/identity/device_identity_service.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

namespace {

constexpr const char* kLoginUsernameKey = "username";
constexpr const char* kLoginAgeKey = "age";
constexpr const char* kLoginGenderKey = "gender";
constexpr const char* kLoginDiscoverableKey = "discoverable";
constexpr const char* kLoginShareAgeKey = "share_age";
constexpr const char* kLoginShareGenderKey = "share_gender";

QString loginAgeText(const std::optional<int>& years) { return years ? QString::number(*years) : QString(); }

QString loginSanitized(const QString& name) {
    return QString::fromStdString(sanitizeNickname(name.toStdString(), LoginController::kNicknameBudget));
}

// Fails with `message` when the store did not confirm the write.
QCoro::Task<void> loginStoreOrFail(QCoro::Task<bool> write, const char* message) {
    const bool stored = co_await write;
    if (!stored) throw StateError(message);
}

}  // namespace

LoginController::LoginController(AppServices& services, PreferencesStore& preferences,
                                 ProfileMigrationMode migrationMode)
    : AppComponent(services),
      m_preferences(preferences),
      m_ageGate(services),
      m_beacon(services),
      m_community(services),
      m_contactAccess(services),
      m_migrationMode(migrationMode) {}

LoginController::~LoginController() {
    if (m_stopAgeObserver) m_stopAgeObserver();
}

void LoginController::log(LogLevel level, const std::string& text) const {
    if (services().contains<LoggingService>()) {
        services().read<LoggingService>()->logger().log(level, text);
        return;
    }
    if (level >= LogLevel::error) {
        qCWarning(lcAppShell).noquote() << QString::fromStdString(text);
    } else {
        qCInfo(lcAppShell).noquote() << QString::fromStdString(text);
    }
}

std::shared_ptr<AgeGateService> LoginController::ageGate() const {
    return services().contains<AgeGateService>() ? services().read<AgeGateService>() : nullptr;
}

std::shared_ptr<BeaconMode> LoginController::beaconMode() const {
    return services().contains<BeaconMode>() ? services().read<BeaconMode>() : nullptr;
}

const BeaconMode* LoginController::currentBeaconMode() const { return m_beacon.get(); }

std::shared_ptr<CommunityPolicyService> LoginController::communityPolicy() const {
    return services().contains<CommunityPolicyService>() ? services().read<CommunityPolicyService>() : nullptr;
}

std::shared_ptr<ContactAccessService> LoginController::contactAccess() const {
    return services().contains<ContactAccessService>() ? services().read<ContactAccessService>() : nullptr;
}

bool LoginController::ageGateAllowed() const {
    const AgeGateService* gate = m_ageGate.get();
    return gate != nullptr && gate->access.value() == AgeAccess::allowed;
}

bool LoginController::contactAccessLoaded() const {
    const ContactAccessService* access = m_contactAccess.get();
    return access != nullptr && access->loaded.value();
}

bool LoginController::isUserInfoComplete() const { return loginSanitized(username.value()).size() > 2; }

bool LoginController::canShowSafetyAlerts() const {
    if (!ageGateAllowed()) return false;
    const CommunityPolicyService* policy = m_community.get();
    return policy != nullptr && policy->termsAccepted.value();
}

QBindable<bool> LoginController::communicationAllowed() {
    if (!m_communicationBound && !isClosed()) {
        m_communicationBound = true;
        m_communicationAllowed.setBinding([this] {
            // Every input is read on each evaluation so that each stays a
            // dependency of the binding.
            const bool ordinary = m_migrationMode.value() == ProfileMigrationMode::ordinary;
            const bool alerts = canShowSafetyAlerts();
            const bool contacts = contactAccessLoaded();
            return ordinary && alerts && contacts;
        });
    }
    return QBindable<bool>(&m_communicationAllowed);
}

bool LoginController::canCommunicate() {
    if (!communicationAllowed().value()) return false;
    const BeaconMode* beacon = m_beacon.get();
    return beacon == nullptr || beacon->allowsOrdinary();
}

bool LoginController::beaconOwnerEligible() {
    if (!communicationAllowed().value()) return false;
    const auto gate = ageGate();
    return gate && gate->decisionSettled() && gate->age.value().value_or(0) > 17;
}

bool LoginController::restrictedContacts() const {
    const ContactAccessService* access = m_contactAccess.get();
    return access != nullptr && access->restricted.value();
}

bool LoginController::canMaintainArrivalAlarms() const {
    if (!ageGateAllowed()) return false;
    const auto policy = communityPolicy();
    if (!policy) return false;
    return policy->termsAccepted.value() || (policy->loaded.value() && policy->previousTermsAccepted.value());
}

SharedResult<void> LoginController::ready() {
    if (!m_ready) m_ready = SharedResult<void>::fromTask(loadUserInfo());
    return *m_ready;
}

QCoro::Task<void> LoginController::loadUserInfo() {
    isLoading = true;
    try {
        username = loginSanitized(QString::fromStdString(m_preferences.getString(kLoginUsernameKey).value_or("")));
        age = QString::fromStdString(m_preferences.getString(kLoginAgeKey).value_or(""));
        if (const auto gate = ageGate()) {
            const SharedResult<void> gateReady = gate->ready();
            co_await gateReady;
            age = loginAgeText(gate->age.value());
        }
        gender = QString::fromStdString(m_preferences.getString(kLoginGenderKey).value_or(""));
        discoverable = m_preferences.getBool(kLoginDiscoverableKey).value_or(true);
        shareAge = m_preferences.getBool(kLoginShareAgeKey).value_or(false);
        shareGender = m_preferences.getBool(kLoginShareGenderKey).value_or(false);
        log(LogLevel::info, "User info loaded");
    } catch (const std::exception& error) {
        log(LogLevel::error, std::string("Error loading user info: ") + error.what());
    }
    isLoading = false;
}

SharedResult<void> LoginController::saveUserInfo() {
    if (isClosed() || m_closeStarted) return SharedResult<void>::failed(StateError(kProfileClosed));
    return m_writes.run([this]() { return writeUserInfo(); });
}

SharedResult<void> LoginController::saveDiscoverability(bool value) {
    if (isClosed() || m_closeStarted) return SharedResult<void>::failed(StateError(kProfileClosed));
    return m_writes.run(
        [this, value]() { return writeFlag(kLoginDiscoverableKey, value, &discoverable, kVisibilityNotSaved); });
}

SharedResult<void> LoginController::saveGenderSharing(bool value) {
    if (isClosed() || m_closeStarted) return SharedResult<void>::failed(StateError(kProfileClosed));
    return m_writes.run(
        [this, value]() { return writeFlag(kLoginShareGenderKey, value, &shareGender, kGenderSharingNotSaved); });
}

QCoro::Task<void> LoginController::writeUserInfo() {
    try {
        if (const auto gate = ageGate()) age = loginAgeText(gate->age.value());
        username = loginSanitized(username.value());

        auto nickname = loginStoreOrFail(m_preferences.setString(kLoginUsernameKey, username.value().toStdString()),
                                         kProfileNotSaved);
        co_await nickname;
        auto years =
            loginStoreOrFail(m_preferences.setString(kLoginAgeKey, age.value().toStdString()), kProfileNotSaved);
        co_await years;
        auto kind =
            loginStoreOrFail(m_preferences.setString(kLoginGenderKey, gender.value().toStdString()), kProfileNotSaved);
        co_await kind;
        auto visible =
            loginStoreOrFail(m_preferences.setBool(kLoginDiscoverableKey, discoverable.value()), kProfileNotSaved);
        co_await visible;
        auto sharedAge = loginStoreOrFail(m_preferences.setBool(kLoginShareAgeKey, shareAge.value()), kProfileNotSaved);
        co_await sharedAge;
        auto sharedGender =
            loginStoreOrFail(m_preferences.setBool(kLoginShareGenderKey, shareGender.value()), kProfileNotSaved);
        co_await sharedGender;
        log(LogLevel::info, "User info saved");
    } catch (const std::exception& error) {
        log(LogLevel::error, std::string("Error saving user info: ") + error.what());
        throw;
    }
}

QCoro::Task<void> LoginController::writeFlag(const char* key, bool value, QProperty<bool>* cell,
                                             const char* refusal) {
    std::exception_ptr failure;
    try {
        auto writing = loginStoreOrFail(m_preferences.setBool(key, value), refusal);
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The in-memory copy may hold the refused value; read it afresh.
        try {
            auto reloading = m_preferences.reload();
            co_await reloading;
        } catch (const std::exception& error) {
            log(LogLevel::warning, std::string("Preferences could not be reloaded: ") + error.what());
        }
        std::rethrow_exception(failure);
    }
    if (!isClosed() && !m_closeStarted) *cell = value;
}

void LoginController::onInit() {
    ready();
    if (const auto gate = ageGate()) {
        m_stopAgeObserver = observe(QBindable<std::optional<int>>(&gate->age),
                                    [this](const std::optional<int>& years) { age = loginAgeText(years); });
    }
    if (services().contains<DeviceIdentityService>()) {
        const auto& id = services().read<DeviceIdentityService>()->deviceId();
        if (id) userId = QString::fromStdString(*id);
    }
}

QCoro::Task<void> LoginController::onClose() {
    if (m_closeStarted) {
        if (m_closing) {
            const SharedResult<void> closing = *m_closing;
            co_await closing;
        }
        co_return;
    }
    m_closeStarted = true;
    if (m_stopAgeObserver) {
        m_stopAgeObserver();
        m_stopAgeObserver = {};
    }
    if (m_communicationBound) {
        const bool last = m_communicationAllowed.value();
        m_communicationAllowed.takeBinding();
        m_communicationAllowed = last;
    }
    m_writes.close(kProfileClosed);
    closeLifecycle();
    if (m_writes.isIdle()) co_return;
    m_closing = m_writes.drained();
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

}  // namespace ulvox
