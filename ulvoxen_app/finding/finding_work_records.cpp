/*
 * Decides whether a search, ranging attempt, feedback, point capture or ring may go on, and turns
 * the first failed check into a permanent retired flag. Nothing here runs on a timer: a record
 * notices a lapse only when asked, since current() runs its checks afresh and remaining(),
 * bindNative(), canRange() and snapshot() go through it. A native owner binds its handle while the
 * record is current and later passes it to release(), which retires the record before letting the
 * handle go. The state has no lock, so calls on one record must not overlap between threads.
 */
#include "ulvoxen_app/finding/finding_work_records.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox::finding {

namespace {

// The time a callback gives, or none when it fails.
std::optional<std::chrono::microseconds> timeLeft(const RemainingTime& remaining) {
    try {
        // An unset callback counts as no time, like one that throws, so a record that relies on it
        // never becomes current.
        if (!remaining) return std::nullopt;
        return remaining();
    } catch (...) {
        return std::nullopt;
    }
}

// The lower bound is open and the upper one closed: 0 fails, 1 microsecond and exactly 20 s pass,
// 20 s plus 1 microsecond fails. A larger budget is refused, not cut down to the window.
bool withinWindow(const std::optional<std::chrono::microseconds>& left) {
    return left && *left > std::chrono::microseconds::zero() && *left <= kFindingWorkWindow;
}

// Throws the control's own format error when no search control could carry these.
void checkSearchControl(const std::string& id, const std::string& grant, std::int64_t revision) {
    FindingControlFields fields;
    fields.grant = grant;
    (void)FindingControl(id, FindingMethod::search, revision, fields);
}

std::string tokenOr(std::string token) { return token.empty() ? newToken() : std::move(token); }

}  // namespace

FindingSearchWork::FindingSearchWork(std::function<bool()> allowed, std::shared_ptr<FindingSearchLease> search,
                                     std::shared_ptr<FindingPermissionLease> permission, std::string token)
    : m_permission(std::move(permission)),
      m_search(std::move(search)),
      m_token(tokenOr(std::move(token))),
      m_allowed(std::move(allowed)) {
    // The null tests come first because the later ones dereference both leases. Grant and revision
    // must agree, so a permission of revision 4 cannot back a search of revision 3.
    if (!m_permission || !m_search || !m_permission->permission().grants() ||
        m_permission->permission().grant() != m_search->grant() ||
        m_permission->permission().revision() != m_search->revision()) {
        throw StateError(kUnboundFindingSearch);
    }
}

void FindingSearchWork::notifyUwb() {
    if (m_uwbNotified || !m_uwbRelease) return;
    // The flag is set and the callback moved out before the call, so a callback that comes back
    // through retire() or current() finds nothing left to run.
    m_uwbNotified = true;
    auto release = std::move(m_uwbRelease);
    release();
}

bool FindingSearchWork::current() {
    if (!m_retired) {
        try {
            if (!m_permission->current() || !m_search->current() || !checkHolds(m_allowed)) m_retired = true;
        } catch (...) {
            m_retired = true;
        }
    }
    if (m_retired) notifyUwb();
    return !m_retired;
}

std::chrono::microseconds FindingSearchWork::remaining() {
    if (!current()) return std::chrono::microseconds::zero();
    return m_search->remaining();
}

bool FindingSearchWork::bindNative(NativeHandle native) {
    // current() comes last, so a null or second handle is refused without running the checks.
    // After release() the handle is empty again, but the record is retired and still takes no
    // other.
    if (m_native || !native || !current()) return false;
    m_native = std::move(native);
    return true;
}

void FindingSearchWork::release(const NativeHandle& native) {
    // The null test matters when nothing is bound: two empty handles compare equal and would
    // otherwise pass as the owner.
    if (!native || native != m_native) throw StateError(kForeignFindingSearchOwner);
    retire();
    m_native.reset();
}

void FindingSearchWork::retire() {
    m_retired = true;
    notifyUwb();
}

bool FindingSearchWork::claimUwbAttempt(std::function<void()> release) {
    // The claim is never given back, so a second call fails even after the first attempt has
    // ended.
    if (m_uwbClaimed || !current()) return false;
    m_uwbClaimed = true;
    m_uwbRelease = std::move(release);
    return true;
}

