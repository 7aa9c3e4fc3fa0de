// Two devices running the discovery runtime with the real public room and
// the private side, in range of each other for the Bitchat service only at
// an ATT MTU of 517; B serves the Bitchat peripheral. A starts a private
// conversation with B; texts and receipts travel as Noise packets over the
// links.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/private_generation/tests/private_pair_bed.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

TEST_F(BitchatPrivatePairTest, ATextReachesBAndBsDeliveredReceiptSettlesAsRow) {
    converse();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    air.setTracing(true);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Bea"), gesture())));
    ASSERT_TRUE(runUntil([&] { return thread(b, a).size() == 1; }, 10s));
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("are you there"), gesture())));
    ASSERT_TRUE(runUntil([&] { return thread(b, a).size() == 2; }, 10s));
    const auto received = thread(b, a);
    EXPECT_EQ(received[0].get("body").optionalText(), "hello Bea");
    EXPECT_EQ(received[1].get("body").optionalText(), "are you there");
    EXPECT_EQ(received[0].get("outgoing").optionalInteger(), 0);
    EXPECT_EQ(b.conversationWith(a)->state(), BitchatConsentState::undecided);
    // One notice for the request, on its first text and without its body.
    ASSERT_EQ(b.notices.size(), 1u);
    const auto& notice = b.notices.front()->content();
    EXPECT_TRUE(notice.request);
    EXPECT_EQ(notice.body, "");
    EXPECT_EQ(notice.nickname, "");
    EXPECT_EQ(std::optional<std::string>(notice.messageId), received[0].get("message_id").optionalText());
    EXPECT_EQ(notice.noise, b.conversationWith(a)->fingerprint());
    EXPECT_EQ(notice.persona, b.peer());
    EXPECT_TRUE(a.notices.empty());
    // The runtime lists it until the conversation's notices are withdrawn.
    const BitchatPrivateServices services(b.runtime);
    ASSERT_EQ(services.privateNotices().size(), 1u);
    EXPECT_EQ(services.privateNotices().front(), b.notices.front());
    EXPECT_TRUE(BitchatPrivateServices(a.runtime).privateNotices().empty());
    services.withdrawPrivateNotices(std::string(64, 'c'));
    EXPECT_EQ(services.privateNotices().size(), 1u);
    services.withdrawPrivateNotices(notice.noise);
    EXPECT_TRUE(services.privateNotices().empty());
    EXPECT_FALSE(b.notices.front()->current());
    EXPECT_EQ(b.refreshes, 2);
    // No delivered receipt leaves B before B answers the request.
    settleFor(2s);
    for (const auto& row : thread(a, b)) {
        EXPECT_EQ(row.get("state").optionalInteger(), static_cast<std::int64_t>(BitchatStoredState::sent));
    }
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    EXPECT_TRUE(runUntil(
        [&] {
            const auto rows = thread(a, b);
            return rows.size() == 2 &&
                   rows[0].get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered) &&
                   rows[1].get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered);
        },
        10s));
    // Every private packet on the air is a Noise packet (or a fragment of
    // one) addressed to the other device, with TTL 7.
    BitchatFragmentAssembler assembler([] { return true; }, [this] { return clock.now(); }, {}, {});
    std::size_t noise = 0;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        auto frame = BitchatFrame::tryDecode(packet.value);
        if (!frame) continue;
        if (frame->type() == static_cast<int>(BitchatType::fragment)) {
            auto whole = assembler.append(*frame);
            if (!whole) continue;
            frame = whole->frame;
        }
        const int type = frame->type();
        if (type != 16 && type != 17) continue;
        ++noise;
        EXPECT_EQ(type, 17);
        EXPECT_EQ(frame->ttl(), 7);
        const std::string to = packet.from == "A" ? b.peer() : a.peer();
        ASSERT_TRUE(frame->recipient().has_value());
        EXPECT_EQ(hexEncode(*frame->recipient()), to);
    }
    // The texts one way and their delivered receipts the other.
    EXPECT_EQ(noise, 4u);
}

// A's row turns delivered, then read once B reads the text while it is
// visible; B's answer comes back the same way.
TEST_F(BitchatPrivatePairTest, ATextTurnsReadOnceReadWhileVisibleAndTheAnswerComesBackTheSameWay) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    const auto stateOf = [](const SqlRow& row) { return row.get("state").optionalInteger().value_or(-1); };
    constexpr auto delivered = static_cast<std::int64_t>(BitchatStoredState::delivered);
    constexpr auto read = static_cast<std::int64_t>(BitchatStoredState::read);
    struct Way {
        Device* from;
        Device* to;
        const char* body;
    };
    for (const Way& way : {Way{&a, &b, "hello Bea"}, Way{&b, &a, "hello Ada"}}) {
        Device& from = *way.from;
        Device& to = *way.to;
        SCOPED_TRACE(from.address + " to " + to.address);
        const std::size_t before = thread(from, to).size();
        const auto outbox = from.privates()->outbox(from.conversationWith(to));
        ASSERT_NE(outbox, nullptr);
        run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage(way.body), gesture())));
        ASSERT_TRUE(runUntil(
            [&] {
                const auto rows = thread(from, to);
                return rows.size() == before + 1 && stateOf(rows.back()) == delivered;
            },
            10s));
        const auto id = thread(from, to).back().get("message_id").optionalText().value_or("");
        const auto received = thread(to, from).back();
        EXPECT_EQ(received.get("body").optionalText(), way.body);
        EXPECT_EQ(received.get("outgoing").optionalInteger(), 0);
        // Not visible: no read receipt.
        EXPECT_FALSE(run(test::awaitResult(to.conversationWith(from)->read(id, [] { return false; }))));
        settleFor(2s);
        EXPECT_EQ(stateOf(thread(from, to).back()), delivered);
        EXPECT_TRUE(run(test::awaitResult(to.conversationWith(from)->read(id, [] { return true; }))));
        EXPECT_TRUE(runUntil([&] { return stateOf(thread(from, to).back()) == read; }, 10s));
        // Read once only.
        EXPECT_FALSE(run(test::awaitResult(to.conversationWith(from)->read(id, [] { return true; }))));
    }
    // The answer is no request: its notice carries the body and the name
    // A heard B under.
    ASSERT_EQ(a.notices.size(), 1u);
    EXPECT_FALSE(a.notices[0]->content().request);
    EXPECT_EQ(a.notices[0]->content().body, "hello Ada");
    EXPECT_EQ(a.notices[0]->content().nickname, "Bea");
}

