// Who may speak in live Bluetooth push-to-talk, on the bed: A and B in
// Bluetooth range only, paired over the mesh, each with a conversation over
// its talkie port to the other. The floor authority is whichever of the two
// ids sorts first; the cases name the sides by role. What each side sent is
// read from the other's port.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/talkie/live/talkie_ble_conversation.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using std::chrono::milliseconds;
using Method = TalkieBleMethod;

class ConversationBedHost final : public TalkieBleConversationHost {
public:
    bool mayListen() const override { return listenable; }
    bool playbackIdle() const override { return idle; }
    void conversationChanged() override { ++changes; }
    void conversationAudio(const TalkieBleSignal& signal) override { audio.push_back(signal); }

    std::vector<Method> audioMethods() const {
        std::vector<Method> methods;
        for (const auto& signal : audio) methods.push_back(signal.method());
        return methods;
    }

    bool listenable = true;
    bool idle = true;
    int changes = 0;
    std::vector<TalkieBleSignal> audio;
};

// One device's side: its port, its conversation and what it heard.
struct ConversationSide {
    std::string name;
    std::optional<transport::TalkieBlePort> port;
    ConversationBedHost host;
    std::unique_ptr<TalkieBleConversation> conversation;
    std::shared_ptr<transport::FeatureSubscription> hearing;
    // Every signal the other side sent, in order.
    std::vector<TalkieBleSignal> heard;

    std::vector<Method> heardMethods() const {
        std::vector<Method> methods;
        for (const auto& signal : heard) methods.push_back(signal.method());
        return methods;
    }
};

TalkieBleSignal bedFinish(const TalkieBleSpeaker& speaker) {
    TalkieBleSignalFields fields;
    fields.listener = speaker.listener;
    fields.burst = speaker.burst;
    fields.sequence = 1;
    fields.samples = 320;
    fields.lookahead48k = 0;
    fields.digest = Bytes(32, 7);
    return TalkieBleSignal(Method::finish, std::move(fields));
}

TalkieBleSignal bedAudio(const TalkieBleSpeaker& speaker, std::int64_t first) {
    TalkieBleSignalFields fields;
    fields.listener = speaker.listener;
    fields.burst = speaker.burst;
    fields.sequence = first;
    fields.packets = {Bytes(20, 1)};
    return TalkieBleSignal(Method::audio, std::move(fields));
}

class TalkieBleConversationBedTest : public MessagingBedTest {
protected:
    void SetUp() override {
        // Both devices take part in the live talkie, as the composition
        // root has it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachLiveTalkie(service);
        };
        bed.strangers = {{"A", "B"}};
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        bed.bleTalkieProfile = transport::BleTalkieProfile{};
        addDevices({"A", "B"});
        bed.setLanCut("A", "B", true);
        startAll();
        ASSERT_NO_FATAL_FAILURE(pairOverTheMesh());
        const bool aFirst = TalkieBleFloor::privateAuthority(id("A"), id("B")) == id("A");
        authority.name = aFirst ? "A" : "B";
        other.name = aFirst ? "B" : "A";
        for (auto* side : {&authority, &other}) {
            const auto& peer = side == &authority ? other.name : authority.name;
            side->port = registeredFeature<transport::LiveTalkieFeature>(transport(side->name).features()).talkie().privateBleTalkie(id(peer));
            ASSERT_TRUE(side->port);
            side->hearing = side->port->signals.listen(
                [side](const TalkieBleSignal& signal) { side->heard.push_back(signal); }, [] {});
        }
        ASSERT_TRUE(authority.port->authority);
        ASSERT_FALSE(other.port->authority);
    }

    void TearDown() override {
        for (auto* side : {&authority, &other}) {
            if (side->conversation) {
                const auto closing = side->conversation->close();
                EXPECT_TRUE(advanceUntil([&] { return closing.isFinished(); })) << side->name;
            }
            side->conversation.reset();
            side->hearing.reset();
        }
        MessagingBedTest::TearDown();
    }

    std::chrono::microseconds now() { return std::chrono::microseconds(bed.timers().now()); }

    void open(ConversationSide& side) {
        const auto& peer = &side == &authority ? other.name : authority.name;
        side.conversation = std::make_unique<TalkieBleConversation>(
            *side.port, id(side.name), id(peer), [this] { return now(); }, bed.timers(), side.host);
    }

    // Both open and listening, each holding the other's published token.
    void openListening() {
        open(authority);
        open(other);
        authority.conversation->setListening(true);
        other.conversation->setListening(true);
        ASSERT_TRUE(
            advanceUntil([&] { return authority.conversation->remoteReady() && other.conversation->remoteReady(); }));
        settleAir();
    }

    void closeSide(ConversationSide& side) {
        const auto closing = side.conversation->close();
        ASSERT_TRUE(advanceUntil([&] { return closing.isFinished(); }));
    }

    // Sends one signal straight through a side's port.
    void sendRaw(ConversationSide& side, TalkieBleSignal signal) {
        const auto sending = SharedResult<void>::fromTask(
            side.port->send(std::move(signal), std::chrono::seconds(1), [] { return true; }));
        ASSERT_TRUE(advanceUntil([&] { return sending.isFinished(); }));
        sending.value();
    }

    // Lets every signal in flight land.
    void settleAir() { bed.timers().advance(milliseconds(200)); }

    template <typename T>
    T outcome(const SharedResult<T>& result) {
        EXPECT_TRUE(advanceUntil([&] { return result.isFinished(); }));
        return result.value();
    }

    static std::function<bool()> pressed() {
        return [] { return true; };
    }

    ConversationSide authority;
    ConversationSide other;
};

