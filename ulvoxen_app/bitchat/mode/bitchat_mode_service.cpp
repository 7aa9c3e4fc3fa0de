/*
 * Reads one account's Bitchat choice into memory, answers access questions from it and writes
 * changes back under a guard. ready() has to complete first, because save() refuses until load()
 * has set m_known. A change goes through save(), which publishes it as m_pending, to persist(),
 * which moves it into m_choice once the commit is confirmed. Owner callbacks can run foreign code
 * that calls back in, so results are checked against m_accessGeneration and m_pending after such
 * calls.
 */
#include "ulvoxen_app/bitchat/mode/bitchat_mode_service.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/latched_gate.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

// The initialisation is positional: swapping the two booleans would still compile and store the
// wrong choice. The two save flags are left out, so the encoded text depends on the stored fields
// alone.
BitchatModeRecord recordOf(const BitchatModeChoice& choice) {
    return {choice.enabled, choice.informationSeen, choice.nickname};
}

}  // namespace

BitchatCapture closedBitchatCapture() {
    return [] { return false; };
}

BitchatModeStore BitchatModeStore::over(std::shared_ptr<FeatureStore> store) {
    BitchatModeStore hooks;
    hooks.read = [store](std::string nameSpace, std::string id) {
        return store->read(std::move(nameSpace), std::move(id));
    };
    hooks.commitGuarded = [store](std::string nameSpace, FeatureUpserts upserts, FeatureDeletes removals,
                                  AdmissionCheck canCommit) {
        return store->commitGuarded(std::move(nameSpace), std::move(upserts), std::move(removals),
                                    std::move(canCommit));
    };
    return hooks;
}

BitchatModeService::BitchatModeService(BitchatModeOwner owner, std::string ownerId, AppServices& services,
                                       BitchatModeStore store)
    : AppComponent(services), m_owner(std::move(owner)), m_ownerId(std::move(ownerId)), m_store(std::move(store)) {
    // Tests the member, because the parameter has already been moved from.
    if (!isBitchatModeOwner(m_ownerId)) throw ArgumentError(kInvalidOwner);
    // An empty callback would throw when called, and account() would take that for an owner that
    // is no longer current; refusing here shows the mistake at construction.
    if (!m_owner.isCurrent || !m_owner.eligible || !m_owner.policyGeneration || !m_store.read ||
        !m_store.commitGuarded)
        throw ArgumentError("Bitchat mode needs its owner and store");
}

BitchatModeService::~BitchatModeService() = default;

std::string BitchatModeService::nameSpace() const { return kBitchatModeNamespacePrefix + m_ownerId; }

// The callbacks are replaced before retire(), so whatever update() sets off already meets the
// constant answers and does not reach the departing runtime.
void BitchatModeService::detachOwner() {
    m_owner.isCurrent = [] { return false; };
    m_owner.eligible = [] { return false; };
    m_owner.policyGeneration = [] { return std::uint64_t{0}; };
    retire();
}

// The flag is set before update(), so a nested call returns at the first line. A pending save is
// left alone: the guard in persist() then refuses one that grants access, while turning Bitchat
// off can still be written.
void BitchatModeService::retire() {
    if (m_retired) return;
    m_retired = true;
    ++m_accessGeneration;
    update();
}

// This is more than a query: one negative answer retires the service for good, so a later positive
// answer from the owner changes nothing.
bool BitchatModeService::account() {
    if (m_retired || isClosed()) return false;
    if (m_checking) {
        // The owner's check asked back into this one: it cannot be answered.
        retire();
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = m_owner.isCurrent();
    } catch (...) {
        // An owner that cannot say it is current is not.
        answer = false;
    }
    m_checking = false;
    // m_retired is read again because isCurrent() may have retired the service while it ran, for
    // instance by asking back in; its own answer of true no longer counts then.
    if (!answer || m_retired) {
        retire();
        return false;
    }
    return true;
}

