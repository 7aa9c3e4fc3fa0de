// What the private-internet sheet reads of the transport service's
// private-internet members and the operations it runs. The composition root
// registers the transport service's binding to it beside the service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class PrivateInternetOptionsPort {
public:
    struct Proposal {
        std::string id;
        std::vector<std::string> relays;
    };
    virtual ~PrivateInternetOptionsPort() = default;
    virtual bool available() const = 0;
    virtual bool enabled() const = 0;
    virtual std::string operatorNames(const std::optional<std::string>& peer) const = 0;
    virtual std::string defaultRelays() const = 0;
    virtual std::optional<std::string> configuredRelay() const = 0;
    virtual std::optional<Proposal> proposal(const std::string& peer) const = 0;
    virtual std::optional<ProtocolTime> expiresAt(const std::string& peer) const = 0;
    virtual bool waiting(const std::string& peer) const = 0;
    virtual bool canAgree(const std::string& peer) const = 0;
    virtual bool requestedByPeer(const std::string& peer) const = 0;
    virtual QCoro::Task<void> setEnabled(bool on) = 0;
    virtual QCoro::Task<void> setRelay(std::optional<std::string> address) = 0;
    virtual QCoro::Task<void> agree(std::string peer, std::function<bool()> current,
                                    std::optional<std::string> proposalId) = 0;
    virtual QCoro::Task<void> withdraw(std::string peer) = 0;
};

}  // namespace ulvox
