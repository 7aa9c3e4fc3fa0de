// Drives the Bitchat peripheral host as foreign centrals in radio range can:
// subscriptions to the Bitchat characteristic and to the own one, claims
// the native side answers well, badly, with a failure or not at all, writes
// of any bytes at any offset, client closes, and the host losing its radio.
// The host must hold at most one subscription and one client per central,
// never a subscription of a central the radio does not report subscribed
// (a central subscribed to the own characteristic too is a device of this
// system sharing its connection, and keeps it), hand on exactly the writes of claimed current
// clients, and hold nothing once its native service has closed.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-4:
// one of four centrals) and the operation's own bytes:
//   0 the central subscribes to the Bitchat characteristic
//   1 it leaves it
//   2 it subscribes to the own characteristic
//   3 its connection goes
//   4 accept it; one byte: the claim's answer (0 a client token, 1 an
//     invalid token, 2 a failure, 3 no answer until released)
//   5 a write: a flags byte (bit 0: no value, bit 1: a non-zero offset),
//     a 2-byte big-endian length (taken modulo 600) and that many bytes
//   6 close its client; one byte: bit 0 asks for a retry
//   7 time and radio; one byte: 0 releases held claims with a client
//     token, 1 lets 10 seconds pass, 2 changes the radio's generation,
//     3 makes the host's owner give it up, else 600 ms pass
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/stub_ble_radio.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/links/ble/bitchat_peripheral_host.h"
#include "ulvoxen_app/links/ble/ble_backend_core.h"
#include "ulvoxen_app/links/ble/ble_own_peripheral.h"
#include "ulvoxen_app/links/ble/ble_radio.h"
#include "ulvoxen_app/links/testing/memory_bitchat_channel.h"

namespace {

using ulvox::Bytes;
using ulvox::fuzz::require;

constexpr std::array<const char*, 4> kPeripheralHostFuzzCentrals = {"FF:00:00:00:00:01", "FF:00:00:00:00:02",
                                                                     "FF:00:00:00:00:03", "FF:00:00:00:00:04"};
constexpr std::size_t kPeripheralHostFuzzLargestWrite = 512;

void settlePeripheralHost() { ulvox::VirtualTimerFactory::settle(); }

// The host's holdings against what the radio reported: per central at most
// one subscription and one client, no subscription the radio does not
// report, and no holdings beyond those centrals.
void checkPeripheralHostHoldings(const ulvox::BitchatPeripheralHost& host, const std::set<std::string>& subscribed) {
    std::size_t subscriptions = 0;
    std::size_t clients = 0;
    for (const char* central : kPeripheralHostFuzzCentrals) {
        if (host.hasSubscription(central)) {
            ++subscriptions;
            require(subscribed.contains(central));
        }
        if (host.client(central)) ++clients;
    }
    require(host.subscriptionCount() == subscriptions);
    require(host.clientCount() == clients);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);