TEST_F(TalkieBleConversationBedTest, SimultaneousPressesGiveTheFloorToTheAuthority) {
    ASSERT_NO_FATAL_FAILURE(openListening());
    const auto otherToken = *other.conversation->listenerToken();
    const auto authorityToken = *authority.conversation->listenerToken();
    authority.heard.clear();
    other.heard.clear();

    // The authority grants itself and tells the other side, which asks at
    // the same moment.
    const auto own = authority.conversation->request(pressed());
    const auto asked = other.conversation->request(pressed());
    EXPECT_EQ(outcome(own), TalkieBleStart::granted);
    // The grant is addressed to the other side's token, so it hears the
    // authority's turn, and its own request ends busy.
    EXPECT_EQ(outcome(asked), TalkieBleStart::busy);
    settleAir();
    ASSERT_TRUE(authority.conversation->speaker());
    const auto speaker = *authority.conversation->speaker();
    EXPECT_EQ(speaker.listener, otherToken);
    EXPECT_TRUE(other.conversation->receiving());
    ASSERT_EQ(other.host.audioMethods(), std::vector<Method>{Method::grant});
    EXPECT_EQ(other.host.audio[0].burst(), speaker.burst);
    ASSERT_FALSE(other.heard.empty());
    EXPECT_EQ(other.heard.front().method(), Method::grant);
    // The other side's request is either dropped on its way, once it is no
    // longer wanted, or refused: the floor holds the authority's grant.
    for (const auto& heard : authority.heard) EXPECT_EQ(heard.method(), Method::request);
    EXPECT_EQ(other.heard.size(), 1 + authority.heard.size());

    // A request that does reach the authority during its turn is refused,
    // and the busy finds nothing waiting at the other side.
    const auto burst = newToken();
    TalkieBleSignalFields late;
    late.listener = authorityToken;
    late.burst = burst;
    sendRaw(other, TalkieBleSignal(Method::request, late));
    settleAir();
    ASSERT_EQ(other.heard.back().method(), Method::busy);
    EXPECT_EQ(other.heard.back().burst(), burst);
    EXPECT_TRUE(other.conversation->receiving());
    EXPECT_TRUE(authority.conversation->sending());
}