// Unlike account(), a negative answer here does not retire the service, so access can return when
// the account becomes eligible again.
bool BitchatModeService::eligibleNow() {
    try {
        return m_owner.eligible();
    } catch (...) {
        // Eligibility that cannot be decided is not granted.
        return false;
    }
}

std::optional<std::uint64_t> BitchatModeService::policyNow() {
    try {
        return m_owner.policyGeneration();
    } catch (...) {
        // No generation to compare with: nothing taken under one holds.
        return std::nullopt;
    }
}

bool BitchatModeService::known() { return account() && m_known; }

// Reports the confirmed nickname; one that is still being saved shows up after its commit. An
// empty result can mean that nothing was chosen, that nothing was read yet or that the account is
// gone.
std::optional<std::string> BitchatModeService::nickname() {
    if (!account() || !m_known) return std::nullopt;
    return m_choice.nickname;
}

bool BitchatModeService::enabled() {
    const auto generation = m_accessGeneration;
    if (!account() || !m_known) return false;
    // A failed save stays pending, so access remains closed after a failed enabling or nickname
    // save until another save succeeds in its place or the choice is read anew.
    if (m_pending && m_pending->affectsAccess) return false;
    if (!m_choice.enabled) return false;
    if (!eligibleNow()) return false;
    // eligibleNow() runs the owner's code, which may retire the service or start a save; the
    // second account check and the generation taken at the start catch both.
    return account() && generation == m_accessGeneration;
}

bool BitchatModeService::informationPending() { return enabled() && !m_choice.informationSeen; }

// The capture remembers the generation and the policy it was taken under. For example, the first
// read moves the generation from 1 to 2; a capture taken then fails once setEnabled() moves it to
// 3, even if the saved choice is the same. The weak pointer keeps a capture from prolonging the
// service's life.
BitchatCapture BitchatModeService::captureEnabled() {
    const auto generation = m_accessGeneration;
    const auto policy = policyNow();
    if (!policy || !enabled() || generation != m_accessGeneration) return closedBitchatCapture();
    const std::weak_ptr<BitchatModeService> weak = weak_from_this();
    const std::uint64_t remembered = *policy;
    return LatchedGate(
        [weak, generation, remembered] {
            const auto self = weak.lock();
            // The last comparison is needed because policyNow() may itself move the generation,
            // and enabled() would then sample the new value and notice nothing.
            return self && self->m_accessGeneration == generation && self->policyNow() == remembered &&
                   self->enabled() && self->m_accessGeneration == generation;
        },
        "Bitchat mode capture");
}

SharedResult<void> BitchatModeService::ready() {
    if (!account()) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (m_known) return SharedResult<void>::completed();
    if (m_reading) return *m_reading;
    // The serial tells load() whether m_reading still belongs to it when it ends.
    const auto serial = ++m_readSerial;
    auto reading = SharedResult<void>::fromTask(load(shared_from_this(), serial));
    // A read that ended at once has already forgotten itself.
    if (!reading.isFinished()) m_reading = reading;
    return reading;
}

// The shared pointer is taken by value so that the coroutine frame keeps the service alive while
// the read is suspended. On failure m_known stays false, so the next ready() starts a new read.
QCoro::Task<void> BitchatModeService::load(std::shared_ptr<BitchatModeService> self, std::uint64_t serial) {
    std::exception_ptr failure;
    try {
        auto reading = self->m_store.read(self->nameSpace(), kBitchatModeRecordId);
        const std::optional<std::string> stored = co_await std::move(reading);
        // The account may have changed during the read, and its record must not be published then.
        if (!self->account()) throw FeatureAdmissionCancelled();
        // Without a stored record the defaults stand: enabled, information not yet seen, no
        // nickname.
        BitchatModeChoice choice;
        if (stored) {
            const auto record = BitchatModeRecord::decode(*stored, self->m_ownerId);
            choice.enabled = record.enabled;
            choice.informationSeen = record.informationSeen;
            choice.nickname = record.nickname;
        }
        choice.affectsAccess = true;
        self->m_choice = std::move(choice);
        self->m_known = true;
        self->m_lastError = nullptr;
        ++self->m_accessGeneration;
    } catch (...) {
        failure = std::current_exception();
        self->m_lastError = failure;
    }
    if (self->m_readSerial == serial) self->m_reading.reset();
    self->update();
    if (failure) std::rethrow_exception(failure);
}

