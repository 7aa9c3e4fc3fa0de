// Delivering the owner's gathering announcement over the edges, on virtual
// time with fake edges and a fake mesh: each edge receives a revision once,
// a new revision cancels the running delivery and follows it, a new edge
// record receives it again, a failed delivery waits out its 20-second
// back-off, and an edge that is not current receives nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_announcement_sync.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::GatheringAnnouncementSync;
using transport::GatheringEdge;
using transport::GatheringEdgeKey;
using transport::GatheringEdgeToken;

// The sync under test reaches the outside only through ports that read this fixture's fields, so a
// case changes edges, revision, stale or now and calls syncAndSettle() to see the reaction. A
// delivery asks carrier() for the bytes of the revision and passes them to send(), which logs the
// member and revision as "ann:1". The failing and blocking flags choose whether a send throws,
// waits for its cancellation or succeeds. Time moves for the sync's back-off only when a case adds
// to now.
class GatheringAnnouncementSyncTest : public AsyncTest {
protected:
    GatheringAnnouncementSyncTest() {
        GatheringAnnouncementSync::Ports ports;
        ports.running = [] { return true; };
        ports.edges = [this]() -> const std::map<GatheringEdgeKey, GatheringEdge>& { return edges; };
        // An edge is current only while its key is present, the stored record has the very same
        // token object and its actor is not listed in stale. Replacing a record therefore ends the
        // currency of copies taken earlier.
        ports.current = [this](const GatheringEdge& edge) {
            const auto found = edges.find(edge.key());
            return found != edges.end() && found->second.token == edge.token && !stale.contains(edge.actor.id);
        };
        ports.storedToken = [this](const GatheringEdgeKey& key) -> std::shared_ptr<const GatheringEdgeToken> {
            const auto found = edges.find(key);
            return found == edges.end() ? nullptr : found->second.token;
        };
        ports.ownedRevision = [this](const std::string&) { return revision; };
        // The captured context stays valid throughout, so no delivery in these cases ends because
        // of it.
        ports.captureContext = [] { return std::function<bool()>([] { return true; }); };
        ports.carrier = [this](std::string, std::int64_t owned, std::function<bool()>) {
            return carrier(owned);
        };
        ports.send = [this](GatheringEdge edge, Bytes bytes, ProtocolTime, SharedResult<void> cancelled,
                            std::function<bool()>) {
            return send(std::move(edge), std::move(bytes), std::move(cancelled));
        };
        ports.now = [this] { return now; };
        ports.warn = [this](const std::string& text) { warnings.push_back(text); };
        sync = std::make_unique<GatheringAnnouncementSync>(std::move(ports));
    }

    void TearDown() override {
        // Closing comes before the base teardown, while the fixture's fields and the async support
        // that a remaining delivery may need still exist.
        run(sync->close());
        AsyncTest::TearDown();
    }

    QCoro::Task<std::optional<GatheringAnnouncementSync::Carrier>> carrier(std::int64_t owned) {
        // The revision becomes the single payload byte that send() reads back, so revisions used
        // in a case must fit in 0 to 255 to stay distinguishable in the log.
        co_return GatheringAnnouncementSync::Carrier{Bytes{static_cast<std::uint8_t>(owned)}, now + 20s};
    }

    QCoro::Task<void> send(GatheringEdge edge, Bytes bytes, SharedResult<void> cancelled) {
        // Logged before either flag is looked at, so sends counts attempts, including those that
        // fail or are cancelled.
        sends.push_back(edge.actor.id + ":" + std::to_string(bytes.at(0)));
        if (failing) throw StateError("Mesh receipt timed out");
        if (blocking) {
            // Waits until the sync cancels, then throws, so a cancelled delivery does not end like
            // a successful one.
            co_await cancelled;
            throw StateError("Cancelled");
        }
    }

    void addEdge(const std::string& member) {
        GatheringEdge edge;
        edge.group = "group";
        edge.actor.id = member;
        // A new token each time: adding the same member again replaces the record under its key
        // with one that counts as a different edge.
        edge.token = std::make_shared<const GatheringEdgeToken>();
        edges[edge.key()] = edge;
    }

    void syncAndSettle() {
        sync->sync();
        settle();
    }

