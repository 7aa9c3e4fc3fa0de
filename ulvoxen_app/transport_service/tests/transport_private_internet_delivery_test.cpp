// Relay delivery on the transport service over in-memory stand-ins: which
// texts and receipts go by relay, the parcel limit, deposited receipts, the
// one-time secrets of every wrap, and the parcels and receipts that arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ulvoxen_app/transport_service/testing/private_internet_fakes.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// The id is pasted into the JSON without escaping, so it must hold no quotes or backslashes. The
// same id turns up again in log entries such as outgoing:text:m-1.
std::string textEnvelope(const std::string& uniqueId) {
    return R"({"type":"text","payload":{"messageType":"text","message":"hello","uniqueId":")" + uniqueId + R"("}})";
}

// The payload comes from the model's own toJson, so these receipts follow AckMessage when its
// fields change; only the outer type is written by hand.
std::string ackEnvelope(const AckMessage& ack) {
    ValueMap envelope;
    envelope.set("type", Value("ack"));
    envelope.set("payload", ack.toJson());
    return toJsonText(Value(std::move(envelope)));
}

class PrivateInternetDeliveryTest : public PrivateInternetFixture {
protected:
    // The base set-up has to run first, because the route is started with the time of the service
    // it leaves behind.
    void SetUp() override {
        PrivateInternetFixture::SetUp();
        startWithRoute(service->now());
    }

    // Runs one send to its end and hands back its answer. Exceptions pass through, which the
    // failing wrap below relies on, and an empty size callback is allowed.
    bool relay(const std::string& text, std::function<void()> onSizeLimit = {}) {
        return runAdvancing(delivery().sendPrivateInternetEnvelope(bobId(), text, std::move(onSizeLimit)));
    }

    // Builds the parcel straight from the text, with no send or wrap before it, so a test picks
    // the event id itself. Using one id twice plays a repeated delivery.
    bool receive(const std::string& eventId, const std::string& envelopeText) {
        PrivateInternetParcel parcel{eventId, 0, encodeApplicationEnvelope(envelopeText)};
        return runAdvancing(delivery().receivePrivateInternetParcel(bobRoute, parcel, [] { return true; }));
    }

    // Outgoing receipts name this id third and Bob's fourth in AckMessage::create; incoming ones
    // name them the other way round.
    std::string localId() { return service->localProfile().id; }
};

TEST_F(PrivateInternetDeliveryTest, APlainTextGoesThroughTheRouteAndIsRecorded) {
    EXPECT_TRUE(relay(textEnvelope("m-1")));
    ASSERT_EQ(gateway->published.size(), 1u);
    EXPECT_EQ(log.count("outgoing:text:m-1"), 1);
    EXPECT_EQ(log.count("borrow:author"), 1);
    ASSERT_EQ(relayAcceptances.size(), 1u);
    EXPECT_EQ(relayAcceptances[0].first, "m-1");
    // Seal and wrap times lie up to two days back.
    ASSERT_EQ(giftWrap->times.size(), 1u);
    // Both times may take any value in the window, so the checks give bounds instead of exact
    // values. The ends count: a time equal to now passes, and so does one exactly a full spread
    // earlier.
    const auto [now, sealTime, wrapTime] = giftWrap->times[0];
    EXPECT_LE(sealTime, now);
    EXPECT_GE(sealTime, now - transport::kPrivateInternetTimeSpread);
    EXPECT_LE(wrapTime, now);
    EXPECT_GE(wrapTime, now - transport::kPrivateInternetTimeSpread);
}

// Each of these must end in a plain false; an exception would fail the test. The first row wraps a
// text that would go by itself, so it is the group prefix that keeps it back.
TEST_F(PrivateInternetDeliveryTest, EnvelopesRelaysDoNotCarryAnswerFalse) {
    const std::string cases[] = {
        "GROUP:g-1:" + textEnvelope("m-2"),
        R"({"type":"text","payload":{"messageType":"text","message":"hi","uniqueId":"m-3","sos":true}})",
        R"({"type":"reaction","payload":{"uniqueId":"m-4"}})",
        R"(["not","a","map"])",
        "not json",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(relay(text));
    }
    EXPECT_TRUE(gateway->published.empty());
}

