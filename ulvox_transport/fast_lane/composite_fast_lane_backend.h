// CompositeFastLaneBackend: the one backend the coordinator talks to. It owns
// the device's single temporary radio: one preparation at a time across all
// media, from prepare until the stop of its token completes, each medium
// delegated to the concrete backend that serves it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/fast_lane/fast_lane_backend.h"

namespace ulvox {

inline constexpr const char* kTemporaryRadioUnavailable = "Temporary radio already owned or unavailable";
inline constexpr const char* kTemporaryPreparationCancelled = "Temporary preparation cancelled";

class CompositeFastLaneBackend final : public NegotiatingFastLaneBackend {
public:
    // Which backend serves which medium, in this order; one backend may
    // serve several media.
    using Served = std::vector<std::pair<FastLaneMedium, std::shared_ptr<FastLaneBackend>>>;

    CompositeFastLaneBackend(FastLanePlatform platform, Served backends);
    ~CompositeFastLaneBackend() override;

    QCoro::Task<FastLaneCapabilities> capabilities() override;
    QCoro::Task<ValueMap> createOfferParameters(FastLaneMedium medium) override;
    QCoro::Task<std::shared_ptr<PreparedFastLane>> prepare(FastLanePreparation preparation) override;
    QCoro::Task<void> cancel(std::string token) override;
    QCoro::Task<void> close() override;

    const std::optional<std::string>& ownerToken() const { return m_ownerToken; }
    bool isClosed() const { return m_closed; }

private:
    std::shared_ptr<FastLaneBackend> backendFor(FastLaneMedium medium) const;
    std::vector<std::shared_ptr<FastLaneBackend>> distinctBackends() const;
    QCoro::Task<void> stop(std::string token);
    QCoro::Task<void> runStop(std::string token, SharedResult<void> stopping);

    FastLanePlatform m_platform;
    Served m_backends;
    std::optional<std::string> m_ownerToken;
    std::shared_ptr<FastLaneBackend> m_ownerBackend;
    std::optional<FastLaneMedium> m_ownerMedium;
    std::optional<SharedResult<std::shared_ptr<PreparedFastLane>>> m_pendingPrepare;
    std::shared_ptr<PreparedFastLane> m_preparedLane;
    std::optional<SharedResult<void>> m_stopping;
    bool m_closed = false;
    // Handed-out preparations release the radio only while the composite lives.
    std::shared_ptr<CompositeFastLaneBackend*> m_self;
};

}  // namespace ulvox
