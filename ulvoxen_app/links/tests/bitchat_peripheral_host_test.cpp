// The Bitchat peripheral host over the in-memory advertising channel:
// opening, claims, writes and notifications of accepted foreign centrals,
// a connection shared with the own protocol, and closes with their retries.
#include "ulvoxen_app/links/ble/bitchat_peripheral_host.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/links/tests/ble_test_support.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox {
namespace {

using std::chrono::seconds;

class BitchatPeripheralHostTest : public test::BleBackendFixture {
protected:
    // The order matters: the Bitchat peripheral starts only when the device's own peripheral is
    // already running, and otherwise answers false.
    void SetUp() override {
        host = &addDevice("BB:00:00:00:00:02", {}, &channel);
        run(host->backend->startPeripheral());
        // The callback reads `wanted` at each call, so a test can withdraw the host's permission
        // later by changing the member.
        ASSERT_TRUE(run(host->backend->startBitchatPeripheral([this] { return wanted; })));
        // The native side serves the Bitchat service.
        host->radio->serveService(BleServiceInfo{
            ble_gatt::kBitchatService, {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
    }

    void TearDown() override {
        // The radios hold a reference to the air, so they go before the base fixture is torn down.
        foreign.clear();
        test::BleBackendFixture::TearDown();
    }

    // A foreign Bitchat central, connected and subscribed to the Bitchat characteristic.
    MemoryBleRadio& foreignCentral(const std::string& address) {
        // Radios live on the heap, so references returned earlier stay valid when the vector
        // grows.
        foreign.push_back(air.createRadio(address));
        auto& radio = *foreign.back();
        run(radio.connect(host->address()));
        // Subscribes directly, without discovery. Connection and subscription are both needed
        // before the host can accept the device.
        run(radio.setSubscribed(host->address(), ble_gatt::kBitchatCharacteristic, true));
        // All foreign centrals write into the same list, whatever the characteristic, so tests
        // compare contents and order, not the sender.
        QObject::connect(
            &radio, &BleRadio::valueReceived,
            [this](const std::string&, const std::string&, const Bytes& value) { notified.push_back(value); });
        // The air delivers through the event loop; the host learns of the subscription only once
        // the loop has run.
        settle();
        return radio;
    }

    QCoro::Task<void> accept(const std::string& device) {
        // The predicate is constant, so a refused accept in these tests comes from the host's own
        // state or from the channel.
        return host->backend->acceptBitchat(device, [] { return true; });
    }

    // The first request is openService, and its token names the peripheral in later requests.
    std::string peripheralToken() const { return *channel.calls().front().arguments.get("token").text(); }

    MemoryBitchatChannel channel;
    test::BleTestDevice* host = nullptr;
    bool wanted = true;
    std::vector<std::unique_ptr<MemoryBleRadio>> foreign;
    std::vector<Bytes> notified;
};

TEST_F(BitchatPeripheralHostTest, OpensTheNativeServiceAndItsAdvertising) {
    EXPECT_EQ(channel.methods(), (std::vector<std::string>{"openService", "start"}));
    const auto& open = channel.calls()[0].arguments;
    const auto& start = channel.calls()[1].arguments;
    EXPECT_TRUE(isToken(*open.get("token").text()));
    EXPECT_EQ(*open.get("service").text(), "production");
    EXPECT_TRUE(isToken(*start.get("token").text()));
    // The advertisement has a token of its own and refers to the opened service through
    // "peripheral", so the two can be stopped and closed separately.
    EXPECT_NE(*start.get("token").text(), *open.get("token").text());
    EXPECT_EQ(*start.get("peripheral").text(), *open.get("token").text());
    // A second start answers the running host.
    EXPECT_TRUE(run(host->backend->startBitchatPeripheral([] { return true; })));
    // Still two requests: the second start sent nothing to the native side.
    EXPECT_EQ(channel.calls().size(), 2u);
}

TEST_F(BitchatPeripheralHostTest, PlatformsWithoutANativeChannelStartNoBitchatPeripheral) {
    auto& plain = addDevice("CC:00:00:00:00:03");
    run(plain.backend->startPeripheral());
    EXPECT_FALSE(run(plain.backend->startBitchatPeripheral([] { return true; })));
    test::expectTaskError<StateError>(plain.backend->acceptBitchat("FF:00:00:00:00:01", [] { return true; }),
                                      kForeignPeripheralUnavailable);
    test::expectTaskError<StateError>(plain.backend->sendBitchat("FF:00:00:00:00:01", BleRole::peripheral, Bytes{1}),
                                      kOriginalForeignClientUnavailable);
    // Stopping where no host was ever started succeeds without doing anything.
    run(plain.backend->stopBitchatPeripheral(false));
    // Nor one while the own peripheral is not running.
    MemoryBitchatChannel other;
    auto& idle = addDevice("CC:00:00:00:00:04", {}, &other);
    // This device has a channel but its own peripheral was not started. The answer is false before
    // any request is sent.
    EXPECT_FALSE(run(idle.backend->startBitchatPeripheral([] { return true; })));
    EXPECT_TRUE(other.calls().empty());
}

TEST_F(BitchatPeripheralHostTest, ClaimedCentralWritesAndReceivesPackets) {
    auto& central = foreignCentral("FF:00:00:00:00:01");
    EXPECT_EQ(host->summary(), (std::vector<std::string>{"ready p:FF:00:00:00:00:01 bitchat"}));
    // Not claimed yet: its writes are refused.
    EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kBitchatCharacteristic, Bytes{1})),
              ble_gatt::kInvalidAttributeValueLength);
    // The address is given in lower case, while the claim sent to the native side carries the
    // canonical upper-case form.
    run(accept("ff:00:00:00:00:01"));
    const auto& claim = channel.calls().back();
    EXPECT_EQ(claim.method, "claimPeripheral");
    EXPECT_EQ(*claim.arguments.get("token").text(), peripheralToken());
    EXPECT_EQ(*claim.arguments.get("device").text(), "FF:00:00:00:00:01");

    EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kBitchatCharacteristic, Bytes{1, 2})),
              ble_gatt::kAttSuccess);
    // ATT allows an attribute value of at most 512 bytes, so 513 is the first length over it.
    EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kBitchatCharacteristic, Bytes(513, 1))),
              ble_gatt::kInvalidAttributeValueLength);
    // A write at an offset is refused whatever its length: only whole values starting at 0 are
    // taken as packets.
    EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kBitchatCharacteristic, Bytes{1}, 3)),
              ble_gatt::kInvalidAttributeValueLength);
    const auto data = host->eventsOf(BleEventType::data);
    // Three of the four writes were refused and must leave no event. The assert also guards the
    // index below.
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].key(), "bitchat:p:FF:00:00:00:00:01");
    EXPECT_EQ(data[0].data(), (Bytes{1, 2}));

    // The air's default MTU is 185, and a notification may carry the MTU less 3: 185 - 3 = 182.
    EXPECT_EQ(run(host->backend->maximumBitchatPacketLength(central.address(), BleRole::peripheral)), 182);
    // Exactly at the limit, so it goes out whole; the 200 bytes below are refused rather than cut
    // or split.
    run(host->backend->sendBitchat(central.address(), BleRole::peripheral, Bytes(182, 3)));
    test::expectTaskError<StateError>(host->backend->sendBitchat(central.address(), BleRole::peripheral, Bytes(200, 3)),
                                      kForeignPacketExceedsAttValue);
    // This central subscribed to the Bitchat characteristic only, so the own protocol may not
    // write to it. With both subscriptions it may, as a later test shows.
    test::expectTaskError<StateError>(host->backend->send(central.address(), BleRole::peripheral, Bytes{1}),
                                      kOriginalClientOtherDomain);
    settle();
    // Just the one accepted packet arrives; neither refused send put anything on the air.
    EXPECT_EQ(notified, (std::vector<Bytes>{Bytes(182, 3)}));
    // A second accept of the same central is refused.
    test::expectTaskError<StateError>(accept(central.address()), kOriginalForeignSubscriptionUnavailable);
    // Disposal waits for the host to go.
    const auto refused = host->backend->dispose();
    // The result already holds its error, so it is read at once without running the loop. Dispose
    // refuses while the host exists instead of closing it.
    test::expectError<StateError>([&] { refused.value(); }, kOriginalForeignReservations);
}

