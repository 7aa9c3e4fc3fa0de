// The router's area flags on the in-memory mesh: what a received flag must
// satisfy to be kept, its deadline, the 512-flag bound and its eviction in
// the flag's own commit, own flags once per target and four a minute,
// restoring at start, flags travelling their reach, and a flag following its
// post to a router that joins later.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/mesh/mesh_area_flags.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// The seed fills the first two key bytes, low byte first, so seeds from 0 to 65535 give different
// signing keys: 1000 becomes 0xe8, 0x03. The second private seed is the same for all of these
// identities.
std::shared_ptr<const MeshIdentity> flagTestIdentity(int seed) {
    Bytes signing(32, 7);
    signing[0] = static_cast<std::uint8_t>(seed & 0xff);
    signing[1] = static_cast<std::uint8_t>(seed >> 8);
    return std::make_shared<MeshIdentity>(MeshIdentity::fromPrivateSeeds(signing, Bytes(32, 9)));
}

// Counts up from zero to the first nonce that validWork accepts. The check takes both the target
// and the flagger, so a nonce is searched for again when either changes. The loop has no bound and
// ends only on success.
std::int64_t flagTestNonce(const std::string& target, const std::string& flagger) {
    std::int64_t nonce = 0;
    while (!AreaFlag::validWork(target, flagger, nonce)) ++nonce;
    return nonce;
}

bool flagTestHolds(const std::vector<AreaFlag>& flags, const std::string& id) {
    for (const auto& flag : flags) {
        if (flag.id == id) return true;
    }
    return false;
}

// Starts the tests with two connected routers, "a" and "b". Posts are planted straight into a
// router's tables, while flags mostly arrive as signed frames on the link, so they meet the same
// checks as real traffic.
class MeshAreaFlagsTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        mesh.addNode("a");
        mesh.addNode("b");
        run(mesh.startAll());
        run(mesh.connect("a", "b"));
        settle();
    }

    // The default reach of 3 matches the one in flagBody. The two have to agree, because a flag
    // whose reach differs from its post's is refused.
    ValueMap postBody(const std::string& id, std::int64_t reach = 3) const {
        return ValueMap{{"version", 4},
                        {"kind", "public"},
                        {"id", id},
                        {"profile", ValueMap{{"id", author->id()}, {"name", "Ana"}, {"identity", author->publicKeys()}}},
                        {"text", "news"},
                        {"alert", false},
                        {"reach", reach},
                        {"lifetimeMs", 3600000}};
    }

    // Keeps a post of another author at a node as if it had arrived.
    ValueMap retainPost(const std::string& node, const std::string& id, std::int64_t reach = 3,
                        std::chrono::milliseconds left = 1h) {
        const auto frame = MeshWire::sign(postBody(id, reach), *author);
        const MeshFrameKey key{author->id(), id};
        // The deadline comes from `left`, not from the body's lifetimeMs, so a post signed for an
        // hour can be planted with ten minutes to go. A flag's own deadline is later capped by it.
        router(node).frames().expiry().insert_or_assign(key, mesh.now() + left);
        router(node).frames().markSeen(key, mesh.now());
        EXPECT_TRUE(run(router(node).publicArea().retainPublic(id, frame, key, false)));
        return frame;
    }

    ValueMap flagBody(const MeshIdentity& flagger, const std::string& id, const std::string& target,
                      std::int64_t reach = 3, std::int64_t lifetimeMs = 3600000) {
        // The nonce is worked out for this flagger and target, so the body passes the proof check
        // unless a test alters it afterwards.
        return AreaFlagBody::build(id, flagger.id(), flagger.publicKeys(), target,
                                   flagTestNonce(target, flagger.id()), reach, lifetimeMs);
    }

    // A signed flag frame arriving at `to` from its neighbour `from`.
    void deliver(const std::string& from, const std::string& to, const MeshIdentity& flagger, const ValueMap& body,
                 std::int64_t hops = 0) {
        auto frame = MeshWire::sign(body, flagger);
        // Both fields are set after signing and the frame is still accepted, so the signature does
        // not cover them. Tests can therefore vary the hops without signing again.
        frame.set("hops", hops);
        frame.set("remainingMs", body.get("lifetimeMs").isNull() ? 60000 : body.get("lifetimeMs").asInteger());
        // The link is named from the receiver's side, so the order is `to`, then `from`.
        run(router(to).receive(mesh.linkId(to, from), MeshWire::encode(frame)));
    }

    InMemoryMeshStore& flagStore(const std::string& node) {
        // The cast is unchecked: it relies on the mesh giving its nodes InMemoryMeshStore objects
        // for flags. Another store type here would be undefined behaviour.
        return static_cast<InMemoryMeshStore&>(*mesh.node(node).stores.flags);
    }

    // Seed 40 is kept for the author of the posts. The flaggers in these tests use seeds from 51
    // up, so none of them flags a post of their own.
    std::shared_ptr<const MeshIdentity> author = flagTestIdentity(40);
};

