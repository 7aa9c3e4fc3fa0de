// A relay socket that holds a test_support `HelperReply` for every answer
// the relay process owes it, so that a bed counts the relay's late answers
// as work in flight: the opening until it ends, each published event (and
// authentication) until the relay's OK for its id, the subscription until
// its end of stored events or its CLOSED, and the close until it completes.
// A subscription the client closes itself, and everything once the message
// stream ends, owes nothing more.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <QByteArray>

#include "test_support/helper_replies.h"
#include "ulvox_transport/nostr/private_internet_socket.h"

namespace ulvox::test {

class AwaitedRelaySocket final : public transport::PrivateInternetSocket {
public:
    explicit AwaitedRelaySocket(std::shared_ptr<transport::PrivateInternetSocket> inner);
    ~AwaitedRelaySocket() override;
    AwaitedRelaySocket(const AwaitedRelaySocket&) = delete;
    AwaitedRelaySocket& operator=(const AwaitedRelaySocket&) = delete;

    SharedResult<void> ready() override;
    void send(const std::string& text) override;
    SharedResult<void> close() override;

    // The answers the relay still owes.
    std::size_t awaited() const;

private:
    void heard(const QByteArray& payload);
    void releaseAll();

    std::shared_ptr<transport::PrivateInternetSocket> m_inner;
    // Shared with the continuation that releases each once its result
    // settles.
    std::shared_ptr<std::unique_ptr<HelperReply>> m_opening;
    std::shared_ptr<std::unique_ptr<HelperReply>> m_closing;
    // Keyed by event id.
    std::map<std::string, std::unique_ptr<HelperReply>> m_verdicts;
    // Keyed by subscription id.
    std::map<std::string, std::unique_ptr<HelperReply>> m_subscriptions;
};

}  // namespace ulvox::test
