/*
 * Works out from the age gate's age and the stored settings whether contacts are restricted, and
 * stores what the age or the user decides. A load waits for the age, then queues a step on m_chain
 * that fills the cells and sets `loaded` last; a change queues its own step there. m_pendingChoice
 * carries a choice from the call that made it until a step has stored it, so a load after a failed
 * write applies it again. Whatever clears `loaded` restricts contacts at once through the binding
 * of `restricted`.
 */
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"

#include <exception>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/policy_preferences.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

ContactAccessService::ContactAccessService(PreferencesStore& preferences, std::shared_ptr<AgeGateService> ageGate)
    : m_preferences(preferences), m_ageGate(std::move(ageGate)) {
    restricted.setBinding([this] { return loaded.value() ? selectedRestriction() : true; });
}

ContactAccessService::~ContactAccessService() {
    if (m_stopAgeObserver) m_stopAgeObserver();
}

std::optional<int> ContactAccessService::currentAge() const { return m_ageGate->age.value(); }

// An unknown age needs no protection here: 13 and 15 give true, 16 and no age give false.
bool ContactAccessService::requiresProtection() const {
    const auto age = currentAge();
    return age && *age >= kProtectedFromAge && *age < kFreeChoiceFromAge;
}

bool ContactAccessService::selectedRestriction() const { return requiresProtection() || restrictionChosen.value(); }

// An unknown age counts as 0, so it never offers the choice. `restricted` is also true before the
// load, which is why needsNormalChoice() asks for `loaded` itself.
bool ContactAccessService::canChooseNormal() const {
    return currentAge().value_or(0) >= kFreeChoiceFromAge && restricted.value();
}

bool ContactAccessService::needsNormalChoice() const {
    return loaded.value() && m_ageGate->access.value() == AgeAccess::allowed && canChooseNormal() &&
           protectedModeSeen.value() && !normalChoiceMade.value();
}

void ContactAccessService::onInit() {
    m_stopAgeObserver =
        observe(QBindable<std::optional<int>>(&m_ageGate->age), [this](const std::optional<int>&) { ageChanged(); });
    ready();
}

// Acts only when the new age requires protection that the cells don't show yet. Going from 15 to
// 16 changes nothing here: restrictionChosen stays true until the user lifts it.
void ContactAccessService::ageChanged() {
    if (m_disposed || !requiresProtection()) return;
    if (restrictionChosen.value() && protectedModeSeen.value()) return;
    // Contacts count as restricted at once; the load then stores what the
    // age now requires.
    loaded = false;
    m_owned.start([this] { return load(); }, "contact policy reload");
}

SharedResult<void> ContactAccessService::ready() {
    if (!m_ready) m_ready = SharedResult<void>::fromTask(load());
    return *m_ready;
}

QCoro::Task<void> ContactAccessService::load() {
    const SharedResult<void> ageLoaded = m_ageGate->ready();
    co_await ageLoaded;
    // Closing may have begun while the age was loading; no new step may be queued then.
    if (m_disposed) co_return;
    const auto step = m_chain.run([this] { return loadStep(); });
    co_await step;
}

QCoro::Task<void> ContactAccessService::loadStep() {
    try {
        std::optional<bool> stored;
        if (m_preferences.containsKey(kContactRestrictionKey)) {
            stored = m_preferences.getBool(kContactRestrictionKey);
            // A key that exists without a readable bool fails the load, so it is not mistaken for
            // "never chosen".
            if (!stored) throw StateError(kInvalidContactPolicy);
        }
        const bool protection = requiresProtection();
        // The age wins over a pending choice, which wins over the stored one. At 17 with true
        // stored and false pending the result is false; at 14 it is true.
        const bool choice = protection ? true : m_pendingChoice.value_or(stored.value_or(false));
        const bool seenStored = m_preferences.getBool(kProtectedModeSeenKey).value_or(false);
        const bool seen = protection || protectedModeSeen.value() || seenStored;
        protectedModeSeen = seen;
        normalChoiceMade =
            normalChoiceMade.value() || m_preferences.getBool(kProtectedNormalChoiceKey).value_or(false);
        restrictionChosen = choice;
        // An empty `stored` differs from both values, so a first load at 20 writes false.
        if (stored != choice || m_pendingChoice) co_await writeBool(kContactRestrictionKey, choice, kContactPolicyNotSaved);
        if (seen && !seenStored) co_await writeBool(kProtectedModeSeenKey, true, kProtectedHistoryNotSaved);
        if (seen && !choice) co_await rememberNormalChoice();
        m_pendingChoice.reset();
        storageFailed = false;
        loaded = true;
    } catch (const std::exception& error) {
        // A load never fails its caller: the home shell offers the retry.
        loaded = false;
        storageFailed = true;
        qCWarning(lcAppShell) << "Contact policy could not be loaded:" << error.what();
    }
}