TEST_F(TalkieBleConversationBedTest, ARequestThatArrivesFirstIsGrantedAndTheAuthorityIsBusy) {
    ASSERT_NO_FATAL_FAILURE(openListening());
    authority.heard.clear();
    other.heard.clear();
    const auto asked = other.conversation->request(pressed());
    EXPECT_EQ(outcome(asked), TalkieBleStart::granted);
    EXPECT_TRUE(authority.conversation->receiving());
    EXPECT_TRUE(other.conversation->sending());
    ASSERT_EQ(authority.host.audioMethods(), std::vector<Method>{Method::grant});
    // 5: the authority's own press is busy at once and sends nothing.
    const auto own = authority.conversation->request(pressed());
    ASSERT_TRUE(own.isFinished());
    EXPECT_EQ(own.value(), TalkieBleStart::busy);
    settleAir();
    EXPECT_EQ(other.heardMethods(), std::vector<Method>{Method::grant});
}

TEST_F(TalkieBleConversationBedTest, AskingWithoutTokenOrWhileTheFloorIsTakenSendsNothing) {
    open(authority);
    open(other);
    settleAir();
    // Nobody listens yet: no token to speak into.
    for (auto* side : {&authority, &other}) {
        const auto asked = side->conversation->request(pressed());
        ASSERT_TRUE(asked.isFinished()) << side->name;
        EXPECT_EQ(asked.value(), TalkieBleStart::unavailable) << side->name;
    }
    settleAir();
    EXPECT_EQ(authority.heardMethods(), std::vector<Method>{Method::probe});
    EXPECT_EQ(other.heardMethods(), std::vector<Method>{Method::probe});
    // A press that has already ended asks for nothing.
    const auto released = other.conversation->request([] { return false; });
    ASSERT_TRUE(released.isFinished());
    EXPECT_EQ(released.value(), TalkieBleStart::withdrawn);

    authority.conversation->setListening(true);
    other.conversation->setListening(true);
    ASSERT_TRUE(advanceUntil([&] { return other.conversation->remoteReady(); }));
    settleAir();
    // Requesting: a second press while the first waits.
    const auto first = other.conversation->request(pressed());
    const auto second = other.conversation->request(pressed());
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(second.value(), TalkieBleStart::busy);
    EXPECT_EQ(outcome(first), TalkieBleStart::granted);
    settleAir();
    authority.heard.clear();
    other.heard.clear();
    // Speaking, and hearing: busy on both sides, and nothing on the air.
    for (auto* side : {&other, &authority}) {
        const auto asked = side->conversation->request(pressed());
        ASSERT_TRUE(asked.isFinished()) << side->name;
        EXPECT_EQ(asked.value(), TalkieBleStart::busy) << side->name;
    }
    settleAir();
    EXPECT_TRUE(authority.heard.empty());
    EXPECT_TRUE(other.heard.empty());
}

TEST_F(TalkieBleConversationBedTest, AnUnansweredRequestEndsUnavailableAndALateGrantIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(openListening());
    const auto authorityToken = *authority.conversation->listenerToken();
    // The authority captures its own speech: it may not listen, so it does
    // not answer.
    authority.host.listenable = false;
    authority.heard.clear();
    const auto asked = other.conversation->request(pressed());
    bed.timers().advance(milliseconds(999));
    EXPECT_FALSE(asked.isFinished());
    bed.timers().advance(milliseconds(1));
    ASSERT_TRUE(asked.isFinished());
    EXPECT_EQ(asked.value(), TalkieBleStart::unavailable);
    settleAir();
    ASSERT_EQ(authority.heardMethods(), (std::vector<Method>{Method::request, Method::cancel}));
    EXPECT_EQ(authority.heard[1].burst(), authority.heard[0].burst());
    EXPECT_TRUE(other.host.audio.empty());

    // The grant comes after all: it names the authority's token, not the
    // other side's, so nothing starts.
    TalkieBleSignalFields late;
    late.listener = authorityToken;
    late.burst = authority.heard[0].burst();
    sendRaw(authority, TalkieBleSignal(Method::grant, late));
    settleAir();
    EXPECT_FALSE(other.conversation->receiving());
    EXPECT_FALSE(other.conversation->sending());
    EXPECT_TRUE(other.host.audio.empty());
}

