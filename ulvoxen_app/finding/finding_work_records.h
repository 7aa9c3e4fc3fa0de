// The work records: the one authority on whether a piece of finding work
// that drives a native resource may still run. Each record combines the
// leases and checks its work depends on, retires itself for good as soon
// as one of them fails (a failing check counts as failed, and never escapes),
// tells the native resource bound to it to retire, and refuses to be
// released by any resource other than the one bound to it.
//
// A native resource is known to its record by the shared handle it binds
// with; `bindNative` takes one resource per record, for the record's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/finding/finding_search_state.h"
#include "ulvox_protocol/finding/finding_signal_filter.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"

namespace ulvox::finding {

inline constexpr const char* kUnboundFindingSearch = "Unbound finding search";
inline constexpr const char* kForeignFindingSearchOwner = "Foreign finding search owner";
inline constexpr const char* kInvalidFindingUwbOwner = "Invalid finding UWB owner";
inline constexpr const char* kForeignFindingUwbOwner = "Foreign finding UWB owner";
inline constexpr const char* kInvalidFindingFeedbackOwner = "Invalid finding feedback owner";
inline constexpr const char* kForeignFindingFeedbackOwner = "Foreign finding feedback owner";
inline constexpr const char* kInvalidLocalPointOwner = "Invalid local point owner";
inline constexpr const char* kForeignLocalPointOwner = "Foreign local point owner";

inline constexpr std::int64_t kMaximumFindingNativeInteger = 9223372036854775807LL;
// The integers the native side may send: 0 to 2^63 - 1.
inline bool validFindingNativeInteger(std::int64_t value) { return value >= 0; }

// How long any finding work may still run at most.
inline constexpr std::chrono::microseconds kFindingWorkWindow = std::chrono::seconds(20);

using NativeHandle = std::shared_ptr<const void>;
using NativeRetire = std::function<void()>;
using RemainingTime = std::function<std::chrono::microseconds()>;

enum class FindingUwbRole { seeker, target };

// The search a contact runs for this device, on the target.
class FindingSearchWork {
public:
    // StateError kUnboundFindingSearch unless the permission grants under
    // the search's grant and revision.
    FindingSearchWork(std::function<bool()> allowed, std::shared_ptr<FindingSearchLease> search,
                      std::shared_ptr<FindingPermissionLease> permission, std::string token);

    const std::string& token() const { return m_token; }
    const FindingSearchLease& search() const { return *m_search; }
    const FindingPermissionLease& permission() const { return *m_permission; }

    bool current();
    std::chrono::microseconds remaining();
    bool bindNative(NativeHandle native);
    // StateError kForeignFindingSearchOwner for another resource.
    void release(const NativeHandle& native);
    void retire();
    bool retired() const { return m_retired; }
    // The one ultra-wideband attempt of this search; `release` runs once
    // when the search retires.
    bool claimUwbAttempt(std::function<void()> release);

private:
    void notifyUwb();

    std::shared_ptr<FindingPermissionLease> m_permission;
    std::shared_ptr<FindingSearchLease> m_search;
    std::string m_token;
    std::function<bool()> m_allowed;
    NativeHandle m_native;
    bool m_retired = false;
    bool m_uwbClaimed = false;
    bool m_uwbNotified = false;
    std::function<void()> m_uwbRelease;
};

// One ultra-wideband ranging attempt.
class FindingUwbWork {
public:
    struct Owner {
        std::string account;
        std::string peer;
        std::string key;
        std::string id;
        std::string grant;
        std::optional<std::string> peerToken;
        std::int64_t revision = 0;
        std::int64_t optionRevision = 0;
        FindingUwbRole role = FindingUwbRole::seeker;
    };

    // ArgumentError kInvalidFindingUwbOwner for the owner's fields, the
    // format errors of a search control that cannot carry id, grant and
    // revision.
    FindingUwbWork(Owner owner, std::function<bool()> current, std::function<bool()> ranging,
                   RemainingTime remaining, std::function<void()> retirement, std::string token);

    const Owner& owner() const { return m_owner; }
    const std::string& token() const { return m_token; }
    FindingUwbFamily family() const { return FindingUwbFamily::fira; }