TEST_F(MeshAreaFlagsTest, AReceivedFlagIsKeptOnlyWhenEveryCheckHolds) {
    retainPost("a", "post-1");
    retainPost("a", "post-2");
    int seed = 50;
    struct Case {
        const char* name;
        std::function<ValueMap(const MeshIdentity&)> body;
        std::int64_t hops;
        bool kept;
    };
    // With a reach of 3, two hops are kept and three are refused, so the hops must stay below the
    // reach. A refused case breaks one rule and leaves the rest sound, so a wrong result points at
    // that rule.
    const Case cases[] = {
        {"a sound flag", [&](const MeshIdentity& f) { return flagBody(f, "flag-ok", "post-1"); }, 0, true},
        {"two hops out, within the reach",
         [&](const MeshIdentity& f) { return flagBody(f, "flag-far", "post-1"); }, 2, true},
        {"beyond the reach", [&](const MeshIdentity& f) { return flagBody(f, "flag-beyond", "post-1"); }, 3, false},
        {"another reach than the post's",
         [&](const MeshIdentity& f) { return flagBody(f, "flag-reach", "post-1", 7); }, 0, false},
        {"an unknown target", [&](const MeshIdentity& f) { return flagBody(f, "flag-none", "post-9"); }, 0, false},
        {"the flagger's own name",
         [&](const MeshIdentity& f) {
             // The profile is replaced before deliver signs the body, so the signature is good and
             // only the name differs from the fixed "Ulvoxen".
             auto body = flagBody(f, "flag-name", "post-1");
             body.set("profile", ValueMap{{"id", f.id()}, {"name", "Ana"}, {"identity", f.publicKeys()}});
             return body;
         },
         0, false},
        {"a fourth profile key",
         [&](const MeshIdentity& f) {
             auto body = flagBody(f, "flag-keys", "post-1");
             // The name is the right one here; the additional key alone has to get the flag
             // refused.
             body.set("profile",
                      ValueMap{{"id", f.id()}, {"name", "Ulvoxen"}, {"identity", f.publicKeys()}, {"age", 30}});
             return body;
         },
         0, false},
        {"a proof for another flagger",
         [&](const MeshIdentity& f) {
             auto body = flagBody(f, "flag-proof", "post-1");
             std::int64_t nonce = 0;
             while (AreaFlag::validWork("post-1", f.id(), nonce)) ++nonce;
             body.set("nonce", nonce);
             return body;
         },
         0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeds 51 to 58, a new flagger for each case. With a shared one, the flags after the
        // first kept flag on "post-1" would be refused as repeats, whatever the case meant to
        // test.
        const auto flagger = flagTestIdentity(++seed);
        const auto body = c.body(*flagger);
        deliver("b", "a", *flagger, body, c.hops);
        EXPECT_EQ(flagTestHolds(router("a").areaFlags(), body.get("id").asText()), c.kept);
        // The store is checked beside the list in memory, since a refused flag left on disk could
        // come back at the next start.
        EXPECT_EQ(flagStore("a").contains(body.get("id").asText()), c.kept);
    }

    // One flag per flagger and target; the same flagger may flag another post.
    // (Past the link's window of eight flags a minute first.)
    mesh.advance(61s);
    const auto flagger = flagTestIdentity(90);
    deliver("b", "a", *flagger, flagBody(*flagger, "first", "post-1"));
    // It has a new id but the same flagger and target as "first", so repeats are recognised by
    // that pair and not by the id.
    deliver("b", "a", *flagger, flagBody(*flagger, "again", "post-1"));
    deliver("b", "a", *flagger, flagBody(*flagger, "other", "post-2"));
    const auto flags = router("a").areaFlags();
    EXPECT_TRUE(flagTestHolds(flags, "first"));
    EXPECT_FALSE(flagTestHolds(flags, "again"));
    EXPECT_TRUE(flagTestHolds(flags, "other"));
    EXPECT_EQ(flags.back().link, mesh.linkId("a", "b"));
}

TEST_F(MeshAreaFlagsTest, AFlagLivesNoLongerThanItsPost) {
    retainPost("a", "short", 3, 10min);
    const auto flagger = flagTestIdentity(60);
    deliver("b", "a", *flagger, flagBody(*flagger, "flag-short", "short", 3, 3600000));
    const auto flags = router("a").areaFlags();
    ASSERT_EQ(flags.size(), 1u);
    // The flag asks for an hour and its post has ten minutes left, so the earlier of the two
    // deadlines wins.
    EXPECT_EQ(flags.front().deadline, mesh.now() + 10min);
    // The tick removes it with its post.
    mesh.advance(10min + 2s);
    EXPECT_TRUE(router("a").areaFlags().empty());
    EXPECT_FALSE(flagStore("a").contains("flag-short"));
}

TEST_F(MeshAreaFlagsTest, The513thFlagEvictsTheOldest) {
    const auto frame = retainPost("a", "crowded");
    auto& flags = router("a").flags();
    // Calls retainFlag directly, so the link's limit of eight flags a minute does not stand in the
    // way of filling the board. `current` is the guard asked about the write; an empty one means
    // unguarded.
    auto retain = [&](int serial, std::function<bool()> current) {
        // These seeds run past 255, which is why flagTestIdentity spreads the seed over two bytes.
        // With one byte, flaggers would repeat and their flags on the same post would be refused.
        const auto flagger = flagTestIdentity(1000 + serial);
        const auto body = flagBody(*flagger, "f" + std::to_string(serial), "crowded");
        auto signed_ = MeshWire::sign(body, *flagger);
        return run(flags.retainFlag(signed_, body, "link", mesh.now() + 30min, std::move(current)));
    };
    // Fills the board with f0 to f511. All of them get a 30 minute deadline, so f0 is the oldest
    // by having been written first.
    for (int serial = 0; serial < 512; ++serial) ASSERT_TRUE(retain(serial, {}));
    ASSERT_EQ(flags.size(), 512u);

    // A refused guarded write keeps the oldest: its eviction is part of the
    // same commit.
    EXPECT_FALSE(retain(512, [] { return false; }));
    EXPECT_TRUE(flagStore("a").contains("f0"));
    EXPECT_EQ(flags.size(), 512u);

    // Now the guard holds, and one commit drops f0 and adds f513. The refused f512 left nothing
    // behind, so the count stays at 512.
    EXPECT_TRUE(retain(513, [] { return true; }));
    EXPECT_FALSE(flagStore("a").contains("f0"));
    EXPECT_FALSE(flagTestHolds(router("a").areaFlags(), "f0"));
    EXPECT_TRUE(flagStore("a").contains("f513"));
    EXPECT_EQ(flagStore("a").size(), 512u);

    // Unguarded, the oldest goes before the write.
    EXPECT_TRUE(retain(514, {}));
    // With f0 gone, f1 was the next oldest.
    EXPECT_FALSE(flagStore("a").contains("f1"));
    EXPECT_EQ(flags.size(), 512u);
    EXPECT_EQ(flagStore("a").size(), 512u);
}

TEST_F(MeshAreaFlagsTest, OwnFlagsOncePerTargetAndFourAMinute) {
    for (int serial = 0; serial < 6; ++serial) retainPost("a", "own-" + std::to_string(serial));
    run(router("a").flagPublic("own-0"));
    // Flagging the same post again is not an error. It adds no flag and, as the tap shows below,
    // sends no second frame.
    run(router("a").flagPublic("own-0"));
    settle();
    ASSERT_EQ(router("a").areaFlags().size(), 1u);
    const auto flag = router("a").areaFlags().front();
    EXPECT_EQ(flag.link, AreaFlag::kLocalLink);
    EXPECT_EQ(flag.flagger.name, "Ulvoxen");
    EXPECT_EQ(mesh.tap("a", "b").framesByKind.at("areaFlag"), 1u);
    // Nothing to flag: no error, no flag.
    run(router("a").flagPublic("missing"));
    // Together with own-0 these make four flags in the minute. The repeated own-0 and the missing
    // post used up no place, otherwise own-3 would already hit the limit.
    for (int serial = 1; serial < 4; ++serial) run(router("a").flagPublic("own-" + std::to_string(serial)));
    expectTaskError<StateError>(router("a").flagPublic("own-4"), "Flag rate limit");
    mesh.advance(61s);
    run(router("a").flagPublic("own-5"));
    // Five are own-0 to own-3 and own-5. The refused own-4 left no flag, although its post was
    // there.
    EXPECT_EQ(router("a").areaFlags().size(), 5u);
}

TEST_F(MeshAreaFlagsTest, RestartKeepsValidSavedFlagsAndRemovesInvalidOnes) {
    retainPost("a", "kept-post");
    const auto flagger = flagTestIdentity(70);
    deliver("b", "a", *flagger, flagBody(*flagger, "saved", "kept-post"));
    ASSERT_TRUE(flagStore("a").contains("saved"));

    const auto other = flagTestIdentity(71);
    auto tampered = MeshWire::sign(flagBody(*other, "tampered", "kept-post"), *other);
    // The signature comes from the same key but over a body with another target, so it is well
    // formed and simply does not match this content.
    tampered.set("signature", MeshWire::sign(flagBody(*other, "tampered", "elsewhere"), *other).get("signature"));
    tampered.set("_localDeadline", isoTimeText(mesh.now() + 30min));
    // Written straight into the store, past the checks made on arrival, so the restart is the
    // first time the router meets it.
    flagStore("a").seed("tampered", MeshWire::storedText(tampered));
    const auto third = flagTestIdentity(72);
    auto overlong = MeshWire::sign(flagBody(*third, "overlong", "kept-post", 3, 60000), *third);
    // The signature is good, but the saved deadline is 30 minutes away while the signed lifetime
    // is only 60000 ms. A restored flag must not outlive what its flagger signed.
    overlong.set("_localDeadline", isoTimeText(mesh.now() + 30min));
    flagStore("a").seed("overlong", MeshWire::storedText(overlong));

    run(mesh.restart("a"));
    const auto flags = router("a").areaFlags();
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags.front().id, "saved");
    // The link it arrived on is not restored; a marker stands in its place, so code that compares
    // links must allow for it.
    EXPECT_EQ(flags.front().link, AreaFlag::kRestoredLink);
    EXPECT_TRUE(flagStore("a").contains("saved"));
    // Invalid entries are deleted from the store, not just skipped, so they do not return at the
    // next start.
    EXPECT_FALSE(flagStore("a").contains("tampered"));
    EXPECT_FALSE(flagStore("a").contains("overlong"));
}