TEST_F(BitchatPrivatePairTest, TheNoticePortShowsAReceivedTextWithItsSendersNameUntilWithdrawn) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Bea"), gesture())));
    ASSERT_TRUE(runUntil([&] { return b.notices.size() == 1; }, 10s));
    const BitchatPrivateNoticePort port(b.runtime);
    const auto notices = port.privateNotices();
    ASSERT_EQ(notices.size(), 1u);
    const auto& content = notices.front()->content();
    EXPECT_FALSE(content.request);
    EXPECT_EQ(content.body, "hello Bea");
    EXPECT_EQ(content.nickname, "Ada");
    EXPECT_EQ(content.kind, BitchatNoticeKind::text);
    EXPECT_EQ(content.noise, b.conversationWith(a)->fingerprint());
    EXPECT_EQ(content.persona, b.peer());
    EXPECT_EQ(content.messageId, b.notices.front()->content().messageId);
    // The same notice read twice is the same, and it names the runtime the
    // port reads, not A's.
    EXPECT_EQ(notices.front()->identity(), port.privateNotices().front()->identity());
    ASSERT_NE(port.runtime(), nullptr);
    EXPECT_EQ(notices.front()->runtime().lock(), port.runtime());
    EXPECT_NE(BitchatPrivateNoticePort(a.runtime).runtime(), port.runtime());
    // A tap reads the message's sequence back from B's history.
    const auto received = thread(b, a);
    ASSERT_EQ(received.size(), 1u);
    const auto always = [] { return true; };
    EXPECT_EQ(run(port.storedSequence(content.persona, content.noise, content.messageId, always)),
              received.front().get("sequence").optionalInteger());
    EXPECT_EQ(run(port.storedSequence(content.persona, content.noise, "another-id", always)), std::nullopt);
    EXPECT_EQ(run(port.storedSequence(a.peer(), content.noise, content.messageId, always)), std::nullopt)
        << "another persona's message";
    try {
        run(port.storedSequence(content.persona, content.noise, content.messageId, [] { return false; }));
        ADD_FAILURE() << "a read whose gate lapsed was not refused";
    } catch (const BitchatHistoryRetired& refused) {
        EXPECT_EQ(refused.refusal(), "purpose");
    }
    const int refreshed = b.refreshes;
    port.withdrawPrivateNotices(content.noise);
    EXPECT_TRUE(port.privateNotices().empty());
    EXPECT_FALSE(notices.front()->current());
    EXPECT_EQ(b.refreshes, refreshed + 1);
    // Once the runtime is gone the port reads nothing.
    const SharedResult<void> closing = b.runtime->close();
    settleFor(3s);
    ASSERT_TRUE(closing.isFinished());
    EXPECT_EQ(port.runtime(), nullptr);
    EXPECT_TRUE(port.privateNotices().empty());
    try {
        run(port.storedSequence(content.persona, content.noise, content.messageId, always));
        ADD_FAILURE() << "a read without a runtime was not refused";
    } catch (const BitchatHistoryRetired& refused) {
        EXPECT_EQ(refused.step(), "privatePart");
        EXPECT_EQ(refused.refusal(), "owner");
    }
}

// Two devices of this application whose own mesh also links them: the
// nearby people list leaves them out of each other's, yet a private thread
// and its notices name the peer, and the nickname its announcement stored
// stays.
TEST_F(BitchatPrivatePairTest, APeerOfThisApplicationKeepsItsNicknameWhileTheOwnMeshHasLinks) {
    a.transport->meshLinks = true;
    b.transport->meshLinks = true;
    ASSERT_EQ(a.heard(), 0u) << "peers of this application are hidden while the own mesh has links";
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Bea"), gesture())));
    ASSERT_TRUE(runUntil([&] { return b.notices.size() == 1; }, 10s));
    EXPECT_EQ(b.notices.front()->content().nickname, "Ada");
    settleStorage();
    const auto threads = run(BitchatPrivateServices(b.runtime).privateThreads(std::nullopt, [] { return true; }));
    ASSERT_EQ(threads.rows.size(), 1u);
    EXPECT_EQ(threads.rows.front().get("nickname").optionalText(), "Ada");
    const auto own = run(BitchatPrivateServices(a.runtime).privateThreads(std::nullopt, [] { return true; }));
    ASSERT_EQ(own.rows.size(), 1u);
    EXPECT_EQ(own.rows.front().get("nickname").optionalText(), "Bea");
}

