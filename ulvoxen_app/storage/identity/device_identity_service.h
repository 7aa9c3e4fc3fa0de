// DeviceIdentityService: the device identifier kept in the preferences under
// "device_id", made up once when none (or an empty one) is stored: the first
// 12 hexadecimal digits of the SHA-256 of the platform name, the time in
// milliseconds and a secure random number, so two devices never meet with
// the same identifier by accident.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class PreferencesStore;

class DeviceIdentityService : public AppComponent {
    Q_OBJECT
public:
    static constexpr const char* kPreferenceKey = "device_id";
    static constexpr const char* kPlatformName = "linux";

    using Milliseconds = std::function<std::int64_t()>;
    // A secure random number from 0 up to, not including, 999999999.
    using RandomNumber = std::function<std::uint32_t()>;

    DeviceIdentityService(AppServices& services, PreferencesStore& preferences, Milliseconds now = {},
                          RandomNumber random = {});

    // Reads or makes the identifier; a failure of the preferences passes.
    QCoro::Task<void> initDeviceId();
    const std::optional<std::string>& deviceId() const { return m_deviceId; }

    static std::string hashedFallbackId(const std::string& platform, std::int64_t milliseconds, std::uint32_t random);

private:
    PreferencesStore& m_preferences;
    Milliseconds m_now;
    RandomNumber m_random;
    std::optional<std::string> m_deviceId;
};

}  // namespace ulvox