SharedResult<void> BitchatModeService::retryRead() {
    if (m_reading || m_pending) return SharedResult<void>::failed(StateError(kStillOwned));
    // Without clearing this, ready() would report completion without reading. It also makes
    // enabled() answer false until the new read succeeds.
    m_known = false;
    ++m_accessGeneration;
    return ready();
}

SharedResult<bool> BitchatModeService::setEnabled(bool enabled, std::shared_ptr<SocialProfileAction> action) {
    // Starts from the last confirmed choice, so a change that is still pending or has failed is
    // not merged in.
    BitchatModeChoice choice = m_choice;
    choice.enabled = enabled;
    // Turning Bitchat off answers the information card as well.
    if (!enabled) choice.informationSeen = true;
    choice.affectsAccess = true;
    choice.setsNickname = false;
    return save(std::move(choice), action);
}

SharedResult<bool> BitchatModeService::setNickname(std::string nickname, std::shared_ptr<SocialProfileAction> action) {
    // Checked before save() claims the action, so an invalid nickname does not use the action up.
    if (!isValidBitchatNickname(nickname)) return SharedResult<bool>::failed(FormatError(kInvalidNickname));
    BitchatModeChoice choice = m_choice;
    choice.nickname = std::move(nickname);
    choice.affectsAccess = true;
    choice.setsNickname = true;
    return save(std::move(choice), action);
}

SharedResult<bool> BitchatModeService::acknowledgeInformation(std::shared_ptr<SocialProfileAction> action) {
    // enabled() already refuses any pending change that affects access, so the second condition
    // concerns an earlier acknowledgement: one still running blocks, one that failed may be
    // repeated.
    if (!enabled() || (m_pending && !m_pendingFailed)) return SharedResult<bool>::failed(FeatureAdmissionCancelled());
    BitchatModeChoice choice = m_choice;
    choice.informationSeen = true;
    choice.affectsAccess = false;
    choice.setsNickname = false;
    return save(std::move(choice), action);
}

SharedResult<bool> BitchatModeService::save(BitchatModeChoice choice,
                                            const std::shared_ptr<SocialProfileAction>& action) {
    std::optional<std::uint64_t> policy;
    try {
        const auto generation = m_accessGeneration;
        const auto pending = m_pending;
        // The owner's callbacks and claim() may start another save or retire the service; this one
        // then gives way.
        const auto unchanged = [&] { return generation == m_accessGeneration && pending == m_pending; };
        if (!account() || !m_known || !action || !action->claim() || !unchanged()) throw FeatureAdmissionCancelled();
        policy = policyNow();
        if (!policy) throw FeatureAdmissionCancelled();
        // Turning Bitchat off skips the eligibility check, so an account that has become
        // ineligible can still do it.
        if ((choice.enabled || choice.setsNickname) && !eligibleNow()) throw FeatureAdmissionCancelled();
        if (!account() || !unchanged()) throw FeatureAdmissionCancelled();
    } catch (...) {
        return SharedResult<bool>::failed(std::current_exception());
    }
    // Captures taken before a save that can grant or revoke access end here.
    if (choice.affectsAccess) ++m_accessGeneration;
    auto saved = std::make_shared<const BitchatModeChoice>(std::move(choice));
    // Set before the save runs, because the guard in persist() accepts only the choice that
    // m_pending points to. The pointer identifies the save: two saves with equal contents remain
    // distinct.
    m_pending = saved;
    m_pendingFailed = false;
    m_lastError = nullptr;
    auto self = shared_from_this();
    const std::uint64_t remembered = *policy;
    auto result = m_saves.run([self, saved, remembered, action]() { return persist(self, saved, remembered, action); });
    update();
    return result;
}