TEST_F(BitchatPrivatePairTest, NothingOfAConversationOutlivesItsClosedRuntime) {
    converse();
    std::vector<std::pair<std::string, std::weak_ptr<const void>>> held;
    {
        const auto outbox = a.privates()->outbox(a.conversationWith(b));
        ASSERT_NE(outbox, nullptr);
        run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Bea"), gesture())));
        // B's request notice stays with its notification side below.
        ASSERT_TRUE(runUntil([&] { return b.notices.size() == 1; }, 10s));
        held = {
            {"A's conversation", a.conversationWith(b)}, {"A's outbox", outbox},
            {"B's conversation", b.conversationWith(a)}, {"A's private side", a.privates()},
            {"B's private side", b.privates()},
        };
    }
    for (auto* device : {&a, &b}) {
        const SharedResult<void> closing = device->runtime->close();
        settleFor(3s);
        ASSERT_TRUE(closing.isFinished());
        device->runtime.reset();
    }
    for (const auto& [name, weak] : held) EXPECT_TRUE(weak.expired()) << name;
    EXPECT_FALSE(b.notices.front()->current());
}

TEST_F(BitchatPrivatePairTest, RefusesOpeningsTheUserCannotMake) {
    const struct {
        const char* name;
        std::string peer;
    } cases[] = {
        {"upper-case hexadecimal", "ABCDEF0123456789"},
        {"too short", "abcdef"},
        {"not hexadecimal", "zzzzzzzzzzzzzzzz"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::expectError<StateError>(
            [&] { run(a.privates()->initiate(item.peer, [] { return true; })); },
            BitchatPersonaPrivates::kOpeningUnavailable);
    }
    test::expectError<StateError>([&] { run(a.privates()->initiate(b.peer(), [] { return false; })); },
                                  BitchatPersonaPrivates::kOpeningUnavailable);
}


// A first handshake message (an ephemeral key) from `sender` to `recipient`.
BitchatFrame handshakeFrom(ByteView sender, std::optional<Bytes> recipient, std::uint8_t seed) {
    BitchatFrame::V1Options options;
    options.recipient = std::move(recipient);
    return BitchatFrame::v1(Bytes(32, seed), sender, kWallClock, 7, 16, options);
}

Bytes peerIdOf(std::uint32_t index) {
    Bytes id(8, 0x5A);
    for (std::size_t i = 0; i < 4; ++i) id[4 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
    return id;
}

TEST_F(BitchatPrivatePairTest, PacketsNotForThePersonaMakeNoPeer) {
    const auto side = a.privates();
    const Bytes own = a.generation()->snapshot()->peerId;
    const struct {
        const char* name;
        BitchatFrame frame;
    } cases[] = {
        {"from the own peer id", handshakeFrom(own, own, 1)},
        {"a broadcast", handshakeFrom(peerIdOf(1), Bytes(8, 0xFF), 2)},
        {"for another recipient", handshakeFrom(peerIdOf(2), peerIdOf(3), 3)},
        {"without a recipient", handshakeFrom(peerIdOf(4), std::nullopt, 4)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        run(side->receive(item.frame, [] { return true; }));
        EXPECT_EQ(side->peerCount(), 0u);
    }
    // The same packet addressed to the persona makes its sender's peer.
    run(side->receive(handshakeFrom(peerIdOf(5), own, 5), [] { return true; }));
    EXPECT_EQ(side->peerCount(), 1u);
}

TEST_F(BitchatPrivatePairTest, ACiphertextAheadOfTheLastHandshakeMessageIsReplayedOnceEstablished) {
    // A stranger answered by B: its Noise session runs here, its packets go
    // straight to B's private side, and B's answers are read off the air.
    const auto ownStatic =
        std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x51)));
    const auto ephemeral =
        std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x52)));
    auto session = std::make_shared<BitchatNoiseSession>([] { return true; }, ephemeral, true, ownStatic);
    const Bytes digest = crypto::sha256(ownStatic->publicKey);
    const Bytes stranger(digest.begin(), digest.begin() + 8);
    const Bytes bPeer = *hexDecode(b.peer());
    const auto toB = [&](int type, Bytes payload) {
        BitchatFrame::V1Options options;
        options.recipient = bPeer;
        run(b.privates()->receive(BitchatFrame::v1(payload, stranger, kWallClock, 7, type, options),
                                  [] { return true; }));
        settleStorage();
    };
    air.setTracing(true);
    toB(16, session->writeMessage());
    std::optional<Bytes> answer;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        const auto frame = BitchatFrame::tryDecode(packet.value);
        if (!frame || frame->type() != 16 || !frame->recipient() || !frame->plainPayload()) continue;
        if (Bytes(frame->recipient()->begin(), frame->recipient()->end()) != stranger) continue;
        answer = Bytes(frame->plainPayload()->begin(), frame->plainPayload()->end());
    }
    ASSERT_TRUE(answer.has_value());
    session->readMessage(*answer);
    const Bytes last = session->writeMessage();
    const auto channel = BitchatPeerChannel::bind([] { return true; }, bPeer, session);
    ASSERT_NE(channel, nullptr);
    // The first text overtakes the handshake's last message.
    toB(17, channel->sendMessage("overtaking", "early-1"));
    EXPECT_EQ(b.privates()->shared()->early.size(), 1u);
    EXPECT_EQ(b.privates()->conversation(hexEncode(stranger)), nullptr);
    toB(16, last);
    ASSERT_TRUE(runUntil([&] { return b.privates()->conversation(hexEncode(stranger)) != nullptr; }, 5s));
    EXPECT_EQ(b.privates()->shared()->early.size(), 0u);
    const auto conversation = b.privates()->conversation(hexEncode(stranger));
    EXPECT_EQ(conversation->state(), BitchatConsentState::undecided);
    const auto rows = thread(b, conversation->fingerprint());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().get("body").optionalText(), "overtaking");
    EXPECT_EQ(rows.front().get("message_id").optionalText(), "early-1");
    // As a request: one notice, without its body.
    ASSERT_EQ(b.notices.size(), 1u);
    EXPECT_TRUE(b.notices.front()->content().request);
    EXPECT_EQ(b.notices.front()->content().body, "");
}

