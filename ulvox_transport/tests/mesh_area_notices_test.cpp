// The router's notice board: publishing and withdrawing own notices under the
// notice epoch, the rotating inventory per notice link, requests answered
// only for what was offered, the six-hop limit, restarts, and boards staying
// in step across a cut and a heal.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_area_notices.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/area_notice_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Holds the helpers shared by the notice tests. It adds no nodes itself, so a test builds the mesh
// it needs first.
class MeshAreaNoticesTest : public InMemoryMeshTest {
protected:
    MeshAreaNotices& notices(const std::string& node) { return *router(node).areaNoticeBoard(); }

    // Publishes under a guard that holds throughout. The three day lifetime is where the 72 hour
    // deadlines in the tests come from.
    AreaNotice publish(const std::string& node, const std::string& title = "Lost cat") {
        return run(router(node).publishNotice(noticeTestContent(NoticeLifetime::threeDays, title), [] { return true; }));
    }

    // A notice of another author kept at a node as if it had arrived.
    ValueMap keepForeign(const std::string& node, const MeshIdentity& author, int n, std::int64_t hops = 1) {
        const auto body = noticeTestBody(author, noticeTestId(n));
        const auto frame = noticeTestFrame(author, body, hops);
        // Goes to the board itself and not through the router's receive, so no link takes part.
        // The parse result is dereferenced unchecked, so the body has to be a valid notice.
        const auto kept = run(notices(node).board().retain(frame, *AreaNoticeEnvelope::tryParse(body),
                                                           PeerProfile::fromJson(noticeTestProfile(author)),
                                                           mesh.now(), mesh.now() + 72h, [] { return true; }));
        EXPECT_TRUE(kept);
        return frame;
    }

    std::size_t written(const std::string& from, const std::string& to, const std::string& kind) {
        const auto& byKind = mesh.tap(from, to).framesByKind;
        const auto found = byKind.find(kind);
        // A kind with no frames yet has no entry in the map and counts as zero.
        return found == byKind.end() ? 0 : found->second;
    }

    bool holds(const std::string& node, const std::string& id) {
        for (const auto& notice : router(node).areaNotices()) {
            if (notice.id == id) return true;
        }
        return false;
    }

    std::vector<std::shared_ptr<const MeshIdentity>> authors = {noticeTestIdentity(40), noticeTestIdentity(41),
                                                                noticeTestIdentity(42), noticeTestIdentity(43),
                                                                noticeTestIdentity(44), noticeTestIdentity(45)};
};

// The router has to have an epoch, the caller's guard has to hold, and the epoch must be the same
// after signing as before it. The steps below break these one at a time.
TEST_F(MeshAreaNoticesTest, PublicationNeedsTheEpochThroughoutAndItsRate) {
    mesh.addNode("a");
    run(mesh.start("a"));
    auto& node = mesh.node("a");

    node.noticeRevision.reset();
    expectTaskError<StateError>(router("a").publishNotice(noticeTestContent(), [] { return true; }),
                                MeshAreaNotices::kPublicationUnavailable);
    node.noticeRevision = 1;
    expectTaskError<StateError>(router("a").publishNotice(noticeTestContent(), [] { return false; }),
                                MeshAreaNotices::kPublicationUnavailable);

    // The policy changes while the notice is being signed.
    int asked = 0;
    // The guard moves the epoch from 1 to 2 the first time it is asked, yet still answers true.
    // Only a second look at the epoch can catch this, and the error is the retired one, not the
    // unavailable one.
    expectTaskError<StateError>(router("a").publishNotice(noticeTestContent(),
                                                          [&] {
                                                              if (++asked == 1) node.noticeRevision = 2;
                                                              return true;
                                                          }),
                                MeshAreaNotices::kPublicationRetired);
    EXPECT_TRUE(router("a").areaNotices().empty());

    // Three more pass the window of four a minute; the fifth does not.
    for (int i = 0; i < 3; ++i) publish("a", "Notice " + std::to_string(i));
    expectTaskError<StateError>(router("a").publishNotice(noticeTestContent(), [] { return true; }),
                                MeshAreaNotices::kPublicationUnavailable);
    mesh.advance(61s);
    const auto notice = publish("a");
    EXPECT_TRUE(notice.own);
    EXPECT_EQ(notice.deadline, notice.receivedAt + 72h);
    // Three from the loop and one after the minute had passed; the retired and the refused notices
    // left nothing on the board.
    EXPECT_EQ(router("a").areaNotices().size(), 4u);
}

