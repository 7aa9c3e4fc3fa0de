// A fast-lane backend that stands in for a radio in tests: the listener
// serves one WebSocket on 127.0.0.1 (a free port, published as
// "loopbackPort" in its prepared lane's parameters) and the connector joins
// it once the peer's parameters name the port. The link is a
// WebSocketFrameLink limited to the fast-lane frame size. It serves whatever
// media it is registered for and reports the capabilities it was given.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ulvox_transport/fast_lane/fast_lane_backend.h"

namespace ulvox {

inline constexpr const char* kLoopbackPortKey = "loopbackPort";
inline constexpr const char* kLoopbackLaneClosed = "Loopback lane closed";

class LoopbackPreparedLane;

class LoopbackFastLaneBackend final : public FastLaneBackend {
public:
    explicit LoopbackFastLaneBackend(FastLaneCapabilities capabilities);
    ~LoopbackFastLaneBackend() override;

    QCoro::Task<FastLaneCapabilities> capabilities() override;
    QCoro::Task<std::shared_ptr<PreparedFastLane>> prepare(FastLanePreparation preparation) override;
    QCoro::Task<void> cancel(std::string token) override;
    QCoro::Task<void> close() override;

    void setCapabilities(FastLaneCapabilities capabilities) { m_capabilities = std::move(capabilities); }
    // A failure the next prepare raises instead of preparing.
    void failNextPrepare(std::exception_ptr error) { m_nextFailure = std::move(error); }
    int prepareCount() const { return m_prepareCount; }
    int cancelCount() const { return m_cancelCount; }
    bool isClosed() const { return m_closed; }
    // The token of the preparation in progress, if any.
    std::optional<std::string> currentToken() const;

private:
    FastLaneCapabilities m_capabilities;
    std::shared_ptr<LoopbackPreparedLane> m_current;
    std::exception_ptr m_nextFailure;
    int m_prepareCount = 0;
    int m_cancelCount = 0;
    bool m_closed = false;
};

}  // namespace ulvox