QCoro::Task<bool> BitchatModeService::persist(std::shared_ptr<BitchatModeService> self,
                                              std::shared_ptr<const BitchatModeChoice> choice, std::uint64_t policy,
                                              std::shared_ptr<SocialProfileAction> action) {
    const std::weak_ptr<BitchatModeService> weak = self;
    // Turning Bitchat off and acknowledging the information grant nothing, so they do not need a
    // current account, action or policy to be written.
    const bool grants = choice->affectsAccess && (choice->enabled || choice->setsNickname);
    const LatchedGate guard(
        [weak, choice, policy, action, grants] {
            const auto service = weak.lock();
            if (!service || service->isClosed() || service->m_pending != choice) return false;
            if (!grants) return true;
            return service->account() && action->current() && service->policyNow() == policy &&
                   service->eligibleNow();
        },
        "Bitchat mode save");
    const std::string text = recordOf(*choice).encode(self->m_ownerId);
    std::exception_ptr failure;
    try {
        // The save may have waited behind others and been replaced in the meantime.
        if (!guard()) throw FeatureAdmissionCancelled();
        // The exception is carried out of the handler because co_await is not allowed inside one,
        // and the read below has to be awaited.
        std::exception_ptr refused;
        try {
            FeatureUpserts upserts{{kBitchatModeRecordId, text}};
            auto commit = self->m_store.commitGuarded(self->nameSpace(), std::move(upserts), FeatureDeletes(), guard);
            co_await std::move(commit);
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            if (!guard()) std::rethrow_exception(refused);
            // The commit may have landed before its failure was reported:
            // the record as read back decides.
            std::optional<std::string> stored;
            try {
                auto reading = self->m_store.read(self->nameSpace(), kBitchatModeRecordId);
                stored = co_await std::move(reading);
            } catch (...) {
                stored.reset();
            }
            if (!stored || *stored != text || !guard()) std::rethrow_exception(refused);
        }
        // A save replaced during its commit ends here, so it cannot overwrite m_choice or clear
        // the newer pending choice.
        if (!guard()) throw FeatureAdmissionCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A replaced save reports its failure to its caller alone; the error shown belongs to the
        // current pending choice.
        if (self->m_pending == choice) {
            self->m_lastError = failure;
            self->m_pendingFailed = true;
            self->update();
        }
        std::rethrow_exception(failure);
    }
    BitchatModeChoice committed = *choice;
    committed.affectsAccess = false;
    committed.setsNickname = false;
    self->m_choice = std::move(committed);
    self->m_pending.reset();
    self->m_pendingFailed = false;
    self->m_lastError = nullptr;
    self->update();
    // The result is the saved state and not a success flag: a successful switch to off returns
    // false.
    const bool enabled = choice->enabled;
    co_return enabled;
}

QCoro::Task<void> BitchatModeService::onClose() {
    // Repeated calls wait for the same closing steps.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> BitchatModeService::closeSteps(std::shared_ptr<BitchatModeService> self) {
    // The order matters: retiring stops new saves, then running work ends, and the lifecycle
    // closes last. The save guard refuses a closed service, so closing earlier would drop a queued
    // switch to off.
    self->retire();
    if (self->m_reading) {
        // A copy is needed because load() clears m_reading before the awaited result completes.
        const SharedResult<void> reading = *self->m_reading;
        try {
            co_await reading;
        } catch (...) {
            // The read's failure was its caller's; closing goes on.
        }
    }
    const SharedResult<void> saves = self->m_saves.drained();
    co_await saves;
    self->closeLifecycle();
}

}  // namespace ulvox::bitchat
