// BitchatPrivateNoticePort: the runtime's private message notices as the
// notification side reads them (BitchatNoticePort), over the runtime's
// private services. It holds the runtime weakly: once the runtime is gone
// it lists nothing and withdraws nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/kernel/bitchat_notice_port.h"

namespace ulvox::bitchat {

class BitchatPrivateNoticePort final : public BitchatNoticePort {
public:
    explicit BitchatPrivateNoticePort(std::weak_ptr<BitchatDiscoveryRuntime> runtime)
        : m_services(std::move(runtime)) {}

    // The private side's shared state, which every notice of this runtime
    // names as its runtime.
    std::shared_ptr<const void> runtime() const override;
    std::vector<std::shared_ptr<BitchatNotice>> privateNotices() const override;
    void withdrawPrivateNotices(const std::string& noise) const override;
    QCoro::Task<std::optional<std::int64_t>> storedSequence(std::string persona, std::string noise,
                                                            std::string messageId,
                                                            std::function<bool()> read) const override;

    // The notice as the notification side reads it.
    static std::shared_ptr<BitchatNotice> view(std::shared_ptr<BitchatPrivateNotice> notice);

private:
    BitchatPrivateServices m_services;
};

}  // namespace ulvox::bitchat