TEST_F(BitchatPeripheralHostTest, AnInvalidClaimRetiresTheClient) {
    // None of the four is a token: a string of 23 letters, one of 24 dots, null and a number. A
    // wrong type has to fail in the same way as a malformed string.
    const Value answers[] = {Value(std::string(23, 'a')), Value(std::string(24, '.')), Value(), Value(7)};
    int index = 0;
    for (const Value& answer : answers) {
        SCOPED_TRACE(answer.debugString());
        // Each answer needs a new address, because the retired client keeps blocking its own. Four
        // rounds keep the added number to one digit, so the address stays well formed.
        auto& central = foreignCentral("FF:00:00:00:00:0" + std::to_string(++index));
        channel.answerNext("claimPeripheral", answer);
        test::expectTaskError<FormatError>(accept(central.address()), kInvalidOriginalPeripheralClaim);
        // A failed claim must not open the write path: the central is still subscribed, but it has
        // no working client.
        EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kBitchatCharacteristic, Bytes{1})),
                  ble_gatt::kInvalidAttributeValueLength);
        // The retired client holds the device until it is closed, which the
        // claim the native side may still hold forbids.
        test::expectTaskError<StateError>(accept(central.address()), kOriginalForeignSubscriptionUnavailable);
        // Without a valid claim token there is nothing to name in a close request, so the close
        // fails instead of guessing.
        test::expectTaskError<StateError>(host->backend->disconnectBitchat(central.address(), BleRole::peripheral),
                                          kUnknownOriginalClaim);
    }
    EXPECT_TRUE(host->eventsOf(BleEventType::data).empty());
}

// A device of this system shares its one connection for both services: its
// own subscription leaves the Bitchat one standing, the host accepts it,
// and both protocols' writes arrive on their own side.
TEST_F(BitchatPeripheralHostTest, CentralSubscribedToBothCharacteristicsSharesItsConnection) {
    // The helper subscribes it to the Bitchat characteristic, so that subscription comes first and
    // the own one joins an existing connection.
    auto& central = foreignCentral("FF:00:00:00:00:01");
    run(central.setSubscribed(host->address(), ble_gatt::kOwnCharacteristic, true));
    settle();
    // One connection gives two ready events, one for each protocol, in the order of the
    // subscriptions.
    EXPECT_EQ(host->summary(),
              (std::vector<std::string>{"ready p:FF:00:00:00:00:01 bitchat", "ready p:FF:00:00:00:00:01 ulvox"}));
    // The own subscription must not make the host treat this device as taken.
    run(accept(central.address()));
    EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kBitchatCharacteristic, Bytes{7})),
              ble_gatt::kAttSuccess);
    EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kOwnCharacteristic, Bytes{8})),
              ble_gatt::kAttSuccess);
    settle();
    const auto data = host->eventsOf(BleEventType::data);
    // Each write arrives once and on one side only; an event duplicated across the protocols would
    // make this more than two.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].protocol(), BleProtocol::bitchat);
    EXPECT_EQ(data[0].data(), Bytes{7});
    EXPECT_EQ(data[1].protocol(), BleProtocol::ulvox);
    EXPECT_EQ(data[1].data(), Bytes{8});
    run(host->backend->sendBitchat(central.address(), BleRole::peripheral, Bytes{9}));
    // The own protocol still writes to it beside its Bitchat client.
    run(host->backend->send(central.address(), BleRole::peripheral, Bytes{10}));
    settle();
    // The list holds notifications of both characteristics, so this also checks that the two sends
    // keep their order.
    EXPECT_EQ(notified, (std::vector<Bytes>{Bytes{9}, Bytes{10}}));
    // The connection's end takes both.
    run(central.disconnect(host->address()));
    settle();
    const auto gone = host->eventsOf(BleEventType::disconnected);
    // The role is tested as well as the protocol, so the end of a connection in the other
    // direction would not count.
    const auto ended = [&gone](BleProtocol protocol) {
        return std::count_if(gone.begin(), gone.end(), [protocol](const BleEvent& event) {
            return event.protocol() == protocol && event.role() == BleRole::peripheral;
        });
    };
    EXPECT_EQ(ended(BleProtocol::bitchat), 1);
    // Only a lower bound: the own protocol has to report the end, but the number of its reports is
    // left open.
    EXPECT_GE(ended(BleProtocol::ulvox), 1);
    // The host still runs, so the error speaks of a retired client, not of an unavailable one as
    // on a device without a host.
    test::expectTaskError<StateError>(host->backend->sendBitchat(central.address(), BleRole::peripheral, Bytes{1}),
                                      kOriginalForeignClientRetired);
}

