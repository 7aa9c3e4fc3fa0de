// The private side of a persona generation until private conversations
// land: it binds nothing, drops every private packet and knows no keys.
#include <QCoroTask>

#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox::bitchat {

namespace {

// Lets a persona generation run its usual steps of bind, maintain, receive and close with no
// special case for a missing private side. The retired flag is its only state.
class InertPrivateGeneration final : public BitchatPrivateGeneration {
public:
    QCoro::Task<void> bindData(std::shared_ptr<BitchatRoom>) override { co_return; }
    // Null makes retireStalePrivateData() skip this side, which has no data to retire.
    std::shared_ptr<BitchatRoom> boundRoom() override { return nullptr; }
    QCoro::Task<void> maintain() override { co_return; }
    QCoro::Task<void> receive(BitchatFrame, BitchatGate) override { co_return; }
    QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> publicKeys(Bytes) override {
        const auto* self = this;
        co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [self] { return !self->m_retired; });
    }
    bool retired() const override { return m_retired; }
    void retire() override { m_retired = true; }
    void retireData() override {}
    QCoro::Task<void> closeData() override { co_return; }
    // Already complete on return, so closeBoth() waits only for the network side. A retry has
    // nothing to repeat.
    SharedResult<void> close(bool) override {
        m_retired = true;
        return SharedResult<void>::completed();
    }

private:
    bool m_retired = false;
};

}  // namespace

BitchatPrivateSide inertBitchatPrivateSide() {
    return [](BitchatPrivateContext) -> std::shared_ptr<BitchatPrivateGeneration> {
        // A new object for each call, so retiring one generation's side leaves the others as they
        // are.
        return std::make_shared<InertPrivateGeneration>();
    };
}

}  // namespace ulvox::bitchat