TEST_F(MeshAreaFlagsTest, OfferedFlagsAreRequestedOnceTheirPostIsHere) {
    const std::string kOfferedFlag = "offeredflag-0123456789ab";
    const std::string kLatePost = "latepost-0123456789abcde";
    const auto link = mesh.linkId("b", "a");
    auto& area = router("b").publicArea();
    const auto requests = [&] {
        const auto& byKind = mesh.tap("b", "a").framesByKind;
        const auto found = byKind.find("areaRequest");
        // The tap has no entry for a kind until a frame of it is written, so at() would throw here
        // where zero is meant.
        return found == byKind.end() ? std::size_t{0} : found->second;
    };
    // The inventory names the flag and, in flagPosts, the post it belongs to. Without that post
    // "b" could not keep the flag, so it remembers the pair for this link and does not ask yet.
    run(area.receivePublicControl(
        link, ValueMap{{"kind", "areaInventory"}, {"ids", Value::List{kOfferedFlag}}, {"flagPosts", ValueMap{{kOfferedFlag, kLatePost}}}},
        0));
    settle();
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(area.offeredFlagPosts().at(link).size(), 1u);
    // The post arrives from the same neighbour.
    auto frame = MeshWire::sign(postBody(kLatePost), *author);
    frame.set("remainingMs", 3600000);
    run(router("b").receive(link, MeshWire::encode(frame)));
    settle();
    EXPECT_EQ(requests(), 1u);
    // The pair is dropped once the flag has been asked for. The link's own entry stays, now empty,
    // which is why at() still works.
    EXPECT_TRUE(area.offeredFlagPosts().at(link).empty());
}