TEST_F(BitchatPeripheralHostTest, NativeRequestThatNeverAnswersFailsAfter10Seconds) {
    auto& central = foreignCentral("FF:00:00:00:00:01");
    channel.holdNext("claimPeripheral");
    // Starts the accept without waiting for it, so the test can move the clock while the request
    // hangs.
    auto accepting = SharedResult<void>::fromTask(accept(central.address()));
    // The request has to reach the channel before the clock moves, since its time-out counts from
    // there.
    settle();
    // 9999 ms must not be enough; the single millisecond added below makes the full 10000.
    advance(std::chrono::milliseconds(9999));
    EXPECT_FALSE(accepting.isFinished());
    advance(std::chrono::milliseconds(1));
    settle();
    test::expectError<TimeoutError>([&] { accepting.value(); }, kBitchatChannelTimedOut);
    // The native side may still hold that claim: only the parent's closure releases it.
    test::expectTaskError<StateError>(host->backend->disconnectBitchat(central.address(), BleRole::peripheral),
                                      kUnknownOriginalClaim);
    // A late answer, even with a well-formed token, must not bring the client back: the accept has
    // already failed, so the write below is still refused.
    channel.releaseHeld("claimPeripheral", Value(newToken()));
    settle();
    EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kBitchatCharacteristic, Bytes{1})),
              ble_gatt::kInvalidAttributeValueLength);
}

TEST_F(BitchatPeripheralHostTest, UnnamedClaimNeedsTheParentClosedFirst) {
    auto& central = foreignCentral("FF:00:00:00:00:01");
    channel.failNext("claimPeripheral", "native", "Native claim failed");
    test::expectTaskError<PlatformError>(accept(central.address()), "Native claim failed");
    // The client stays with the host after its failed claim. It is held here because the host is
    // gone by the time of the last close.
    const auto client = host->backend->bitchatHost()->client(central.address());
    ASSERT_TRUE(client);
    // False says that the parent peripheral is not closed yet. The claim's token never arrived, so
    // the client cannot release it by itself.
    const auto first = client->close(false);
    settle();
    test::expectError<StateError>([&] { first.value(); }, kUnknownOriginalClaim);
    // The host's close reports it and still closes the native service.
    test::expectTaskError<StateError>(host->backend->stopBitchatPeripheral(false), kUnknownOriginalClaim);
    // The error came from the client alone. The native service did close, so the host is gone in
    // spite of the exception.
    EXPECT_FALSE(host->backend->hasBitchatHost());
    const auto methods = channel.methods();
    // No closePeripheral comes before these two, as there is no claim token to send.
    EXPECT_EQ(std::vector<std::string>(methods.end() - 2, methods.end()),
              (std::vector<std::string>{"stop", "closeService"}));
    // With the peripheral closed completely, a retry succeeds.
    run(test::awaitResult(client->close(true)));
    // Disposal goes through now that neither the host nor an unreleased client is left.
    run(test::awaitResult(host->backend->dispose()));
}

TEST_F(BitchatPeripheralHostTest, FailedClientCloseIsRetriedForThatClientOnly) {
    auto& first = foreignCentral("FF:00:00:00:00:01");
    auto& second = foreignCentral("FF:00:00:00:00:02");
    run(accept(first.address()));
    run(accept(second.address()));
    // Fails one request only: the first client's close is hit and the second client's succeeds.
    channel.failNext("closePeripheral", "native", "Native close failed");
    channel.failNext("closeService", "native", "Native service close failed");
    // Marks where the close sequence begins, so the requests of the setup stay out of the
    // comparison.
    const auto callsBefore = channel.calls().size();
    // Two requests fail here, and the caller gets the error of the earlier one, the client's.
    test::expectTaskError<PlatformError>(host->backend->stopBitchatPeripheral(false), "Native close failed");
    // The host is kept because its service did not close; it is what the retry below works on.
    EXPECT_TRUE(host->backend->hasBitchatHost());
    auto methods = channel.methods();
    // A failure does not end the sequence: the second client, the advertisement and the service
    // are still asked to close, in that order.
    EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<std::ptrdiff_t>(callsBefore), methods.end()),
              (std::vector<std::string>{"closePeripheral", "closePeripheral", "stop", "closeService"}));
    const auto retryFrom = channel.calls().size();
    run(host->backend->stopBitchatPeripheral(true));
    methods = channel.methods();
    // Of the four requests two succeeded, the second client's close and "stop", and neither is
    // sent again. The two that failed go out in their retry forms.
    EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<std::ptrdiff_t>(retryFrom), methods.end()),
              (std::vector<std::string>{"retryClosePeripheral", "retryCloseService"}));
    // The retry must name the client whose close failed; with two clients a wrong token would
    // release the other one.
    EXPECT_EQ(*channel.calls()[retryFrom].arguments.get("client").text(),
              *channel.calls()[callsBefore].arguments.get("client").text());
    EXPECT_FALSE(host->backend->hasBitchatHost());
    run(test::awaitResult(host->backend->dispose()));
}

