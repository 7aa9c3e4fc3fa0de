// LoginController: the local profile (nickname, age, gender, visibility and
// what the user shares) and the one answer the features ask before they
// send, show or accept anything: may the user communicate now. That answer
// combines the profile migration, the age gate, the community rules, the
// contact-access settings and the beacon mode; the ones not registered in
// the graph count as described at each predicate.
//
// The screens edit the profile cells directly and then call saveUserInfo.
// Profile writes run one at a time in call order; closing waits for the
// queued ones and refuses later ones with StateError "Profile is closed".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QProperty>
#include <QString>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/ports/home_ports.h"

namespace ulvox {

class AgeGateService;
class BeaconMode;
class CommunityPolicyService;
class ContactAccessService;
class PreferencesStore;
enum class LogLevel : std::uint8_t;

inline constexpr const char* kProfileNotSaved = "Profile could not be saved";
inline constexpr const char* kVisibilityNotSaved = "Visibility could not be saved";
inline constexpr const char* kGenderSharingNotSaved = "Gender sharing could not be saved";
inline constexpr const char* kProfileClosed = "Profile is closed";

class LoginController : public AppComponent {
    Q_OBJECT
public:
    static constexpr int kNicknameBudget = 40;

    LoginController(AppServices& services, PreferencesStore& preferences, ProfileMigrationMode migrationMode);
    ~LoginController() override;

    // Starts the profile load and follows the age gate's age.
    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The one profile load; started on first use. Never fails.
    SharedResult<void> ready();
    QCoro::Task<void> loadUserInfo();
    // Writes the six profile preferences in order; StateError "Profile could
    // not be saved" at the first the store refuses (the later ones are not
    // attempted), "Profile is closed" once closed.
    SharedResult<void> saveUserInfo();
    // Writes "discoverable"; the cell takes the value only once stored.
    // StateError "Visibility could not be saved" (the preferences are then
    // read again from their store) or "Profile is closed".
    SharedResult<void> saveDiscoverability(bool value);
    // Writes "share_gender" the same way: a privacy choice is stored the
    // moment it is made, so it never reverts at the next start. StateError
    // "Gender sharing could not be saved" or "Profile is closed".
    SharedResult<void> saveGenderSharing(bool value);

    ProfileMigrationMode migrationMode() const { return m_migrationMode.value(); }
    // A profile transfer changed the mode of the running profile: from
    // receiving on, the profile neither communicates nor writes its identity.
    void setMigrationMode(ProfileMigrationMode mode) { m_migrationMode = mode; }
    std::shared_ptr<AgeGateService> ageGate() const;
    std::shared_ptr<BeaconMode> beaconMode() const;
    // The registered beacon mode without a registry look-up; null when none.
    const BeaconMode* currentBeaconMode() const;

    bool isUserInfoComplete() const;
    bool canShowSafetyAlerts() const;
    // Reactive: its readers are told when the migration mode, the age
    // gate's access, the community rules or the contact-access readiness
    // change.
    QBindable<bool> communicationAllowed();
    bool canCommunicate();
    bool beaconOwnerEligible();
    bool restrictedContacts() const;
    bool canMaintainArrivalAlarms() const;

    int pendingWrites() const { return static_cast<int>(m_writes.pendingCount()); }

    QProperty<QString> username;
    QProperty<QString> age;
    QProperty<QString> gender;
    QProperty<bool> discoverable{true};
    QProperty<bool> shareAge{false};
    QProperty<bool> shareGender{false};
    QProperty<QString> userId;
    QProperty<bool> isLoading{true};

private:
    std::shared_ptr<CommunityPolicyService> communityPolicy() const;
    std::shared_ptr<ContactAccessService> contactAccess() const;
    bool ageGateAllowed() const;
    bool contactAccessLoaded() const;
    QCoro::Task<void> writeUserInfo();
    // Stores one flag under `key`; on success the cell takes the value.
    QCoro::Task<void> writeFlag(const char* key, bool value, QProperty<bool>* cell, const char* refusal);
    void log(LogLevel level, const std::string& text) const;

    PreferencesStore& m_preferences;
    // Read on every call of the communication predicates.
    CachedService<AgeGateService> m_ageGate;
    CachedService<BeaconMode> m_beacon;
    CachedService<CommunityPolicyService> m_community;
    CachedService<ContactAccessService> m_contactAccess;
    QProperty<ProfileMigrationMode> m_migrationMode;
    std::function<void()> m_stopAgeObserver;
    QProperty<bool> m_communicationAllowed{false};
    bool m_communicationBound = false;
    std::optional<SharedResult<void>> m_ready;
    OperationChain m_writes;
    std::optional<SharedResult<void>> m_closing;
    bool m_closeStarted = false;
};

}  // namespace ulvox