TEST_F(PrivateInternetDeliveryTest, APeerWithAFastRouteOrAnOpenMeshNoiseSessionNeverGoesThroughRelays) {
    struct Row {
        // Opening and closing are paired in one function, so a row can undo just what it set up.
        const char* name;
        // Opens the local route to Bob and answers how to close it again.
        std::function<std::function<void()>(DatagramSessionPair&)> open;
    };
    const Row rows[] = {
        {"an open mesh Noise session",
         [this](DatagramSessionPair& pair) -> std::function<void()> {
             holdMeshSession(pair);
             return [this] { service->meshPrivacy().takeMeshNoise(bobId()); };
         }},
        {"a connected direct session at Bob's endpoint",
         [this](DatagramSessionPair& pair) -> std::function<void()> {
             connections->cacheMapping("lan:bob", bobId());
             service->directLinks().registerSession("lan:bob", *pair.local);
             // The session stays registered under lan:bob. Closing only maps Bob back to the
             // fixture's own endpoint.
             return [this] { connections->cacheMapping(bobEndpoint(), bobId()); };
         }},
    };
    int unique = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The pair must outlive the open route, as registerSession is given a session it owns. It
        // is therefore declared before the route opens, and close runs before the end of the loop
        // body.
        DatagramSessionPair pair(timers, clockFunction());
        const auto close = row.open(pair);
        // Shows that the local route really is open, so the false from the next line is not owed
        // to a row that opened nothing.
        EXPECT_TRUE(delivery().localNoiseCurrent(bobId()));
        EXPECT_FALSE(relay(textEnvelope("m-" + std::to_string(++unique))));
        EXPECT_TRUE(gateway->published.empty());
        EXPECT_EQ(log.count("outgoing:"), 0);
        close();
    }
}

TEST_F(PrivateInternetDeliveryTest, TheParcelLimitIsTenThousandFiveHundredTwentyFiveBytes) {
    struct Case {
        std::size_t size;
        bool sent;
        int sizeCalls;
    };
    // The two sizes sit on either side of the limit: 10525 bytes go and the size callback stays
    // silent, while 10526 bytes answer false and call it exactly once.
    const Case cases[] = {{10525, true, 0}, {10526, false, 1}};
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        outbox->reservedSize = c.size;
        int calls = 0;
        EXPECT_EQ(relay(textEnvelope("big-" + std::to_string(++id)), [&calls] { ++calls; }), c.sent);
        EXPECT_EQ(calls, c.sizeCalls);
    }
    ASSERT_FALSE(giftWrap->lastParcel.empty());
    // The refused size ran last, yet the last parcel still has 10525 bytes, so the larger one
    // never replaced it at the wrap.
    EXPECT_EQ(giftWrap->lastParcel.size(), 10525u);
}

TEST_F(PrivateInternetDeliveryTest, ADepositedReceiptAnswersTrueWithoutPublishingAgain) {
    const AckMessage ack = AckMessage::create(AckType::delivered, "m-9", localId(), bobId());
    // Without the parcel that brought the message, no receipt goes.
    EXPECT_FALSE(relay(ackEnvelope(ack)));
    // Stands for the parcel that brought m-9, with a time in whole seconds one hour ahead of the
    // service clock. The same receipt that was refused a moment ago now goes.
    events->received["m-9"] =
        std::chrono::duration_cast<std::chrono::seconds>((service->now() + 1h).time_since_epoch()).count();
    EXPECT_TRUE(relay(ackEnvelope(ack)));
    EXPECT_EQ(gateway->published.size(), 1u);
    EXPECT_EQ(log.count("deposit:ack:delivered:m-9"), 1);
    // The repeat answers true from the earlier deposit, so a caller may ask again freely; the
    // count of published events stays at one.
    EXPECT_TRUE(relay(ackEnvelope(ack)));
    EXPECT_EQ(gateway->published.size(), 1u);
    // A receipt for another device's message does not go.
    EXPECT_FALSE(relay(ackEnvelope(AckMessage::create(AckType::read, "m-9", "someone-else", bobId()))));
}

