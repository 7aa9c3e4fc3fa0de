// The emergency shell's choice of the SOS to announce, at one redraw, with
// 1,000 visible area posts and 50 private groups of 1,000 posts each, none
// of them an SOS the shell may announce except the last public one.
//
// ours: chooseIncomingSos over the source's answers (the visible posts, the
// groups with their posts, the gates and policies of each candidate).
// bound: one pass over the same records: every area post and group post
// read once for its SOS mark, nothing else asked.
// Counters from bound_ratio.h: ratio is bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <QCoroTask>

#include "bench/bound_ratio.h"
#include "ulvoxen_app/screens/safety/emergency_shell_ports.h"
#include "ulvoxen_app/screens/safety/incoming_sos_choice.h"

namespace ulvox::sos_banner_bench {

constexpr std::size_t kAreaPosts = 1000;
constexpr std::size_t kGroups = 50;
constexpr std::size_t kGroupPosts = 1000;

class QuietSource final : public EmergencyShellSource {
public:
    std::vector<AreaPost> posts;
    std::vector<SosGroupView> groupList;

    bool canCommunicate() const override { return true; }
    bool canShowSafetyAlerts() const override { return true; }
    std::string localDeviceId() const override { return "me"; }
    QCoro::Task<std::vector<Message>> incomingSos(std::string) override { co_return std::vector<Message>{}; }
    std::vector<AreaPost> visibleAreaPosts() const override { return posts; }
    bool isOwnAreaPost(const AreaPost&) const override { return false; }
    bool areaPostHidden(const std::string&) const override { return false; }
    bool contactsRestricted() const override { return false; }
    bool hasKnownIdentity(const std::string&) const override { return true; }
    bool isAuthorizedContact(const std::string&) const override { return true; }
    bool isBlacklisted(const std::string&) const override { return false; }
    bool showsPrivateMessage(const Message&) const override { return true; }
    bool showsGroupMessage(const std::string&, const std::string&) const override { return true; }
    std::vector<SosGroupView> groups() const override { return groupList; }
    QCoro::Task<std::vector<std::string>> readDismissed() override { co_return std::vector<std::string>{}; }
    QCoro::Task<void> writeDismissed(std::vector<std::string>) override { co_return; }
    std::unique_ptr<EmergencyShellWatch> watch(EmergencyShellListener&) override { return nullptr; }
    void openPrivate(const std::string&) override {}
    void openGroup(const std::string&) override {}
    void openPublic(const std::string&) override {}
};

void BM_BannerChoiceAtOneRedraw(benchmark::State& state) {
    QuietSource source;
    for (std::size_t n = 0; n < kAreaPosts; ++n) {
        AreaPost post;
        post.id = "post-" + std::to_string(n);
        post.author.name = "Person " + std::to_string(n % 40);
        post.text = "Water and shade at the school gym";
        post.alert = n % 16 == 0;
        post.sos = n + 1 == kAreaPosts;
        if (post.sos) post.alert = true;
        source.posts.push_back(std::move(post));
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
        SosGroupView group;
        group.id = "group-" + std::to_string(g);
        group.name = "Group " + std::to_string(g);
        group.accepted = true;
        group.joined = true;
        for (std::size_t p = 0; p < kGroupPosts; ++p) {
            SosGroupPostView post;
            post.id = "m-" + std::to_string(p);
            post.author = "member-" + std::to_string(p % 12);
            post.authorName = "Member";
            // Every hundredth post an SOS already read.
            post.sos = p % 100 == 0;
            post.read = true;
            group.posts.push_back(std::move(post));
        }
        source.groupList.push_back(std::move(group));
    }
    const std::vector<Message> none;
    const DismissedSos dismissed;
    std::size_t seen = 0;
    bench::runAgainstBound(
        state,
        [&] {
            const IncomingSosChoice choice = chooseIncomingSos(source, none, dismissed);
            if (!choice.announced || choice.announced->id != "post-999") std::abort();
            seen += choice.announced->id.size();
        },
        [&] {
            for (const AreaPost& post : source.visibleAreaPosts()) seen += post.sos ? 1 : 0;
            for (const SosGroupView& group : source.groups()) {
                for (const SosGroupPostView& post : group.posts) seen += post.sos ? 1 : 0;
            }
        });
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_BannerChoiceAtOneRedraw)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace ulvox::sos_banner_bench