TEST_F(BitchatPrivatePairTest, ARecordedFailureKeepsItsPeerFromIdleRetirement) {
    const auto side = a.privates();
    const std::string stranger = hexEncode(peerIdOf(9));
    // The gesture lapses once the opening has begun.
    int asked = 0;
    test::expectError<StateError>([&] { run(side->initiate(stranger, [&asked] { return ++asked == 1; })); },
                                  "Original private opening retired");
    ASSERT_EQ(side->peerCount(), 1u);
    ASSERT_TRUE(side->failure(stranger));
    settleFor(61s);
    run(a.transport->maintenanceHook());
    settleStorage();
    // The failure is still there to show, and so is its peer.
    EXPECT_EQ(side->peerCount(), 1u);
    EXPECT_TRUE(side->failure(stranger));
}

// A's Noise peer for B retires for good under its private peer, as a
// failed check or a clock reading that went back retires it. The user's
// next opening starts over with a fresh Noise peer instead of failing on
// the retired one, and the conversation talks again.
TEST_F(BitchatPrivatePairTest, AnOpeningAfterTheNoisePeerRetiredStartsOverWithAFreshOne) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto side = a.privates();
    const auto retiring = side->noisePeer(b.peer());
    ASSERT_NE(retiring, nullptr);
    retiring->close();
    ASSERT_TRUE(retiring->retired());

    run(BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture()));
    EXPECT_FALSE(side->failure(b.peer()));
    const auto fresh = side->noisePeer(b.peer());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, retiring);
    EXPECT_FALSE(fresh->retired());
    const auto talking = [&] {
        const auto conversation = a.conversationWith(b);
        return conversation && side->outbox(conversation) && fresh->sendingChannel();
    };
    ASSERT_TRUE(runUntil(talking, 20s));
    const auto outbox = side->outbox(a.conversationWith(b));
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("after the clock"), gesture())));
    ASSERT_TRUE(runUntil(
        [&] {
            const auto rows = thread(b, a);
            return std::any_of(rows.begin(), rows.end(), [](const SqlRow& row) {
                return row.get("body").optionalText() == std::optional<std::string>("after the clock");
            });
        },
        20s));
}

TEST_F(BitchatPrivatePairTest, ThePrivateServicesAnswerOnlyWhileThePersonaReads) {
    const BitchatPrivateServices services(a.runtime);
    // A gesture opens one conversation only.
    const auto used = gesture();
    ASSERT_TRUE(used->claim());
    test::expectError<StateError>([&] { run(services.startPrivate(b.peer(), used)); },
                                  BitchatPersonaPrivates::kOpeningUnavailable);
    converse();
    const auto conversation = services.privateConversation(b.peer());
    ASSERT_NE(conversation, nullptr);
    EXPECT_EQ(conversation, a.conversationWith(b));
    EXPECT_NE(services.privateOutbox(conversation), nullptr);
    EXPECT_FALSE(services.privateConnecting(b.peer()));
    EXPECT_FALSE(services.privateFailure(b.peer()));
    run(test::awaitResult(services.privateOutbox(conversation)->send(BitchatTextPlan::privateMessage("hi"), gesture())));
    settleStorage();
    const BitchatGate read = services.capturePrivateRead();
    const auto threads = run(services.privateThreads(std::nullopt, read));
    ASSERT_EQ(threads.rows.size(), 1u);
    EXPECT_EQ(threads.rows.front().get("body").optionalText(), "hi");
    const auto page =
        run(services.privateThreadPage(std::nullopt, read, a.peer(), conversation->fingerprint()));
    EXPECT_EQ(page.rows.size(), 1u);
    // Once reading stops, the read gate lapses for good and every read is
    // refused as the owner's.
    const std::string persona = a.peer();
    const std::string remote = b.peer();
    a.mode->turnOff();
    settleStorage();
    EXPECT_FALSE(read());
    EXPECT_EQ(services.privateConversation(remote), nullptr);
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"privateThreads", [&] { run(services.privateThreads(std::nullopt, [] { return true; })); }},
        {"privateThreadPage",
         [&] { run(services.privateThreadPage(std::nullopt, [] { return true; }, persona, std::string(64, 'c'))); }},
        {"privateImage",
         [&] {
             run(services.privateImage(BitchatMediaKey::forPrivate("m", std::string(64, 'c'), false, persona),
                                       [] { return true; }));
         }},
        {"privateVoice",
         [&] {
             run(services.privateVoice(BitchatMediaKey::forPrivate("m", std::string(64, 'c'), false, persona),
                                       [] { return true; }));
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        try {
            item.call();
            ADD_FAILURE() << "the read was not refused";
        } catch (const BitchatHistoryRetired& refused) {
            EXPECT_EQ(refused.step(), item.name);
            EXPECT_EQ(refused.refusal(), "owner");
        }
    }
    test::expectError<StateError>([&] { run(services.startPrivate(remote, gesture())); },
                                  BitchatPrivateServices::kPersonaMissing);
}