// Three sends cover a wrap that succeeds, one that throws and one that never starts for want of
// keys. Only the first two reach the wrap, hence two kept sets of secrets.
TEST_F(PrivateInternetDeliveryTest, TheSecretsOfEveryWrapAreWipedWhetherItSucceededOrNot) {
    EXPECT_TRUE(relay(textEnvelope("w-1")));
    giftWrap->fail = true;
    EXPECT_THROW(relay(textEnvelope("w-2")), FormatError);
    // Cleared before the third send, so that its false comes from the missing keys alone.
    giftWrap->fail = false;
    catalog->lendKeys = false;
    EXPECT_FALSE(relay(textEnvelope("w-3")));
    ASSERT_EQ(giftWrap->kept.size(), 2u);
    for (std::size_t i = 0; i < giftWrap->kept.size(); ++i) {
        SCOPED_TRACE(i);
        // Proves the secrets held something when they were handed over. Without this, secrets that
        // were never filled would pass the checks for emptiness below.
        EXPECT_TRUE(giftWrap->handedFilled[i]);
        const transport::NostrWrapSecrets& secrets = *giftWrap->kept[i];
        EXPECT_TRUE(secrets.wiped());
        for (const SecretBytes* secret : {&secrets.oneTimeKey, &secrets.sealNonce, &secrets.sealSignature,
                                          &secrets.wrapNonce, &secrets.wrapSignature, &secrets.authorKey}) {
            EXPECT_TRUE(secret->empty());
        }
    }
}

TEST_F(PrivateInternetDeliveryTest, ReceivedReceiptsAreCheckedBeforeTheyReachTheMessages) {
    delivery().hooks.readMessage = [this](std::string uniqueId)
        -> QCoro::Task<std::optional<transport::TransportPrivateInternetDelivery::SentMessage>> {
        std::optional<transport::TransportPrivateInternetDelivery::SentMessage> message;
        // Every id except unknown yields a sent message to Bob, so m-7 is refused for its missing
        // publication and not for a missing message.
        if (uniqueId != "unknown") message = {false, true, bobId(), false, false};
        co_return message;
    };
    const std::string longId(129, 'x');
    // The long id and the unknown one count as published too. Each refused row then has a single
    // fault, and the check it is meant for must catch it.
    for (const std::string& id : {std::string("m-1"), longId, std::string("unknown")}) events->published.insert(id);
    struct Case {
        const char* name;
        std::string envelope;
        bool admitted;
    };
    const Case cases[] = {
        {"an id of 129 characters", ackEnvelope(AckMessage::create(AckType::delivered, longId, bobId(), localId())),
         false},
        {"an unknown message", ackEnvelope(AckMessage::create(AckType::delivered, "unknown", bobId(), localId())),
         false},
        {"a message never published by relay",
         ackEnvelope(AckMessage::create(AckType::delivered, "m-7", bobId(), localId())), false},
        {"from a device other than the route's",
         ackEnvelope(AckMessage::create(AckType::delivered, "m-1", "mallory", localId())), false},
        {"a receipt for a sent message", ackEnvelope(AckMessage::create(AckType::read, "m-1", bobId(), localId())),
         true},
    };
    // Gives each receipt its own event id, ack-1 to ack-5, so none can be taken for a repeat of
    // the one before.
    int event = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = messages->received.size();
        EXPECT_EQ(receive("ack-" + std::to_string(++event), c.envelope), c.admitted);
        EXPECT_EQ(messages->received.size(), before + (c.admitted ? 1 : 0));
    }
}