    std::map<GatheringEdgeKey, GatheringEdge> edges;
    std::set<std::string> stale;
    std::optional<std::int64_t> revision = 1;
    ProtocolTime now{std::chrono::hours(1000)};
    bool failing = false;
    bool blocking = false;
    std::vector<std::string> sends;
    std::vector<std::string> warnings;
    // Declared last and so destroyed first, before the fields its ports refer to.
    std::unique_ptr<GatheringAnnouncementSync> sync;
};

TEST_F(GatheringAnnouncementSyncTest, EachEdgeReceivesARevisionOnce) {
    addEdge("ann");
    addEdge("bee");
    syncAndSettle();
    // The sends follow the order of the edges map, which puts ann before bee.
    EXPECT_EQ(sends, (std::vector<std::string>{"ann:1", "bee:1"}));
    syncAndSettle();
    EXPECT_EQ(sends.size(), 2U) << "nothing again for the same records and revision";
    EXPECT_EQ(sync->running(), 0U);
}

TEST_F(GatheringAnnouncementSyncTest, ANewRevisionCancelsTheRunningDeliveryAndFollowsIt) {
    addEdge("ann");
    blocking = true;
    syncAndSettle();
    EXPECT_EQ(sends, (std::vector<std::string>{"ann:1"}));
    EXPECT_EQ(sync->running(), 1U);
    syncAndSettle();
    EXPECT_EQ(sends.size(), 1U) << "the running delivery is left alone";

    revision = 2;
    // Affects only the next send: the first is already waiting on its cancellation, which the new
    // revision triggers, while the send of revision 2 must be able to finish.
    blocking = false;
    syncAndSettle();
    EXPECT_EQ(sends, (std::vector<std::string>{"ann:1", "ann:2"}));
    EXPECT_TRUE(sync->delivered(edges.begin()->second, 2));
    // Only the revision that got through counts as delivered; the cancelled attempt at revision 1
    // does not.
    EXPECT_FALSE(sync->delivered(edges.begin()->second, 1));
}

TEST_F(GatheringAnnouncementSyncTest, ANewEdgeRecordReceivesItAgain) {
    addEdge("ann");
    syncAndSettle();
    // The clock has not moved, so the new record is held back by the start of the first delivery,
    // although that one succeeded.
    addEdge("ann");
    syncAndSettle();
    EXPECT_EQ(sends.size(), 1U) << "not within 20 seconds of the last start for the key";
    // Exactly 20 seconds after the start is already enough; the wait does not have to be exceeded.
    now += 20s;
    syncAndSettle();
    EXPECT_EQ(sends, (std::vector<std::string>{"ann:1", "ann:1"}));
}

TEST_F(GatheringAnnouncementSyncTest, AFailedDeliveryWaitsOutItsBackOff) {
    addEdge("ann");
    failing = true;
    syncAndSettle();
    ASSERT_EQ(sends.size(), 1U);
    ASSERT_EQ(warnings.size(), 1U);
    now += 19s;
    syncAndSettle();
    EXPECT_EQ(sends.size(), 1U);
    // 19 s and 1 s add up to the full 20 seconds, so the pair of steps pins the boundary: still
    // waiting at 19, retried at 20.
    now += 1s;
    failing = false;
    syncAndSettle();
    EXPECT_EQ(sends.size(), 2U);
    EXPECT_TRUE(sync->delivered(edges.begin()->second, 1));
}

TEST_F(GatheringAnnouncementSyncTest, NothingWithoutARevisionOrOverAnEdgeNotCurrent) {
    addEdge("ann");
    addEdge("bee");
    stale.insert("bee");
    // Without an owned revision even the current edge, ann, gets nothing; once it is 3, only bee's
    // staleness holds a delivery back.
    revision.reset();
    syncAndSettle();
    EXPECT_TRUE(sends.empty());
    revision = 3;
    syncAndSettle();
    EXPECT_EQ(sends, (std::vector<std::string>{"ann:3"}));
}

TEST_F(GatheringAnnouncementSyncTest, AnEdgeThatStopsBeingCurrentEndsItsDelivery) {
    addEdge("ann");
    blocking = true;
    syncAndSettle();
    ASSERT_EQ(sync->running(), 1U);
    // The record and its token stay in the map, so the delivery ends through the currency check
    // alone, and edges.begin() is still valid below.
    stale.insert("ann");
    syncAndSettle();
    EXPECT_EQ(sync->running(), 0U);
    EXPECT_FALSE(sync->delivered(edges.begin()->second, 1));
}

}  // namespace
}  // namespace ulvox::test