TEST_F(BitchatPrivatePairTest, BackInRangeTheConversationRebindsAndKeepsItsOutbox) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto first = a.conversationWith(b);
    const auto outbox = a.privates()->outbox(first);
    ASSERT_NE(outbox, nullptr);
    air.setInRange("A", "B", false);
    air.cut("A", "B");
    ASSERT_TRUE(runUntil([&] { return a.ble->bitchatLinkCount() == 0 && b.ble->bitchatLinkCount() == 0; }, 10s));
    // Without a route the conversation is no longer shown.
    EXPECT_EQ(a.conversationWith(b), nullptr);
    settleFor(60s);
    air.setInRange("A", "B", true);
    const auto rebound = [&] {
        const auto now = a.conversationWith(b);
        return now && now != first;
    };
    for (int pass = 0; pass < 12 && !rebound(); ++pass) {
        runUntil(rebound, 5s);
        for (auto* device : {&a, &b}) {
            if (device->transport->maintenanceHook) run(device->transport->maintenanceHook());
        }
    }
    ASSERT_TRUE(rebound());
    // Let the new binding and its flush end: meanwhile the outbox refuses
    // another operation.
    settleFor(1s);
    if (const auto failure = a.privates()->failure(b.peer())) ADD_FAILURE() << describeException(failure);
    // The same remote key keeps the outbox, and the accepted decision.
    EXPECT_EQ(a.privates()->outbox(a.conversationWith(b)), outbox);
    EXPECT_EQ(a.conversationWith(b)->outbox(), outbox);
    EXPECT_EQ(a.conversationWith(b)->state(), BitchatConsentState::accepted);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("back again"), gesture())));
    EXPECT_TRUE(runUntil(
        [&] {
            const auto rows = thread(a, b);
            return rows.size() == 1 &&
                   rows.front().get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered);
        },
        20s));
    ASSERT_EQ(thread(b, a).size(), 1u);
    EXPECT_EQ(thread(b, a).front().get("body").optionalText(), "back again");
}


TEST_F(BitchatPrivatePairTest, ATextSentWhileThePeerIsAwayIsDeliveredOnceItIsBack) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto first = a.conversationWith(b);
    const auto outbox = a.privates()->outbox(first);
    ASSERT_NE(outbox, nullptr);
    air.setInRange("A", "B", false);
    air.cut("A", "B");
    ASSERT_TRUE(runUntil([&] { return a.ble->bitchatLinkCount() == 0 && b.ble->bitchatLinkCount() == 0; }, 10s));
    ASSERT_EQ(a.conversationWith(b), nullptr);
    // The page still shows the outbox: the text waits in it, stored.
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("while you were away"), gesture())));
    EXPECT_EQ(outbox->queued(), 1u);
    const auto waiting = thread(a, first->fingerprint());
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().get("state").optionalInteger(), static_cast<std::int64_t>(BitchatStoredState::queued));
    settleFor(60s);
    air.setInRange("A", "B", true);
    const auto rebound = [&] {
        const auto now = a.conversationWith(b);
        return now && now != first && b.conversationWith(a);
    };
    for (int pass = 0; pass < 12 && !rebound(); ++pass) {
        runUntil(rebound, 5s);
        for (auto* device : {&a, &b}) {
            if (device->transport->maintenanceHook) run(device->transport->maintenanceHook());
        }
    }
    ASSERT_TRUE(rebound());
    EXPECT_TRUE(runUntil(
        [&] {
            const auto rows = thread(a, b);
            return rows.size() == 1 &&
                   rows.front().get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered);
        },
        20s));
    // Further maintenance sends it no second time.
    for (int pass = 0; pass < 3; ++pass) {
        settleFor(5s);
        for (auto* device : {&a, &b}) {
            if (device->transport->maintenanceHook) run(device->transport->maintenanceHook());
        }
    }
    const auto received = thread(b, a);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front().get("body").optionalText(), "while you were away");
    EXPECT_EQ(outbox->queued(), 0u);
    if (const auto failure = a.privates()->failure(b.peer())) ADD_FAILURE() << describeException(failure);
}


TEST_F(BitchatPrivatePairTest, ARestartedPeerKeepsItsThreadsAndComesBackUnderANewPeerId) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("before the restart"), gesture())));
    ASSERT_TRUE(runUntil(
        [&] {
            const auto rows = thread(a, b);
            return rows.size() == 1 &&
                   rows.front().get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered);
        },
        10s));
    const std::string oldPeer = b.peer();
    const std::string noise = b.conversationWith(a)->fingerprint();
    const auto before = thread(b, a);
    ASSERT_EQ(before.size(), 1u);
    restart(b, "Bea");
    ASSERT_TRUE(runUntil([&] { return b.privates() && b.privates()->dataCurrent(); }, 10s));
    // Its thread list still holds the conversation, with its part and state.
    const BitchatPrivateServices services(b.runtime);
    const auto threads = run(services.privateThreads(std::nullopt, services.capturePrivateRead()));
    ASSERT_EQ(threads.rows.size(), 1u);
    EXPECT_EQ(threads.rows.front().get("body").optionalText(), "before the restart");
    const auto kept = thread(b, oldPeer, noise);
    ASSERT_EQ(kept.size(), 1u);
    for (const char* column : {"message_id", "body", "outgoing", "state", "sequence"}) {
        SCOPED_TRACE(column);
        EXPECT_EQ(kept.front().get(column).optionalText(), before.front().get(column).optionalText());
        EXPECT_EQ(kept.front().get(column).optionalInteger(), before.front().get(column).optionalInteger());
    }
    // B comes back under a new peer id; a conversation with it starts over.
    ASSERT_TRUE(runUntil([&] { return a.heard() >= 1 && b.heard() == 1; }, 30s));
    EXPECT_NE(b.peer(), oldPeer);
    run(BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture()));
    ASSERT_TRUE(runUntil([&] { return a.conversationWith(b) && b.conversationWith(a); }, 20s));
    // B's persona has new keys, so each side's decision on the other starts
    // undecided; A's key is the one B's history already knows.
    EXPECT_EQ(a.conversationWith(b)->state(), BitchatConsentState::undecided);
    EXPECT_EQ(b.conversationWith(a)->state(), BitchatConsentState::undecided);
    EXPECT_EQ(b.conversationWith(a)->fingerprint(), noise);
    EXPECT_EQ(thread(b, oldPeer, noise).size(), 1u);
}