FindingUwbWork::FindingUwbWork(Owner owner, std::function<bool()> current, std::function<bool()> ranging,
                               RemainingTime remaining, std::function<void()> retirement, std::string token)
    : m_owner(std::move(owner)),
      m_token(tokenOr(std::move(token))),
      m_current(std::move(current)),
      m_ranging(std::move(ranging)),
      m_remaining(std::move(remaining)),
      m_retirement(std::move(retirement)) {
    const bool target = m_owner.role == FindingUwbRole::target;
    // A target must name the peer's token and a seeker must not: for a target without one,
    // has_value() is false while target is true, and the owner is refused.
    if (!validFindingKey(m_owner.account) || !validFindingKey(m_owner.key) || !validFindingPeer(m_owner.peer) ||
        !validFindingNativeInteger(m_owner.optionRevision) || m_owner.peerToken.has_value() != target ||
        (m_owner.peerToken && !isToken(*m_owner.peerToken))) {
        throw ArgumentError(kInvalidFindingUwbOwner);
    }
    checkSearchControl(m_owner.id, m_owner.grant, m_owner.revision);
}

bool FindingUwbWork::current() {
    if (m_retired) return false;
    const auto left = timeLeft(m_remaining);
    if (!checkHolds(m_current) || !withinWindow(left)) retire();
    // Reads the flag instead of returning true, because a check may itself have retired the record
    // while it ran.
    return !m_retired;
}

bool FindingUwbWork::canRange() {
    if (!current()) return false;
    bool answer = false;
    try {
        answer = m_ranging && m_ranging();
    } catch (...) {
        retire();
        return false;
    }
    // The answers no, no, yes, yes, no keep the work through the first four and retire it at the
    // last, so a slow start is allowed but a lost range is not resumed.
    if (!answer && m_rangingSeen) retire();
    if (answer) m_rangingSeen = true;
    return answer && !m_retired;
}

std::chrono::microseconds FindingUwbWork::remaining() {
    if (!current()) return std::chrono::microseconds::zero();
    return timeLeft(m_remaining).value_or(std::chrono::microseconds::zero());
}

bool FindingUwbWork::bindNative(NativeHandle native, NativeRetire retire) {
    if (m_native || !native || !current()) return false;
    m_native = std::move(native);
    m_nativeRetire = std::move(retire);
    return true;
}

void FindingUwbWork::release(const NativeHandle& native) {
    if (!native || native != m_native) throw StateError(kForeignFindingUwbOwner);
    retire();
    m_native.reset();
    m_nativeRetire = nullptr;
}

void FindingUwbWork::retire() {
    if (m_retired) return;
    // Set before the hook runs, so a hook that calls retire() again returns at once instead of
    // looping.
    m_retired = true;
    std::exception_ptr hookFailure;
    try {
        if (m_retirement) m_retirement();
    } catch (...) {
        hookFailure = std::current_exception();
    }
    if (m_nativeRetire) m_nativeRetire();
    if (hookFailure) std::rethrow_exception(hookFailure);
}

FindingFeedbackWork::FindingFeedbackWork(std::string account, std::string peer, std::string key, std::string id,
                                         std::string grant, std::int64_t revision, bool sound, bool haptic,
                                         std::function<bool()> allowed, RemainingTime remaining,
                                         std::function<std::optional<FindingSignalReading>()> reading,
                                         std::string token)
    : m_account(std::move(account)),
      m_peer(std::move(peer)),
      m_key(std::move(key)),
      m_id(std::move(id)),
      m_grant(std::move(grant)),
      m_token(tokenOr(std::move(token))),
      m_revision(revision),
      m_sound(sound),
      m_haptic(haptic),
      m_allowed(std::move(allowed)),
      m_remaining(std::move(remaining)),
      m_reading(std::move(reading)) {
    if (!validFindingKey(m_account) || !validFindingKey(m_key) || !validFindingPeer(m_peer) || (!sound && !haptic)) {
        throw ArgumentError(kInvalidFindingFeedbackOwner);
    }
    checkSearchControl(m_id, m_grant, m_revision);
}