TEST_F(PrivateInternetDeliveryTest, ARepeatedTextParcelSendsItsReceiptAgain) {
    // Set before the first delivery, so the parcel comes a second time while its finish is still
    // held back.
    events->holdFinish = true;
    EXPECT_TRUE(receive("e-1", textEnvelope("t-1")));
    ASSERT_EQ(messages->received.size(), 1u);
    EXPECT_EQ(messages->received[0].first, bobId());
    EXPECT_EQ(log.count("stage:e-1:t-1"), 1);
    EXPECT_TRUE(receive("e-1", textEnvelope("t-1")));
    EXPECT_EQ(messages->received.size(), 1u);
    // The second delivery also answers true but adds no message; it is reported as a repeat of
    // t-1, which is what lets the receipt go out again.
    ASSERT_EQ(messages->repeated.size(), 1u);
    EXPECT_EQ(messages->repeated[0].second, "t-1");
}

TEST_F(PrivateInternetDeliveryTest, ParcelsThatDoNotOpenOrExceedTheLimitAreLeft) {
    PrivateInternetParcel unopened{"e-2", 0, Bytes{0xff, 1, 2}};
    EXPECT_FALSE(runAdvancing(delivery().receivePrivateInternetParcel(bobRoute, unopened, [] { return true; })));
    // One byte past the limit, taken from the constant so the case moves along with it.
    PrivateInternetParcel oversized{"e-3", 0, Bytes(transport::kPrivateInternetParcelLimit + 1, 1)};
    EXPECT_FALSE(runAdvancing(delivery().receivePrivateInternetParcel(bobRoute, oversized, [] { return true; })));
    // Neither parcel may be marked as finished. The last test shows that a finished event is
    // reported as admitted, while an unfinished one is still handed on.
    EXPECT_EQ(log.count("finish:"), 0);
    EXPECT_TRUE(messages->received.empty());
}

// Uses the fixture's general send instead of calling the relay delivery directly, so it covers the
// choice of route as well as the deposit callback.
TEST_F(PrivateInternetDeliveryTest, TheSendPathTakesTheRelayFirstAndReportsTheDeposit) {
    bool deposited = false;
    transport::EnvelopeOptions options;
    options.onInternetDeposit = [&deposited] { deposited = true; };
    EXPECT_EQ(send(textEnvelope("s-1"), std::move(options)), Outcome{});
    EXPECT_TRUE(deposited);
    EXPECT_EQ(gateway->published.size(), 1u);
}

TEST_F(PrivateInternetDeliveryTest, APublishedParcelCarriedBackReachesTheMessagesAndIsFinished) {
    outbox->reservedSize = 0;
    ASSERT_TRUE(relay(textEnvelope("c-1")));
    ASSERT_EQ(gateway->published.size(), 1u);
    // The gateway hands what a relay delivers to the receiver it was built
    // with; the parcel is the sealed text, as the other side would get it.
    PrivateInternetParcel parcel{gateway->published[0].id(), 0, giftWrap->lastParcel};
    // Goes through the receiver given to the gateway, so the wiring between gateway and delivery
    // is tested too. The parcel is captured by reference and must live until the run ends.
    const auto carry = [&] { return runAdvancing(gateway->setup.receiver(bobRoute, parcel, [] { return true; })); };
    // Not finished before, so the inbox hands it on.
    EXPECT_FALSE(runAdvancing(gateway->setup.admitted(parcel)));
    EXPECT_TRUE(carry());
    ASSERT_EQ(messages->received.size(), 1u);
    EXPECT_EQ(messages->received[0].first, bobId());
    EXPECT_EQ(log.count("stage:" + parcel.eventId + ":c-1"), 1);
    EXPECT_EQ(log.count("finish:" + parcel.eventId), 1);
    // The same question answered false before the delivery; only the recorded finish has turned it
    // to true.
    EXPECT_TRUE(runAdvancing(gateway->setup.admitted(parcel)));
}

}  // namespace
}  // namespace ulvox::test
