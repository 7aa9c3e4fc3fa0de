// The hotspot service over the native shell's channel. One token at a time
// owns the native hotspot: it is claimed before the shell is asked, checked
// again when the shell answers, and released only by a finished stop, so a
// stop that failed leaves the token the owner and a later stop tries again.
// Built unsupported where the shell offers no hotspot: it then answers that
// the device can neither host nor join, refuses every host and join, and
// never calls the channel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/hotspot/hotspot_native.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

// The shell's report that the network of a token is gone: {"token": token}.
inline constexpr const char* kHotspotLostMethod = "lost";

class MethodChannelHotspotNative final : public HotspotNative {
public:
    MethodChannelHotspotNative(MethodChannel channel, bool supported, bool joinsByInterface);
    ~MethodChannelHotspotNative() override;

    bool supported() const { return m_supported; }
    bool joinsByInterface() const { return m_joinsByInterface; }
    const std::optional<std::string>& ownerToken() const { return m_owner; }
    bool isClosed() const { return m_closed; }

    QCoro::Task<HotspotNativeState> state() override;
    QCoro::Task<HotspotHostNetwork> host(std::string token) override;
    QCoro::Task<HotspotJoinedNetwork> join(std::string token, HotspotParameters parameters) override;
    QCoro::Task<void> stop(std::string token) override;
    HotspotLostTokens& lostTokens() override { return *m_lost; }
    QCoro::Task<void> close() override;

private:
    void claim(const std::string& token);
    void checkCurrent(const std::string& token) const;
    QCoro::Task<void> runStop(std::string token, SharedResult<void> pending);
    QCoro::Task<void> runClose();

    MethodChannel m_channel;
    bool m_supported;
    bool m_joinsByInterface;
    std::shared_ptr<HotspotLostTokens> m_lost = std::make_shared<HotspotLostTokens>();
    std::optional<std::string> m_owner;
    bool m_closing = false;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_stopping;
    SingleFlight<void> m_close;
};

}  // namespace ulvox
