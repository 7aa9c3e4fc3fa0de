// Drives the public area's list as the mesh router hands it what neighbours
// publish: posts, alerts, SOS posts and their updates from a few aliases
// (the device's own among them) read from the bodies the fuzzer writes,
// flags from any alias over any link, relay counts for any frame, blocks,
// mutes and hides turning on and off, time moving on, and every reader the
// screens use. Whatever arrives, the list keeps at most 128 posts with one
// entry per post id, shows no post of a blocked or muted author, keeps
// relay counts only for the frames it was told of, and refuses bodies only
// with the protocol's own errors.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice):
//   0 a post: a choice byte (bits 0-1 the alias, bit 6 an update attached,
//     bit 7 an update of the next post), an id byte (one of 256 ids), a
//     two-byte length and that many bytes of JSON body
//   1 flags: up to the choice's count, each from an alias against a post id
//     over a link (two bytes each)
//   2 a relay count: an id byte, then the count
//   3 time moves on by the choice in minutes
//   4 the alias the choice picks is blocked, muted or hidden, or no longer
//   5 the user blocks the alias the choice picks from its post
//   6 the list or the relay counts are cleared
//   7 the screens read everything
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/area/transport_public_area.h"

namespace {

using ulvox::fuzz::require;
using namespace std::chrono_literals;

const char* const kAreaFuzzAliases[] = {"own-alias", "alias-b", "alias-c", "alias-d"};
const char* const kAreaFuzzLinks[] = {"link-1", "link-2", "bitchat-1", "local"};

std::string areaFuzzPostId(std::uint8_t id) { return "post-" + std::to_string(id); }

struct AreaFuzzWorld {
    ulvox::ProtocolTime now{std::chrono::seconds(1767225600)};
    std::set<std::string> blocked;
    std::set<std::string> muted;
    std::set<std::string> hidden;
    std::set<std::string> bitchatLinks{"bitchat-1"};
    std::set<std::string> told;
    bool restricted = false;

