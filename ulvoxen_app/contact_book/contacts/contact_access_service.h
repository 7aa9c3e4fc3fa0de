// ContactAccessService: the contact policy of this device: either anybody can
// become a contact, or contacts are restricted to people added in person and
// verified. The restriction is forced while the user is 13 to 15 years old;
// from 16 on the user chooses. Policy steps (the loads and the changes) run
// one at a time in call order; until the settings are loaded, and after a
// storage failure, contacts count as restricted.
//
// The cells are reactive: screens and the transport's predicates bind to
// them. `restricted` is computed from `loaded` and the selected restriction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class AgeGateService;
class PreferencesStore;

inline constexpr const char* kContactRestrictionKey = "in_person_contacts_only_v1";
inline constexpr const char* kProtectedModeSeenKey = "protected_mode_seen_v1";
inline constexpr const char* kProtectedNormalChoiceKey = "protected_normal_choice_v1";

inline constexpr const char* kInvalidContactPolicy = "Invalid local contact policy";
inline constexpr const char* kContactPolicyNotSaved = "Contact policy could not be saved";
inline constexpr const char* kProtectedHistoryNotSaved = "Protected history could not be saved";
inline constexpr const char* kModeChoiceNotSaved = "Mode choice could not be saved";
inline constexpr const char* kContactPolicyChangeUnavailable = "Contact policy change unavailable";

class ContactAccessService : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr int kProtectedFromAge = 13;
    static constexpr int kFreeChoiceFromAge = 16;

    // The age gate must stay registered while this service lives.
    ContactAccessService(PreferencesStore& preferences, std::shared_ptr<AgeGateService> ageGate);
    ~ContactAccessService() override;

    // Follows the age gate's age and starts the first load.
    void onInit() override;
    // Stops following the age, waits for the first load and every queued
    // policy step, then closes.
    QCoro::Task<void> onClose() override;

    // The first load, started once. Never fails: its failure shows as
    // `storageFailed`.
    SharedResult<void> ready();
    // Changes the choice. Restricting takes effect at once, before it is
    // stored. StateError "Contact policy change unavailable" before the load,
    // once closing, or when lifting a restriction the age requires; the
    // preferences' refusal fails it and leaves contacts restricted.
    SharedResult<void> setRestricted(bool restrict);
    // Records that the user keeps in-person contacts only when offered the
    // normal mode.
    SharedResult<void> keepChosenContacts();
    // Loads again after a storage failure; nothing otherwise.
    QCoro::Task<void> retryStorage();

    // The age gate the restriction follows.
    const std::shared_ptr<AgeGateService>& ageGate() const { return m_ageGate; }
    bool selectedRestriction() const;
    bool requiresProtection() const;
    bool canChooseNormal() const;
    bool needsNormalChoice() const;

    QProperty<bool> restrictionChosen{false};
    QProperty<bool> protectedModeSeen{false};
    QProperty<bool> normalChoiceMade{false};
    QProperty<bool> loaded{false};
    QProperty<bool> storageFailed{false};
    // Computed: the selected restriction once loaded, true before.
    QProperty<bool> restricted;

private:
    bool disposedOrClosed() const { return m_disposed || isClosed(); }
    std::optional<int> currentAge() const;
    QCoro::Task<void> load();
    QCoro::Task<void> loadStep();
    QCoro::Task<void> changeStep(bool restrict, std::uint64_t generation);
    QCoro::Task<void> keepStep();
    QCoro::Task<void> rememberNormalChoice();
    QCoro::Task<void> writeBool(const char* key, bool value, const char* refusal);
    void ageChanged();

    PreferencesStore& m_preferences;
    std::shared_ptr<AgeGateService> m_ageGate;
    OperationChain m_chain;
    std::optional<SharedResult<void>> m_ready;
    std::optional<bool> m_pendingChoice;
    std::uint64_t m_choiceGeneration = 0;
    bool m_disposed = false;
    std::function<void()> m_stopAgeObserver;
    std::optional<SharedResult<void>> m_closing;
    TaskOwner m_owned;
};

}  // namespace ulvox
