/*
 * Keeps one account's choice to use ultra-wideband ranging, stored as a small JSON record, and
 * brings the native side in line with it. ready() must finish loading the record before
 * setEnabled(true) is accepted, while switching off is allowed before that. Enabling goes from the
 * user's gesture through a permission prompt to the stored record and then the native
 * configuration; disabling switches the native side off first and stores afterwards. A generation
 * counter makes older loads and enables stale, and a shared alive flag stops suspended tasks from
 * touching a destroyed object.
 */
#include "ulvoxen_app/finding/search/finding_uwb_preference.h"

#include <algorithm>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding {

namespace {

// Accepts exactly 64 characters from 0-9 and a-f, so "A" is refused even though it is a hex digit.
bool validPreferenceOwner(const std::string& owner) {
    return owner.size() == 64 &&
           std::all_of(owner.begin(), owner.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

[[noreturn]] void invalidPreferenceRecord() { throw FormatError(kInvalidUwbPreferenceRecord); }

}  // namespace

// Latches: once the test is missing, returns false or throws, the gesture stays retired even if
// the test would pass later.
bool FindingUwbPreference::Gesture::current() {
    if (retired) return false;
    try {
        if (test && *test && (*test)()) return true;
    } catch (...) {
    }
    retired = true;
    return false;
}

FindingUwbPreference::FindingUwbPreference(FindingUwbPreferencePorts& ports, FeatureStore& store, std::string owner)
    : m_ports(ports), m_store(store), m_owner(std::move(owner)) {
    // Checks the member because the parameter has already been moved from.
    if (!validPreferenceOwner(m_owner)) throw ArgumentError(kInvalidUwbPreferenceAccount);
}

// Dropping the only strong reference expires the weak copies held by suspended tasks. Each task
// checks its copy after a co_await, before it uses a member again.
FindingUwbPreference::~FindingUwbPreference() { m_alive.reset(); }

std::string FindingUwbPreference::encode(const std::string& owner, bool enabled) {
    ValueMap map;
    map.append("version", Value(std::int64_t{1}));
    map.append("owner", Value(owner));
    map.append("enabled", Value(enabled));
    return toJsonText(Value(std::move(map)));
}

// Strict on purpose: broken JSON, a version other than the integer 1, another account's owner or a
// non-boolean "enabled" all throw instead of reading as off. Only an absent record counts as off,
// and load() decides that.
bool FindingUwbPreference::decode(const std::string& owner, const std::string& text) {
    Value value;
    try {
        value = parseJson(text);
    } catch (const FormatError&) {
        invalidPreferenceRecord();
    }
    const ValueMap* map = value.map();
    if (map == nullptr) invalidPreferenceRecord();
    const Value* version = map->find("version");
    const Value* holder = map->find("owner");
    const Value* enabled = map->find("enabled");
    if (version == nullptr || version->integer() == nullptr || *version->integer() != 1) invalidPreferenceRecord();
    if (holder == nullptr || holder->text() == nullptr || *holder->text() != owner) invalidPreferenceRecord();
    if (enabled == nullptr || enabled->boolean() == nullptr) invalidPreferenceRecord();
    return *enabled->boolean();
}

// Has side effects. The first time the profile is not current, or the port throws, the account is
// retired for the life of this object, ranging goes inactive and the held gesture and prompt are
// retired. A later return to the profile does not revive it.
bool FindingUwbPreference::account() {
    if (m_accountRetired) return false;
    bool current = false;
    try {
        current = m_ports.profileCurrent();
    } catch (...) {
        current = false;
    }
    if (current) return true;
    m_accountRetired = true;
    m_active = false;
    retireHeld();
    return false;
}

void FindingUwbPreference::retireHeld() {
    if (m_gesture) m_gesture->retired = true;
    if (m_permission) {
        try {
            m_permission->retire();
        } catch (...) {
        }
    }
}

// The account test runs first, so a lost profile is noticed and latched even when the generation
// is already stale.
bool FindingUwbPreference::same(std::uint64_t generation) { return account() && generation == m_generation; }

void FindingUwbPreference::checkStill(std::uint64_t generation) {
    if (!same(generation)) throw FeatureAdmissionCancelled();
}

bool FindingUwbPreference::available() { return m_loaded && account(); }

// Asks the port on each call, so a refusal there reads as off without changing m_active.
bool FindingUwbPreference::enabled() {
    if (!m_active || !account()) return false;
    try {
        return m_ports.canUwb();
    } catch (...) {
        return false;
    }
}

QCoro::Task<void> FindingUwbPreference::write(bool enabled, std::function<bool()> guard) {
    co_await m_store.commitGuarded(nameSpace(), FeatureUpserts{{kRecordKey, encode(m_owner, enabled)}}, {},
                                   std::move(guard));
}

SharedResult<void> FindingUwbPreference::ready() {
    if (!account()) return SharedResult<void>::failed(std::make_exception_ptr(FeatureAdmissionCancelled()));
    if (m_loaded) return SharedResult<void>::completed();
    // Callers arriving during a load share its result, so the record is read once.
    if (m_loading) return *m_loading;
    auto loading = m_work.run([this]() -> QCoro::Task<void> { return load(); }, "UWB preference load");
    m_loading = loading;
    return loading;
}

QCoro::Task<void> FindingUwbPreference::load() {
    const std::weak_ptr<bool> alive = m_alive;
    // Yields first so that ready() has stored m_loading before this task can reset it; in the
    // other order a finished load would stay registered and block setEnabled.
    co_await yieldToEventLoop();
    if (alive.expired()) co_return;
    const auto generation = m_generation;
    std::exception_ptr failure;
    try {
        const auto text = co_await m_store.read(nameSpace(), kRecordKey);
        if (alive.expired()) co_return;
        bool value = text ? decode(m_owner, *text) : false;
        checkStill(generation);
        // A disable whose write failed is still owed. It overrides whatever was read, so a stored
        // true becomes false here before the native side is configured.
        if (m_disablePending) {
            co_await write(false, [this, alive, generation] { return !alive.expired() && same(generation); });
            if (alive.expired()) co_return;
            checkStill(generation);
            m_disablePending = false;
            value = false;
        }
        const bool accepted = co_await m_ports.configure(value);
        if (alive.expired()) co_return;
        checkStill(generation);
        m_active = value && accepted;
        // The native side refused to switch on, so it is set back to off. The record keeps true,
        // and a later load tries again.
        if (value && !accepted) {
            co_await m_ports.configure(false);
            if (alive.expired()) co_return;
        }
        checkStill(generation);
        m_loaded = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    if (failure) {
        m_active = false;
        // Only the newest generation may switch the native side off here. If disable() raised the
        // counter meanwhile, from 4 to 5 for example, it has already issued its own
        // configure(false). Losing the account does not raise the counter, so that case still ends
        // in the switch-off.
        if (generation == m_generation) {
            try {
                co_await m_ports.configure(false);
            } catch (...) {
            }
            if (alive.expired()) co_return;
        }
    }
    m_loading.reset();
    Q_EMIT changed();
    if (failure) std::rethrow_exception(failure);
}

SharedResult<bool> FindingUwbPreference::setEnabled(bool enabled, FindingGesture gesture) {
    // Switching off needs no gesture, permission or finished load. The result is the resulting
    // state, hence false on success.
    if (!enabled) {
        auto disabled = disable();
        return SharedResult<bool>::fromTask([](SharedResult<void> done) -> QCoro::Task<bool> {
            co_await done;
            co_return false;
        }(disabled));
    }
    bool asking = false;
    try {
        asking = m_ports.canAsk();
    } catch (...) {
        asking = false;
    }
    // A prompt that could not be released keeps m_permission set, so enabling stays refused until
    // retryRelease() succeeds.
    if (!m_loaded || !account() || m_loading || m_disabling || m_enabling || m_permission || !asking) {
        return SharedResult<bool>::failed(StateError(kUwbPreferenceUnavailable));
    }
    auto pending = std::make_shared<Gesture>();
    pending->test = std::move(gesture);
    // Tested before the counter is raised, so an expired gesture changes nothing and gives false,
    // not an error.
    if (!pending->current()) return SharedResult<bool>::completed(false);
    const auto generation = ++m_generation;
    m_gesture = pending;
    const std::weak_ptr<bool> alive = m_alive;
    // The alive test must come first, since the other two use this object, which may be gone when
    // the guard is called.
    std::function<bool()> valid = [this, alive, generation, pending] {
        return !alive.expired() && same(generation) && pending->current();
    };
    auto enabling = m_work.run([this, generation, pending, valid] { return enable(generation, pending, valid); },
                               "UWB preference enable");
    m_enabling = enabling;
    return enabling;
}

QCoro::Task<bool> FindingUwbPreference::enable(std::uint64_t generation, std::shared_ptr<Gesture> gesture,
                                               std::function<bool()> valid) {
    const std::weak_ptr<bool> alive = m_alive;
    co_await yieldToEventLoop();
    if (alive.expired()) co_return false;
    bool result = false;
    bool writeFailed = false;
    std::exception_ptr failure;
    try {
        if (valid()) {
            auto permission = m_ports.reservePermission(valid);
            if (permission) {
                m_permission = permission;
                const bool granted = co_await permission->request();
                if (alive.expired()) co_return false;
                // The prompt is released before anything is stored. If the release fails, the
                // exception skips the write and the choice stays off.
                co_await closePermission();
                if (alive.expired()) co_return false;
                if (granted && valid()) {
                    try {
                        co_await write(true, valid);
                    } catch (const FeatureAdmissionCancelled&) {
                        // A cancelled admission passes through without marking the stored value as
                        // unknown; any other write error sets writeFailed.
                        throw;
                    } catch (...) {
                        writeFailed = true;
                        throw;
                    }
                    if (alive.expired()) co_return false;
                    // From here only the account and generation count, not the gesture: the choice
                    // is already stored, so a gesture that ends now does not undo it.
                    if (same(generation)) {
                        const bool accepted = co_await m_ports.configure(true);
                        if (alive.expired()) co_return false;
                        if (same(generation)) {
                            m_active = accepted;
                            if (!accepted) {
                                co_await m_ports.configure(false);
                                if (alive.expired()) co_return false;
                            }
                            result = m_active;
                        }
                    }
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return false;
    if (failure) {
        // The record may hold either value after a failed write, so ready() has to read it again.
        if (writeFailed) m_loaded = false;
        if (m_permission) {
            try {
                m_permission->retire();
            } catch (...) {
            }
            try {
                // If the release has already failed, this returns the remembered failure at once
                // instead of closing again.
                co_await closePermission();
            } catch (...) {
            }
            if (alive.expired()) co_return false;
        }
        if (generation == m_generation) {
            m_active = false;
            try {
                co_await m_ports.configure(false);
            } catch (...) {
            }
            if (alive.expired()) co_return false;
        }
    }
    if (m_gesture == gesture) m_gesture.reset();
    m_enabling.reset();
    Q_EMIT changed();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

SharedResult<void> FindingUwbPreference::disable() {
    if (!account()) return SharedResult<void>::failed(std::make_exception_ptr(FeatureAdmissionCancelled()));
    if (m_disabling) return *m_disabling;
    // Makes a running load or enable stale, so neither can set m_active again after this point.
    ++m_generation;
    m_active = false;
    m_disablePending = true;
    retireHeld();
    // Issued before the task is queued, so the native switch-off does not wait for the store.
    auto configured = SharedResult<bool>::fromTask(m_ports.configure(false));
    auto disabling = m_work.run([this, configured] { return disableRun(configured); }, "UWB preference disable");
    m_disabling = disabling;
    Q_EMIT changed();
    return disabling;
}

QCoro::Task<void> FindingUwbPreference::disableRun(SharedResult<bool> configured) {
    const std::weak_ptr<bool> alive = m_alive;
    co_await yieldToEventLoop();
    if (alive.expired()) co_return;
    bool written = false;
    std::exception_ptr failure;
    try {
        // The guard leaves out the generation because setEnabled(true) is refused while
        // m_disabling is set, so nothing can supersede this write.
        co_await write(false, [this, alive] { return !alive.expired() && account(); });
        if (alive.expired()) co_return;
        written = true;
        // Cleared as soon as the write succeeds; a later failure of the configuration or the
        // release does not make the stored false uncertain.
        m_disablePending = false;
        m_loaded = true;
        co_await configured;
        if (alive.expired()) co_return;
        co_await closePermission();
    } catch (const FeatureAdmissionCancelled&) {
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
        // The stored value is unknown: the next load writes the pending disable.
        if (!written) m_loaded = false;
    }
    if (alive.expired()) co_return;
    m_disabling.reset();
    Q_EMIT changed();
    if (failure) std::rethrow_exception(failure);
}

// Shares a release in progress and repeats a remembered failure without a new attempt;
// retryRelease() clears that failure first.
SharedResult<void> FindingUwbPreference::closePermission() {
    if (!m_permission) return SharedResult<void>::completed();
    if (m_releasing) return *m_releasing;
    if (m_releaseFailure) return SharedResult<void>::failed(m_releaseFailure);
    auto permission = m_permission;
    auto releasing = m_work.run([this, permission] { return closeRun(permission); }, "UWB permission release");
    m_releasing = releasing;
    return releasing;
}

QCoro::Task<void> FindingUwbPreference::closeRun(std::shared_ptr<FindingUwbPermissionPrompt> permission) {
    const std::weak_ptr<bool> alive = m_alive;
    co_await yieldToEventLoop();
    if (alive.expired()) co_return;
    std::exception_ptr failure;
    try {
        permission->retire();
        const bool closed = co_await permission->close();
        // A close that reports false counts as a failure, which keeps m_permission held so the
        // release can be tried again.
        if (!closed) throw StateError(kUwbPermissionReleaseUnconfirmed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    if (failure) {
        m_releaseFailure = failure;
    } else {
        if (m_permission == permission) m_permission.reset();
        m_releaseFailure = nullptr;
    }
    m_releasing.reset();
    Q_EMIT changed();
    if (failure) std::rethrow_exception(failure);
}

// Rereads the record even when one was loaded. It is refused while a task or prompt is held,
// because a reload would run alongside it.
SharedResult<void> FindingUwbPreference::retry() {
    if (m_loading || m_enabling || m_disabling || m_permission) {
        return SharedResult<void>::failed(StateError(kUwbPreferenceStillOwned));
    }
    m_loaded = false;
    return ready();
}

SharedResult<void> FindingUwbPreference::retryRelease() {
    if (m_releasing) return *m_releasing;
    m_releaseFailure = nullptr;
    return closePermission();
}

// Matches by comparing the gesture handle itself, so a caller can end only the request it started;
// an empty or different gesture is ignored. The enable task notices through its guard and finishes
// by itself.
void FindingUwbPreference::retireGesture(const FindingGesture& gesture) {
    if (!m_gesture || !gesture || m_gesture->test != gesture) return;
    m_gesture->retired = true;
    if (m_permission) {
        try {
            m_permission->retire();
        } catch (...) {
        }
    }
}

}  // namespace ulvox::finding