bool FindingFeedbackWork::current() {
    if (m_retired) return false;
    const auto left = timeLeft(m_remaining);
    if (!checkHolds(m_allowed) || !withinWindow(left)) retire();
    return !m_retired;
}

std::optional<FindingFeedbackWork::State> FindingFeedbackWork::snapshot() {
    if (!current()) return std::nullopt;
    std::optional<FindingSignalReading> reading;
    try {
        // An unset reader only means no reading now; one that throws ends the work.
        reading = m_reading ? m_reading() : std::nullopt;
    } catch (...) {
        retire();
        return std::nullopt;
    }
    const auto left = timeLeft(m_remaining);
    if (!left) {
        retire();
        return std::nullopt;
    }
    // An old or missing reading gives no snapshot but leaves the work running, so a later reading
    // can succeed. current() comes last because the callbacks may have retired the work meanwhile.
    if (!reading || reading->age < std::chrono::microseconds::zero() || reading->age >= kFindingWorkWindow ||
        !withinWindow(left) || !current()) {
        return std::nullopt;
    }
    // The state lasts no longer than the work or the reading: with 18 s left and a reading 5 s
    // old, the result is min(18, 20 - 5) = 15 s. Both sides are above zero after the test before.
    return State{reading->band, std::min(*left, kFindingWorkWindow - reading->age)};
}

bool FindingFeedbackWork::bindNative(NativeHandle native, NativeRetire retire) {
    if (m_native || !native || !current()) return false;
    m_native = std::move(native);
    m_nativeRetire = std::move(retire);
    return true;
}

void FindingFeedbackWork::release(const NativeHandle& native) {
    if (!native || native != m_native) throw StateError(kForeignFindingFeedbackOwner);
    retire();
    m_native.reset();
    m_nativeRetire = nullptr;
}

void FindingFeedbackWork::retire() {
    if (m_retired) return;
    m_retired = true;
    if (m_nativeRetire) m_nativeRetire();
}

// An empty id and an empty token each get their own new token.
FindingPointCaptureWork::FindingPointCaptureWork(std::string account, std::function<bool()> live,
                                                 RemainingTime remaining, std::string id, std::string token)
    : m_account(std::move(account)),
      m_id(tokenOr(std::move(id))),
      m_token(tokenOr(std::move(token))),
      m_live(std::move(live)),
      m_remaining(std::move(remaining)) {
    if (!validFindingKey(m_account)) throw ArgumentError(kInvalidLocalPointOwner);
}

bool FindingPointCaptureWork::current() {
    if (m_retired) return false;
    const auto left = timeLeft(m_remaining);
    if (!checkHolds(m_live) || !withinWindow(left)) retire();
    return !m_retired;
}

std::chrono::microseconds FindingPointCaptureWork::remaining() {
    if (!current()) return std::chrono::microseconds::zero();
    return timeLeft(m_remaining).value_or(std::chrono::microseconds::zero());
}

bool FindingPointCaptureWork::bindNative(NativeHandle native, NativeRetire retire) {
    if (m_native || !native || !current()) return false;
    m_native = std::move(native);
    m_nativeRetire = std::move(retire);
    return true;
}

void FindingPointCaptureWork::release(const NativeHandle& native) {
    if (!native || native != m_native) throw StateError(kForeignLocalPointOwner);
    retire();
    m_native.reset();
    m_nativeRetire = nullptr;
}

void FindingPointCaptureWork::retire() {
    if (m_retired) return;
    m_retired = true;
    if (m_nativeRetire) m_nativeRetire();
}

FindingRingWork::FindingRingWork(FindingPermission permission, FindingControl control, std::string nativeToken,
                                 std::function<bool()> allowed)
    : m_permission(std::move(permission)),
      m_control(std::move(control)),
      m_nativeToken(std::move(nativeToken)),
      m_allowed(std::move(allowed)) {}

bool FindingRingWork::current() {
    if (!m_retired && !checkHolds(m_allowed)) m_retired = true;
    // A finished ring is not current, yet finishing does not set the retired flag, so retired()
    // still tells an ended ring from a completed one. This record has no time limit of its own.
    return !m_retired && !m_done.isFinished();
}

}  // namespace ulvox::finding
