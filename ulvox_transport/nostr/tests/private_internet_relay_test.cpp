// The relay client over a scripted socket on virtual time: the publication's
// verdicts and its 30-second wait, the subscription's request, its one
// NIP-42 authentication and the closes around it, and the frames it ignores.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_internet/relay_frames.h"
#include "ulvox_transport/nostr/private_internet_relay.h"
#include "ulvox_transport/nostr/tests/relay_test_support.h"

namespace ulvox::transport {
namespace {

namespace pi = private_internet;

// The subscriber's clock stands still at this value, so the time of an authentication event can be
// compared exactly.
constexpr std::int64_t kNow = 1700000000;

// A socket driven by the test: openNow() completes ready(), while deliver() and end() emit the
// signals in the caller's stack. What the client sends is recorded in order, so tests compare
// whole frames.
class ScriptedSocket final : public PrivateInternetSocket {
public:
    SharedResult<void> ready() override { return m_ready; }
    void send(const std::string& text) override {
        // Keeps the interface's contract: sending before the opening or after a close throws, so a
        // client that gets this order wrong fails the test.
        if (!m_ready.isFinished() || closes > 0) throw StateError(kRelaySocketNotOpen);
        sent.push_back(text);
    }
    SharedResult<void> close() override {
        // Counts every call instead of folding repeated ones, so a test can check that the client
        // itself closes only once. The result is complete at once, so no close wait is involved.
        ++closes;
        return SharedResult<void>::completed();
    }
    void openNow() { m_ready.complete(); }
    void deliver(const std::string& text, bool isText = true) {
        Q_EMIT messageReceived(QByteArray::fromStdString(text), isText);
    }
    void end() { Q_EMIT ended(); }

    std::vector<std::string> sent;
    int closes = 0;

private:
    SharedResult<void> m_ready;
};

class RecordingSubscriber final : public PrivateInternetRelaySubscriber {
public:
    std::int64_t now() const override { return kNow; }
    QCoro::Task<std::optional<SecretBytes>> lendReceiveKey() override {
        ++lent;
        // An empty key plays an owner that has none to lend.
        if (!key) co_return std::nullopt;
        co_return SecretBytes(*key);
    }
    QCoro::Task<void> receive(pi::NostrEvent wrap) override {
        received.push_back(wrap);
        // The wrap is recorded before the wait, so `received` shows that a delivery has begun
        // while the client still counts it as unfinished.
        if (gate) co_await *gate;
    }

    std::optional<Bytes> key;
    int lent = 0;
    std::vector<pi::NostrEvent> received;
    std::optional<SharedResult<void>> gate;
};

class PrivateInternetRelayTest : public test::AsyncTest {
protected:
    std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
    bool wanted = true;
    int opened = 0;
    // Reads `socket` at the moment of the call, so a test can put in a new one for each case.
    // `opened` shows whether the client got as far as opening a connection at all.
    PrivateInternetSocketOpener opener = [this](const std::string&, std::function<bool()>) {
        ++opened;
        return socket;
    };
    Bytes receiveSecret = test::relayTestKey(2);
    // Derived from receiveSecret, which must therefore be declared first.
    std::string receiveKey = pi::nostrHex(test::relayTestCurve()->publicKey(receiveSecret));
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();

    std::shared_ptr<PrivateInternetRelay> subscription(const std::string& address = "wss://relay-a.example") {
        // Sets the matching key on each call, so a case that needs another key or none must change
        // it after this call.
        subscriber->key = receiveSecret;
        return PrivateInternetRelay::subscribe(opener, [this] { return wanted; }, test::relayTestCurve(), address,
                                               pi::Nip44V2::kMaximumEncodedLength, subscriber, receiveKey, timers);
    }

    void openRelay(PrivateInternetRelay& relay) {
        // The order matters: open() starts waiting for the socket, openNow() lets it through, and
        // only then can run() see the opening complete.
        auto opening = relay.open();
        socket->openNow();
        run(test::awaitResult(opening));
    }

