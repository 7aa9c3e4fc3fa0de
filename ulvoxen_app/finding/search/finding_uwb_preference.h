// The user's choice of ultra-wideband ranging for this profile: one feature
// record ("finding_uwb_v1:" and the account, key "preference", a JSON object
// of "version" 1, "owner" and "enabled"). Switching it on asks the platform
// for the UWB permission, only while the user's gesture is still live, then
// stores the choice and configures the native host's UWB to match;
// switching it off may happen at any time and overtakes an enable or a load
// in flight (they give up through a generation counter). No record means
// off; a broken record fails the load and leaves the native side off.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

namespace ulvox {
class FeatureStore;
}

namespace ulvox::finding {

inline constexpr const char* kInvalidUwbPreferenceAccount = "Invalid UWB preference account";
inline constexpr const char* kInvalidUwbPreferenceRecord = "Invalid UWB preference record";
inline constexpr const char* kUwbPreferenceUnavailable = "UWB preference unavailable";
inline constexpr const char* kUwbPreferenceStillOwned = "UWB preference still owned";
inline constexpr const char* kUwbPermissionReleaseUnconfirmed = "UWB permission release unconfirmed";

// The native UWB permission prompt, held while asking.
class FindingUwbPermissionPrompt {
public:
    virtual ~FindingUwbPermissionPrompt() = default;
    // Whether the permission was granted.
    virtual SharedResult<bool> request() = 0;
    virtual void retire() = 0;
    // Whether the resource reports itself closed afterwards.
    virtual QCoro::Task<bool> close() = 0;
};

class FindingUwbPreferencePorts {
public:
    virtual ~FindingUwbPreferencePorts() = default;
    // The finding runtime is open and still belongs to the current profile.
    virtual bool profileCurrent() = 0;
    // The native host reports UWB hardware and has not failed.
    virtual bool canAsk() = 0;
    virtual bool canUwb() = 0;
    // Whether the native side accepted the configuration.
    virtual QCoro::Task<bool> configure(bool enabled) = 0;
    // None when refused.
    virtual std::shared_ptr<FindingUwbPermissionPrompt> reservePermission(std::function<bool()> valid) = 0;
};

// A user gesture's liveness test; the same handle names the gesture to
// `retireGesture`.
using FindingGesture = std::shared_ptr<const std::function<bool()>>;

class FindingUwbPreference : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kNamespacePrefix = "finding_uwb_v1:";
    static constexpr const char* kRecordKey = "preference";

    // ArgumentError kInvalidUwbPreferenceAccount.
    FindingUwbPreference(FindingUwbPreferencePorts& ports, FeatureStore& store, std::string owner);
    ~FindingUwbPreference() override;
    FindingUwbPreference(const FindingUwbPreference&) = delete;
    FindingUwbPreference& operator=(const FindingUwbPreference&) = delete;

    std::string nameSpace() const { return kNamespacePrefix + m_owner; }

    // The record's text for a value, and its reading (FormatError
    // kInvalidUwbPreferenceRecord).
    static std::string encode(const std::string& owner, bool enabled);
    static bool decode(const std::string& owner, const std::string& text);

    // Loads and applies the stored value once; FeatureAdmissionCancelled
    // once the profile is gone.
    SharedResult<void> ready();
    bool available();
    bool enabled();
    // True only when ranging was switched on.
    SharedResult<bool> setEnabled(bool enabled, FindingGesture gesture = {});
    // StateError kUwbPreferenceStillOwned while anything is held.
    SharedResult<void> retry();
    SharedResult<void> retryRelease();
    void retireGesture(const FindingGesture& gesture);

    bool loaded() const { return m_loaded; }
    bool holdsPermission() const { return m_permission != nullptr; }
    bool disablePending() const { return m_disablePending; }
    // A load, an enabling or a disabling runs.
    bool inFlight() const { return m_loading || m_enabling || m_disabling; }
    // The preference still belongs to the profile it was made for.
    bool accountCurrent() { return account(); }

Q_SIGNALS:
    void changed();

private:
    struct Gesture {
        FindingGesture test;
        bool retired = false;
        bool current();
    };

    bool account();
    void retireHeld();
    bool same(std::uint64_t generation);
    void checkStill(std::uint64_t generation);
    QCoro::Task<void> load();
    QCoro::Task<bool> enable(std::uint64_t generation, std::shared_ptr<Gesture> gesture,
                             std::function<bool()> valid);
    SharedResult<void> disable();
    QCoro::Task<void> disableRun(SharedResult<bool> configured);
    SharedResult<void> closePermission();
    QCoro::Task<void> closeRun(std::shared_ptr<FindingUwbPermissionPrompt> permission);
    QCoro::Task<void> write(bool enabled, std::function<bool()> guard);

    FindingUwbPreferencePorts& m_ports;
    FeatureStore& m_store;
    std::string m_owner;
    std::optional<SharedResult<void>> m_loading;
    std::optional<SharedResult<void>> m_disabling;
    std::optional<SharedResult<void>> m_releasing;
    std::optional<SharedResult<bool>> m_enabling;
    std::shared_ptr<FindingUwbPermissionPrompt> m_permission;
    std::exception_ptr m_releaseFailure;
    std::shared_ptr<Gesture> m_gesture;
    bool m_loaded = false;
    bool m_active = false;
    bool m_disablePending = false;
    bool m_accountRetired = false;
    std::uint64_t m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_work;
};

}  // namespace ulvox::finding
