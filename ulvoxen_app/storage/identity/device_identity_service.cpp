// The device identifier.
#include "ulvoxen_app/storage/identity/device_identity_service.h"

#include <chrono>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

// Either function may be left empty. The system clock and a cryptographic random draw then take
// its place, so initDeviceId can call both without testing them.
DeviceIdentityService::DeviceIdentityService(AppServices& services, PreferencesStore& preferences, Milliseconds now,
                                             RandomNumber random)
    : AppComponent(services), m_preferences(preferences), m_now(std::move(now)), m_random(std::move(random)) {
    if (!m_now) {
        m_now = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    }
    if (!m_random) {
        m_random = [] {
            // Rejection sampling keeps every value equally likely.
            constexpr std::uint64_t kBound = 999999999u;
            // The largest multiple of kBound within 2^32: 4 * 999999999 = 3999999996. A draw at or
            // above it is thrown away and repeated, since keeping it would favour the low
            // remainders.
            constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % kBound);
            for (;;) {
                const auto bytes = crypto::randomBytes(4);
                const std::uint64_t value = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                                            (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
                if (value < kLimit) return static_cast<std::uint32_t>(value % kBound);
            }
        };
    }
}

std::string DeviceIdentityService::hashedFallbackId(const std::string& platform, std::int64_t milliseconds,
                                                    std::uint32_t random) {
    // For platform linux, time 1000 and random 7 the seed is linux_1000_7. Twelve hexadecimal
    // digits keep 48 bits of its hash.
    const std::string seed = platform + "_" + std::to_string(milliseconds) + "_" + std::to_string(random);
    return hexEncode(crypto::sha256(asBytes(seed))).substr(0, 12);
}

QCoro::Task<void> DeviceIdentityService::initDeviceId() {
    auto stored = m_preferences.getString(kPreferenceKey);
    // A stored identifier is taken over unchanged; only an absent or empty one leads to a new one.
    if (stored && !stored->empty()) {
        m_deviceId = std::move(stored);
        co_return;
    }
    std::string generated = hashedFallbackId(kPlatformName, m_now(), m_random());
    qCWarning(lcFileStorage) << "Generated hashed fallback Device ID:" << generated.c_str();
    auto storing = m_preferences.setString(kPreferenceKey, generated);
    // An unconfirmed write is logged but does not stop the start: the new identifier serves this
    // run, though a later one may have to make another. If the write throws, m_deviceId stays
    // unset.
    if (!co_await storing) qCWarning(lcFileStorage) << "the device identifier could not be confirmed in the settings";
    m_deviceId = std::move(generated);
}

}  // namespace ulvox
