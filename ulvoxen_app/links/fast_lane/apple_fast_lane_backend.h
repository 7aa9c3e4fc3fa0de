// AppleFastLaneBackend: the fast-lane backend for Apple peer-to-peer Wi-Fi
// and paired Wi-Fi Aware, both reached through the native shell. It reports
// what the native side offers, makes the pre-shared secret ("psk") each offer
// carries, and turns a preparation into a byte link whose frames travel
// through the Apple fast-lane channel. One preparation at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvox_transport/fast_lane/fast_lane_backend.h"

namespace ulvox {

class ApplePreparation;
class MethodChannelAppleFastLaneNative;

inline constexpr const char* kAppleRadioAlreadyOwned = "Apple radio already owned";
inline constexpr const char* kInvalidPrivateAppleOffer = "Invalid private Apple offer";
inline constexpr const char* kInvalidPrivateAppleSecret = "Invalid private Apple secret";
inline constexpr const char* kApplePreparationSuperseded = "Apple preparation superseded";
inline constexpr const char* kApplePreparationCancelled = "Apple preparation cancelled";
inline constexpr const char* kAppleLinkClosedOrOversized = "Apple link closed or oversized";
inline constexpr const char* kAppleLinkClosed = "Apple link closed";

class AppleFastLaneBackend final : public NegotiatingFastLaneBackend {
public:
    // `ready`: the transport runs, the application has a user interface in
    // the foreground, and the user may communicate.
    AppleFastLaneBackend(std::shared_ptr<MethodChannelAppleFastLaneNative> native, std::function<bool()> ready);
    ~AppleFastLaneBackend() override;

    QCoro::Task<FastLaneCapabilities> capabilities() override;
    // {"psk": 32 fresh random bytes in base64url without padding}.
    QCoro::Task<ValueMap> createOfferParameters(FastLaneMedium medium) override;
    QCoro::Task<std::shared_ptr<PreparedFastLane>> prepare(FastLanePreparation preparation) override;
    QCoro::Task<void> cancel(std::string token) override;
    QCoro::Task<void> close() override;

    bool hasPreparation() const { return m_preparation != nullptr; }

private:
    std::shared_ptr<MethodChannelAppleFastLaneNative> m_native;
    std::function<bool()> m_ready;
    std::shared_ptr<ApplePreparation> m_preparation;
    bool m_closed = false;
};

}  // namespace ulvox
