/*
 * Keeps one stored on/off choice for one owner and lets it be loaded or changed only while that
 * owner is current. After ready has loaded the record, setEnabled puts a new choice in m_pending
 * and persist writes it; it becomes m_committed only when the write has succeeded. The write runs
 * under a guard that repeats the main conditions of setEnabled, since owner, policy or action may
 * change in between. Once account has had a no from the owner, the service is retired for good.
 */
#include "ulvoxen_app/social/profile/sociable_mode_service.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/latched_gate.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/social/profile/social_record_store.h"

namespace ulvox {

SociableModeOwner::~SociableModeOwner() = default;

SociableModeService::SociableModeService(std::shared_ptr<SociableModeOwner> owner, std::string ownerId,
                                         AppServices& services, std::shared_ptr<SocialRecordStore> store)
    : AppComponent(services), m_owner(std::move(owner)), m_ownerId(std::move(ownerId)), m_store(std::move(store)) {
    if (!isSocialOwnerId(m_ownerId)) throw ArgumentError(kInvalidSociableOwner);
    if (!m_owner || !m_store) throw ArgumentError("Sociable mode needs its owner and store");
}

SociableModeService::~SociableModeService() = default;

std::string SociableModeService::nameSpace() const { return std::string(kSociableChoicePrefix) + m_ownerId; }

// Asking can change state: a no or an exception from the owner retires the service, and later
// calls answer no without asking it again.
bool SociableModeService::account() {
    if (m_retired || isClosed()) return false;
    if (m_checking) {
        // The owner's check asked back into this one: it cannot be answered.
        retire();
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = m_owner->current();
    } catch (...) {
        // An owner that cannot say it is current is not.
        answer = false;
    }
    m_checking = false;
    // A nested call may have retired the service while the owner was answering, so even a yes from
    // the owner is then refused.
    if (!answer || m_retired) {
        retire();
        return false;
    }
    return true;
}

void SociableModeService::retire() {
    if (m_retired) return;
    m_retired = true;
    m_generation = newSocialToken();
    update();
}

SocialToken SociableModeService::policyNow() {
    try {
        return m_owner->policyGeneration();
    } catch (...) {
        // No generation: nothing noted under one holds.
        return nullptr;
    }
}

std::optional<std::string> SociableModeService::committedChoiceToken() {
    if (!enabled()) return std::nullopt;
    return m_committed->token;
}

SharedResult<void> SociableModeService::ready() {
    if (!account()) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (m_loaded) return SharedResult<void>::completed();
    if (m_loading) return *m_loading;
    const auto serial = ++m_loadSerial;
    auto loading = SharedResult<void>::fromTask(load(shared_from_this(), serial));
    // A load that finished at once has already cleared m_loading; storing it now would make
    // retryRead refuse from then on.
    if (!loading.isFinished()) m_loading = loading;
    return loading;
}

SharedResult<void> SociableModeService::retryRead() {
    // A failed store leaves m_pending set, so a new read is refused until a later change has been
    // written.
    if (m_loading || m_pending) return SharedResult<void>::failed(StateError(kSociableChoiceOwned));
    m_loaded = false;
    return ready();
}

QCoro::Task<void> SociableModeService::load(std::shared_ptr<SociableModeService> self, std::uint64_t serial) {
    std::exception_ptr failure;
    try {
        auto reading = self->m_store->read(self->nameSpace(), kSociableChoiceId);
        const std::optional<std::string> stored = co_await std::move(reading);
        if (!self->account()) throw FeatureAdmissionCancelled();
        ChoicePtr choice;
        if (stored) choice = std::make_shared<const SociableChoice>(SociableChoice::read(*stored, self->m_ownerId));
        // Nothing is assigned until reading and parsing have succeeded, so a failure keeps the
        // former choice and leaves m_loaded false for the next ready to try again. No stored
        // record gives a null choice, which still counts as loaded.
        self->m_committed = std::move(choice);
        self->m_loaded = true;
        self->m_lastError = nullptr;
        self->m_generation = newSocialToken();
    } catch (...) {
        failure = std::current_exception();
        self->m_lastError = failure;
    }
    if (self->m_loadSerial == serial) self->m_loading.reset();
    self->update();
    if (failure) std::rethrow_exception(failure);
}

SharedResult<bool> SociableModeService::setEnabled(bool on, std::shared_ptr<SocialProfileAction> action) {
    SocialToken policy;
    ChoicePtr choice;
    try {
        // The claim comes last, so an action is not claimed when the service is not loaded or not
        // current.
        if (!m_loaded || !account() || !action || !action->claim()) throw FeatureAdmissionCancelled();
        policy = policyNow();
        if (!policy) throw FeatureAdmissionCancelled();
        // Eligibility is asked only for turning on; an owner who has lost it can still turn the
        // mode off.
        if (on && !m_owner->eligible()) throw FeatureAdmissionCancelled();
        choice = std::make_shared<const SociableChoice>(SociableChoice::make(on, newToken()));
    } catch (...) {
        return SharedResult<bool>::failed(std::current_exception());
    }
    m_generation = newSocialToken();
    // Set before the store is started, because the guard in persist compares this pointer. With on
    // followed by off, m_pending holds the off choice and the guard of the on write answers no
    // from then on.
    m_pending = choice;
    m_lastError = nullptr;
    auto self = shared_from_this();
    auto result = m_stores.run([self, choice, policy, action] { return persist(self, choice, policy, action); });
    update();
    return result;
}

QCoro::Task<bool> SociableModeService::persist(std::shared_ptr<SociableModeService> self, ChoicePtr choice,
                                               SocialToken policy, std::shared_ptr<SocialProfileAction> action) {
    const std::weak_ptr<SociableModeService> weak = self;
    const LatchedGate guard(
        [weak, choice, policy, action] {
            const auto service = weak.lock();
            if (!service || !service->account() || service->m_pending != choice || !action->current()) return false;
            if (service->policyNow() != policy) return false;
            return !choice->enabled || service->m_owner->eligible();
        },
        "Sociable choice store");
    std::exception_ptr failure;
    try {
        auto committing =
            commitRecord(*self->m_store, self->nameSpace(), kSociableChoiceId, choice->write(self->m_ownerId), guard);
        co_await std::move(committing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only the newest choice records its failure; an overtaken one fails for its caller alone.
        if (self->m_pending == choice) {
            // The choice stays pending: the mode reads as off until a later
            // change lands.
            self->m_lastError = failure;
            self->update();
        }
        std::rethrow_exception(failure);
    }
    self->m_committed = choice;
    self->m_pending.reset();
    self->m_lastError = nullptr;
    self->update();
    co_return choice->enabled;
}

QCoro::Task<void> SociableModeService::onClose() {
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> SociableModeService::closeSteps(std::shared_ptr<SociableModeService> self) {
    // Retiring comes first: setEnabled then refuses new changes, so nothing joins the stores
    // waited for below, and the guards of those still waiting answer no.
    self->retire();
    if (self->m_loading) {
        // Copied because load clears m_loading when it ends, while this wait still uses it.
        const SharedResult<void> loading = *self->m_loading;
        try {
            co_await loading;
        } catch (...) {
            // The load's failure was its caller's; closing goes on.
        }
    }
    const SharedResult<void> stores = self->m_stores.drained();
    co_await stores;
    self->closeLifecycle();
}

}  // namespace ulvox
