/*
 * Checks the limits that decide whether the mesh router takes a frame: rate windows per sender,
 * bytes and frames per link, tables of transient frames, the limited mode filter and deposits held
 * for relay. The tests call the router's admissions directly and move time by adding to
 * clockShift, so a window's edge can be hit to the millisecond. Some answers depend on the
 * router's queue: a relay deposit counts while its frame is queued, and a receipt is judged by the
 * frame it answers. Those tests therefore fill the queue themselves.
 */
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/text_and_values.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class MeshAdmissionsTest : public MeshRouterTest {
protected:
    MeshAdmissions& admissions() { return router->admissions(); }
};

TEST_F(MeshAdmissionsTest, RateWindowsAndTheirEdges) {
    struct Case {
        const char* name;
        bool alert;
        std::optional<std::size_t> maximum;
        std::size_t accepted;
        std::chrono::seconds window;
    };
    // Without a maximum the defaults apply, 4 posts in 60 seconds or 3 alerts in 600; a given
    // maximum replaces the count. Every row has its own key, so no row uses up another's window.
    const std::vector<Case> cases{
        {"posts", false, std::nullopt, 4, 60s},
        {"alerts", true, std::nullopt, 3, 600s},
        {"leave", false, 8, 8, 60s},
        {"link", false, 24, 24, 60s},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string key = std::string("k:") + entry.name;
        const auto started = now();
        for (std::size_t i = 0; i < entry.accepted; ++i) {
            EXPECT_TRUE(admissions().claimPublicRate(key, entry.alert, entry.maximum));
        }
        EXPECT_FALSE(admissions().claimPublicRate(key, entry.alert, entry.maximum));
        // A refusal records nothing: the wait does not grow.
        clockShift += entry.window - 1ms;
        // Still refused one millisecond before the window ends, and accepted at exactly its end.
        // For posts that is 59.999 and 60 seconds after the first claim.
        EXPECT_FALSE(admissions().claimPublicRate(key, entry.alert, entry.maximum));
        clockShift += 1ms;
        EXPECT_EQ(now() - started, entry.window);
        EXPECT_TRUE(admissions().claimPublicRate(key, entry.alert, entry.maximum));
        clockShift = {};
    }
}

TEST_F(MeshAdmissionsTest, AlertsAndPostsOfOneSenderHaveTheirOwnWindows) {
    // The same sender name is used for both kinds, and three alerts take nothing from the four
    // posts.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(admissions().claimPublicRate("sender", true));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(admissions().claimPublicRate("sender", false));
    EXPECT_FALSE(admissions().claimPublicRate("sender", true));
    EXPECT_FALSE(admissions().claimPublicRate("sender", false));
}

TEST_F(MeshAdmissionsTest, TheOldestOfMoreThan1024KeysIsEvicted) {
    auto& rates = admissions().publicRates();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(admissions().claimPublicRate("first", false));
    ASSERT_FALSE(admissions().claimPublicRate("first", false));
    // Adds 1023 keys to "first", which makes 1024 and fills the table without evicting anything.
    for (int i = 1; i < 1024; ++i) ASSERT_TRUE(admissions().claimPublicRate(test::numbered("k", i), false));
    EXPECT_EQ(rates.keyCount(), 1024u);
    EXPECT_TRUE(rates.hasKey("first:post"));
    ASSERT_TRUE(admissions().claimPublicRate("k1024", false));
    EXPECT_EQ(rates.keyCount(), 1024u);
    EXPECT_FALSE(rates.hasKey("first:post"));
    // The evicted key lost its history with its place, so it is accepted again although no time
    // has passed.
    EXPECT_TRUE(admissions().claimPublicRate("first", false));
}