TEST_F(MeshAreaNoticesTest, OnlyOwnLiveNoticesAreWithdrawnAndTheWithdrawalTravels) {
    run(mesh.line(2));
    ASSERT_TRUE(mesh.bootstrap());
    // Notices pass only over links that both sides have opened for them, so this is checked before
    // anything is published.
    ASSERT_EQ(router("n0").activeNoticeLinkIds(), std::set<std::string>{mesh.linkId("n0", "n1")});
    const auto own = publish("n0");
    mesh.advance(2s);
    ASSERT_TRUE(holds("n1", own.id));
    // Being own is a matter of the router that holds the copy: the same notice is own at n0 and
    // not at n1.
    EXPECT_FALSE(router("n1").areaNotices().front().own);

    expectTaskError<StateError>(router("n1").withdrawNotice(own.id, [] { return true; }),
                                MeshAreaNotices::kWithdrawalUnavailable);
    // A guard that fails leaves the notice in place, which is why the withdrawal after it can
    // still succeed.
    expectTaskError<StateError>(router("n0").withdrawNotice(own.id, [] { return false; }),
                                MeshAreaNotices::kWithdrawalUnavailable);
    run(router("n0").withdrawNotice(own.id, [] { return true; }));
    mesh.advance(2s);
    EXPECT_FALSE(holds("n0", own.id));
    EXPECT_FALSE(holds("n1", own.id));
    // The notice is no longer live, so withdrawing it again is an error and not a silent success.
    expectTaskError<StateError>(router("n0").withdrawNotice(own.id, [] { return true; }),
                                MeshAreaNotices::kWithdrawalUnavailable);
}

class MeshNoticeInventoryTest : public MeshAreaNoticesTest {
protected:
    // "b" greets "a" but never hears anything, so only the test answers.
    void SetUp() override {
        MeshAreaNoticesTest::SetUp();
        mesh.addNode("a");
        mesh.addNode("b");
        run(mesh.start("a"));
        run(mesh.start("b"));
        // Replaced before the two are connected, so "b" drops even the first frames from "a". A
        // working "b" would send requests of its own and spoil the counts.
        mesh.node("b").receive = [](InMemoryMesh::Node&, std::string, Bytes) -> QCoro::Task<void> { co_return; };
    }
    void connect() {
        run(mesh.connect("a", "b"));
        mesh.advance(2s);
        // A failed ASSERT leaves only this helper, and the calling test carries on. The two
        // seconds before it give the greeting from "b" time to arrive.
        ASSERT_TRUE(notices("a").noticeLinkReady(link));
    }
    // A reference to the router's live state, so tests can change it as well as read it. at()
    // throws if the link is not there, so connect() has to come first.
    MeshNoticeLinkState& state() { return *router("a").links().noticeLinks().at(link).state; }
    // Plays the part of "b" by handing a control message straight to the board of "a". An empty
    // `sender` stands for the id of "b".
    void control(const std::string& kind, const std::vector<std::string>& ids, std::string sender = {}) {
        Value::List list;
        for (const auto& id : ids) list.emplace_back(id);
        run(notices("a").receiveNoticeControl(link, ValueMap{{"kind", kind}, {"ids", list}},
                                              sender.empty() ? identity("b").id() : sender, 0));
        settle();
    }

    const std::string link = "lan:b";
};