TEST_F(BitchatPrivatePairTest, ARoomSwitchEndsTheGatesOfTheOldRoomForGood) {
    converse();
    const BitchatPrivateServices services(a.runtime);
    const BitchatGate read = services.capturePrivateRead();
    const auto oldRoom = a.runtime->room();
    const auto conversation = a.conversationWith(b);
    const auto outbox = a.privates()->outbox(conversation);
    ASSERT_TRUE(read());
    ASSERT_TRUE(conversation->current());
    ASSERT_TRUE(outbox->current());
    // Every capture of the mode lapses: the room closes and a new one opens.
    a.mode->lapse();
    a.mode->changes.update();
    ASSERT_TRUE(runUntil(
        [&] {
            const auto side = a.privates();
            return a.runtime->room() && a.runtime->room() != oldRoom && side && side->dataCurrent();
        },
        20s));
    EXPECT_FALSE(read());
    EXPECT_FALSE(conversation->current());
    EXPECT_FALSE(outbox->current());
    test::expectTaskError<StateError>(
        test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("too late"), gesture())),
        "Original private outbox retired");
    // The new room's reads answer again, under a gate of their own.
    const BitchatGate again = services.capturePrivateRead();
    EXPECT_TRUE(again());
    EXPECT_FALSE(read());
    EXPECT_NO_THROW(run(services.privateThreads(std::nullopt, again)));
}


TEST_F(BitchatPrivatePairTest, AnImageAndAHundredKilobyteVoiceNoteGoEachWayInFragments) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    air.setTracing(true);
    const auto settled = [&](const Device& self, const Device& other) {
        const auto rows = thread(self, other);
        std::size_t delivered = 0;
        for (const auto& row : rows) {
            if (row.get("outgoing").optionalInteger() == 1 &&
                row.get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered)) {
                ++delivered;
            }
        }
        return delivered;
    };
    for (const auto& pair : {std::pair<Device*, Device*>{&a, &b}, std::pair<Device*, Device*>{&b, &a}}) {
        Device& from = *pair.first;
        Device& to = *pair.second;
        SCOPED_TRACE(from.address + " to " + to.address);
        const auto outbox = from.privates()->outbox(from.conversationWith(to));
        ASSERT_NE(outbox, nullptr);
        run(test::awaitResult(outbox->sendImage(
            history_testing::preparedImage(history_testing::readPicture("photo_45k.jpg"), createBitchatImageFileName()),
            gesture())));
        run(test::awaitResult(outbox->sendVoice(
            history_testing::preparedVoice(history_testing::paddedVoice(100 * 1024), createBitchatVoiceFileName()),
            gesture())));
        ASSERT_TRUE(runUntil([&] { return settled(from, to) == 2; }, 60s));
        std::vector<std::int64_t> kinds;
        for (const auto& row : thread(to, from)) {
            if (row.get("outgoing").optionalInteger() == 0) kinds.push_back(row.get("message_type").optionalInteger().value_or(-1));
        }
        EXPECT_EQ(kinds, (std::vector<std::int64_t>{storedValue(BitchatStoredKind::image),
                                                    storedValue(BitchatStoredKind::voice)}));
        // A media notice each, without a body; the voice note's replaced
        // the image's.
        ASSERT_EQ(to.notices.size(), 2u);
        const auto& picture = to.notices[0]->content();
        const auto& voice = to.notices[1]->content();
        EXPECT_EQ(picture.kind, BitchatStoredKind::image);
        EXPECT_EQ(voice.kind, BitchatStoredKind::voice);
        for (const auto* content : {&picture, &voice}) {
            EXPECT_EQ(content->body, "");
            EXPECT_FALSE(content->request);
            EXPECT_EQ(content->persona, to.peer());
            EXPECT_EQ(content->noise, to.conversationWith(from)->fingerprint());
        }
        EXPECT_FALSE(to.notices[0]->current());
        EXPECT_TRUE(to.notices[1]->current());
    }
    std::size_t fragments = 0;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        const auto frame = BitchatFrame::tryDecode(packet.value);
        if (frame && frame->type() == static_cast<int>(BitchatType::fragment)) ++fragments;
    }
    // Each file goes as a few hundred fragments of at most 517 bytes.
    EXPECT_GT(fragments, 400u);
    // Two files and their receipts each way.
    EXPECT_GE(expectPrivateTraceShape(), 8u);
}


TEST_F(BitchatPrivatePairTest, StoredPrivateMediaIsReadUnderAPrivateKeyAndImagesOnlyWhileTheyMayBeUsed) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    const Bytes picture = history_testing::readPicture("photo_300.jpg");
    run(test::awaitResult(
        outbox->sendImage(history_testing::preparedImage(picture, createBitchatImageFileName()), gesture())));
    run(test::awaitResult(outbox->sendVoice(
        history_testing::preparedVoice(history_testing::paddedVoice(4 * 1024), createBitchatVoiceFileName()),
        gesture())));
    ASSERT_TRUE(runUntil([&] { return thread(b, a).size() == 2; }, 30s));
    const std::string noise = b.conversationWith(a)->fingerprint();
    const auto keyOf = [&](BitchatStoredKind kind) {
        for (const auto& row : thread(b, a)) {
            if (row.get("message_type").optionalInteger() == storedValue(kind)) {
                return BitchatMediaKey::forPrivate(row.get("message_id").optionalText().value_or(""), noise, false,
                                                   b.peer());
            }
        }
        ADD_FAILURE() << "no such part";
        return BitchatMediaKey{};
    };
    const BitchatPrivateServices services(b.runtime);
    const auto image = run(services.privateImage(keyOf(BitchatStoredKind::image), services.capturePrivateRead()));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->digest, hexEncode(crypto::sha256(picture)));
    const auto voice = run(services.privateVoice(keyOf(BitchatStoredKind::voice), services.capturePrivateRead()));
    ASSERT_TRUE(voice);
    // Nothing stored under another id.
    EXPECT_FALSE(run(services.privateImage(BitchatMediaKey::forPrivate("unknown", noise, false, b.peer()),
                                           services.capturePrivateRead())));
    // A public address is refused first, even without a private side.
    const auto publicKey = BitchatMediaKey::forPublic(a.peer(), std::string(64, 'd'), b.peer());
    test::expectError<ArgumentError>([&] { run(services.privateImage(publicKey, [] { return false; })); },
                                     BitchatPrivateServices::kPrivateMediaOnly);
    test::expectError<ArgumentError>([&] { run(services.privateVoice(publicKey, [] { return false; })); },
                                     BitchatPrivateServices::kPrivateMediaOnly);
    // While the account may not use images, images are refused for their
    // purpose; voice notes are not.
    b.mode->images = false;
    try {
        run(services.privateImage(keyOf(BitchatStoredKind::image), services.capturePrivateRead()));
        ADD_FAILURE() << "the image was read";
    } catch (const BitchatHistoryRetired& refused) {
        EXPECT_EQ(refused.step(), "privateImage");
        EXPECT_EQ(refused.refusal(), "purpose");
    }
    EXPECT_TRUE(run(services.privateVoice(keyOf(BitchatStoredKind::voice), services.capturePrivateRead())));
    b.mode->images = true;
    // A lapsed read gate reads nothing.
    EXPECT_THROW(run(services.privateVoice(keyOf(BitchatStoredKind::voice), [] { return false; })),
                 BitchatHistoryRetired);
}