TEST_F(MeshAreaFlagsTest, AnOfferedFlagIsAskedForWhateverAnotherSenderSignedUnderItsId) {
    const std::string kPost = "keptpost-0123456789abcde";
    retainPost("b", kPost);
    const auto link = mesh.linkId("b", "a");
    const auto flagger = flagTestIdentity(51);
    const auto forger = flagTestIdentity(52);
    const auto requests = [&] {
        const auto& byKind = mesh.tap("b", "a").framesByKind;
        const auto found = byKind.find("areaRequest");
        return found == byKind.end() ? std::size_t{0} : found->second;
    };
    // What "b" knows of the flag's id before the offer comes.
    enum class Known { nothing, anotherSendersFrame, theFlag };
    struct Case {
        const char* name;
        Known known;
        bool requested;
    };
    const Case cases[] = {
        {"a flag never seen", Known::nothing, true},
        {"another sender's frame under the flag's id", Known::anotherSendersFrame, true},
        {"the flag itself, kept", Known::theFlag, false},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The serial gives each case an id of its own, so a mark or flag from an earlier case
        // cannot decide a later one.
        const std::string flagId = "offeredflag-" + std::to_string(++serial) + "0123456789a";
        if (c.known == Known::anotherSendersFrame) {
            // Seen marks are keyed by sender and id together. This one belongs to the forger, so
            // it must not stop "b" from asking for the real flag under the same id.
            router("b").frames().markSeen(MeshFrameKey{forger->id(), flagId}, mesh.now());
        } else if (c.known == Known::theFlag) {
            deliver("a", "b", *flagger, flagBody(*flagger, flagId, kPost));
            ASSERT_TRUE(flagTestHolds(router("b").areaFlags(), flagId));
        }
        // The tap's counts add up over the cases, so the difference is compared.
        const auto before = requests();
        run(router("b").publicArea().receivePublicControl(
            link, ValueMap{{"kind", "areaInventory"}, {"ids", Value::List{flagId}}, {"flagPosts", ValueMap{{flagId, kPost}}}},
            0));
        settle();
        EXPECT_EQ(requests(), before + (c.requested ? 1 : 0));
    }
}