    std::string request() const { return pi::relayRequestFrame(receiveKey); }
    std::string wrapFrame(const pi::NostrEvent& wrap, const std::string& id = "private") const {
        return "[\"EVENT\",\"" + id + "\"," + wrap.toJsonText() + "]";
    }
    // The AUTH event the client sent last.
    pi::NostrEvent sentAuthentication() const {
        // Reads the last frame sent, so call it after settle() has let the client send its
        // authentication and before it sends anything else.
        const Value frame = parseJson(socket->sent.back());
        EXPECT_EQ(frame.asList().at(0), Value("AUTH"));
        return pi::NostrEvent::fromJson(frame.asList().at(1), pi::kRelayAuthenticationKind, 0, 2, true);
    }
};

TEST_F(PrivateInternetRelayTest, PublicationVerdicts) {
    const pi::NostrEvent wrap = test::relayTestWrap(receiveSecret, kNow);
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        std::optional<bool> verdict;
    };
    // A case without a verdict is one in which no OK names our event's id; an OK for another id
    // must neither accept nor refuse the publication.
    const Case cases[] = {
        {"accepted", {"[\"OK\",\"" + wrap.id() + "\",true,\"\"]"}, true},
        {"refused", {"[\"OK\",\"" + wrap.id() + "\",false,\"blocked: no\"]"}, false},
        {"another id, then accepted",
         {"[\"OK\",\"" + std::string(64, 'a') + "\",false,\"\"]", "[\"OK\",\"" + wrap.id() + "\",true,\"\"]"}, true},
        {"only another id", {"[\"OK\",\"" + std::string(64, 'a') + "\",true,\"\"]"}, std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh socket for each case, since the previous one is already open and has recorded
        // frames and closes.
        socket = std::make_shared<ScriptedSocket>();
        auto relay = PrivateInternetRelay::publish(opener, [this] { return wanted; }, "wss://relay-a.example", wrap,
                                                   pi::Nip44V2::kMaximumEncodedLength, timers);
        openRelay(*relay);
        ASSERT_EQ(socket->sent, std::vector<std::string>{pi::relayEventFrame(wrap)});
        for (const std::string& frame : item.frames) socket->deliver(frame);
        settle();
        if (item.verdict) {
            ASSERT_TRUE(relay->accepted().isFinished());
            EXPECT_EQ(relay->accepted().value(), *item.verdict);
        } else {
            EXPECT_FALSE(relay->accepted().isFinished());
            // Thirty seconds of silence close the connection: the verdict is false.
            advance(std::chrono::seconds(29));
            // At 29 seconds the verdict is still pending; the next second reaches the limit of 30
            // exactly and must settle it.
            EXPECT_FALSE(relay->accepted().isFinished());
            advance(std::chrono::seconds(1));
            ASSERT_TRUE(relay->accepted().isFinished());
            EXPECT_FALSE(relay->accepted().value());
            EXPECT_TRUE(relay->closed().isFinished());
            // The one close comes from the timeout, as the test's own close() follows only after
            // this check.
            EXPECT_EQ(socket->closes, 1);
        }
        run(test::awaitResult(relay->close()));
    }
}

TEST_F(PrivateInternetRelayTest, PublicationRefusedUpFrontOrUnwanted) {
    const pi::NostrEvent wrap = test::relayTestWrap(receiveSecret, kNow);
    const pi::NostrEvent note = pi::NostrEvent::unsignedEvent(Bytes(32, 1), "", 1, 1, {});
    // Both refusals are thrown by publish() itself, before there is anything to open: first for an
    // unsigned event, then for a proper wrap under a length limit of 10.
    test::expectError<FormatError>(
        [&] { PrivateInternetRelay::publish(opener, [] { return true; }, "wss://a.example", note, 100, timers); },
        kInvalidRelayPublication);
    test::expectError<FormatError>(
        [&] { PrivateInternetRelay::publish(opener, [] { return true; }, "wss://a.example", wrap, 10, timers); },
        kInvalidRelayPublication);
    wanted = false;
    auto relay = PrivateInternetRelay::publish(opener, [this] { return wanted; }, "wss://a.example", wrap, 27396, timers);
    // An owner that no longer wants the relay is no error: the opening completes quietly and the
    // opener is never called.
    EXPECT_TRUE(relay->open().isFinished());
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(relay->active());
    // In turn: not wss, user information, a query, and no host. Unlike the refusals above, these
    // fail through the result of open().
    for (const char* address : {"ws://a.example", "wss://user@a.example", "wss://a.example/?q", "wss://"}) {
        SCOPED_TRACE(address);
        // Needed after the unwanted case above, where open() finished without reporting any error.
        wanted = true;
        auto bad = PrivateInternetRelay::publish(opener, [this] { return wanted; }, address, wrap, 27396, timers);
        test::expectError<FormatError>([&] { run(test::awaitResult(bad->open())); }, kInvalidPrivateRelayEndpoint);
    }
    // Still zero after all the bad addresses, so the address check comes before any connection.
    EXPECT_EQ(opened, 0);
}

TEST_F(PrivateInternetRelayTest, SubscriptionDeliversItsOwnWrapsOneAtATime) {
    auto relay = subscription();
    openRelay(*relay);
    EXPECT_TRUE(relay->active());
    // The request goes out as part of the opening, without waiting for a frame from the relay.
    ASSERT_EQ(socket->sent, std::vector<std::string>{request()});
    const pi::NostrEvent first = test::relayTestWrap(receiveSecret, kNow, 9);
    const pi::NostrEvent second = test::relayTestWrap(receiveSecret, kNow, 10);
    const pi::NostrEvent stranger = test::relayTestWrap(test::relayTestKey(5), kNow, 11);
    const SharedResult<void> gate;
    // The subscriber gets a handle to the same result, so completing the local `gate` later
    // releases the delivery that waits on it.
    subscriber->gate = gate;
    socket->deliver(wrapFrame(first));
    socket->deliver(wrapFrame(second));
    settle();
    // The second frame waits until the subscriber is done with the first.
    ASSERT_EQ(subscriber->received.size(), 1u);
    // Cleared before the release, so the second delivery finds no gate and runs through.
    subscriber->gate.reset();
    gate.complete();
    settle();
    ASSERT_EQ(subscriber->received.size(), 2u);
    EXPECT_EQ(subscriber->received[1], second);

    // Ignored: another key's wrap, another subscription, binary, oversized,
    // malformed, notices.
    socket->deliver(wrapFrame(stranger));
    // The same wrap was accepted under \"private\" above, so here only the subscription id can be
    // the reason to ignore it, and in the next line only the binary type.
    socket->deliver(wrapFrame(first, "other"));
    socket->deliver(wrapFrame(first), false);
    socket->deliver("[\"NOTICE\",\"" + std::string(32800, 'n') + "\"]");
    socket->deliver("[\"EVENT\",\"private\",{\"id\":1}]");
    socket->deliver("not json");
    socket->deliver("[\"EOSE\",\"private\"]");
    settle();
    EXPECT_EQ(subscriber->received.size(), 2u);
    EXPECT_TRUE(relay->active());

    run(test::awaitResult(relay->close()));
    // The close frame is the last one recorded, so the client sent it before closing the socket,
    // which would have refused it afterwards.
    EXPECT_EQ(socket->sent.back(), pi::relayCloseFrame());
    EXPECT_TRUE(relay->closed().isFinished());
    EXPECT_FALSE(relay->active());
}

TEST_F(PrivateInternetRelayTest, AuthenticatesOnceWhenTheRelayAsks) {
    auto relay = subscription();
    openRelay(*relay);
    // A lone challenge is kept, not answered.
    socket->deliver("[\"AUTH\",\"first\"]");
    socket->deliver("[\"AUTH\",\"second\"]");
    settle();
    // Still only the request: a challenge alone does not make the client reveal its key.
    EXPECT_EQ(socket->sent.size(), 1u);
    socket->deliver("[\"CLOSED\",\"private\",\"auth-required: sign in\"]");
    settle();
    // The demand releases the answer, which makes two frames: the request and the authentication.
    ASSERT_EQ(socket->sent.size(), 2u);
    const pi::NostrEvent auth = sentAuthentication();
    EXPECT_TRUE(auth.verify(*test::relayTestCurve()));
    EXPECT_EQ(auth.pubkey(), receiveKey);
    EXPECT_EQ(auth.createdAt(), kNow);
    EXPECT_EQ(auth.content(), "");
    // The challenge is the later of the two, so a new challenge replaces the one kept before.
    EXPECT_EQ(auth.tags(), (std::vector<pi::NostrTag>{{"relay", "wss://relay-a.example"}, {"challenge", "second"}}));
    // Accepted: the request again.
    socket->deliver("[\"OK\",\"" + auth.id() + "\",true,\"\"]");
    settle();
    // The third frame repeats the request, because the relay had closed the first one with its
    // demand.
    ASSERT_EQ(socket->sent.size(), 3u);
    EXPECT_EQ(socket->sent.back(), request());
    EXPECT_EQ(subscriber->lent, 1);
    // A second demand closes.
    socket->deliver("[\"CLOSED\",\"private\",\"auth-required: again\"]");
    settle();
    EXPECT_TRUE(relay->closed().isFinished());
    // The loan count stays at 1, so the client closed without asking for the key again.
    EXPECT_EQ(subscriber->lent, 1);
}

TEST_F(PrivateInternetRelayTest, AuthenticationAfterTheDemandAndClosingCases) {
    struct Case {
        const char* name;
        std::function<void()> script;
        bool closes;
    };
    const Case cases[] = {
        {"challenge after the demand",
         [this] {
             // Here the demand comes first, so the client must remember it and answer as soon as a
             // challenge arrives. No OK follows, and the relay stays open while it waits for one.
             socket->deliver("[\"CLOSED\",\"private\",\"auth-required: x\"]");
             settle();
             EXPECT_EQ(socket->sent.size(), 1u);
             socket->deliver("[\"AUTH\",\"c\"]");
             settle();
             EXPECT_EQ(socket->sent.size(), 2u);
         },
         false},
        {"authentication refused",
         [this] {
             socket->deliver("[\"AUTH\",\"c\"]");
             socket->deliver("[\"CLOSED\",\"private\",\"auth-required: x\"]");
             // Lets the client send its authentication first, as the refusal below has to name
             // that event's id.
             settle();
             socket->deliver("[\"OK\",\"" + sentAuthentication().id() + "\",false,\"restricted\"]");
         },
         true},
        {"another CLOSED", [this] { socket->deliver("[\"CLOSED\",\"private\",\"error: x\"]"); },
         true},
        {"no key to lend",
         [this] {
             subscriber->key.reset();
             socket->deliver("[\"AUTH\",\"c\"]");
             socket->deliver("[\"CLOSED\",\"private\",\"auth-required: x\"]");
         },
         true},
        {"a key of another side",
         [this] {
             // A usable key whose public key is not the receiveKey the subscription asked for; the
             // client closes.
             subscriber->key = test::relayTestKey(7);
             socket->deliver("[\"AUTH\",\"c\"]");
             socket->deliver("[\"CLOSED\",\"private\",\"auth-required: x\"]");
         },
         true},
        {"the stream ends", [this] { socket->end(); }, true},
        {"no longer wanted",
         [this] {
             // The same kind of frame closes the relay in an earlier case; once the owner has lost
             // interest it is not acted on, so closed() stays pending until the cleanup below.
             wanted = false;
             socket->deliver("[\"CLOSED\",\"private\",\"error: x\"]");
         },
         false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        socket = std::make_shared<ScriptedSocket>();
        // The cases share the fixture, so what one of them changed is put back here;
        // subscription() restores the key.
        wanted = true;
        auto relay = subscription();
        relay->open();
        socket->openNow();
        settle();
        item.script();
        settle();
        EXPECT_EQ(relay->closed().isFinished(), item.closes);
        // Only a relay the script left open still needs closing before the next case replaces the
        // socket.
        if (!item.closes) run(test::awaitResult(relay->close()));
    }
}

TEST_F(PrivateInternetRelayTest, OutgoingFramesAreBounded) {
    // The address has 22 + 32760 = 32782 characters. The request does not contain it and goes out,
    // but the authentication repeats it in its relay tag and is too long through that tag alone.
    auto relay = PrivateInternetRelay::subscribe(opener, [] { return true; }, test::relayTestCurve(),
                                                 "wss://relay-a.example/" + std::string(32760, 'a'), 27396,
                                                 subscriber, receiveKey, timers);
    subscriber->key = receiveSecret;
    openRelay(*relay);
    socket->deliver("[\"AUTH\",\"c\"]");
    socket->deliver("[\"CLOSED\",\"private\",\"auth-required: x\"]");
    settle();
    // The AUTH frame would pass 32768 characters: the failure closes.
    EXPECT_TRUE(relay->closed().isFinished());
    // The one frame is the request, so the oversized authentication never reached the socket.
    EXPECT_EQ(socket->sent.size(), 1u);
}

}  // namespace
}  // namespace ulvox::transport