TEST_F(MeshNoticeInventoryTest, ThirtyNoticesAreOfferedTwentyFourThenSixThenANewCycle) {
    // Five notices for each of the six authors, as i / 5 runs from 0 to 5. They are kept before
    // connecting, so the first inventory already has all 30 to choose from.
    for (int i = 0; i < 30; ++i) keepForeign("a", *authors[static_cast<std::size_t>(i / 5)], i);
    connect();
    EXPECT_EQ(written("a", "b", "noticeInventory"), 1u);
    EXPECT_EQ(state().lastOffered.size(), 24u);
    // A copy, because the next inventory changes the set that is compared with it.
    const auto first = state().lastOffered;
    mesh.advance(30s);
    EXPECT_EQ(written("a", "b", "noticeInventory"), 1u) << "one a minute";
    mesh.advance(30s);
    EXPECT_EQ(written("a", "b", "noticeInventory"), 2u);
    // 30 notices less the 24 already offered leave 6, and none of them may be a repeat.
    ASSERT_EQ(state().lastOffered.size(), 6u);
    for (const auto& id : state().lastOffered) EXPECT_FALSE(first.contains(id));
    mesh.advance(60s);
    EXPECT_EQ(written("a", "b", "noticeInventory"), 3u);
    EXPECT_EQ(state().lastOffered, first) << "a new cycle starts from the oldest";
}

TEST_F(MeshNoticeInventoryTest, RequestsAreAnsweredOnlyForWhatWasLastOfferedAndOnce) {
    const auto offered = keepForeign("a", *authors[0], 1);
    connect();
    // Kept after the first inventory went out, so it is on the board but not among the ids last
    // offered.
    const auto unoffered = keepForeign("a", *authors[0], 2);
    const auto id = MeshWire::body(offered).get("id").asText();
    const auto later = MeshWire::body(unoffered).get("id").asText();
    control("noticeRequest", {later});
    EXPECT_EQ(written("a", "b", "notice"), 0u) << "never offered";
    // The id was offered, but the sender is "a" itself. The refusal must not use up the offer,
    // since the next request is answered.
    control("noticeRequest", {id}, identity("a").id());
    EXPECT_EQ(written("a", "b", "notice"), 0u) << "another sender than the link's neighbour";
    // The same id twice in one list is still answered with a single notice.
    control("noticeRequest", {id, id});
    EXPECT_EQ(written("a", "b", "notice"), 1u);
    control("noticeRequest", {id});
    EXPECT_EQ(written("a", "b", "notice"), 1u) << "answered once";
}

TEST_F(MeshNoticeInventoryTest, AnInventoryIsAnsweredOnlyWhileTheEpochHolds) {
    connect();
    const auto unknown = noticeTestId(77);
    // The link was opened under epoch 1. Once the router moves to 2, the link no longer counts as
    // active, though it is still connected.
    mesh.node("a").noticeRevision = 2;
    EXPECT_TRUE(router("a").activeNoticeLinkIds().empty());
    control("noticeInventory", {unknown});
    EXPECT_EQ(written("a", "b", "noticeRequest"), 0u);
    keepForeign("a", *authors[0], 1);
    // Clears the wait between inventories, so that the epoch alone can be what holds this one
    // back.
    state().nextInventoryAt.reset();
    run(notices("a").sendNoticeInventory(link));
    settle();
    EXPECT_EQ(written("a", "b", "noticeInventory"), 0u) << "nothing offered to a link of another epoch";

    // Back to the link's epoch before the neighbour announced itself again.
    mesh.node("a").noticeRevision = 1;
    // One bad id spoils the whole list: the good id beside it is not asked for either.
    control("noticeInventory", {unknown, "not-an-inventory-id"});
    EXPECT_EQ(written("a", "b", "noticeRequest"), 0u) << "a malformed list counts as none";
    // The same id alone is now requested, so the two ignored inventories did not mark it as asked
    // for.
    control("noticeInventory", {unknown});
    EXPECT_EQ(written("a", "b", "noticeRequest"), 1u);
}