TEST_F(BitchatPrivatePairTest, APeerThatHasNotAcceptedTakesNoFile) {
    converse();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->sendImage(
        history_testing::preparedImage(history_testing::readPicture("photo_300.jpg"), createBitchatImageFileName()),
        gesture())));
    settleFor(10s);
    EXPECT_TRUE(thread(b, a).empty());
    EXPECT_TRUE(b.notices.empty());
    const auto rows = thread(a, b);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows.front().get("state").optionalInteger(), static_cast<std::int64_t>(BitchatStoredState::delivered));
    EXPECT_EQ(b.conversationWith(a)->state(), BitchatConsentState::undecided);
    EXPECT_FALSE(b.privates()->failure(a.peer()));
}


TEST_F(BitchatPrivatePairTest, FilesGoOnlyBetweenPeersThatAnnounceTheyTakeThem) {
    // A retries file parts but takes no private files.
    a.capabilities = BitchatPeerState::kRetriesFiles;
    restart(a, "Ada");
    ASSERT_TRUE(runUntil([&] { return a.hears(b) && b.hears(a); }, 30s));
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    // B offers A neither an image nor a voice note...
    const auto toA = b.privates()->outbox(b.conversationWith(a));
    ASSERT_NE(toA, nullptr);
    test::expectError<StateError>(
        [&] {
            run(test::awaitResult(toA->sendImage(
                history_testing::preparedImage(history_testing::readPicture("photo_300.jpg"),
                                               createBitchatImageFileName()),
                gesture())));
        },
        "Original accepted private image unavailable");
    test::expectError<StateError>(
        [&] {
            run(test::awaitResult(toA->sendVoice(
                history_testing::preparedVoice(history_testing::paddedVoice(4 * 1024), createBitchatVoiceFileName()),
                gesture())));
        },
        "Original accepted private voice unavailable");
    // ...and keeps none that A sends it, although A may send them: B takes
    // private files.
    const auto toB = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(toB, nullptr);
    run(test::awaitResult(toB->sendImage(
        history_testing::preparedImage(history_testing::readPicture("photo_300.jpg"), createBitchatImageFileName()),
        gesture())));
    settleFor(10s);
    EXPECT_TRUE(thread(b, a).empty());
    EXPECT_TRUE(b.notices.empty());
    const auto sent = thread(a, b);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent.front().get("state").optionalInteger(), static_cast<std::int64_t>(BitchatStoredState::delivered));
    EXPECT_FALSE(b.privates()->failure(a.peer())) << "a refused file is no failure of the peer";
    // Texts still go both ways over the same channel. A's outbox may still
    // be retrying the refused picture (A retries file parts), and one
    // outgoing operation runs at a time: a text sent meanwhile is refused,
    // so each send starts once both outboxes are idle.
    ASSERT_TRUE(runUntil([&] { return !toB->busy(); }, 30s));
    run(test::awaitResult(toB->send(BitchatTextPlan::privateMessage("no pictures then"), gesture())));
    ASSERT_TRUE(runUntil([&] { return !toA->busy(); }, 30s));
    run(test::awaitResult(toA->send(BitchatTextPlan::privateMessage("words it is"), gesture())));
    EXPECT_TRUE(runUntil([&] { return thread(b, a).size() == 2 && thread(a, b).size() == 3; }, 10s));
}


TEST_F(BitchatPrivatePairTest, AHandshakeWriteRefusedOnceVisibilityLapsedNamesTheRoute) {
    // A's first handshake message is on its way when A stops being visible.
    air.setHangWrites("A", "B", true);
    auto opening = BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture());
    settle();
    a.mode->visible = false;
    air.setHangWrites("A", "B", false);
    air.releaseHungWrites("A", "B");
    settle();
    const auto named = [](const std::function<void()>& call) -> std::optional<std::string> {
        try {
            call();
        } catch (const BitchatWriteRetired& refused) {
            return refused.purpose.value_or("none");
        } catch (const std::exception& other) {
            return std::string("another error: ") + other.what();
        }
        return std::nullopt;
    };
    EXPECT_EQ(named([&] { run(std::move(opening)); }), "routeBefore.visibility");
    // The peer keeps the failure for the screens.
    const auto failure = a.privates()->failure(b.peer());
    ASSERT_TRUE(failure);
    EXPECT_EQ(named([&] { std::rethrow_exception(failure); }), "routeBefore.visibility");
}