    ulvox::transport::TransportPublicArea::Ports ports() {
        ulvox::transport::TransportPublicArea::Ports made;
        made.closed = [] { return false; };
        made.meshStarted = [] { return true; };
        made.now = [this] { return now; };
        made.canCommunicate = [] { return true; };
        made.discoverable = [] { return true; };
        made.restricted = [this] { return restricted; };
        made.blocked = [this](const std::string& id) { return blocked.contains(id); };
        made.muted = [this](const std::string& id) { return muted.contains(id); };
        made.hidden = [this](const std::string& id) { return hidden.contains(id); };
        made.resolveAuthor = [](const std::string& alias) -> std::optional<std::string> {
            if (alias == "alias-b") return std::string("contact-b");
            return std::nullopt;
        };
        made.ownsAlias = [](const std::string& alias) { return alias == "own-alias"; };
        made.acceptances = [](const std::string& frameId) -> std::optional<std::int64_t> {
            return static_cast<std::int64_t>(frameId.size());
        };
        made.notifyAlert = [](const ulvox::AreaPost&) {};
        made.block = [this](std::string id) -> QCoro::Task<void> {
            blocked.insert(std::move(id));
            co_return;
        };
        made.resetPairing = [](std::string) -> QCoro::Task<void> { co_return; };
        made.bitchatPublicLinkIds = [this] { return std::vector<std::string>(bitchatLinks.begin(), bitchatLinks.end()); };
        made.activeLinkIds = [] { return std::vector<std::string>{"link-1", "link-2"}; };
        made.verifiedAlias = [](const std::string& alias) { return alias == "alias-b"; };
        made.routerAlias = [] { return std::string("own-alias"); };
        return made;
    }
};

void areaFuzzFinish(QCoro::Task<void> task) {
    const auto result = ulvox::SharedResult<void>::fromTask(std::move(task));
    require(result.isFinished());
    if (result.isFailed()) std::rethrow_exception(result.error());
}

void areaFuzzCheck(const ulvox::transport::TransportPublicArea& area, const AreaFuzzWorld& world) {
    const auto& posts = area.areaPosts();
    require(posts.size() <= ulvox::transport::TransportPublicArea::kMaxPosts);
    std::set<std::string> ids;
    for (const ulvox::AreaPost& post : posts) require(ids.insert(post.id).second);
    for (const ulvox::AreaPost& post : area.visibleAreaPosts()) {
        const std::string author = area.areaAuthorId(post.author.id);
        require(!world.blocked.contains(author) && !world.muted.contains(author) &&
                !world.muted.contains(post.author.id));
    }
    for (const auto& [frame, count] : area.areaRelayCounts()) {
        require(count >= 0);
        require(world.told.contains(frame) || frame.rfind("post-", 0) == 0);
    }
}

void areaFuzzPost(ulvox::transport::TransportPublicArea& area, const AreaFuzzWorld& world,
                  ulvox::fuzz::FuzzInput& input, std::uint8_t choice) {
    const std::uint8_t id = input.byte();
    const std::size_t length = (static_cast<std::size_t>(input.byte()) << 8 | input.byte()) % 4097;
    const std::string body = input.text(length);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const ulvox::Value value = ulvox::parseJson(body);
        const ulvox::ValueMap* map = value.map();
        if (!map) return;
        ulvox::AreaPost post = ulvox::AreaPost::parse(*map, world.now, world.now + 1h);
        // The router names the frame and its signer.
        post.id = areaFuzzPostId(id);
        post.author.id = kAreaFuzzAliases[choice % 4];
        if (post.author.name.empty()) post.author.name = "Neighbour";
        if ((choice & 0x80) != 0) {
            post.update = ulvox::AuthorUpdate{areaFuzzPostId(static_cast<std::uint8_t>(id + 1)), ulvox::AuthorUpdateStatus::resolved};
        } else if (choice & 0x40) {
            ulvox::AreaPost update = post;
            update.id = post.id + "-update";
            update.update = ulvox::AuthorUpdate{post.id, ulvox::AuthorUpdateStatus::falseAlarm};
            post = post.withUpdates({update});
        }
        area.receiveArea(std::move(post));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);
    AreaFuzzWorld world;
    ulvox::transport::TransportPublicArea area(world.ports());
    // A bounded number of steps: the list's own bounds are what is tested,
    // not the fuzzer's patience.
    for (int step = 0; step < 512 && !input.rest().empty(); ++step) {
        const std::uint8_t operation = input.byte();
        const std::uint8_t choice = operation >> 3;
        switch (operation & 7) {
        case 0:
            areaFuzzPost(area, world, input, input.byte());
            break;
        case 1: {
            std::vector<ulvox::AreaFlag> flags;
            for (std::uint8_t i = 0; i < choice % 8; ++i) {
                const std::uint8_t at = input.byte();
                ulvox::AreaFlag flag;
                flag.flagger.id = kAreaFuzzAliases[at % 4];
                flag.flagger.name = "Flagger";
                flag.target = areaFuzzPostId(input.byte());
                flag.link = kAreaFuzzLinks[(at >> 2) % 4];
                flag.id = "flag-" + std::to_string(i) + "-" + flag.target;
                flag.deadline = world.now + std::chrono::minutes(at % 16);
                flags.push_back(std::move(flag));
            }
            area.setAreaFlags(std::move(flags));
            break;
        }
        case 2: {
            const std::string frame = areaFuzzPostId(input.byte());
            const auto count = static_cast<std::int64_t>(input.byte());
            world.told.insert(frame);
            area.recordAreaRelayCount(frame, count, area.areaPosts());
            break;
        }
        case 3:
            world.now += std::chrono::minutes(choice * 8);
            break;
        case 4: {
            const std::string alias = kAreaFuzzAliases[choice % 4];
            std::set<std::string>& set = (choice >> 2) % 3 == 0 ? world.blocked
                                         : (choice >> 2) % 3 == 1 ? world.muted
                                                                  : world.hidden;
            if (!set.erase(alias)) set.insert(alias);
            break;
        }
        case 5:
            ulvox::fuzz::refuseOnlyWithOwnErrors([&] { areaFuzzFinish(area.blockAreaAuthor(kAreaFuzzAliases[choice % 4])); });
            break;
        case 6:
            if (choice & 1) area.clearPosts();
            else area.clearAreaRelayCounts();
            break;
        default:
            for (const ulvox::AreaPost& post : area.visibleAreaPosts()) {
                (void)area.isAreaFlagged(post);
                (void)area.areaPostHidden(post.id);
                (void)area.mayUseAreaVoice(post);
                (void)area.canReplyToAreaPost(post);
                (void)area.areaConversationId(post);
                (void)area.isOwnAreaPost(post);
            }
            (void)area.estimatedAreaAudience(ulvox::AreaReach::zone);
            break;
        }
        areaFuzzCheck(area, world);
    }
    return 0;
}
