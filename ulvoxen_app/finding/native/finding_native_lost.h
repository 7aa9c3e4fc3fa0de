// The lost-device indication that lost mode shows on the native side, and
// the prompt for the ultra-wideband permission: two more leased native
// resources with the shared life of fences and closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/finding/native/finding_native_lease.h"

namespace ulvox::finding {

inline constexpr const char* kLostIndicationUnavailable = "Lost indication unavailable";
inline constexpr const char* kLostIndicationRetired = "Lost indication retired";
inline constexpr const char* kLostIndicationRenewalUnavailable = "Lost indication renewal unavailable";
inline constexpr const char* kFindingUwbPermissionUnconfirmed = "Finding UWB permission observation unconfirmed";

// What the lost indication needs of its lost session.
class FindingLostSessionPort {
public:
    virtual ~FindingLostSessionPort();
    virtual const std::string& account() const = 0;
    virtual const std::string& id() const = 0;
    virtual const std::string& token() const = 0;
    virtual bool current() = 0;
    virtual std::chrono::microseconds remaining() = 0;
    virtual void retire() = 0;
};

// The texts of the lost indication and of its stop action.
struct FindingLostPresentation {
    std::string title;
    std::string body;
    std::string stop;
    bool rtl = false;

    ValueMap fields() const;
};

class NativeFindingLost final : public NativeFindingLease {
public:
    NativeFindingLost(std::weak_ptr<FindingNativeHost> host, std::shared_ptr<FindingLostSessionPort> session,
                      FindingLostPresentation presentation);

    bool current();
    SharedResult<void> prepare();
    SharedResult<void> renew();
    ValueMap binding() const override;
    std::int64_t sequence() const { return m_sequence; }

private:
    QCoro::Task<void> leaseCall(std::string method, const char* key, bool preparing);
    QCoro::Task<void> renewRun();
    void retireOwn() override;
    QCoro::Task<void> awaitOwn() override;
    void vacate(FindingNativeHost& host) override;

    std::shared_ptr<FindingLostSessionPort> m_session;
    FindingLostPresentation m_presentation;
    ValueMap m_binding;
    std::optional<SharedResult<void>> m_preparation;
    SingleFlight<void> m_renewal;
    std::int64_t m_sequence = 0;
};

class NativeFindingUwbPermission final : public NativeFindingLease {
public:
    NativeFindingUwbPermission(std::weak_ptr<FindingNativeHost> host, std::function<bool()> check, std::string token);

    bool current();
    // Whether the permission was granted; false without the native service.
    SharedResult<bool> request();
    ValueMap binding() const override;

private:
    QCoro::Task<bool> requestRun();
    QCoro::Task<void> awaitOwn() override;
    void vacate(FindingNativeHost& host) override;

    std::function<bool()> m_check;
    ValueMap m_binding;
    std::optional<SharedResult<bool>> m_request;
};

}  // namespace ulvox::finding
