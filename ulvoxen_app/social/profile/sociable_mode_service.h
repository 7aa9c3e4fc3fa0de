// SociableModeService: the user's sociable-mode choice of one account, kept
// as the feature record "local" of "sociable_mode_v1:" + owner and changed
// only through stores that run one after another. Every change carries a new
// choice token (the public photo approval is bound to it). While a change is
// being stored, or after it failed, sociable mode reads as off.
//
// The sociable runtime owns the service and answers its owner port.
// Everything runs on the event loop.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/social/profile/social_choice_records.h"
#include "ulvoxen_app/social/profile/social_profile_service.h"

namespace ulvox {

class SocialRecordStore;

inline constexpr const char* kInvalidSociableOwner = "Invalid sociable choice owner";
inline constexpr const char* kSociableChoiceOwned = "A sociable choice is still owned";

// What the service asks of its runtime; each may throw. A failing `current`
// retires the service; a failing `eligible` fails the change that asked.
class SociableModeOwner {
public:
    virtual ~SociableModeOwner();
    virtual bool current() = 0;
    // The user has a wave age band now.
    virtual bool eligible() = 0;
    // Renewed on every change of the runtime's policy inputs.
    virtual SocialToken policyGeneration() = 0;
};

class SociableModeService : public AppComponent, public std::enable_shared_from_this<SociableModeService> {
    Q_OBJECT
public:
    using ChoicePtr = std::shared_ptr<const SociableChoice>;

    // ArgumentError kInvalidSociableOwner unless `ownerId` is an account id.
    SociableModeService(std::shared_ptr<SociableModeOwner> owner, std::string ownerId, AppServices& services,
                        std::shared_ptr<SocialRecordStore> store);
    ~SociableModeService() override;

    const std::string& ownerId() const { return m_ownerId; }
    std::string nameSpace() const;
    const std::shared_ptr<SocialRecordStore>& store() const { return m_store; }

    bool account();
    bool known() { return m_loaded && account(); }
    bool enabled() { return known() && !m_pending && !m_lastError && m_committed && m_committed->enabled; }
    // The committed choice's token while enabled.
    std::optional<std::string> committedChoiceToken();
    // Whether the owner says the user may turn the mode on; throws what the
    // owner throws.
    bool eligible() { return m_owner->eligible(); }

    bool loaded() const { return m_loaded; }
    bool loading() const { return m_loading.has_value(); }
    ChoicePtr pending() const { return m_pending; }
    ChoicePtr committed() const { return m_committed; }
    std::exception_ptr lastError() const { return m_lastError; }
    const SocialToken& generation() const { return m_generation; }

    SharedResult<void> ready();
    // StateError kSociableChoiceOwned while a load runs or a choice is pending.
    SharedResult<void> retryRead();
    // The stored value of `enabled`; FeatureAdmissionCancelled when refused
    // or overtaken.
    SharedResult<bool> setEnabled(bool on, std::shared_ptr<SocialProfileAction> action);

    void retire();
    QCoro::Task<void> onClose() override;

private:
    static QCoro::Task<void> load(std::shared_ptr<SociableModeService> self, std::uint64_t serial);
    static QCoro::Task<bool> persist(std::shared_ptr<SociableModeService> self, ChoicePtr choice, SocialToken policy,
                                     std::shared_ptr<SocialProfileAction> action);
    static QCoro::Task<void> closeSteps(std::shared_ptr<SociableModeService> self);
    SocialToken policyNow();

    std::shared_ptr<SociableModeOwner> m_owner;
    std::string m_ownerId;
    std::shared_ptr<SocialRecordStore> m_store;
    ChoicePtr m_committed;
    ChoicePtr m_pending;
    bool m_loaded = false;
    bool m_retired = false;
    bool m_checking = false;
    std::exception_ptr m_lastError;
    SocialToken m_generation = newSocialToken();
    std::optional<SharedResult<void>> m_loading;
    std::uint64_t m_loadSerial = 0;
    std::optional<SharedResult<void>> m_closing;
    OperationChain m_stores;
};

}  // namespace ulvox