TEST_F(MeshAdmissionsTest, TransientBytesAndFramesPerLink) {
    ManualMeshLink link;
    run(router->addLink("lan:a", link.writers()));
    run(router->addLink("lan:b", link.writers()));
    // 94208 bytes is the limit per link. After 94108 bytes a claim of 101 would make 94209 and is
    // refused without being charged, so the claim of 100 still fits exactly.
    EXPECT_TRUE(admissions().claimTransientIngress("lan:a", 94208 - 100));
    EXPECT_FALSE(admissions().claimTransientIngress("lan:a", 101));
    EXPECT_TRUE(admissions().claimTransientIngress("lan:a", 100));
    EXPECT_FALSE(admissions().claimTransientIngress("lan:a", 1));
    // These frames total 120 bytes, far below the byte limit, so it is the count of 120 that stops
    // the next one.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(admissions().claimTransientIngress("lan:b", 1));
    EXPECT_FALSE(admissions().claimTransientIngress("lan:b", 1));
    clockShift += 60s;
    EXPECT_TRUE(admissions().claimTransientIngress("lan:b", 94208));
    router->removeLink("lan:a");
    admissions().claimTransientIngress("lan:b", 0);
    EXPECT_EQ(admissions().transientEntries("lan:a"), 0u);
}

TEST_F(MeshAdmissionsTest, EphemeralAdmissionsUntilTheirTimeAtMost512) {
    const MeshFrameKey first{"s", "0"};
    EXPECT_TRUE(admissions().admitTransient(first, now() + 10s));
    EXPECT_FALSE(admissions().admitTransient(first, now() + 10s));
    // With the first frame this makes 512 entries. The first ends after 10 seconds and the others
    // after 20, so one place comes free early.
    for (int i = 1; i < 512; ++i) ASSERT_TRUE(admissions().admitTransient({"s", std::to_string(i)}, now() + 20s));
    EXPECT_FALSE(admissions().admitTransient({"s", "512"}, now() + 20s));
    // Voice admissions are a table of their own.
    EXPECT_TRUE(admissions().admitVoiceTransient(first, now() + 10s));
    clockShift += 10s;
    // At exactly its end time the first entry no longer counts, so the same key is admitted again.
    // It takes the only free place, and frame 512 is still refused.
    EXPECT_TRUE(admissions().admitTransient(first, now() + 20s));
    EXPECT_FALSE(admissions().admitTransient({"s", "512"}, now() + 20s));
}