TEST_F(TalkieBleConversationBedTest, ASpentTokenNeedsAFreshListenAndLateAudioOfAFinishedBurstArrives) {
    ASSERT_NO_FATAL_FAILURE(openListening());
    const auto firstToken = *other.conversation->listenerToken();
    EXPECT_EQ(outcome(authority.conversation->request(pressed())), TalkieBleStart::granted);
    // The other side's token served this turn.
    EXPECT_FALSE(authority.conversation->remoteReady());
    const auto speaker = *authority.conversation->speaker();
    EXPECT_TRUE(outcome(authority.conversation->transmit(bedAudio(speaker, 0), milliseconds(600))));
    EXPECT_TRUE(outcome(authority.conversation->transmit(bedFinish(speaker), milliseconds(600))));
    EXPECT_FALSE(authority.conversation->sending());
    settleAir();
    EXPECT_EQ(other.host.audioMethods(), (std::vector<Method>{Method::grant, Method::audio, Method::finish}));
    EXPECT_FALSE(other.conversation->receiving());

    // A group that missed its slot lands after the finish: still heard.
    sendRaw(authority, bedAudio(speaker, 1));
    settleAir();
    EXPECT_EQ(other.host.audio.back().method(), Method::audio);
    EXPECT_EQ(other.host.audio.back().sequence(), 1);

    // The turn's end gave the authority a fresh token to speak into.
    ASSERT_TRUE(advanceUntil([&] { return authority.conversation->remoteReady(); }));
    EXPECT_NE(authority.conversation->remoteListener(), firstToken);
    EXPECT_EQ(outcome(authority.conversation->request(pressed())), TalkieBleStart::granted);
}

TEST_F(TalkieBleConversationBedTest, ARepeatedRequestGetsNoAnswer) {
    ASSERT_NO_FATAL_FAILURE(openListening());
    EXPECT_EQ(outcome(other.conversation->request(pressed())), TalkieBleStart::granted);
    const auto speaker = *other.conversation->speaker();
    settleAir();
    other.heard.clear();
    const auto changes = authority.host.changes;
    TalkieBleSignalFields turn;
    turn.listener = speaker.listener;
    turn.burst = speaker.burst;
    // The same request again, into the token the turn already spent.
    sendRaw(other, TalkieBleSignal(Method::request, turn));
    settleAir();
    EXPECT_TRUE(other.heard.empty());
    EXPECT_TRUE(authority.conversation->receiving());
    EXPECT_EQ(authority.host.changes, changes);
}

TEST_F(TalkieBleConversationBedTest, ClosingWhileSpeakingCancelsAndWhileListeningWithdraws) {
    ASSERT_NO_FATAL_FAILURE(openListening());
    EXPECT_EQ(outcome(other.conversation->request(pressed())), TalkieBleStart::granted);
    const auto speaker = *other.conversation->speaker();
    const auto authorityHeard = authority.heard.size();
    closeSide(other);
    settleAir();
    ASSERT_EQ(authority.heard.size(), authorityHeard + 2);
    // The speaker gave up its listener token and its turn.
    EXPECT_EQ(authority.heard[authorityHeard].method(), Method::withdraw);
    EXPECT_EQ(authority.heard[authorityHeard + 1].method(), Method::cancel);
    EXPECT_EQ(authority.heard[authorityHeard + 1].burst(), speaker.burst);
    EXPECT_FALSE(authority.conversation->receiving());
    EXPECT_EQ(authority.host.audio.back().method(), Method::cancel);
    EXPECT_FALSE(other.conversation->current());
    EXPECT_EQ(outcome(other.conversation->request(pressed())), TalkieBleStart::withdrawn);

    const auto token = *authority.conversation->listenerToken();
    other.heard.clear();
    closeSide(authority);
    settleAir();
    ASSERT_EQ(other.heardMethods(), std::vector<Method>{Method::withdraw});
    EXPECT_EQ(other.heard[0].listener(), token);
}

}  // namespace
}  // namespace ulvox::test