TEST_F(MeshNoticeInventoryTest, AnOfferedNoticeIsAskedForWhateverAnotherSenderSignedUnderItsId) {
    connect();
    const auto forger = noticeTestIdentity(60);
    struct Case {
        const char* name;
        bool seenFromAnotherSender;
        bool held;
        bool requested;
    };
    const Case cases[] = {
        {"a notice never seen", false, false, true},
        {"another sender's frame under the notice's id", true, false, true},
        {"a notice on the board", false, true, false},
    };
    int serial = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++serial;
        const auto id = noticeTestId(serial);
        // Only the mark is set and no notice is kept, as after a frame the forger signed under
        // this id. The mark is keyed by sender and id, so the real notice is still wanted.
        if (c.seenFromAnotherSender) router("a").frames().markSeen(MeshFrameKey{forger->id(), id}, mesh.now());
        if (c.held) keepForeign("a", *authors[0], serial);
        const auto before = written("a", "b", "noticeRequest");
        control("noticeInventory", {id});
        EXPECT_EQ(written("a", "b", "noticeRequest"), before + (c.requested ? 1 : 0));
    }
}

TEST_F(MeshAreaNoticesTest, NoticesTravelSixHopsAtMost) {
    run(mesh.line(3));
    ASSERT_TRUE(mesh.bootstrap());
    const auto& author = *authors[0];
    struct Case {
        int n;
        std::int64_t hops;
        bool atN1;
        bool atN2;
    };
    // A notice heard at 5 hops goes on to n2 at 6 and is kept there. At 6 n1 keeps it but does not
    // pass it on, and at 7 n1 refuses it.
    const Case cases[] = {{1, 5, true, true}, {2, 6, true, false}, {3, 7, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hops);
        auto frame = noticeTestFrame(author, noticeTestBody(author, noticeTestId(c.n)), c.hops);
        frame.set("remainingMs", 3'600'000);
        // n1 hears it from n0.
        run(router("n1").receive(mesh.linkId("n1", "n0"), MeshWire::encode(frame)));
        // Long enough for two rounds of inventories at one a minute, so n2 has had the chance to
        // be offered the notice as well as to be sent it directly.
        mesh.advance(130s);
        EXPECT_EQ(holds("n1", noticeTestId(c.n)), c.atN1);
        EXPECT_EQ(holds("n2", noticeTestId(c.n)), c.atN2);
    }
}

TEST_F(MeshAreaNoticesTest, NoticesSurviveARestart) {
    mesh.addNode("a");
    run(mesh.start("a"));
    const auto own = publish("a");
    keepForeign("a", *authors[0], 1);
    run(mesh.restart("a"));
    ASSERT_EQ(router("a").areaNotices().size(), 2u);
    EXPECT_TRUE(holds("a", own.id));
    // The prepared withdrawal came back with it.
    run(router("a").withdrawNotice(own.id, [] { return true; }));
    EXPECT_FALSE(holds("a", own.id));
}

TEST_F(MeshAreaNoticesTest, ThreeBoardsStayInStepAcrossACutAndAHeal) {
    run(mesh.line(3));
    ASSERT_TRUE(mesh.bootstrap());
    const auto first = publish("n0", "First");
    mesh.advance(2s);
    ASSERT_TRUE(holds("n2", first.id));

    mesh.cut("n1", "n2");
    const auto second = publish("n0", "Second");
    // Both changes happen during the cut, so n2 misses a new notice and a withdrawal and keeps
    // showing the old one.
    run(router("n0").withdrawNotice(first.id, [] { return true; }));
    mesh.advance(2s);
    EXPECT_TRUE(holds("n1", second.id));
    EXPECT_FALSE(holds("n1", first.id));
    EXPECT_FALSE(holds("n2", second.id));
    EXPECT_TRUE(holds("n2", first.id));

    mesh.heal("n1", "n2");
    // Both conditions are needed, since the new notice and the withdrawal may reach n2 at
    // different times. Five minutes leave room for several inventories.
    EXPECT_TRUE(mesh.runUntil([&] { return holds("n2", second.id) && !holds("n2", first.id); }, 5min));
    for (const auto* name : {"n0", "n1", "n2"}) {
        SCOPED_TRACE(name);
        // The size matters at n0 and n1 too: n2 still held the withdrawn notice when the link
        // healed, and it must not spread back from there.
        ASSERT_EQ(router(name).areaNotices().size(), 1u);
        EXPECT_EQ(router(name).areaNotices().front().id, second.id);
    }
}

}  // namespace
}  // namespace ulvox::test
