// The public area entries over switches the test flips and a router that
// records what it is asked to publish: the 128-post trim, who may publish
// and update what (SOS posts asking the least), what the board shows, who
// may play a voice post, and when an alert is announced; then the area bound
// to a transport service as the composition attaches it: what the router,
// the hook-up and a reset hand it, and what the notifications read of it.
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/transport_service/core/transport_area_life.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_area_alert_binding.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/transport_core_binding.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {
namespace {

using namespace std::chrono_literals;

// The fixture's clock starts here and moves only when a test adds to it, so deadlines such as now
// + 1h are exact and no test depends on the wall clock. The rows that let two hours pass undo it
// by assigning kNow again.
const ProtocolTime kNow{std::chrono::seconds(1767225600)};

// One call of the publish port as the area made it. The options are kept whole, so that a test can
// check what publishArea and publishSos put into them besides the text and the alert switch.
struct Published {
    std::string text;
    bool alert = false;
    MeshPublishOptions options;
};

// The area under test asks its questions through ports that read or write the members below. The
// lambdas look at the members when called, so a test arranges a case by changing a member, also
// after the area was built. Ports that do work leave a trace in a vector or counter, which shows
// whether a refusal came before the port was reached.
class TransportPublicAreaTest : public test::AsyncTest {
protected:
    // The ports are moved into the area at the end, so later changes have to go through the
    // members the lambdas read. A derived fixture must call this before it touches the area.
    void SetUp() override {
        TransportPublicArea::Ports ports;
        ports.closed = [this] { return closed; };
        ports.meshStarted = [this] { return meshStarted; };
        ports.now = [this] { return now; };
        ports.canCommunicate = [this] { return communicate.value(); };
        // This and the plain members after it are seen at the next question, but changing one
        // re-runs no binding. Only the ports that read a QProperty, canCommunicate and
        // peerRevision, make a reactive reader follow a change.
        ports.discoverable = [this] { return discoverable; };
        ports.restricted = [this] { return restricted; };
        ports.blocked = [this](const std::string& id) { return blocked.contains(id); };
        ports.muted = [this](const std::string& id) { return muted.contains(id); };
        ports.hidden = [this](const std::string& id) { return hidden.contains(id); };
        ports.publicNoticeAcknowledged = [this] { return acknowledged; };
        // An alias missing from the map gives nullopt, which says that nobody known stands behind
        // it. The area then uses the alias itself as the author id, and blocking such an author
        // resets no pairing.
        ports.resolveAuthor = [this](const std::string& alias) -> std::optional<std::string> {
            const auto found = authors.find(alias);
            if (found == authors.end()) return std::nullopt;
            return found->second;
        };
        // A post counts as the user's own by its author alias alone, so postBy(kOwnAlias, ...) is
        // enough to make one.
        ports.ownsAlias = [](const std::string& alias) { return alias == kOwnAlias; };
        // A frame without an entry gives nullopt, while an entry of 0 is a real answer. The tests
        // use both, and neither may end up in the relay counts.
        ports.acceptances = [this](const std::string& frameId) -> std::optional<std::int64_t> {
            const auto found = accepted.find(frameId);
            if (found == accepted.end()) return std::nullopt;
            return found->second;
        };
        // The id is recorded before the throw, so a failing notifier still leaves the attempt in
        // alerts.
        ports.notifyAlert = [this](const AreaPost& post) {
            alerts.push_back(post.id);
            if (alertFails) throw StateError("Notifications unavailable");
        };
        ports.newVoicePost = [this](const AreaPost& post) { voicePosts.push_back(post.id); };
        ports.warn = [this](const std::string& text) { warnings.push_back(text); };
        // The id takes its number from the size after the push, so the first post is "own-1". The
        // fake does not hand the post back to the area as a router would; a test that needs a kept
        // post calls receiveArea itself. Text and options come by value, so the coroutine owns
        // them.
        ports.publish = [this](std::string text, bool alert, MeshPublishOptions options) -> QCoro::Task<AreaPost> {
            published.push_back({text, alert, options});
            AreaPost post = postBy(kOwnAlias, "own-" + std::to_string(published.size()), alert);
            post.text = text;
            post.sos = options.sos;
            co_return post;
        };
        // The returned post names the updated one in its update's reference, which the update rule
        // test reads back. The optional third argument is ignored.
        ports.publishUpdate = [this](std::string postId, std::string text, std::optional<std::string>,
                                     AuthorUpdateStatus status) -> QCoro::Task<AreaPost> {
            updates.push_back({postId, status});
            AreaPost update = postBy(kOwnAlias, "update-of-" + postId, false);
            update.text = text;
            update.update = AuthorUpdate{postId, status};
            co_return update;
        };
        // The id goes into the same set that the blocked port reads, so the block already holds at
        // the area's next question.
        ports.block = [this](std::string id) -> QCoro::Task<void> {
            blocked.insert(id);
            co_return;
        };
        ports.resetPairing = [this](std::string id) -> QCoro::Task<void> {
            resets.push_back(id);
            co_return;
        };
        ports.contactPolicyRevision = [this] { return policyRevision; };
        ports.presenceRevision = [this] { return presenceRevision; };
        ports.notices = [this] { return notices; };
        // The admission is stored without being called. A test can then change a switch and ask it
        // again, as a router would just before sending. The notice's number comes from the size of
        // admissions, which the withdrawal, voice and flag ports also fill, so it counts those
        // calls too.
        ports.publishNotice = [this](AreaNoticeContent content,
                                     std::function<bool()> admission) -> QCoro::Task<AreaNotice> {
            admissions.push_back(admission);
            AreaNotice notice;
            notice.id = "notice-" + std::to_string(admissions.size());
            notice.content = content;
            notice.own = true;
            co_return notice;
        };
        ports.withdrawNotice = [this](std::string noticeId, std::function<bool()> admission) -> QCoro::Task<void> {
            withdrawn.push_back(noticeId);
            admissions.push_back(admission);
            co_return;
        };
        // The given voice id becomes the id of the post. The callback and the descriptor are left
        // unnamed because no test looks at them here; the admission is kept for later questions.
        ports.publishVoiceOnce = [this](std::string voiceId, std::string text, std::function<bool()> current,
                                        std::function<QCoro::Task<void>(std::string, std::string)>,
                                        AreaVoiceDescriptor) -> QCoro::Task<AreaPost> {
            admissions.push_back(current);
            AreaPost post = postBy(kOwnAlias, voiceId);
            post.text = text;
            co_return post;
        };
        // The count rises before the throw, so a failed announcement counts as one that was tried.
        ports.announce = [this]() -> QCoro::Task<void> {
            ++announcements;
            if (announceFails) throw StateError("Mesh stopped");
            co_return;
        };
        // It writes to the same steps as the voice endpoint's guard, which makes the order of
        // guard and erasure visible in one list.
        ports.clearPublicHistory = [this]() -> QCoro::Task<void> {
            steps.push_back("router cleared");
            co_return;
        };
        // The work starts at once, and its shared result stays in started for the life of the
        // fixture.
        ports.start = [this](std::function<QCoro::Task<void>()> work) {
            started.push_back(SharedResult<void>::fromTask(work()));
        };
        // An empty admission is stored as well, so that a test can tell a flag sent without a
        // condition from one that carries a condition.
        ports.flagPublic = [this](std::string target, std::function<bool()> admission) -> QCoro::Task<void> {
            flagged.push_back(target);
            admissions.push_back(admission);
            co_return;
        };
        ports.activeLinkIds = [this] { return activeLinks; };
        ports.activeNoticeLinkIds = [this] { return noticeLinks; };
        ports.bitchatPublicLinkIds = [this] { return bitchatLinks; };
        ports.verifiedAlias = [this](const std::string& alias) { return verified.contains(alias); };
        // A reach that no test has set reads as 0, because the map's index operator inserts a zero
        // entry for it.
        ports.estimatedAudience = [this](AreaReach reach) { return audience[reach]; };
        ports.routerAlias = [] { return std::string("router-alias"); };
        ports.canRequestPeer = [this](const std::string& id) { return requestable.contains(id); };
        ports.connectionRequests = [this] { return requests; };
        ports.pairingKeys = [this] { return pairingKeys; };
        ports.hasConversationConsent = [this](const std::string& id) { return consented.contains(id); };
        ports.routedMeshPeers = [this] { return routedPeers; };
        // The answer is true whenever the port is reached, so a false from requestAreaReply means
        // that the area itself declined. askedPeers then shows that nobody was asked.
        ports.requestMeshPeer = [this](std::string peer) -> QCoro::Task<bool> {
            askedPeers.push_back(peer);
            co_return true;
        };
        ports.peerRevision = [this] { return peerRevision.value(); };
        area = std::make_unique<TransportPublicArea>(std::move(ports));
    }

    // The target defaults to the id "post" that the flag tests use. With 0 minutes left the
    // deadline equals now, and the rule test expects such a flag to count as expired already.
    AreaFlag flagBy(const std::string& alias, const std::string& link, const std::string& target = "post",
                    std::chrono::minutes left = 10min) const {
        AreaFlag flag;
        flag.id = "flag-" + alias + "-" + target;
        flag.target = target;
        flag.link = link;
        flag.flagger.id = alias;
        flag.flagger.name = "Flagger " + alias;
        flag.deadline = now + left;
        return flag;
    }

    // A greater age means an earlier reception. The deadline is the same for notices made at one
    // time, so an order seen on the board cannot come from it.
    AreaNotice noticeBy(const std::string& alias, const std::string& id, std::chrono::minutes age,
                        bool urgent = false) const {
        AreaNotice notice;
        notice.id = id;
        notice.author.id = alias;
        notice.content.title = "Title " + id;
        notice.content.text = "Text " + id;
        notice.content.urgent = urgent;
        notice.receivedAt = now - age;
        notice.deadline = now + 24h;
        return notice;
    }

    // The post lives one hour from the fixture's present time. Moving the clock by 2h therefore
    // expires it, while a step of 2min leaves it alive unless the test shortened the deadline.
    AreaPost postBy(const std::string& alias, const std::string& id, bool alert = false) const {
        AreaPost post;
        post.id = id;
        post.author.id = alias;
        post.author.name = "Author " + alias;
        post.alert = alert;
        post.receivedAt = now;
        post.deadline = now + 1h;
        return post;
    }

    // Gives the post with a resolved update by the same author attached. The post's id stays the
    // same, so receiving the result replaces the kept post instead of adding another one.
    static AreaPost ended(AreaPost post) {
        AreaPost update;
        update.id = "resolution-of-" + post.id;
        update.author = post.author;
        update.update = AuthorUpdate{post.id, AuthorUpdateStatus::resolved};
        return post.withUpdates({update});
    }

    // The posts as kept, in list order and without the board's filter. Expired posts and posts of
    // muted authors can appear here while visibleIds leaves them out.
    std::vector<std::string> keptIds() const {
        std::vector<std::string> ids;
        for (const AreaPost& post : area->areaPosts()) ids.push_back(post.id);
        return ids;
    }

    std::vector<std::string> visibleIds() const {
        std::vector<std::string> ids;
        for (const AreaPost& post : area->visibleAreaPosts()) ids.push_back(post.id);
        return ids;
    }

    struct UpdateAsked {
        std::string postId;
        AuthorUpdateStatus status;
    };

    static inline const std::string kOwnAlias = "own-alias";

    ProtocolTime now = kNow;
    bool closed = false;
    bool meshStarted = true;
    // Read by the area-voice value's binding, so it re-runs on a change.
    QProperty<bool> communicate{true};
    bool discoverable = true;
    bool restricted = false;
    bool acknowledged = true;
    bool alertFails = false;
    std::set<std::string> blocked;
    std::set<std::string> muted;
    std::set<std::string> hidden;
    std::map<std::string, std::string> authors;
    std::map<std::string, std::int64_t> accepted;
    std::vector<std::string> alerts;
    std::vector<std::string> voicePosts;
    std::vector<std::string> warnings;
    std::vector<Published> published;
    std::vector<UpdateAsked> updates;
    std::vector<std::string> resets;
    std::int64_t policyRevision = 0;
    std::int64_t presenceRevision = 0;
    std::vector<AreaNotice> notices;
    // The notice, withdrawal, voice and flag ports share this list, so an index means the order of
    // calls over those four ports together. Something refused before the port leaves no entry.
    std::vector<std::function<bool()>> admissions;
    std::vector<std::string> withdrawn;
    std::vector<std::string> flagged;
    int announcements = 0;
    bool announceFails = false;
    std::vector<std::string> steps;
    std::vector<SharedResult<void>> started;
    std::vector<std::string> activeLinks;
    std::vector<std::string> noticeLinks;
    std::vector<std::string> bitchatLinks;
    std::set<std::string> verified;
    std::map<AreaReach, std::size_t> audience;
    std::set<std::string> requestable;
    std::vector<std::pair<std::string, std::shared_ptr<PeerConnectionRequest>>> requests;
    std::vector<std::string> pairingKeys;
    std::set<std::string> consented;
    std::vector<std::pair<std::string, std::string>> routedPeers;
    std::vector<std::string> askedPeers;
    QProperty<std::int64_t> peerRevision{0};
    // Declared last so that it is destroyed first: its ports read the members above through the
    // fixture and must not outlive them.
    std::unique_ptr<TransportPublicArea> area;
};

// An area-voice service's endpoint whose switch the test flips.
struct FakeVoiceEndpoint {
    // The count lives in the enclosing endpoint and is held by reference, so a test can read it
    // after the area has let go of the transfer. The endpoint must therefore outlive any call of
    // close.
    class Transfer final : public AreaVoiceTransfer {
    public:
        explicit Transfer(int& closes) : m_closes(closes) {}
        QCoro::Task<void> receive(AreaVoiceLink, AreaVoiceControl) override { co_return; }
        QCoro::Task<void> close() override {
            ++m_closes;
            co_return;
        }

    private:
        int& m_closes;
    };

    // The functions read this object when called and the guard writes into the caller's steps, so
    // both must live as long as the area may still ask them.
    AreaVoiceEndpoint endpoint(std::vector<std::string>& steps) {
        AreaVoiceEndpoint made;
        made.active = [this] { return active.value(); };
        made.transfer = [this] { return transfer; };
        // A guard around the erasure: it notes that it was taken, runs the erasure to its end and
        // notes the release afterwards. The task is held in a local while it is awaited, so it
        // lives through any suspension. If the erasure threw, the release would not be noted.
        made.guardErase = [&steps](std::function<QCoro::Task<void>()> erase) -> QCoro::Task<void> {
            steps.push_back("guard taken");
            auto erasing = erase();
            co_await erasing;
            steps.push_back("guard released");
        };
        return made;
    }

    QProperty<bool> active{true};
    int closes = 0;
    std::shared_ptr<Transfer> transfer = std::make_shared<Transfer>(closes);
};

// --- the posts list ----------------------------------------------------------------------

TEST_F(TransportPublicAreaTest, TheHundredTwentyNinthPostTrimsTheOldestOrdinaryOne) {
    area->receiveArea(postBy("a", "alert-0", true));
    // With alert-0 already kept, post-128 would make 129 entries. The oldest ordinary post,
    // post-1, goes, so alert-0 stays in front and post-2 follows it.
    for (int n = 1; n <= 128; ++n) area->receiveArea(postBy("a", "post-" + std::to_string(n)));
    const auto kept = keptIds();
    ASSERT_EQ(kept.size(), 128U);
    EXPECT_EQ(kept.front(), "alert-0") << "an alert outlasts older ordinary posts";
    EXPECT_EQ(kept[1], "post-2");
    EXPECT_EQ(kept.back(), "post-128");
}

TEST_F(TransportPublicAreaTest, WithOnlyAlertsTheOldestAlertGoes) {
    // Counting from 0 to 128 gives 129 alerts, one above the limit. No ordinary post is there to
    // give way, so alert-0 goes and alert-1 becomes the first.
    for (int n = 0; n <= 128; ++n) area->receiveArea(postBy("a", "alert-" + std::to_string(n), true));
    const auto kept = keptIds();
    ASSERT_EQ(kept.size(), 128U);
    EXPECT_EQ(kept.front(), "alert-1");
}

TEST_F(TransportPublicAreaTest, AReceptionReplacesInPlaceDropsExpiredAndIgnoresBlockedAuthors) {
    area->receiveArea(postBy("a", "first"));
    AreaPost second = postBy("b", "second");
    second.deadline = now + 1min;
    area->receiveArea(second);
    area->receiveArea(postBy("c", "third"));
    // The same id with a new text: the list keeps its three entries in their order, and the first
    // one carries the edit.
    AreaPost replaced = postBy("a", "first");
    replaced.text = "edited";
    area->receiveArea(replaced);
    EXPECT_EQ(keptIds(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(area->areaPosts().front().text, "edited");
    // The second post, with one minute to live, is now expired but still kept. Time alone removes
    // nothing from the list; the next accepted reception does. The blocked author's post in
    // between must not trigger that clean-up either.
    now += 2min;
    // The author behind the alias is blocked.
    authors["d-alias"] = "d";
    // The block names the contact while the post carries the alias, so the area has to resolve the
    // alias before it can ignore the post.
    blocked.insert("d");
    area->receiveArea(postBy("d-alias", "fourth"));
    EXPECT_EQ(keptIds(), (std::vector<std::string>{"first", "second", "third"})) << "nothing happens at all";
    area->receiveArea(postBy("c", "fifth"));
    EXPECT_EQ(keptIds(), (std::vector<std::string>{"first", "third", "fifth"}));
    // Nothing is taken while the user may not communicate.
    communicate = false;
    area->receiveArea(postBy("c", "sixth"));
    EXPECT_EQ(keptIds().size(), 3U);
}

TEST_F(TransportPublicAreaTest, NewVoicePostsAndOwnAcceptancesAreReported) {
    AreaPost voice = postBy("a", "voice");
    voice.voice = AreaVoiceDescriptor::fromClip(Bytes(100, 7));
    area->receiveArea(voice);
    // The second reception has an id that is already kept, so it is no new voice post. The quiet
    // one below is new but received with notice switched off. That leaves a single report.
    area->receiveArea(voice);
    AreaPost quiet = postBy("a", "quiet-voice");
    quiet.voice = AreaVoiceDescriptor::fromClip(Bytes(100, 7));
    area->receiveArea(quiet, false);
    EXPECT_EQ(voicePosts, std::vector<std::string>{"voice"});

    AreaPost own = postBy(kOwnAlias, "own");
    AreaPost update = postBy(kOwnAlias, "own-update");
    update.update = AuthorUpdate{"own", AuthorUpdateStatus::info};
    // Three cases in one map: a post with two acceptances is counted, its update with zero gets no
    // entry, and "other" belongs to no received post and is left out.
    accepted = {{"own", 2}, {"own-update", 0}, {"other", 5}};
    area->receiveArea(own.withUpdates({update}));
    EXPECT_EQ(area->areaRelayCounts(), (std::map<std::string, std::int64_t>{{"own", 2}}));
}

// A relay count that changes alone is seen by a screen that watches the
// map; an update's count survives the acceptance of another frame, and a
// post gone from the history takes its counts with it.
TEST_F(TransportPublicAreaTest, RelayCountsAreAnObservableMapOfOwnFrames) {
    int notified = 0;
    int areaChanges = 0;
    // The notifiers are held in locals because a QPropertyNotifier ends its subscription when
    // destroyed; dropped at once, it would count nothing.
    const QPropertyNotifier relays = area->addRelayCountNotifier([&notified] { ++notified; });
    const QPropertyNotifier changes = area->addAreaChangeNotifier([&areaChanges] { ++areaChanges; });
    AreaPost own = postBy(kOwnAlias, "own", true);
    AreaPost update = postBy(kOwnAlias, "own-update");
    update.update = AuthorUpdate{"own", AuthorUpdateStatus::resolved};
    const std::vector<AreaPost> history{own.withUpdates({update}), postBy(kOwnAlias, "second")};
    using Counts = std::map<std::string, std::int64_t>;
    // The rows build on each other: counts is the whole map after the step, and notified is the
    // running total since the start, not the number raised by that step.
    struct Step {
        const char* name;
        std::string frame;
        std::int64_t count;
        std::vector<AreaPost> history;
        Counts counts;
        int notified;
    };
    // The rows must run in this order. The last one gives a history without "own", so the counts
    // of "own" and "own-update" go and "second" rises from 1 to 3. These changes together raise
    // one notification, from 3 to 4.
    const std::vector<Step> steps{
        {"a post's first relay", "own", 1, history, {{"own", 1}}, 1},
        {"its update", "own-update", 2, history, {{"own", 1}, {"own-update", 2}}, 2},
        {"another post keeps the update's count", "second", 1, history,
         {{"own", 1}, {"own-update", 2}, {"second", 1}}, 3},
        {"the same count again raises nothing", "second", 1, history,
         {{"own", 1}, {"own-update", 2}, {"second", 1}}, 3},
        {"a frame outside the history is not recorded", "stranger", 4, history,
         {{"own", 1}, {"own-update", 2}, {"second", 1}}, 3},
        {"a post gone from the history drops its counts", "second", 3, {postBy(kOwnAlias, "second")},
         {{"second", 3}}, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        area->recordAreaRelayCount(step.frame, step.count, step.history);
        EXPECT_EQ(area->areaRelayCounts(), step.counts);
        EXPECT_EQ(notified, step.notified);
        EXPECT_EQ(areaChanges, step.notified) << "no post changed, yet the area did";
    }
    EXPECT_EQ(area->areaRelayCount("second"), std::optional<std::int64_t>(3));
    EXPECT_EQ(area->areaRelayCount("own"), std::nullopt);
    // Clearing a map that still holds "second" is one more change, which brings the total from 4
    // to 5.
    area->clearAreaRelayCounts();
    EXPECT_TRUE(area->areaRelayCounts().empty());
    EXPECT_EQ(notified, 5);
}

TEST_F(TransportPublicAreaTest, EveryChangeOfThePostsRaisesTheAreaRevision) {
    const std::int64_t before = area->areaRevision();
    area->receiveArea(postBy("a", "p1"));
    EXPECT_EQ(area->areaRevision(), before + 1);
    // The flags were empty already, yet setting them raises the revision by one. A reader may
    // therefore see a new revision although nothing differs.
    area->setAreaFlags({});
    EXPECT_EQ(area->areaRevision(), before + 2);
    area->clearPosts();
    EXPECT_EQ(area->areaRevision(), before + 3);
}

// --- publishing ----------------------------------------------------------------------------

struct UpdateRow {
    // One case of the update rule. own chooses whose alias the post carries, sos marks the post
    // that is updated rather than the update, and admitted is the expected outcome.
    const char* name;
    AuthorUpdateStatus status;
    bool discoverable;
    bool restricted;
    bool sos;
    bool own;
    bool admitted;
};

// GoogleTest finds this by argument lookup and prints the row's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const UpdateRow& row, std::ostream* out) { *out << row.name; }

class UpdateRuleTest : public TransportPublicAreaTest, public ::testing::WithParamInterface<UpdateRow> {};

TEST_P(UpdateRuleTest, AdmitsOrRefuses) {
    const UpdateRow& row = GetParam();
    AreaPost post = postBy(row.own ? kOwnAlias : "someone", "post", true);
    post.sos = row.sos;
    // The post is received before the switches are set, so it is kept under the same conditions in
    // each row and the row judges the update alone.
    area->receiveArea(post);
    discoverable = row.discoverable;
    restricted = row.restricted;
    // Wrapped in a lambda so that an admitted row can read the result, while a refused row hands
    // the call to expectError. The empty updates list then shows that the refusal came before the
    // port was reached.
    const auto updating = [&] { return test::runTask(area->publishAreaUpdate("post", "news", row.status)); };
    if (row.admitted) {
        EXPECT_EQ(updating().update->reference, "post");
        ASSERT_EQ(updates.size(), 1U);
        EXPECT_EQ(updates[0].status, row.status);
    } else {
        test::expectError<StateError>(updating, kPublicUpdateUnavailable);
        EXPECT_TRUE(updates.empty());
    }
}

// Read together, the rows give the rule. An info update needs discoverability, which an SOS post
// waives, and unrestricted contacts, which it does not waive. A resolved update needs neither of
// them. The false alarm row has both switches in favour, so the foreign author is what refuses it.
// The generated names use the index because test names may not contain the spaces and commas of
// the row names.
INSTANTIATE_TEST_SUITE_P(Rows, UpdateRuleTest,
                         ::testing::Values(UpdateRow{"info on an own post", AuthorUpdateStatus::info, true, false,
                                                     false, true, true},
                                           UpdateRow{"info while not discoverable", AuthorUpdateStatus::info, false,
                                                     false, false, true, false},
                                           UpdateRow{"info on an own SOS while not discoverable",
                                                     AuthorUpdateStatus::info, false, false, true, true, true},
                                           UpdateRow{"info while restricted, even on an SOS", AuthorUpdateStatus::info,
                                                     true, true, true, true, false},
                                           UpdateRow{"resolved while neither discoverable nor unrestricted",
                                                     AuthorUpdateStatus::resolved, false, true, false, true, true},
                                           UpdateRow{"false alarm on someone else's post",
                                                     AuthorUpdateStatus::falseAlarm, true, false, false, false, false}),
                         [](const auto& info) { return std::string("row") + std::to_string(info.index); });

// A resolved update asks for neither discoverability nor unrestricted contacts. What refuses it
// here is therefore the absent post, the closed transport or the lack of communication, tested one
// after another.
TEST_F(TransportPublicAreaTest, AnUpdateNeedsAKeptPostAnOpenTransportAndCommunication) {
    test::expectError<StateError>(
        [&] { return test::runTask(area->publishAreaUpdate("absent", "x", AuthorUpdateStatus::resolved)); },
        kPublicUpdateUnavailable);
    area->receiveArea(postBy(kOwnAlias, "post"));
    closed = true;
    test::expectError<StateError>(
        [&] { return test::runTask(area->publishAreaUpdate("post", "x", AuthorUpdateStatus::resolved)); },
        kPublicUpdateUnavailable);
    closed = false;
    communicate = false;
    test::expectError<StateError>(
        [&] { return test::runTask(area->publishAreaUpdate("post", "x", AuthorUpdateStatus::resolved)); },
        kPublicUpdateUnavailable);
    EXPECT_TRUE(updates.empty());
}

TEST_F(TransportPublicAreaTest, AnSosIsPublishedWhereAnOrdinaryPostIsNot) {
    // Both switches stay against the user for the rest of the test, so the ordinary post is
    // refused in the very state in which the SOS goes out.
    discoverable = false;
    restricted = true;
    test::expectError<StateError>(
        [&] { return test::runTask(area->publishArea("hello", std::nullopt, AreaReach::close, std::nullopt)); },
        kPublicPostingUnavailable);
    EXPECT_TRUE(published.empty());
    const SharedLocation location(488'500'000, 23'500'000);
    // The creation time lies an hour before the present and must reach the options unchanged, as
    // must the alias, id and name. The area may not put its own clock in their place.
    const AreaPost sos = test::runTask(area->publishSos("help", "sos-alias", kNow - 1h, "sos-id", "Alice", location));
    EXPECT_TRUE(sos.sos);
    ASSERT_EQ(published.size(), 1U);
    EXPECT_TRUE(published[0].alert);
    EXPECT_TRUE(published[0].options.sos);
    EXPECT_EQ(published[0].options.sosAlias, "sos-alias");
    EXPECT_EQ(published[0].options.sosId, "sos-id");
    EXPECT_EQ(published[0].options.sosName, "Alice");
    EXPECT_EQ(published[0].options.sosCreated, kNow - 1h);
    EXPECT_TRUE(published[0].options.point.has_value());
    // What an SOS does ask.
    const std::vector<std::function<void(bool)>> asked = {[&](bool on) { meshStarted = on; },
                                                          [&](bool on) { communicate = on; }};
    // Each switch is turned off alone and turned on again before the next, so a refusal can be
    // traced to that one. The closed transport comes last and is not reset, since nothing follows
    // it.
    for (const auto& set : asked) {
        set(false);
        test::expectError<StateError>(
            [&] { return test::runTask(area->publishSos("help", "a", kNow, "id", "Alice", std::nullopt)); },
            kEmergencyPostingUnavailable);
        set(true);
    }
    closed = true;
    test::expectError<StateError>(
        [&] { return test::runTask(area->publishSos("help", "a", kNow, "id", "Alice", std::nullopt)); },
        kEmergencyPostingUnavailable);
}

TEST_F(TransportPublicAreaTest, AnOrdinaryPostCarriesItsOptions) {
    MutualAid aid;
    // The alert argument is left out and counts as false; the tests that want an ordinary
    // publication announced as an alert pass true as the fifth argument. The other values must
    // arrive in the options as given.
    test::runTask(area->publishArea("water here", 3, AreaReach::zone, aid));
    ASSERT_EQ(published.size(), 1U);
    EXPECT_FALSE(published[0].alert);
    EXPECT_EQ(published[0].options.express, 3);
    EXPECT_EQ(published[0].options.reach, AreaReach::zone);
    EXPECT_TRUE(published[0].options.aid.has_value());
    EXPECT_FALSE(published[0].options.sos);
}

// --- reading -------------------------------------------------------------------------------

TEST_F(TransportPublicAreaTest, TheBoardShowsLivePostsOfAuthorsNeitherBlockedNorMuted) {
    area->receiveArea(postBy("a", "ordinary"));
    area->receiveArea(postBy("a", "alert", true));
    AreaPost expiring = postBy("a", "expiring");
    expiring.deadline = now + 1min;
    area->receiveArea(expiring);
    // Two aliases with contacts behind them prepare the two ways of muting below: the first is
    // muted by the alias itself, the second by the author id it resolves to.
    authors["muted-alias"] = "carol";
    area->receiveArea(postBy("muted-alias", "by-alias"));
    authors["other-alias"] = "dave";
    area->receiveArea(postBy("other-alias", "by-author"));
    EXPECT_EQ(visibleIds(), (std::vector<std::string>{"ordinary", "alert", "expiring", "by-alias", "by-author"}));
    // Two minutes pass the one-minute deadline of "expiring", and the two mutes hide the other
    // aliases' posts. Of five posts, "ordinary" and "alert" remain. Restricting contacts then
    // removes the ordinary one as well.
    now += 2min;
    muted.insert("muted-alias");
    muted.insert("dave");
    EXPECT_EQ(visibleIds(), (std::vector<std::string>{"ordinary", "alert"}));
    restricted = true;
    EXPECT_EQ(visibleIds(), std::vector<std::string>{"alert"});
}

TEST_F(TransportPublicAreaTest, AVoicePostIsPlayableOnlyWhileNothingSpeaksAgainstIt) {
    authors["alias"] = "erin";
    AreaPost voice = postBy("alias", "voice");
    voice.voice = AreaVoiceDescriptor::fromClip(Bytes(100, 7));
    EXPECT_TRUE(area->mayUseAreaVoice(voice));
    // A muted alias silences the post although its author id is not muted.
    muted.insert("alias");
    EXPECT_FALSE(area->mayUseAreaVoice(voice));
    muted.clear();
    struct Against {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    // Each row sets one condition against the post and takes it back. The check after the undo
    // shows that the post is playable again, so no row can hide behind what an earlier one left.
    // The expiry row adds 2h to a post that lives one hour.
    const std::vector<Against> rows = {
        {"author muted", [&] { muted.insert("erin"); }, [&] { muted.clear(); }},
        {"author blocked", [&] { blocked.insert("erin"); }, [&] { blocked.clear(); }},
        {"post hidden", [&] { hidden.insert("voice"); }, [&] { hidden.clear(); }},
        {"contacts restricted", [&] { restricted = true; }, [&] { restricted = false; }},
        {"no communication", [&] { communicate = false; }, [&] { communicate = true; }},
        {"closed", [&] { closed = true; }, [&] { closed = false; }},
        {"expired", [&] { now += 2h; }, [&] { now = kNow; }},
    };
    for (const Against& row : rows) {
        SCOPED_TRACE(row.name);
        row.apply();
        EXPECT_FALSE(area->mayUseAreaVoice(voice));
        row.undo();
        EXPECT_TRUE(area->mayUseAreaVoice(voice));
    }
    EXPECT_FALSE(area->mayUseAreaVoice(ended(voice)));
}

TEST_F(TransportPublicAreaTest, PublishingVoiceAlsoNeedsDiscoverabilityAndTheAcknowledgedNotice) {
    EXPECT_TRUE(area->canPublishAreaVoice());
    discoverable = false;
    EXPECT_FALSE(area->canPublishAreaVoice());
    // Permission and publication are separate questions. Discoverability and the acknowledged
    // notice matter to publishing one's own voice, while area voice as such stays permitted
    // without them.
    EXPECT_TRUE(area->areaVoicePermitted());
    discoverable = true;
    acknowledged = false;
    EXPECT_FALSE(area->canPublishAreaVoice());
    EXPECT_TRUE(area->areaVoicePermitted());
}

TEST_F(TransportPublicAreaTest, AnAuthorIdIsTheContactBehindTheAliasElseTheAlias) {
    authors["alias"] = "frank";
    EXPECT_EQ(area->areaAuthorId("alias"), "frank");
    EXPECT_EQ(area->areaAuthorId("stranger"), "stranger");
    // Ownership is asked of the alias. An alias that resolves to a contact is still somebody
    // else's.
    EXPECT_TRUE(area->isOwnAreaPost(postBy(kOwnAlias, "mine")));
    EXPECT_FALSE(area->isOwnAreaPost(postBy("alias", "theirs")));
}

TEST_F(TransportPublicAreaTest, BlockingAnAuthorBlocksTheContactBehindAndDropsTheAliasPosts) {
    authors["alias"] = "grace";
    area->receiveArea(postBy("alias", "one"));
    area->receiveArea(postBy("stranger", "two"));
    test::runTask(area->blockAreaAuthor("alias"));
    // Both ids are blocked: the alias, so that posts under it are refused, and the contact behind
    // it, so that its other aliases are covered too. The pairing is reset for the contact, and the
    // posts under the alias leave the kept list itself, not just the board.
    EXPECT_EQ(blocked, (std::set<std::string>{"alias", "grace"}));
    EXPECT_EQ(resets, std::vector<std::string>{"grace"});
    EXPECT_EQ(keptIds(), std::vector<std::string>{"two"});
    test::runTask(area->blockAreaAuthor("stranger"));
    EXPECT_EQ(resets.size(), 1U) << "an alias of nobody known resets no pairing";
    EXPECT_TRUE(keptIds().empty());
}

// --- the notice board --------------------------------------------------------------------

TEST_F(TransportPublicAreaTest, TheBoardShowsUrgentNoticesFirstThenTheNewest) {
    authors["alias-of-helen"] = "helen";
    // The ages decide the order within each group: the urgent notices of 10 and 60 minutes come
    // first, then the others of 1, 5 and 30 minutes. The list is deliberately given in another
    // order.
    notices = {noticeBy("a", "old", 30min), noticeBy("b", "new", 5min), noticeBy("c", "urgent-old", 60min, true),
               noticeBy("d", "urgent-new", 10min, true), noticeBy("alias-of-helen", "helen's", 1min)};
    const auto ids = [&] {
        std::vector<std::string> shown;
        for (const AreaNotice& notice : area->visibleAreaNotices()) shown.push_back(notice.id);
        return shown;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"urgent-new", "urgent-old", "helen's", "new", "old"}));
    // A blocked or muted author id or alias hides the notice.
    blocked.insert("helen");
    muted.insert("b");
    blocked.insert("c");
    EXPECT_EQ(ids(), (std::vector<std::string>{"urgent-new", "old"}));
    // Lifting the blocks brings back "urgent-old". "new" stays away through the mute of "b", and
    // Helen's notice is now hidden by the mute of the alias instead of the contact.
    blocked.clear();
    muted.insert("alias-of-helen");
    EXPECT_EQ(ids(), (std::vector<std::string>{"urgent-new", "urgent-old", "old"}));
    // Nothing at all while the board cannot be read.
    restricted = true;
    EXPECT_TRUE(ids().empty());
}

TEST_F(TransportPublicAreaTest, WhoMayReadAndPublishNotices) {
    struct Row {
        const char* name;
        std::function<void()> apply;
        bool read;
        bool publish;
    };
    // The rows separate reading from publishing. Discoverability matters to publishing alone; the
    // other four conditions refuse both.
    const std::vector<Row> rows = {
        {"everything in place", [] {}, true, true},
        {"not discoverable", [&] { discoverable = false; }, true, false},
        {"router not started", [&] { meshStarted = false; }, false, false},
        {"closed", [&] { closed = true; }, false, false},
        {"contacts restricted", [&] { restricted = true; }, false, false},
        {"no communication", [&] { communicate = false; }, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.apply();
        EXPECT_EQ(area->canReadAreaNotices(), row.read);
        EXPECT_EQ(area->canPublishAreaNotice(), row.publish);
        if (!row.publish) {
            test::expectError<StateError>(
                [&] { return test::runTask(area->publishAreaNotice(AreaNoticeContent{}, {})); },
                kNoticePublicationUnavailable);
        }
        // Withdrawing follows the reading rule, so a user who is not discoverable can still take a
        // notice back. When refused, a withdrawal throws, while a flag completes without an error
        // and sends nothing.
        if (!row.read) {
            test::expectError<StateError>([&] { test::runTask(area->withdrawAreaNotice("n", {})); },
                                          kNoticeWithdrawalUnavailable);
            test::runTask(area->flagAreaNotice("n", {}));
        }
        // The rows have no undo, so the switches are all reset here. Otherwise a row would also
        // carry the conditions of the rows before it.
        closed = false;
        meshStarted = true;
        discoverable = true;
        restricted = false;
        communicate = true;
    }
    EXPECT_TRUE(withdrawn.empty());
    EXPECT_TRUE(flagged.empty()) << "an unadmitted flag does nothing";
}

TEST_F(TransportPublicAreaTest, ANoticeAdmissionFailsOnceWhatItCapturedChanges) {
    bool wanted = true;
    const auto caller = [&wanted] { return wanted; };
    // The admission passed to the port is built around the caller's check: it remembers the
    // revisions of this moment and compares them again whenever it is asked.
    test::runTask(area->publishAreaNotice(AreaNoticeContent{}, caller));
    test::runTask(area->withdrawAreaNotice("n", caller));
    ASSERT_EQ(admissions.size(), 2U);
    // These are references into the vector, so nothing more may be published, withdrawn or flagged
    // in this test: a further push could reallocate the vector and leave them dangling.
    const auto& publication = admissions[0];
    const auto& withdrawal = admissions[1];
    EXPECT_TRUE(publication());
    EXPECT_TRUE(withdrawal());
    // The presence revision concerns publications only.
    ++presenceRevision;
    EXPECT_FALSE(publication());
    EXPECT_TRUE(withdrawal());
    // Returning to the captured value makes the publication valid again. The next step can
    // therefore test discoverability alone.
    --presenceRevision;
    discoverable = false;
    EXPECT_FALSE(publication());
    EXPECT_TRUE(withdrawal());
    discoverable = true;
    wanted = false;
    EXPECT_FALSE(publication());
    EXPECT_FALSE(withdrawal());
    wanted = true;
    // A changed contact policy ends both admissions, unlike the presence revision, which ends the
    // publication alone.
    ++policyRevision;
    EXPECT_FALSE(publication());
    EXPECT_FALSE(withdrawal());
    --policyRevision;
    EXPECT_TRUE(publication()) << "an admission compares, it does not latch";
    // With the caller still agreeing and the policy revision back at its captured value, a stopped
    // router is enough to refuse the withdrawal.
    meshStarted = false;
    EXPECT_FALSE(withdrawal());
}

TEST_F(TransportPublicAreaTest, FlagsGoOutOnlyWhileAdmitted) {
    test::runTask(area->flagArea("post"));
    test::runTask(area->flagAreaNotice("notice", {}));
    EXPECT_EQ(flagged, (std::vector<std::string>{"post", "notice"}));
    // An empty std::function converts to false, which is how a post's flag shows that it carries
    // no condition. The notice's flag was also given an empty check, yet the area supplied an
    // admission of its own for it.
    EXPECT_FALSE(admissions[0]) << "a post's flag needs no admission";
    EXPECT_TRUE(admissions[1] && admissions[1]());
    communicate = false;
    test::runTask(area->flagArea("post"));
    EXPECT_EQ(flagged.size(), 2U);
}

// --- area voice ----------------------------------------------------------------------------

TEST_F(TransportPublicAreaTest, EachChangeOfTheAreaVoiceValueAnnouncesOnce) {
    FakeVoiceEndpoint voice;
    const auto detach = area->attachAreaVoice(voice.endpoint(steps));
    EXPECT_EQ(announcements, 1) << "the first value always counts as a change";
    EXPECT_TRUE(area->areaVoiceAttached());
    EXPECT_TRUE(area->areaVoiceActive());
    voice.active = false;
    EXPECT_EQ(announcements, 2);
    // Assigning an equal value to a QProperty notifies nobody, so the count stays at 2.
    voice.active = false;
    EXPECT_EQ(announcements, 2) << "the same value again announces nothing";
    voice.active = true;
    EXPECT_EQ(announcements, 3);
    // Area voice stops being permitted, then is permitted again.
    communicate = false;
    // The endpoint is still active here; the value falls because area voice is no longer
    // permitted. The area watches both parts, and a change of either one announces.
    EXPECT_EQ(announcements, 4);
    communicate = true;
    EXPECT_EQ(announcements, 5);
    // A failed announcement is only reported.
    announceFails = true;
    voice.active = false;
    // The attempt is counted although the port throws. The error ends in a warning and does not
    // reach the assignment that set it off.
    EXPECT_EQ(announcements, 6);
    EXPECT_EQ(warnings, std::vector<std::string>{"Area voice announcement failed: Mesh stopped"});
    // The endpoint is already inactive, so detaching changes no value and announces nothing.
    // Switching it on afterwards must not reach the area.
    detach();
    EXPECT_FALSE(area->areaVoiceAttached());
    voice.active = true;
    EXPECT_EQ(announcements, 6) << "a detached endpoint is not watched";
}

TEST_F(TransportPublicAreaTest, OneEndpointAtATime) {
    FakeVoiceEndpoint first;
    FakeVoiceEndpoint second;
    const auto detachFirst = area->attachAreaVoice(first.endpoint(steps));
    test::expectError<StateError>([&] { area->attachAreaVoice(second.endpoint(steps)); }, kPublicVoiceAlreadyAttached);
    detachFirst();
    const auto detachSecond = area->attachAreaVoice(second.endpoint(steps));
    // The first endpoint's detach leaves the second in place.
    detachFirst();
    EXPECT_TRUE(area->areaVoiceAttached());
    detachSecond();
    closed = true;
    // No endpoint is attached at this point. A closed transport refuses with the same error as an
    // occupied place.
    test::expectError<StateError>([&] { area->attachAreaVoice(first.endpoint(steps)); }, kPublicVoiceAlreadyAttached);
}

TEST_F(TransportPublicAreaTest, AVoicePostNeedsAnActiveEndpointAndItsAdmissionHoldsWhilePublishingDoes) {
    const auto publishing = [&](std::function<bool()> check) {
        return test::runTask(area->publishAreaVoiceOnce("VoiceVoiceVoiceVoiceVoic", "listen",
                                                        AreaVoiceDescriptor::fromClip(Bytes(100, 7)), {}, check));
    };
    const auto yes = [] { return true; };
    // The refusals come one at a time: no endpoint, a caller who declines, an unacknowledged
    // notice, an inactive endpoint. Each condition is put right before the next, and the single
    // admission counted below shows that none of the refused calls reached the port.
    test::expectError<StateError>([&] { return publishing(yes); }, kPublicVoicePublicationUnavailable);
    FakeVoiceEndpoint voice;
    area->attachAreaVoice(voice.endpoint(steps));
    test::expectError<StateError>([&] { return publishing([] { return false; }); }, kPublicVoicePublicationUnavailable);
    acknowledged = false;
    test::expectError<StateError>([&] { return publishing(yes); }, kPublicVoicePublicationUnavailable);
    acknowledged = true;
    voice.active = false;
    test::expectError<StateError>([&] { return publishing(yes); }, kPublicVoicePublicationUnavailable);
    voice.active = true;
    bool wanted = true;
    EXPECT_EQ(publishing([&wanted] { return wanted; }).text, "listen");
    ASSERT_EQ(admissions.size(), 1U);
    EXPECT_TRUE(admissions[0]());
    // The admission asks the area's present state and not the state at publication. Losing
    // discoverability refuses the post, and so does the caller's change of mind after
    // discoverability is back.
    discoverable = false;
    EXPECT_FALSE(admissions[0]());
    discoverable = true;
    wanted = false;
    EXPECT_FALSE(admissions[0]());
}

TEST_F(TransportPublicAreaTest, ClosingTheEndpointClosesItsTransfer) {
    FakeVoiceEndpoint voice;
    area->attachAreaVoice(voice.endpoint(steps));
    test::runTask(area->closeAreaVoice());
    EXPECT_EQ(voice.closes, 1);
    EXPECT_FALSE(area->areaVoiceAttached());
    // Closing also detached the endpoint, so a second close finds nothing to close and the count
    // stays at 1.
    test::runTask(area->closeAreaVoice());
    EXPECT_EQ(voice.closes, 1);
}

TEST_F(TransportPublicAreaTest, TheAreaHistoryIsErasedUnderTheEndpointsGuard) {
    area->receiveArea(postBy("a", "post"));
    test::runTask(area->clearAreaHistory());
    EXPECT_EQ(steps, std::vector<std::string>{"router cleared"});
    EXPECT_TRUE(keptIds().empty());
    steps.clear();
    // The post is received again so that the second erasure has something to remove. Now an
    // endpoint is attached, and the router's history must be cleared between taking and releasing
    // its guard.
    area->receiveArea(postBy("a", "post"));
    FakeVoiceEndpoint voice;
    area->attachAreaVoice(voice.endpoint(steps));
    test::runTask(area->clearAreaHistory());
    EXPECT_EQ(steps, (std::vector<std::string>{"guard taken", "router cleared", "guard released"}));
    EXPECT_TRUE(keptIds().empty());
}

// --- alerts --------------------------------------------------------------------------------

TEST_F(TransportPublicAreaTest, AnAlertIsAnnouncedOnceUnlessItEnds) {
    const AreaPost alert = postBy("a", "alert", true);
    area->receiveArea(alert);
    // The same alert arrives a second time unchanged. Its id is already kept, so there is nothing
    // new to announce.
    area->receiveArea(alert);
    EXPECT_EQ(alerts, std::vector<std::string>{"alert"}) << "an alert received again is not announced again";
    // An ended alert is announced even while hidden.
    hidden.insert("alert");
    // The ended version has the same id but is news, so a second announcement follows even though
    // the post is hidden. Whoever saw the alert learns that it is over.
    area->receiveArea(ended(alert));
    EXPECT_EQ(alerts, (std::vector<std::string>{"alert", "alert"}));
}

TEST_F(TransportPublicAreaTest, AlertsThatAreNotAnnounced) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        AreaPost post;
        bool notify;
    };
    // Each row has one reason for silence. The hidden and muted ids stay set for later rows, which
    // does no harm because they name one post or one author. The stopped router would silence the
    // rest, so the loop starts it again after each row.
    const std::vector<Row> rows = {
        {"an ordinary post", [] {}, postBy("a", "ordinary"), true},
        {"an own alert", [] {}, postBy(kOwnAlias, "own-alert", true), true},
        {"before the router started", [&] { meshStarted = false; }, postBy("a", "early", true), true},
        {"a hidden alert", [&] { hidden.insert("hidden"); }, postBy("a", "hidden", true), true},
        {"received without notice", [] {}, postBy("a", "quiet", true), false},
        {"a muted author's alert", [&] { muted.insert("m"); }, postBy("m", "muted", true), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        area->receiveArea(row.post, row.notify);
        EXPECT_TRUE(alerts.empty());
        meshStarted = true;
    }
}

TEST_F(TransportPublicAreaTest, AFailingNotifierLeavesThePostKept) {
    alertFails = true;
    // The post is stored although the notifier throws. The error becomes a warning, so a failing
    // notification costs neither the post nor the reception.
    area->receiveArea(postBy("a", "alert", true));
    EXPECT_EQ(keptIds(), std::vector<std::string>{"alert"});
    EXPECT_EQ(warnings, std::vector<std::string>{"Area alert notification failed: Notifications unavailable"});
}

// --- flags ---------------------------------------------------------------------------------

struct FlagRow {
    // senders and links run in parallel: entry i of both makes one flag, so they must have the
    // same length. minutesLeft applies to all of the row's own flags, and flagged is the expected
    // result.
    const char* name;
    std::vector<std::string> senders;
    std::vector<std::string> links;
    int minutesLeft;
    std::vector<std::string> active;
    std::vector<std::string> bitchat;
    std::set<std::string> verified;
    std::set<std::string> blocked;
    bool flagged;
};

std::ostream& operator<<(std::ostream& out, const FlagRow& row) { return out << row.name; }

class FlagRuleTest : public TransportPublicAreaTest, public ::testing::WithParamInterface<FlagRow> {};

TEST_P(FlagRuleTest, CollapsesOrShows) {
    const FlagRow& row = GetParam();
    std::vector<AreaFlag> flags;
    for (std::size_t index = 0; index < row.senders.size(); ++index) {
        flags.push_back(flagBy(row.senders[index], row.links[index], "post", std::chrono::minutes(row.minutesLeft)));
    }
    // A live Bitchat flag against another post counts nothing for this one.
    flags.push_back(flagBy("elsewhere", "bitchat:elsewhere", "other-post"));
    // The flags are set before the blocks and links, so a flag from a sender blocked later is
    // already held. It must drop out when the question is asked, not when the flags arrive.
    area->setAreaFlags(flags);
    activeLinks = row.active;
    bitchatLinks = row.bitchat;
    verified = row.verified;
    blocked = row.blocked;
    authors["vera-alias"] = "vera";
    EXPECT_EQ(area->isAreaFlagged(postBy("a", "post")), row.flagged);
}

const std::vector<std::string> kThreeLinks{"ble:1", "lan:2", "ble:3"};
const std::vector<std::string> kEightBitchatLinks{"bitchat:1", "bitchat:2", "bitchat:3", "bitchat:4",
                                                  "bitchat:5", "bitchat:6", "bitchat:7", "bitchat:8"};

// Two unverified senders over two of three links are not enough, while three over three are. One
// live flag of a verified sender suffices, even over a link no longer active, unless it expired or
// its author is blocked. Bitchat links count once a flag came over one: with two other links and
// one Bitchat link it is 3 of 3 and flagged; with three others and eight Bitchat links it is 3 of
// 11 and not flagged.
INSTANTIATE_TEST_SUITE_P(
    Rows, FlagRuleTest,
    ::testing::Values(
        FlagRow{"unverified senders over two links only", {"x", "y"}, {"ble:1", "lan:2"}, 10, kThreeLinks, {}, {}, {},
                false},
        FlagRow{"three senders over three of three links", {"x", "y", "z"}, kThreeLinks, 10, kThreeLinks, {}, {}, {},
                true},
        FlagRow{"one live flag from a verified sender", {"vera-alias"}, {"gone"}, 10, kThreeLinks, {}, {"vera-alias"},
                {}, true},
        FlagRow{"the verified sender's flag has expired", {"vera-alias"}, {"gone"}, 0, kThreeLinks, {},
                {"vera-alias"}, {}, false},
        FlagRow{"the verified sender's author id is blocked", {"vera-alias"}, {"gone"}, 10, kThreeLinks, {},
                {"vera-alias"}, {"vera"}, false},
        FlagRow{"a blocked sender no longer counts", {"x", "y", "z"}, kThreeLinks, 10, kThreeLinks, {}, {}, {"z"},
                false},
        FlagRow{"Bitchat links not counted without a Bitchat flag", {"x", "y", "z"}, kThreeLinks, 10, kThreeLinks,
                kEightBitchatLinks, {}, {}, true},
        FlagRow{"a Bitchat flag adds the Bitchat links", {"x", "y", "z"}, {"ble:1", "lan:2", "bitchat:1"}, 10,
                {"ble:1", "lan:2"}, {"bitchat:1"}, {}, {}, true},
        FlagRow{"then all of them count against the share", {"x", "y", "z"}, {"ble:1", "lan:2", "bitchat:1"}, 10,
                {"ble:1", "lan:2", "ble:4"}, kEightBitchatLinks, {}, {}, false}),
    [](const ::testing::TestParamInfo<FlagRow>& info) { return "Row" + std::to_string(info.index); });

TEST_F(TransportPublicAreaTest, ANoticeCountsTheNoticeLinksAndNeverBitchat) {
    AreaNotice notice = noticeBy("a", "notice", 1min);
    area->setAreaFlags({flagBy("x", "lan:1", "notice"), flagBy("y", "lan:2", "notice"),
                        flagBy("z", "bitchat:1", "notice")});
    // All three flags lie on active links, yet the notice is not flagged while noticeLinks has two
    // entries.
    activeLinks = {"lan:1", "lan:2", "bitchat:1"};
    bitchatLinks = {"bitchat:1"};
    noticeLinks = {"lan:1", "lan:2"};
    EXPECT_FALSE(area->isAreaNoticeFlagged(notice)) << "two notice links only";
    // Adding the third link to noticeLinks tips the result. The list decides what counts, not the
    // name of the link.
    noticeLinks = {"lan:1", "lan:2", "bitchat:1"};
    EXPECT_TRUE(area->isAreaNoticeFlagged(notice));
    verified = {"w"};
    // A single flag over a link in none of the lists is enough when its sender is verified, as
    // with posts.
    area->setAreaFlags({flagBy("w", "gone", "notice")});
    EXPECT_TRUE(area->isAreaNoticeFlagged(notice)) << "a verified sender flags at once";
}

TEST_F(TransportPublicAreaTest, ReplacingTheFlagsReRunsReactiveReaders) {
    const AreaPost post = postBy("a", "post");
    // Set before the binding is first evaluated. The links are a plain member and would not re-run
    // it; the flags are what the reader has to follow.
    activeLinks = kThreeLinks;
    QProperty<bool> collapsed;
    collapsed.setBinding([this, &post] { return area->isAreaFlagged(post); });
    EXPECT_FALSE(collapsed.value());
    const std::int64_t revision = area->flagRevision();
    // Three flags over the three active links reach the threshold. The binding is evaluated again
    // without the test touching it, because it read the area's flags as an observable value.
    area->setAreaFlags({flagBy("x", "ble:1"), flagBy("y", "lan:2"), flagBy("z", "ble:3")});
    EXPECT_EQ(area->flagRevision(), revision + 1);
    EXPECT_TRUE(collapsed.value());
    area->setAreaFlags({});
    EXPECT_FALSE(collapsed.value());
}

TEST_F(TransportPublicAreaTest, TheRoutersTimeAliasAndAudience) {
    EXPECT_EQ(area->areaNow(), now);
    EXPECT_EQ(area->publicSosAlias(), "router-alias");
    audience[AreaReach::close] = 2;
    audience[AreaReach::zone] = 9;
    EXPECT_EQ(area->estimatedAreaAudience(AreaReach::close), 2U);
    EXPECT_EQ(area->estimatedAreaAudience(AreaReach::zone), 9U);
}

// --- replies to mutual-aid posts -----------------------------------------------------------

std::shared_ptr<PeerConnectionRequest> replyTestRequest(bool outgoing, bool verificationOnly) {
    PeerConnectionRequest::Fields fields;
    fields.name = "Helper";
    fields.outgoing = outgoing;
    fields.verificationOnly = verificationOnly;
    // The actions complete at once and do nothing. The tests compare which request is found and
    // never answer one.
    PeerConnectionRequest::Actions actions;
    actions.accept = []() -> QCoro::Task<void> { co_return; };
    actions.reject = []() -> QCoro::Task<void> { co_return; };
    return std::make_shared<PeerConnectionRequest>(std::move(fields), std::move(actions));
}

class AreaReplyTest : public TransportPublicAreaTest {
protected:
    void SetUp() override {
        // The base has to run first, since it builds the area that receives the post below.
        TransportPublicAreaTest::SetUp();
        authors["helper-alias"] = "helper";
        // A newer alias of the same contact.
        authors["helper-new-alias"] = "helper";
        // Requestable is kept under the contact id and not the alias, so the area must resolve the
        // post's alias before it asks.
        requestable.insert("helper");
        aid = postBy("helper-alias", "aid");
        aid.aid = MutualAid{AidType::offer, AidCategory::water};
        area->receiveArea(aid);
    }

    AreaPost aid;
};

TEST_F(AreaReplyTest, AReplyNeedsALiveShownAidPostOfSomebodyElse) {
    EXPECT_TRUE(area->canReplyToAreaPost(aid));
    struct Against {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    // Starting from a post that may be answered, each row sets one obstacle and removes it again.
    // The second check shows that this obstacle alone stood in the way.
    const std::vector<Against> rows = {
        {"no communication", [&] { communicate = false; }, [&] { communicate = true; }},
        {"contacts restricted", [&] { restricted = true; }, [&] { restricted = false; }},
        {"post hidden", [&] { hidden.insert("aid"); }, [&] { hidden.clear(); }},
        {"author muted", [&] { muted.insert("helper"); }, [&] { muted.clear(); }},
        {"author may not be asked", [&] { requestable.clear(); }, [&] { requestable.insert("helper"); }},
        {"post expired", [&] { now += 2h; }, [&] { now = kNow; }},
    };
    for (const Against& row : rows) {
        SCOPED_TRACE(row.name);
        row.apply();
        EXPECT_FALSE(area->canReplyToAreaPost(aid));
        row.undo();
        EXPECT_TRUE(area->canReplyToAreaPost(aid));
    }
    AreaPost ordinary = postBy("helper-alias", "ordinary");
    area->receiveArea(ordinary);
    EXPECT_FALSE(area->canReplyToAreaPost(ordinary)) << "no mutual-aid marker";
    // A copy that differs in its id alone is refused: the area looks the post up among those it
    // shows and does not trust the object it is handed.
    AreaPost unknown = aid;
    unknown.id = "never-received";
    EXPECT_FALSE(area->canReplyToAreaPost(unknown)) << "not among the shown posts";
    AreaPost own = postBy(kOwnAlias, "own-aid");
    own.aid = aid.aid;
    area->receiveArea(own);
    EXPECT_FALSE(area->canReplyToAreaPost(own));
    // The ended version replaces the kept post in place. The aid post was the first one received,
    // so it is still at index 0.
    area->receiveArea(ended(aid));
    EXPECT_FALSE(area->canReplyToAreaPost(area->areaPosts()[0])) << "the author ended it";
}

TEST_F(AreaReplyTest, RequestsAndPairingsAreMatchedToTheAuthorUnderAnyOfItsAliases) {
    EXPECT_EQ(area->areaReplyRequest(aid), nullptr);
    const auto outgoing = replyTestRequest(true, false);
    const auto verification = replyTestRequest(false, true);
    const auto incoming = replyTestRequest(false, false);
    // The first two entries belong to the author but are passed over, one for being outgoing and
    // one for asking verification only. The third is incoming but from somebody else. The last one
    // matches through a different alias of the same contact.
    requests = {{"helper-alias", outgoing},
                {"helper-alias", verification},
                {"stranger", replyTestRequest(false, false)},
                {"helper-new-alias", incoming}};
    EXPECT_EQ(area->areaReplyRequest(aid), incoming);

    EXPECT_FALSE(area->areaReplyPending(aid));
    pairingKeys = {"stranger"};
    EXPECT_FALSE(area->areaReplyPending(aid));
    // The key is not the alias on the post. Both resolve to "helper", and that is enough to make
    // the reply pending.
    pairingKeys = {"helper-new-alias"};
    EXPECT_TRUE(area->areaReplyPending(aid));

    // An alias that stands for nobody matches only itself.
    AreaPost anonymous = postBy("lone-alias", "anonymous");
    pairingKeys = {"helper-new-alias"};
    EXPECT_FALSE(area->areaReplyPending(anonymous));
    pairingKeys = {"lone-alias"};
    EXPECT_TRUE(area->areaReplyPending(anonymous));
}

TEST_F(AreaReplyTest, AReplyAsksTheFirstRoutedPeerOfTheAuthorOnce) {
    // Two routed peers belong to the author. The first in order is asked, although it goes by the
    // newer alias, and "second-key" is left alone.
    routedPeers = {{"stranger-key", "stranger"}, {"helper-key", "helper-new-alias"}, {"second-key", "helper-alias"}};
    EXPECT_TRUE(run(area->requestAreaReply(aid)));
    EXPECT_EQ(askedPeers, std::vector<std::string>{"helper-key"});
    pairingKeys = {"helper-alias"};
    EXPECT_FALSE(run(area->requestAreaReply(aid))) << "a reply is pending";
    pairingKeys.clear();
    routedPeers = {{"stranger-key", "stranger"}};
    EXPECT_FALSE(run(area->requestAreaReply(aid))) << "no routed peer of the author";
    // A routed peer of the author is available again and nothing is pending, so the restriction
    // alone refuses the request. The count of 1 below covers the three refusals together.
    restricted = true;
    routedPeers = {{"helper-key", "helper-alias"}};
    EXPECT_FALSE(run(area->requestAreaReply(aid)));
    EXPECT_EQ(askedPeers.size(), 1U);
}

TEST_F(AreaReplyTest, TheConversationIsTheConsentedContactBehindTheAlias) {
    EXPECT_EQ(area->areaConversationId(aid), std::nullopt);
    consented.insert("helper");
    EXPECT_EQ(area->areaConversationId(aid), std::optional<std::string>("helper"));
    // Consent is recorded under the alias itself, and still there is no conversation: a contact
    // must stand behind the alias before consent is even of use.
    consented.insert("lone-alias");
    EXPECT_EQ(area->areaConversationId(postBy("lone-alias", "anonymous")), std::nullopt)
        << "an alias that resolves to nobody has no conversation";
}

TEST_F(AreaReplyTest, AScreenDerivingTheReplyStateAsksAgainOnceThePeersSeenChange) {
    QProperty<bool> pending;
    pending.setBinding([this] { return area->areaReplyPending(aid); });
    QProperty<std::optional<std::string>> conversation;
    conversation.setBinding([this] { return area->areaConversationId(aid); });
    EXPECT_FALSE(pending.value());
    EXPECT_EQ(conversation.value(), std::nullopt);
    // The pairings and consents are no cells of their own: what they hold
    // shows once the peers seen change.
    pairingKeys = {"helper-alias"};
    consented.insert("helper");
    EXPECT_FALSE(pending.value());
    // Both bindings read this property through the port, so raising it makes them evaluate again
    // and pick up the plain members changed above.
    peerRevision = peerRevision.value() + 1;
    EXPECT_TRUE(pending.value());
    EXPECT_EQ(conversation.value(), std::optional<std::string>("helper"));
}

}  // namespace
}  // namespace ulvox::transport

namespace ulvox::test {
namespace {

// The area attached to a service as the composition attaches it; this
// fixture attaches it once the service is initialized, which the router
// and the hook-up find it by all the same.
class AttachedAreaFixture : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        transport::attachPublicArea(*service);
    }
    // Looked up on the service each time; publicAreaIn throws a StateError when none is
    // registered.
    transport::TransportPublicArea& publicArea() { return transport::publicAreaIn(*service); }
};

// The entries as the transport service binds them: its login, contact
// policies and router.
class PublicAreaServiceTest : public AttachedAreaFixture {};

TEST_F(PublicAreaServiceTest, OwnPublicationsComeBackThroughTheRouterAsOwnPosts) {
    transport::TransportPublicArea& area = publicArea();
    const AreaPost post =
        runAdvancing(area.publishArea("water at the station", std::nullopt, AreaReach::close, std::nullopt));
    ASSERT_EQ(area.areaPosts().size(), 1U);
    EXPECT_EQ(area.areaPosts()[0].id, post.id);
    EXPECT_TRUE(area.isOwnAreaPost(area.areaPosts()[0]));
    EXPECT_EQ(area.visibleAreaPosts().size(), 1U);
    // The router links the update to the post it names.
    runAdvancing(area.publishAreaUpdate(post.id, "all gone", AuthorUpdateStatus::resolved));
    // The update does not become an entry of its own. It is attached to the post it names, which
    // is what makes that post ended.
    ASSERT_EQ(area.areaPosts().size(), 1U);
    EXPECT_TRUE(area.areaPosts()[0].ended());

    // With contacts restricted only an SOS goes out.
    runAdvancing(awaitResult(access->setRestricted(true)));
    EXPECT_EQ(runAdvancing(captureOutcome(area.publishArea("again", std::nullopt, AreaReach::close, std::nullopt))),
              errorOutcome<StateError>(transport::kPublicPostingUnavailable));
    // The SOS goes out in the state that has just refused an ordinary post. Two posts are then
    // kept, and the board shows the SOS alone because publishSos sends it as an alert.
    const AreaPost sos = runAdvancing(area.publishSos("help", service->mesh().identity().id(), service->now(),
                                                      "SosSosSosSosSosSosSosSos", "Alice", std::nullopt));
    EXPECT_TRUE(sos.sos);
    EXPECT_EQ(area.areaPosts().size(), 2U);
    EXPECT_EQ(area.visibleAreaPosts().size(), 1U) << "alerts only while restricted";
}

TEST_F(PublicAreaServiceTest, TheRoutersAcceptancesOfOwnPostsFillTheRelayCounts) {
    transport::TransportPublicArea& area = publicArea();
    const AreaPost post =
        runAdvancing(area.publishArea("water at the station", std::nullopt, AreaReach::close, std::nullopt));
    const MeshRouterCallbacks& callbacks = routerCallbacks();
    // The test plays the router and calls its callback directly. The second frame belongs to no
    // post in the history, so its count of 5 is not recorded.
    callbacks.onCustodyAccepted(post.id, std::nullopt, 2);
    callbacks.onCustodyAccepted("unknown-frame", std::nullopt, 5);
    settle();
    EXPECT_EQ(area.areaRelayCounts(), (std::map<std::string, std::int64_t>{{post.id, 2}}));
    // The fixture owns the service. The shared pointer has a deleter that does nothing, so the
    // binding can hold it without destroying the service a second time.
    transport::TransportCoreBinding binding(std::shared_ptr<transport::TransportService>(service.get(), [](auto*) {}));
    runAdvancing(binding.clearAreaHistory());
    EXPECT_TRUE(area.areaRelayCounts().empty());
}

TEST_F(PublicAreaServiceTest, TheFlagsCellFollowsTheRouter) {
    // The hook-up follows the router's changes.
    service->onInit();
    transport::TransportPublicArea& area = publicArea();
    const AreaPost post =
        runAdvancing(area.publishArea("road blocked", std::nullopt, AreaReach::close, std::nullopt));
    EXPECT_TRUE(area.areaFlags().empty());
    runAdvancing(area.flagArea(post.id));
    settle();
    // The router's own flags are checked first, so a failure of the next line points at the
    // hook-up and not at the publication of the flag.
    ASSERT_EQ(service->mesh().areaFlags().size(), 1U);
    ASSERT_EQ(area.areaFlags().size(), 1U) << "the router's change fills the cell";
    EXPECT_EQ(area.areaFlags()[0].target, post.id);
    EXPECT_FALSE(area.isAreaFlagged(area.areaPosts()[0])) << "an own flag counts only through trust";
}

TEST_F(PublicAreaServiceTest, TheRoutersHistoryComesBackWithoutAlerts) {
    transport::TransportPublicArea& area = publicArea();
    const AreaPost post =
        runAdvancing(area.publishArea("shelter open", std::nullopt, AreaReach::close, std::nullopt, true));
    // Clearing the posts empties the area's list and leaves the router's history alone, so the
    // next call still has a post to hand back.
    area.clearPosts();
    transport::handPublicHistory(service->features(), &service->mesh());
    ASSERT_EQ(area.areaPosts().size(), 1U);
    EXPECT_EQ(area.areaPosts()[0].id, post.id);
}

TEST_F(PublicAreaServiceTest, ErasingPublicHistoryEmptiesTheRouterAndThePostsList) {
    transport::TransportPublicArea& area = publicArea();
    (void)runAdvancing(area.publishArea("bridge closed", std::nullopt, AreaReach::close, std::nullopt));
    ASSERT_EQ(area.areaPosts().size(), 1U);
    transport::TransportCoreBinding binding(std::shared_ptr<transport::TransportService>(service.get(), [](auto*) {}));
    // Unlike clearPosts, this empties both sides. If the router kept its history, handing it over
    // again would bring the erased posts back.
    runAdvancing(binding.clearAreaHistory());
    EXPECT_TRUE(area.areaPosts().empty());
    EXPECT_TRUE(service->mesh().publicHistory().empty());
}

}  // namespace
}  // namespace ulvox::test

namespace ulvox::test {
namespace {

// What the notifications and the community screen read of the area through
// the graph's binding: the service's kept posts, the board, own posts and
// the posts the community policy hides; nothing once the service is gone.
class AreaAlertBindingTest : public AttachedAreaFixture {};

TEST_F(AreaAlertBindingTest, TheBindingAnswersWhatTheServiceAreaHolds) {
    // This handle is the sole owner in the eyes of the binding, while the fixture keeps the real
    // object. Resetting it later imitates the end of the service without destroying what TearDown
    // still needs.
    auto held = std::shared_ptr<transport::TransportService>(service.get(), [](auto*) {});
    const auto binding = std::make_shared<transport::TransportAreaAlertBinding>(held);
    EXPECT_TRUE(binding->areaPosts().empty());
    EXPECT_TRUE(binding->visibleAreaPosts().empty()) << "an empty area asks no clock";

    transport::TransportPublicArea& area = publicArea();
    const AreaPost own = runAdvancing(area.publishArea("well dry", std::nullopt, AreaReach::close, std::nullopt, true));
    // Copying the own post keeps its times and alert switch valid. A new id makes it a second
    // entry, and a foreign alias makes it somebody else's.
    AreaPost theirs = own;
    theirs.id = "their-alert";
    theirs.author.id = "their-alias";
    theirs.author.name = "Flo";
    area.receiveArea(theirs, false);

    ASSERT_EQ(binding->areaPosts().size(), 2U);
    EXPECT_EQ(binding->areaPosts()[1].id, "their-alert") << "in arrival order";
    EXPECT_EQ(binding->visibleAreaPosts().size(), 2U);
    EXPECT_TRUE(binding->isOwnAreaPost(binding->areaPosts()[0]));
    EXPECT_FALSE(binding->isOwnAreaPost(binding->areaPosts()[1]));
    EXPECT_FALSE(binding->areaPostHidden("their-alert"));
    community->hiddenContent = std::vector<std::string>{"their-alert"};
    EXPECT_TRUE(binding->areaPostHidden("their-alert"));
    EXPECT_FALSE(binding->areaPostHidden(own.id));
    // A muted author leaves the post kept but off the board.
    community->mutedAuthors = std::vector<std::string>{"their-alias"};
    EXPECT_EQ(binding->areaPosts().size(), 2U);
    ASSERT_EQ(binding->visibleAreaPosts().size(), 1U);
    EXPECT_EQ(binding->visibleAreaPosts()[0].id, own.id);

    // From here the binding has no service to ask. Its lists are empty and its questions answer
    // false, even for the own post that it confirmed before.
    held.reset();
    EXPECT_TRUE(binding->areaPosts().empty()) << "the service gone, the area holds nothing";
    EXPECT_TRUE(binding->visibleAreaPosts().empty());
    EXPECT_FALSE(binding->isOwnAreaPost(own));
    EXPECT_FALSE(binding->areaPostHidden("their-alert"));
}

}  // namespace
}  // namespace ulvox::test