class MeshFlagTravelTest : public InMemoryMeshTest {};

TEST_F(MeshFlagTravelTest, AFlagTravelsItsPostsReach) {
    run(mesh.line(5));
    ASSERT_TRUE(mesh.bootstrap());
    const auto post = run(router("n0").publish("crossing closed", false));
    settle();
    run(router("n0").flagPublic(post.id));
    settle();
    // On a line, n3 is three hops from n0 and n4 is four. The flag gets as far as n3 and no
    // further.
    for (const auto* name : {"n0", "n1", "n2", "n3"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(router(name).areaFlags().size(), 1u);
    }
    EXPECT_TRUE(router("n4").areaFlags().empty());
}

TEST_F(MeshFlagTravelTest, AFlagFollowsItsPostToARouterThatJoinsLater) {
    mesh.addNode("a");
    mesh.addNode("b");
    run(mesh.startAll());
    const auto post = run(router("a").publish("road blocked", false));
    // Post and flag are both made while "a" has no neighbour, so "b" can only learn of them from
    // what "a" offers after the connection.
    run(router("a").flagPublic(post.id));
    run(mesh.connect("a", "b"));
    ASSERT_TRUE(mesh.runUntil([&] { return !router("b").areaFlags().empty(); }, 60s));
    EXPECT_EQ(router("b").publicHistory().size(), 1u);
    EXPECT_EQ(router("b").areaFlags().front().target, post.id);
    EXPECT_EQ(router("b").areaFlags().front().link, mesh.linkId("b", "a"));
}

}  // namespace
}  // namespace ulvox::test