    ulvox::VirtualTimerFactory timers;
    ulvox::fuzz::StubBleRadio radio;
    ulvox::BitchatPeripheralHost* held = nullptr;
    bool wanted = true;
    std::map<std::string, std::vector<Bytes>> delivered;
    {
        ulvox::BleBackendCore core(radio, timers, [] { return ulvox::ProtocolTime(std::chrono::seconds(1767225600)); });
        ulvox::BleOwnPeripheral own(core);
        ulvox::MemoryBitchatChannel channel;
        QObject::connect(&core.events(), &ulvox::BleEventStream::received, [&delivered](const ulvox::BleEvent& event) {
            if (event.type() == ulvox::BleEventType::data) delivered[event.device()].push_back(event.data());
        });
        auto starting = ulvox::SharedResult<void>::fromTask(own.start());
        settlePeripheralHost();
        require(starting.isFinished() && !starting.isFailed() && own.isActive());

        ulvox::BitchatHostContext context{core, own, channel,
                                          [&held](const ulvox::BitchatPeripheralHost& host) { return held == &host; }};
        const auto host = std::make_shared<ulvox::BitchatPeripheralHost>(std::move(context), [&wanted] { return wanted; });
        held = host.get();
        auto opening = ulvox::SharedResult<void>::fromTask(host->service().open());
        settlePeripheralHost();
        require(opening.isFinished() && !opening.isFailed() && host->current());

        std::set<std::string> subscribed;
        std::vector<ulvox::SharedResult<void>> pending;
        while (!input.rest().empty()) {
            const auto operation = input.byte();
            const std::string device = kPeripheralHostFuzzCentrals[(operation >> 3) & 3];
            switch (operation & 7) {
                case 0: {
                    // A retired host takes no new subscription.
                    const bool retired = host->isRetired();
                    const bool had = host->hasSubscription(device);
                    subscribed.insert(device);
                    host->subscription(device, true);
                    if (retired) require(host->hasSubscription(device) == had);
                    break;
                }
                case 1:
                    subscribed.erase(device);
                    host->subscription(device, false);
                    break;
                case 2:
                    own.subscriptionChanged(device, true);
                    break;
                case 3:
                    subscribed.erase(device);
                    host->subscription(device, false);
                    own.centralDisconnected(device);
                    break;
                case 4: {
                    switch (input.byte() & 3) {
                        case 1: channel.answerNext("claimPeripheral", ulvox::Value(std::string(24, '.'))); break;
                        case 2: channel.failNext("claimPeripheral", "native", "Native claim failed"); break;
                        case 3: channel.holdNext("claimPeripheral"); break;
                        default: break;
                    }
                    pending.push_back(ulvox::SharedResult<void>::fromTask(host->accept(device, [] { return true; })));
                    break;
                }
                case 5: {
                    const auto flags = input.byte();
                    std::size_t length = static_cast<std::size_t>(input.byte()) << 8;
                    length = (length | input.byte()) % 600;
                    const Bytes bytes = input.bytes(length);
                    std::optional<Bytes> value;
                    if ((flags & 1) == 0) value = bytes;
                    const int offset = (flags & 2) != 0 ? 1 : 0;
                    const auto client = host->client(device);
                    const bool claimed = client && client->clientToken() && client->current();
                    const auto before = delivered[device].size();
                    const int answer = host->receive(device, offset, value);
                    const bool accepted =
                        claimed && offset == 0 && value && value->size() <= kPeripheralHostFuzzLargestWrite;
                    require(answer == (accepted ? ulvox::ble_gatt::kAttSuccess
                                                : ulvox::ble_gatt::kInvalidAttributeValueLength));
                    require(delivered[device].size() == before + (accepted ? 1 : 0));
                    if (accepted) require(delivered[device].back() == *value);
                    break;
                }
                case 6: {
                    const bool retry = (input.byte() & 1) != 0;
                    if (const auto client = host->client(device)) pending.push_back(client->close(retry));
                    break;
                }
                default: {
                    const auto step = input.byte();
                    if (step == 0) {
                        channel.releaseHeld("claimPeripheral", ulvox::Value(ulvox::newToken()));
                    } else if (step == 1) {
                        timers.advance(std::chrono::seconds(10));
                    } else if (step == 2) {
                        core.advanceRadioGeneration();
                    } else if (step == 3) {
                        wanted = false;
                    } else {
                        timers.advance(std::chrono::milliseconds(600));
                    }
                    break;
                }
            }
            settlePeripheralHost();
            checkPeripheralHostHoldings(*host, subscribed);
        }

        // Every native request is bounded: once its bound has passed, the
        // host's close has finished, and a closed service leaves nothing.
        auto closing = host->close(false);
        settlePeripheralHost();
        timers.advance(std::chrono::seconds(11));
        settlePeripheralHost();
        timers.advance(std::chrono::seconds(11));
        settlePeripheralHost();
        require(closing.isFinished());
        // A native side that never answered answers at last: until then its
        // request waits in the channel, as it would on the native side.
        channel.releaseHeld("claimPeripheral", ulvox::Value(ulvox::newToken()));
        settlePeripheralHost();
        for (const auto& result : pending) require(result.isFinished());
        require(host->isRetired());
        if (host->serviceClosed()) require(host->subscriptionCount() == 0 && host->clientCount() == 0);
        checkPeripheralHostHoldings(*host, subscribed);
        held = nullptr;
    }
    settlePeripheralHost();
    return 0;
}