SharedResult<void> ContactAccessService::setRestricted(bool restrict) {
    if (!loaded.value() || disposedOrClosed() || (!restrict && requiresProtection())) {
        return SharedResult<void>::failed(StateError(kContactPolicyChangeUnavailable));
    }
    // A restriction holds before it is stored; lifting one waits for storage.
    if (restrict) restrictionChosen = true;
    // Stays set when the write fails, so that retryStorage() can finish the change.
    m_pendingChoice = restrict;
    const std::uint64_t generation = ++m_choiceGeneration;
    return m_chain.run([this, restrict, generation] { return changeStep(restrict, generation); });
}

// With a restriction and then its lifting queued as generations 1 and 2, step 1 stores true but
// leaves the cells and m_pendingChoice to step 2. The conditions are tested again because the age
// or the closing may have changed while the step waited.
QCoro::Task<void> ContactAccessService::changeStep(bool restrict, std::uint64_t generation) {
    try {
        if (disposedOrClosed() || (!restrict && requiresProtection())) {
            throw StateError(kContactPolicyChangeUnavailable);
        }
        // Comes before the restriction is written: if it fails, the stored restriction stays as it
        // was.
        if (!restrict && protectedModeSeen.value()) co_await rememberNormalChoice();
        co_await writeBool(kContactRestrictionKey, restrict, kContactPolicyNotSaved);
        // Only the latest change confirms its choice.
        if (m_choiceGeneration == generation) {
            restrictionChosen = restrict;
            m_pendingChoice.reset();
            storageFailed = false;
            loaded = true;
        }
    } catch (...) {
        loaded = false;
        storageFailed = true;
        // Unlike a load, a change passes its failure on to the caller.
        throw;
    }
}

SharedResult<void> ContactAccessService::keepChosenContacts() {
    return m_chain.run([this] { return keepStep(); });
}

QCoro::Task<void> ContactAccessService::keepStep() {
    // Tested when the step runs, so a second queued call finds the choice recorded and writes
    // nothing.
    if (disposedOrClosed() || !needsNormalChoice()) co_return;
    co_await rememberNormalChoice();
}

QCoro::Task<void> ContactAccessService::rememberNormalChoice() {
    if (normalChoiceMade.value()) co_return;
    co_await writeBool(kProtectedNormalChoiceKey, true, kModeChoiceNotSaved);
    // Set only after the write, so a failed one is tried again next time.
    normalChoiceMade = true;
}

QCoro::Task<void> ContactAccessService::writeBool(const char* key, bool value, const char* refusal) {
    auto storing = storePolicyPreference(m_preferences, key, PreferenceValue(value), refusal);
    co_await storing;
}

QCoro::Task<void> ContactAccessService::retryStorage() {
    if (!storageFailed.value() || disposedOrClosed()) co_return;
    const auto reloading = m_owned.run([this] { return load(); });
    co_await reloading;
}

QCoro::Task<void> ContactAccessService::onClose() {
    if (!m_closing) {
        m_disposed = true;
        // Emptying the function keeps the destructor from stopping the observer a second time.
        if (m_stopAgeObserver) std::exchange(m_stopAgeObserver, {})();
        // `self` is a parameter because a capture would die with the temporary lambda while the
        // coroutine is still suspended. Owned loads end before the chain is drained, since they
        // can still queue steps on it.
        m_closing = SharedResult<void>::fromTask([](ContactAccessService* self) -> QCoro::Task<void> {
            if (self->m_ready) {
                const SharedResult<void> loading = *self->m_ready;
                co_await loading;
            }
            auto owned = self->m_owned.close();
            co_await owned;
            const SharedResult<void> drained = self->m_chain.drained();
            co_await drained;
            self->restricted.takeBinding();
            auto closing = self->AppLifecycle::onClose();
            co_await closing;
        }(this));
    }
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

}  // namespace ulvox
