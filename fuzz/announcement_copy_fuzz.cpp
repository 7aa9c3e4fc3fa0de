// Feeds an owner's announcement grants, as a member's device opens them from
// a gathering route, to the group engine: the opening (the grant, the
// announcement inside, its author's place among the organizers) and the
// copy's admission into the group. The device is Bob, a member of Alice's
// gathering, of which Alice is the organizer.
//
// Input: one mode byte, then the bytes. The low two bits pick what the rest
// is: 0 the grant as received; 1 the grant's content, which Alice as owner
// signs; 2 an encoded announcement, which a grant Alice signs carries; 3 an
// announcement's text, which Alice signs as author (for seven days with
// bit 2, replacing the active one with bit 3) and carries in her grant. The
// grants the target makes take the next revision. Only the protocol's own
// errors and the admission marker may come out; the engine's tables stay
// within their bounds, and an announcement the group holds is one Alice
// signed for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_group_engine.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/group_announcements.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace {

using ulvox::Bytes;
using ulvox::Value;
using ulvox::ValueMap;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

constexpr const char* kAnnouncementCopyGroup = "GatherGatherGatherGather";

struct AnnouncementCopyHarness {
    std::int64_t nowMs = 1'767'225'600'000;
    std::int64_t revision = 0;
    std::shared_ptr<ulvox::fuzz::FuzzGroupStore> store = std::make_shared<ulvox::fuzz::FuzzGroupStore>();
    std::unique_ptr<ulvox::PrivateGroupEngine> engine;
    ulvox::PeerProfile alice = ulvox::fuzz::fuzzGroupProfile(FuzzParty::alice, "alice");
    ulvox::PeerProfile bob = ulvox::fuzz::fuzzGroupProfile(FuzzParty::bob, "bob");

    AnnouncementCopyHarness() {
        const std::string organizer = ulvox::PrivateGroup::memberCommitment(kAnnouncementCopyGroup, alice);
        ValueMap manifest = ulvox::fuzz::fuzzGroupManifest(kAnnouncementCopyGroup, "Gathering", 2, {&alice, &bob});
        const auto epoch = ulvox::GatheringEpoch::restore(kAnnouncementCopyGroup, 2,
                                                          ulvox::base64UrlEncode(Bytes(32, 9), true));
        manifest.append("event", ulvox::GroupGathering::create(organizer, true, epoch).toWire());
        ulvox::fuzz::storeFuzzGroup(*store, kAnnouncementCopyGroup, manifest, FuzzParty::alice, {&alice, &bob});
        auto inputs = ulvox::fuzz::fuzzGroupInputs(FuzzParty::bob, [this] { return bob; }, store, &nowMs);
        engine = std::make_unique<ulvox::PrivateGroupEngine>(std::move(inputs));
        ulvox::fuzz::runFuzzGroupTask(engine->start());
    }

    static Bytes signedByOwner(ulvox::ByteView content) {
        Bytes message(ulvox::AnnouncementGrant::kLabel.begin(), ulvox::AnnouncementGrant::kLabel.end());
        message.insert(message.end(), content.begin(), content.end());
        const std::string signature = ulvox::fuzz::fuzzIdentity(FuzzParty::alice).signBytes(message);
        return ulvox::CanonicalCbor::encode(
            Value(ulvox::ValueList{Value(Bytes(content.begin(), content.end())), Value(signature)}));
    }

    Bytes grantOf(Bytes announcement) {
        ulvox::AnnouncementGrant grant;
        grant.group = kAnnouncementCopyGroup;
        grant.revision = ++revision;
        grant.remainingMs = 60'000;
        grant.payload = std::move(announcement);
        return grant.sign(ulvox::fuzz::fuzzIdentity(FuzzParty::alice));
    }

    // The grant's bytes as the mode asks; nothing when the target's own
    // writers refuse the content.
    std::optional<Bytes> prepare(std::uint8_t mode, ulvox::ByteView rest) {
        switch (mode & 3) {
        case 0: return Bytes(rest.begin(), rest.end());
        case 1: return signedByOwner(rest);
        case 2: return grantOf(Bytes(rest.begin(), rest.end()));
        default: break;
        }
        std::optional<std::string> replaces;
        if ((mode & 8) != 0) {
            if (const auto active = engine->announcements().gatheringAnnouncementFor(kAnnouncementCopyGroup)) {
                replaces = active->reference();
            }
        }
        const auto lifetime = (mode & 4) != 0 ? ulvox::GatheringAnnouncement::kSevenDays
                                              : ulvox::GatheringAnnouncement::kOneDay;
        const std::string token = "Token" + std::to_string(1'000'000'000'000'000'000 + revision).substr(0, 19);
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        try {
            const auto announcement = ulvox::GatheringAnnouncement::sign(
                "alice", kAnnouncementCopyGroup, ulvox::fuzz::fuzzIdentity(FuzzParty::alice), lifetime, token,
                replaces, text);
            return grantOf(announcement.encoded());
        } catch (const ulvox::Error&) {
            return std::nullopt;
        }
    }

    QCoro::Task<void> receive(Bytes bytes) {
        const ulvox::GroupRecord* found = engine->state().tables.groups.find(kAnnouncementCopyGroup);
        if (found == nullptr) co_return;
        const ulvox::GroupRecord captured = *found;
        const ulvox::GatheringLifetimeSample sample{ulvox::ProtocolTime(std::chrono::milliseconds(nowMs)),
                                                    std::chrono::seconds(15)};
        auto opening = engine->announcements().openAnnouncementGrant(*captured, std::move(bytes), sample);
        std::optional<ulvox::OpenedAnnouncementGrant> opened = co_await opening;
        if (!opened) co_return;
        if (const auto* announcement = std::get_if<ulvox::GatheringAnnouncement>(&opened->value)) {
            require(announcement->group() == kAnnouncementCopyGroup && announcement->author() == "alice" &&
                    announcement->verifies(alice));
        }
        auto* harness = this;
        std::function<QCoro::Task<void>()> mutation = [harness, &opened]() -> QCoro::Task<void> {
            ulvox::PrivateGroup* group = harness->engine->state().editGroup(kAnnouncementCopyGroup);
            if (group == nullptr) co_return;
            auto copying = harness->engine->announcements().admitAnnouncementCopy(*group, *opened, harness->bob);
            co_await copying;
        };
        auto changing = engine->state().change(std::move(mutation));
        co_await changing;
    }

    void checkBounds() {
        const auto& state = engine->state();
        require(state.tables.queue.size() <= ulvox::GroupEngineState::kMaxQueue);
        require(state.heldGroups() <= ulvox::GroupEngineState::kMaxGroups);
        require(state.tables.seen.size() <= 4096 + 1);
        if (const auto held = engine->announcements().gatheringAnnouncementFor(kAnnouncementCopyGroup)) {
            require(held->group() == kAnnouncementCopyGroup && held->author() == "alice" && held->verifies(alice));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ulvox::fuzz::quietApplication();
    // Kept for the whole run: the engine's owned work may still be queued
    // on the loop when an input ends.
    static auto* harness = new AnnouncementCopyHarness();
    harness->nowMs += 1000;
    const auto bytes = harness->prepare(data[0], ulvox::ByteView(data + 1, size - 1));
    if (bytes) ulvox::fuzz::runFuzzGroupTask(harness->receive(*bytes));
    harness->checkBounds();
    return 0;
}