TEST_F(BitchatPeripheralHostTest, HostRetiresWithTheRadioAndItsOwner) {
    auto& central = foreignCentral("FF:00:00:00:00:01");
    run(accept(central.address()));
    // Nothing announces this change. The host has to ask the callback again at each send and write
    // to notice it.
    wanted = false;
    test::expectTaskError<StateError>(host->backend->sendBitchat(central.address(), BleRole::peripheral, Bytes{1}),
                                      kOriginalForeignClientRetired);
    EXPECT_EQ(run(central.writeWithResponse(host->address(), ble_gatt::kBitchatCharacteristic, Bytes{1})),
              ble_gatt::kInvalidAttributeValueLength);
    // Its central leaving ends its subscription.
    air.cut(central.address(), host->address());
    settle();
    // The central had subscribed to the Bitchat characteristic alone, yet the last event is the
    // own protocol's end of the connection.
    EXPECT_EQ(host->summary().back(), "disconnected p:FF:00:00:00:00:01 ulvox");
    // Stopping the own peripheral takes the Bitchat host with it, without a separate stop.
    run(host->backend->stopPeripheral());
    EXPECT_FALSE(host->backend->hasBitchatHost());
    EXPECT_FALSE(host->radio->isAdvertising());
}

// One native close on its own: which requests its closes and retries send
// and what each caller sees.
class BitchatNativeCloseTest : public test::AsyncTest {};

TEST_F(BitchatNativeCloseTest, SharesOneRequestAndRetriesOnlyAFailedOne) {
    enum class Outcome { done, failed, invalid };
    struct Step {
        bool retry;
        Outcome outcome;
    };
    struct Case {
        const char* name;
        // A null answer and no answer differ: an optional holding an empty Value is a successful
        // close, while an empty optional scripts a failure.
        std::optional<Value> answer;  // the first request's answer; nothing for a failure
        std::vector<Step> steps;
        std::vector<std::string> sent;
    };
    // The outcome of the first request is remembered. Only a retry after a failure sends another
    // one; every other later step gets the stored success, failure or invalid answer.
    const std::vector<Case> cases = {
        {"a retry after a failure sends the retry form",
         std::nullopt,
         {{false, Outcome::failed}, {true, Outcome::done}},
         {"stop", "retryStop"}},
        {"a close after a failure shares that failure",
         std::nullopt,
         {{false, Outcome::failed}, {false, Outcome::failed}},
         {"stop"}},
        {"a retry after a success shares the success",
         Value(),
         {{false, Outcome::done}, {true, Outcome::done}},
         {"stop"}},
        {"a first close that retries an earlier one", Value(), {{true, Outcome::done}}, {"retryStop"}},
        {"an answer other than null",
         Value("stopped"),
         {{false, Outcome::invalid}, {false, Outcome::invalid}},
         {"stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBitchatChannel script;
        BitchatChannelRequests scripted(script, timers);
        // Holds the request's two forms and the error for an answer other than null. It is made
        // anew for each case, as it keeps its outcome between steps.
        BitchatNativeClose stop{"stop", "retryStop", kInvalidBleAdvertisingClosure};
        if (c.answer) {
            // The scripted answer must be filed under the method sent first. For the case whose
            // first step is already a retry that is "retryStop".
            script.answerNext(c.steps.front().retry ? "retryStop" : "stop", *c.answer);
        } else {
            // Just the first "stop" fails, so the "retryStop" that follows it in the first case
            // gets a normal answer.
            script.failNext("stop", "native", "Native stop failed");
        }
        for (const auto& step : c.steps) {
            // The steps run one after another on the same object, so each sees what the ones
            // before it left.
            auto closing = stop.run(scripted, "advertising", step.retry);
            switch (step.outcome) {
                case Outcome::done: run(std::move(closing)); break;
                case Outcome::failed:
                    test::expectTaskError<PlatformError>(std::move(closing), "Native stop failed");
                    break;
                case Outcome::invalid:
                    test::expectTaskError<FormatError>(std::move(closing), kInvalidBleAdvertisingClosure);
                    break;
            }
        }
        // The list shows the sharing: in four of the five cases a single request is sent, however
        // many closes were asked for.
        EXPECT_EQ(script.methods(), c.sent);
        // The retry form carries the same token as the request it repeats.
        for (const auto& call : script.calls()) EXPECT_EQ(*call.arguments.get("token").text(), "advertising");
    }
}

}  // namespace
}  // namespace ulvox