// The user's gesture is over (its screen went) while A's first handshake
// message is on its way: the route still holds, so the write names the
// Noise peer's input and, behind it, the opening's own reason.
TEST_F(BitchatPrivatePairTest, AHandshakeWriteRefusedOnceTheGestureEndedNamesTheGesture) {
    air.setHangWrites("A", "B", true);
    bool shown = true;
    const auto action = std::make_shared<SocialProfileAction>([&shown] { return shown; });
    auto opening = BitchatPrivateServices(a.runtime).startPrivate(b.peer(), action);
    settle();
    shown = false;
    air.setHangWrites("A", "B", false);
    air.releaseHungWrites("A", "B");
    settle();
    std::optional<std::string> named;
    try {
        run(std::move(opening));
    } catch (const BitchatWriteRetired& refused) {
        named = refused.purpose.value_or("none");
    } catch (const std::exception& other) {
        named = std::string("another error: ") + other.what();
    }
    EXPECT_EQ(named, "input.physical.gesture");
    // Once the unsent attempt's deadline has passed, a new gesture opens
    // the conversation over the same peer.
    settleFor(BitchatNoisePeer::kInitiatorDeadline + 5s);
    run(BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture()));
    EXPECT_TRUE(runUntil([&] { return a.conversationWith(b) && b.conversationWith(a); }, 20s));
}


TEST_F(BitchatPrivatePairTest, EachSideAnnouncesItsPeerStateOncePerChannel) {
    air.setTracing(true);
    converse();
    // Maintenance passes check the binding again and send nothing new.
    for (int pass = 0; pass < 3; ++pass) {
        settleFor(10s);
        for (auto* device : {&a, &b}) {
            if (device->transport->maintenanceHook) run(device->transport->maintenanceHook());
        }
    }
    settleStorage();
    std::map<std::string, std::size_t> encrypted;
    std::map<std::string, std::size_t> handshakes;
    BitchatFragmentAssembler assembler([] { return true; }, [this] { return clock.now(); }, {}, {});
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        auto frame = BitchatFrame::tryDecode(packet.value);
        if (!frame) continue;
        if (frame->type() == static_cast<int>(BitchatType::fragment)) {
            auto whole = assembler.append(*frame);
            if (!whole) continue;
            frame = whole->frame;
        }
        if (frame->type() == 17) ++encrypted[packet.from];
        if (frame->type() == 16) ++handshakes[packet.from];
    }
    // Nothing was written but the peer states: one each way.
    EXPECT_EQ(encrypted["A"], 1u);
    EXPECT_EQ(encrypted["B"], 1u);
    // The XX handshake: two messages from the initiator, one from B.
    EXPECT_EQ(handshakes["A"], 2u);
    EXPECT_EQ(handshakes["B"], 1u);
    EXPECT_EQ(expectPrivateTraceShape(), 5u);
}

// B blocks A while A still writes: what A sends is refused on purpose and
// recorded as A's failure on B. The unblock forgets it, so that B's page
// offers Chat rather than "Connection failed", and B's Chat talks again.
TEST_F(BitchatPrivatePairTest, AFailureOfABlockedPeerIsForgottenOnTheUnblockAndChatTalksAgain) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto binding = std::dynamic_pointer_cast<BitchatPublicRoomBinding>(b.runtime->room());
    ASSERT_TRUE(binding && binding->room());
    const std::string noise = b.conversationWith(a)->fingerprint();
    const auto store = run(test::awaitResult(binding->room()->moderation(noise)));
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(run(test::awaitResult(store->choose(gesture(), true, false))));
    settleStorage();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("are you still there"), gesture())));
    settleFor(5s);
    settleStorage();
    const BitchatPrivateServices services(b.runtime);
    ASSERT_TRUE(services.privateFailure(a.peer())) << "refused while blocked";
    ASSERT_TRUE(run(test::awaitResult(store->choose(gesture(), false, false))));
    services.forgetPrivateFailure(a.peer());
    EXPECT_FALSE(services.privateFailure(a.peer()));
    // B's Chat after the unblock opens the conversation again, and A's next
    // text arrives.
    run(services.startPrivate(a.peer(), gesture()));
    ASSERT_TRUE(runUntil([&] { return b.conversationWith(a) && b.conversationWith(a)->current(); }, 20s));
    EXPECT_FALSE(services.privateFailure(a.peer()));
    const auto talking = [&] {
        const auto conversation = a.conversationWith(b);
        const auto fresh = conversation ? a.privates()->outbox(conversation) : nullptr;
        return conversation && conversation->current() && fresh && fresh->current();
    };
    ASSERT_TRUE(runUntil(talking, 20s));
    run(test::awaitResult(
        a.privates()->outbox(a.conversationWith(b))->send(BitchatTextPlan::privateMessage("back again"), gesture())));
    EXPECT_TRUE(runUntil(
        [&] {
            const auto rows = thread(b, a);
            return std::any_of(rows.begin(), rows.end(), [](const SqlRow& row) {
                return row.get("body").optionalText() == std::optional<std::string>("back again");
            });
        },
        20s));
    // Both runtimes close: the binding the block made fail closed its
    // half-made conversation, whose moderation loan went back (the room's
    // close waits for every loan).
    const std::weak_ptr<const void> side = b.privates();
    for (auto* device : {&a, &b}) {
        const SharedResult<void> closing = device->runtime->close();
        settleFor(3s);
        ASSERT_TRUE(closing.isFinished()) << (device == &b ? "B's" : "A's") << " runtime";
        device->runtime.reset();
    }
    EXPECT_TRUE(side.expired()) << "B's private side";
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing
