// One public post received while the public area page shows 128, with 512
// live flags over 64 links: from the transport's reception to the page's
// list changed row by row (the oldest post leaves, the new one is one
// insert), each card's row rebuilt with its flag decision.
//
// ours: TransportPublicArea::receiveArea of a new post (the area keeps 128,
// dropping the oldest), then PublicAreaController::refresh over the area's
// visible posts: hidden ids, flag decisions, rows, and the list's diff.
// bound: the visible posts and their flag decisions alone
// (visibleAreaPosts, then isAreaFlagged of each), nothing drawn or diffed.
// Counters from bound_ratio.h: ratio is bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/public_area_controller.h"

namespace ulvox::area_posts_bench {

// The count checks before and after the run compare the page's list with this number, so it has to
// equal the number of posts the area keeps.
constexpr std::size_t kShown = 128;
// Four flags for each shown post: 512 / 128.
constexpr std::size_t kFlags = 512;
constexpr std::size_t kLinks = 64;

// One fixed instant serves as the clock for the whole run. Deadlines are set relative to it, so
// the posts (two hours) and flags (one hour) stay live however long the benchmark takes.
const ProtocolTime kNow = ProtocolTime(std::chrono::hours(24 * 20000));

// The co_return after the throw is never reached, but it makes this a coroutine: the exception is
// stored in the task and surfaces when the task is awaited. Without it the throw would leave the
// call itself.
QCoro::Task<AreaPost> noPost() {
    throw std::runtime_error("not published here");
    co_return AreaPost{};
}
// A QCoro task starts eagerly, so this one is already finished when the caller receives it, and
// awaiting it needs no turn of the event loop.
QCoro::Task<void> nothing() { co_return; }

// The area's ports as a quiet transport answers them.
transport::TransportPublicArea::Ports quietPorts(std::vector<std::string> links) {
    transport::TransportPublicArea::Ports ports;
    ports.closed = [] { return false; };
    ports.meshStarted = [] { return true; };
    ports.now = [] { return kNow; };
    ports.canCommunicate = [] { return true; };
    ports.discoverable = [] { return true; };
    ports.restricted = [] { return false; };
    ports.blocked = [](const std::string&) { return false; };
    ports.muted = [](const std::string&) { return false; };
    ports.hidden = [](const std::string&) { return false; };
    ports.publicNoticeAcknowledged = [] { return true; };
    ports.resolveAuthor = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    ports.ownsAlias = [](const std::string&) { return false; };
    ports.acceptances = [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; };
    ports.notifyAlert = [](const AreaPost&) {};
    ports.newVoicePost = [](const AreaPost&) {};
    // The area's change signal goes nowhere, which is why the timed code calls the page's refresh
    // itself.
    ports.changed = [] {};
    ports.warn = [](const std::string&) {};
    ports.publish = [](std::string, bool, MeshPublishOptions) { return noPost(); };
    // The revisions stay at 0 for the whole run, so a comparison of two readings finds no change
    // between iterations.
    ports.contactPolicyRevision = [] { return std::int64_t{0}; };
    ports.presenceRevision = [] { return std::int64_t{0}; };
    ports.notices = [] { return std::vector<AreaNotice>{}; };
    // The work handed over here is dropped without being run, so no background task adds to the
    // timed path.
    ports.start = [](std::function<QCoro::Task<void>()>) {};
    // The lambda owns a copy of the names, so the caller's vector may go. Each call returns
    // another copy of the 64 strings, a cost that belongs to whichever side asks.
    ports.activeLinkIds = [links] { return links; };
    ports.activeNoticeLinkIds = [links] { return links; };
    ports.bitchatPublicLinkIds = [] { return std::vector<std::string>{}; };
    ports.verifiedAlias = [](const std::string&) { return false; };
    ports.estimatedAudience = [](AreaReach) { return std::size_t{12}; };
    ports.routerAlias = [] { return std::string("router"); };
    ports.canRequestPeer = [](const std::string&) { return false; };
    ports.connectionRequests = [] {
        return std::vector<std::pair<std::string, std::shared_ptr<PeerConnectionRequest>>>{};
    };
    ports.pairingKeys = [] { return std::vector<std::string>{}; };
    ports.hasConversationConsent = [](const std::string&) { return false; };
    ports.routedMeshPeers = [] { return std::vector<std::pair<std::string, std::string>>{}; };
    ports.peerRevision = [] { return std::int64_t{0}; };
    return ports;
}

// The page's port over the area itself, as the composition binds it.
class AreaPort final : public AreaScreensTransport {
public:
    // Holds a reference only: the area must outlive the port. In the benchmark the area is
    // declared before the services and the page, so it is destroyed after them.
    explicit AreaPort(transport::TransportPublicArea& area) : m_area(area) {}
    ProtocolTime now() const override { return m_area.areaNow(); }
    std::vector<AreaPost> visibleAreaPosts() const override { return m_area.visibleAreaPosts(); }
    bool isOwnAreaPost(const AreaPost& post) const override { return m_area.isOwnAreaPost(post); }
    bool isAreaFlagged(const AreaPost& post) const override { return m_area.isAreaFlagged(post); }
    std::size_t estimatedAreaAudience(AreaReach reach) const override { return m_area.estimatedAreaAudience(reach); }
    std::string areaAuthorId(const std::string& alias) const override { return m_area.areaAuthorId(alias); }
    QCoro::Task<AreaPost> publishArea(std::string, std::optional<std::int64_t>, AreaReach, std::optional<MutualAid>,
                                      bool) override {
        // The call returns normally; the failure appears when the task is awaited.
        return noPost();
    }
    QCoro::Task<void> flagArea(std::string) override { return nothing(); }
    QCoro::Task<void> blockAreaAuthor(std::string) override { return nothing(); }
    QCoro::Task<void> publishAreaUpdate(std::string, std::string, AuthorUpdateStatus) override { return nothing(); }
    std::optional<std::int64_t> areaRelayCount(const std::string&) const override { return std::nullopt; }
    // The run reads the page itself after each reception.
    std::shared_ptr<void> watchArea(std::function<void()>) override { return nullptr; }
    bool canReplyToAreaPost(const AreaPost& post) const override { return m_area.canReplyToAreaPost(post); }
    bool areaReplyPending(const AreaPost& post) const override { return m_area.areaReplyPending(post); }
    std::shared_ptr<PeerConnectionRequest> areaReplyRequest(const AreaPost& post) const override {
        return m_area.areaReplyRequest(post);
    }
    // Hands out the member itself, so an observer is tied to this port's lifetime. The list starts
    // empty and the port never writes to it.
    QProperty<std::vector<std::shared_ptr<PeerConnectionRequest>>>& connectionRequests() override { return m_requests; }
    QCoro::Task<bool> requestAreaReply(AreaPost) override { co_return false; }
    std::optional<std::string> areaConversationId(const AreaPost& post) const override {
        return m_area.areaConversationId(post);
    }
    bool canReadAreaNotices() const override { return false; }
    bool canPublishAreaNotice() const override { return false; }
    std::vector<AreaNotice> visibleAreaNotices() const override { return {}; }
    bool isAreaNoticeFlagged(const AreaNotice&) const override { return false; }
    QCoro::Task<AreaNotice> publishAreaNotice(AreaNoticeContent, std::function<bool()>) override {
        throw std::runtime_error("no notices here");
        co_return AreaNotice{};
    }
    QCoro::Task<void> withdrawAreaNotice(std::string, std::function<bool()>) override { return nothing(); }
    QCoro::Task<void> flagAreaNotice(std::string, std::function<bool()>) override { return nothing(); }
    bool publicLiveVideoEntryAllowed() const override { return false; }

private:
    transport::TransportPublicArea& m_area;
    QProperty<std::vector<std::shared_ptr<PeerConnectionRequest>>> m_requests;
};

// The post depends on n alone, so each run sends the same sequence. Ids are unique, while authors
// repeat after 40: posts 0, 40, 80 and 120 share alias-0. Among the first 128 posts, 8 are alerts
// (every 16th) and 26 ask for water (every 5th), so the rows are not all alike.
AreaPost postNumber(std::size_t n) {
    AreaPost post;
    post.id = "post-" + std::to_string(n);
    post.author.id = "alias-" + std::to_string(n % 40);
    post.author.name = "Person " + std::to_string(n % 40);
    post.text = "Water and shade at the school gym, number " + std::to_string(n);
    post.alert = n % 16 == 0;
    if (n % 5 == 0) post.aid = MutualAid{AidType::need, AidCategory::water};
    // The remainder is taken before the subtraction: post 0 is dated 128 minutes before kNow, post
    // 127 one minute before, and post 128 again 128 minutes before. The wrap keeps every time in
    // the past, however many posts a run sends.
    post.receivedAt = kNow - std::chrono::minutes(kShown - n % kShown);
    post.deadline = kNow + std::chrono::hours(2);
    return post;
}

void BM_OnePostWhile128Shown(benchmark::State& state) {
    std::vector<std::string> links;
    for (std::size_t l = 0; l < kLinks; ++l) links.push_back("link-" + std::to_string(l));
    transport::TransportPublicArea area(quietPorts(links));
    std::size_t next = 0;
    // The counter is kept after the loop, so the timed receptions go on from post-128 and never
    // repeat an id.
    for (; next < kShown; ++next) area.receiveArea(postNumber(next), false);
    // 512 live flags, spread over the shown posts and the 64 links.
    std::vector<AreaFlag> flags;
    // 7 and 128 share no factor, so the targets visit each post once before repeating, and each
    // gets exactly four flags. For post-7 they are flags 1, 129, 257 and 385: all over link-1,
    // since 128 is a multiple of 64, but from flaggers 1, 32, 63 and 94. The modulus 97 is what
    // keeps the flaggers of one post distinct. Targets end at post-127, so posts received during
    // the run carry none of these flags.
    for (std::size_t f = 0; f < kFlags; ++f) {
        AreaFlag flag;
        flag.id = "flag-" + std::to_string(f);
        flag.target = "post-" + std::to_string((f * 7) % kShown);
        flag.link = links[f % kLinks];
        flag.flagger.id = "flagger-" + std::to_string(f % 97);
        flag.flagger.name = "Flagger";
        flag.deadline = kNow + std::chrono::hours(1);
        flags.push_back(std::move(flag));
    }
    area.setAreaFlags(std::move(flags));

    auto services = std::make_shared<AppServices>();
    // Registered before the page attaches, because attach is given these services to find its
    // transport.
    services->registerService<AreaScreensTransport>(std::make_shared<AreaPort>(area));
    PublicAreaController page;
    page.attach(*services);
    // Checked straight after attach, with no event loop in between: the page must have listed the
    // posts already.
    if (page.posts()->count() != static_cast<int>(kShown)) std::abort();

    std::size_t flagged = 0;
    bench::runAgainstBound(
        state,
        [&] {
            // Reception comes first so that the refresh sees the new post; reversed, each refresh
            // would draw the list of the iteration before.
            area.receiveArea(postNumber(next++), false);
            page.refresh();
        },
        [&] {
            // Summing the answers gives each flag decision a use; DoNotOptimize below then keeps
            // the sum, and with it this loop, from being discarded.
            for (const AreaPost& post : area.visibleAreaPosts()) flagged += area.isAreaFlagged(post) ? 1 : 0;
        });
    // Still 128 after the run: each post received must have pushed another one out of the list.
    if (page.posts()->count() != static_cast<int>(kShown)) std::abort();
    benchmark::DoNotOptimize(flagged);
}
BENCHMARK(BM_OnePostWhile128Shown)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace ulvox::area_posts_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