    bool current();
    // Whether ranging may run now; a no after a first yes retires the work.
    bool canRange();
    std::chrono::microseconds remaining();
    bool bindNative(NativeHandle native, NativeRetire retire);
    // StateError kForeignFindingUwbOwner for another resource.
    void release(const NativeHandle& native);
    // Once: the hook, then the bound resource (also when the hook fails,
    // whose failure then passes on).
    void retire();
    bool retired() const { return m_retired; }

private:
    Owner m_owner;
    std::string m_token;
    std::function<bool()> m_current;
    std::function<bool()> m_ranging;
    RemainingTime m_remaining;
    std::function<void()> m_retirement;
    NativeHandle m_native;
    NativeRetire m_nativeRetire;
    bool m_retired = false;
    bool m_rangingSeen = false;
};

// Seeker feedback (sound, haptics) for one search session.
class FindingFeedbackWork {
public:
    struct State {
        FindingSignalBand band = FindingSignalBand::cold;
        std::chrono::microseconds remaining{0};
        bool operator==(const State&) const = default;
    };

    // ArgumentError kInvalidFindingFeedbackOwner; the format errors of a
    // search control that cannot carry id, grant and revision.
    FindingFeedbackWork(std::string account, std::string peer, std::string key, std::string id, std::string grant,
                        std::int64_t revision, bool sound, bool haptic, std::function<bool()> allowed,
                        RemainingTime remaining, std::function<std::optional<FindingSignalReading>()> reading,
                        std::string token);

    const std::string& account() const { return m_account; }
    const std::string& peer() const { return m_peer; }
    const std::string& key() const { return m_key; }
    const std::string& id() const { return m_id; }
    const std::string& grant() const { return m_grant; }
    std::int64_t revision() const { return m_revision; }
    const std::string& token() const { return m_token; }
    bool sound() const { return m_sound; }
    bool haptic() const { return m_haptic; }

    bool current();
    std::optional<State> snapshot();
    bool bindNative(NativeHandle native, NativeRetire retire);
    // StateError kForeignFindingFeedbackOwner for another resource.
    void release(const NativeHandle& native);
    void retire();
    bool retired() const { return m_retired; }
    bool bound() const { return m_native != nullptr; }

private:
    std::string m_account;
    std::string m_peer;
    std::string m_key;
    std::string m_id;
    std::string m_grant;
    std::string m_token;
    std::int64_t m_revision = 0;
    bool m_sound = false;
    bool m_haptic = false;
    std::function<bool()> m_allowed;
    RemainingTime m_remaining;
    std::function<std::optional<FindingSignalReading>()> m_reading;
    NativeHandle m_native;
    NativeRetire m_nativeRetire;
    bool m_retired = false;
};

// One capture of this device's own location in lost mode.
class FindingPointCaptureWork {
public:
    // ArgumentError kInvalidLocalPointOwner.
    FindingPointCaptureWork(std::string account, std::function<bool()> live, RemainingTime remaining, std::string id,
                            std::string token);

    const std::string& account() const { return m_account; }
    const std::string& id() const { return m_id; }
    const std::string& token() const { return m_token; }

    bool current();
    std::chrono::microseconds remaining();
    bool bindNative(NativeHandle native, NativeRetire retire);
    // StateError kForeignLocalPointOwner for another resource.
    void release(const NativeHandle& native);
    void retire();
    bool retired() const { return m_retired; }

private:
    std::string m_account;
    std::string m_id;
    std::string m_token;
    std::function<bool()> m_live;
    RemainingTime m_remaining;
    NativeHandle m_native;
    NativeRetire m_nativeRetire;
    bool m_retired = false;
};

// One admitted ring or ring stop of a contact.
class FindingRingWork {
public:
    FindingRingWork(FindingPermission permission, FindingControl control, std::string nativeToken,
                    std::function<bool()> allowed);

    const LocalFindingPermission& permission() const { return *m_permission; }
    const FindingControl& control() const { return m_control; }
    const std::string& nativeToken() const { return m_nativeToken; }
    // Completed when the ring work is finished.
    const SharedResult<void>& done() const { return m_done; }
    void finish() { m_done.complete(); }

    bool current();
    // For good: a newer stop, a failed store or the journal ended it.
    void retire() { m_retired = true; }
    bool retired() const { return m_retired; }

private:
    FindingPermission m_permission;
    FindingControl m_control;
    std::string m_nativeToken;
    std::function<bool()> m_allowed;
    SharedResult<void> m_done;
    bool m_retired = false;
};

// The outcome of admitting a ring command: a new work, or none and a result.
struct FindingRingAdmission {
    std::shared_ptr<FindingRingWork> work;
    std::optional<bool> result;
};

}  // namespace ulvox::finding