TEST_F(MeshAdmissionsTest, LimitedModeFilter) {
    const auto owner = std::make_shared<int>(1);
    const auto before = std::make_shared<int>(0);
    const auto alias = meshTestIdentity(0x72);
    // Frames to this alias now count as addressed to this device.
    aliases.push_back(alias);
    auto sent = meshTestFrame(*self, "data", "sent");
    // A receipt is accepted by the owner its frame was sent under: "sent" belongs to the current
    // one, "old" to an earlier one. "direct" has no frame in the queue, just an awaited receipt.
    sent.limitedOwner = owner;
    router->queue().frames().assign(sent.key, sent);
    auto old = meshTestFrame(*self, "data", "old");
    old.limitedOwner = before;
    router->queue().frames().assign(old.key, old);
    router->queue().awaitDirectReceipt(MeshFrameKey{self->id(), "direct"}, "ble:x", owner);
    const std::string me = self->id();
    struct Case {
        const char* name;
        ValueMap body;
        bool accepted;
    };
    // The bulk and large rows differ from "data to me" in one field, so that field alone causes
    // the refusal.
    const std::vector<Case> cases{
        {"presence", ValueMap{{"kind", "presence"}}, true},
        {"leave", ValueMap{{"kind", "leave"}}, true},
        {"data to me", ValueMap{{"kind", "data"}, {"to", me}}, true},
        {"data to an alias", ValueMap{{"kind", "data"}, {"to", alias->id()}}, true},
        {"transient to me", ValueMap{{"kind", "transientData"}, {"to", me}}, true},
        {"data to another", ValueMap{{"kind", "data"}, {"to", std::string(64, 'f')}}, false},
        {"bulk data", ValueMap{{"kind", "data"}, {"to", me}, {"bulk", true}}, false},
        {"large data", ValueMap{{"kind", "data"}, {"to", me}, {"large", true}}, false},
        {"receipt of this mode", ValueMap{{"kind", "receipt"}, {"to", me}, {"ack", "sent"}}, true},
        {"direct receipt", ValueMap{{"kind", "receipt"}, {"to", me}, {"ack", "direct"}}, true},
        {"receipt from before", ValueMap{{"kind", "receipt"}, {"to", me}, {"ack", "old"}}, false},
        {"receipt of nothing", ValueMap{{"kind", "receipt"}, {"to", me}, {"ack", "none"}}, false},
        {"public", ValueMap{{"kind", "public"}, {"to", me}}, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(admissions().acceptLimitedFrame(entry.body, owner), entry.accepted);
    }
}

TEST_F(MeshAdmissionsTest, RelayDepositsPerContactAndPerStranger) {
    const auto contact = meshTestIdentity(0x80);
    const auto stranger = meshTestIdentity(0x82);
    contacts.emplace_back(contact->id(), "contact-1");
    const auto deposit = [&](const MeshIdentity& sender, const std::string& id, std::int64_t lifetime = 3600000) {
        auto frame = meshTestFrame(sender, "data", id, lifetime, ValueMap{{"to", "x"}});
        const bool admitted = admissions().admitRelayDeposit(frame.key, MeshWire::body(frame.map));
        // An admitted frame has to enter the queue, or its deposit would not go on counting
        // against the sender.
        if (admitted) router->queue().frames().assign(frame.key, frame);
        return admitted;
    };
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(deposit(*contact, test::numbered("c", i)));
    EXPECT_FALSE(deposit(*contact, "c5"));
    EXPECT_TRUE(deposit(*stranger, "s0"));
    EXPECT_TRUE(deposit(*stranger, "s1"));
    EXPECT_FALSE(deposit(*stranger, "s2"));
    // The stranger already holds two deposits, yet a frame with a lifetime of one minute passes,
    // as does one of the device's own. Neither is counted as a deposit.
    EXPECT_TRUE(deposit(*stranger, "short", 60000));
    EXPECT_TRUE(deposit(*self, "mine"));
    // A deposit ends once its frame left the queue.
    router->queue().frames().erase(MeshFrameKey{stranger->id(), "s0"});
    EXPECT_TRUE(deposit(*stranger, "s2"));
    // Five from the contact plus s1 and s2 from the stranger.
    EXPECT_EQ(admissions().relayDeposits().size(), 7u);
}

TEST_F(MeshAdmissionsTest, AllStrangersTogetherHold256Deposits) {
    const auto depositOf = [&](std::uint8_t seed, const std::string& id) {
        const auto stranger = meshTestIdentity(seed);
        auto frame = meshTestFrame(*stranger, "data", id, 3600000);
        const bool admitted = admissions().admitRelayDeposit(frame.key, MeshWire::body(frame.map));
        if (admitted) router->queue().frames().assign(frame.key, frame);
        return admitted;
    };
    // Seeds 0x20 to 0x9f give 128 strangers with two deposits each, 256 in all, and none goes over
    // its own limit of two. The seed 0xf0 is thus a new sender, refused because of the total.
    for (int i = 0; i < 128; ++i) {
        const auto seed = static_cast<std::uint8_t>(0x20 + i);
        ASSERT_TRUE(depositOf(seed, "a"));
        ASSERT_TRUE(depositOf(seed, "b"));
    }
    EXPECT_FALSE(depositOf(0xf0, "a"));
    // As a contact the same sender is outside the strangers' total, and the frame refused a moment
    // ago is admitted.
    contacts.emplace_back(meshTestIdentity(0xf0)->id(), "contact");
    EXPECT_TRUE(depositOf(0xf0, "a"));
}

}  // namespace
}  // namespace ulvox::test
