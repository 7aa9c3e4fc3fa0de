// Group attachments between whole devices of the bed: the author posts a
// file to its group, the post reaches every member, and the attachment's
// bytes follow member to member through each device's group media
// transfer: probes find a route to each member, blocks follow the
// neighbour that answered, and each member ends with a copy whose SHA-256
// is the file's while the author holds its attachment delivered. Over
// direct LAN sessions between all three, and on the air only with the
// devices in a line, the middle member carrying the blocks of the last; and
// a file too large for the mesh, which waits on the air until the LAN
// between the devices opens; and an author that restarts halfway, which
// resumes from its journal and reads again only the blocks still missing;
// the author's own stop, which fails every delivery still pending; a
// member's stop, which fails only its own delivery; and a member away while
// the file is posted, which gets it once back and reads it, its status at
// the author going delivered, then read. And a voice clip whose live stream
// lost packets on the way to each member: the author sends only the packets
// each member names as missing, and every member ends with the whole clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvoxen_app/transport_service/testing/bed/group_media_devices.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Over LAN only; on the air only with the devices in a line; on the air
// only, all in range, until the LAN between them opens.
enum class MediaReach { lan, airLine, airThenLan };

struct MediaRoad {
    const char* name;
    MediaReach reach;
    std::int64_t fileSize;
    // The author restarts once each member holds part of the file.
    bool authorRestarts = false;
    // The author stops its file before any member got it.
    bool authorStops = false;
    // The last member is away while the file is posted, comes back, gets
    // it and reads it.
    bool lastMemberAway = false;
    // The first member stops the file as soon as it holds the post; the
    // other still gets it.
    bool memberStops = false;
    // No transport maintenance reaches the transfers: the post's receipt
    // and each parcel after it must move the bytes on by themselves.
    bool kicksOnly = false;
};

std::ostream& operator<<(std::ostream& out, const MediaRoad& road) { return out << road.name; }

QCoro::Task<std::string> postFile(PrivateGroupEngine& engine, std::string groupId, GroupAttachment attachment) {
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = "a file";
    request.attachment = std::move(attachment);
    auto posting = engine.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

class GroupMediaBedTest : public ::testing::TestWithParam<MediaRoad> {
protected:
    void SetUp() override {
        const MediaRoad& road = GetParam();
        names = {"A", "B", "C"};
        // The transport finds a member's direct session by its endpoint.
        giveConnectionRegistries(bed);
        bed.addDevices(names);
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) {
                if (road.reach == MediaReach::lan) {
                    bed.setInRange(names[a], names[b], false);
                } else if (road.reach == MediaReach::airThenLan) {
                    bed.setLanCut(names[a], names[b], true);
                } else {
                    bed.setLanCut(names[a], names[b], true);
                    if (b > a + 1) bed.setInRange(names[a], names[b], false);
                }
            }
        }
        for (const auto& name : names) {
            bed.start(bed.device(name));
            roads.attach(bed.device(name));
        }
    }

    void TearDown() override { bed.shutdownAll(); }

    PrivateGroupEngine& engine(std::size_t index) { return bed.device(names[index]).transport().groupEngine(); }
    transport::TransportService& transport(std::size_t index) { return bed.device(names[index]).transport(); }
    std::string id(std::size_t index) { return bed.device(names[index]).identity().id(); }
    GroupMediaDevice& media(std::size_t index) { return roads.device(names[index]); }

    GroupRecord groupOn(std::size_t index) {
        for (const auto& group : engine(index).groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }

    bool reachable(std::size_t from, std::size_t to) {
        return transport(from).isSecureReady(id(to)) || transport(from).canQueueSealed(id(to));
    }

    void formGroup() {
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 1; i < names.size(); ++i) {
                    if (!reachable(0, i) || !reachable(i, 0)) return false;
                }
                return true;
            },
            120s))
            << "the author never reached every member";
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : engine(0).inputs().groupContacts()) {
            for (std::size_t i = 1; i < names.size(); ++i) {
                if (contact.id == id(i)) members.push_back(contact);
            }
        }
        ASSERT_EQ(members.size(), names.size() - 1);
        groupId = bed.run(engine(0).create("Friends", members))->id();
        for (std::size_t i = 1; i < names.size(); ++i) {
            ASSERT_TRUE(bed.advanceUntil([&] { return groupOn(i) != nullptr; }, 120s))
                << names[i] << " never received the invitation";
            bed.run(engine(i).decide(groupId, true));
        }
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const GroupRecord group = groupOn(i);
                    if (!group || group->joined.size() != names.size()) return false;
                }
                return true;
            },
            120s))
            << "not every member saw every other join";
    }

    // The author's attachment status of the post for the member.
    std::string attachmentStatus(const std::string& postId, std::size_t member) {
        const GroupRecord group = groupOn(0);
        for (const auto& entry : group ? group->messages : std::vector<GroupEntryMap>{}) {
            if (entry->get("id").asText() == postId) {
                const Value& status = entry->get("attachmentStatus").asMap().get(id(member));
                return status.isText() ? status.asText() : std::string();
            }
        }
        return {};
    }

    // The member's received copy, put together from its chunks.
    std::optional<Bytes> copyAt(std::size_t member, const std::string& postId) {
        const auto& files = *media(member).files;
        const std::string key = groupId + "|" + postId;
        if (!files.complete.contains(key)) return std::nullopt;
        Bytes whole;
        for (const auto& [offset, chunk] : files.receivedChunks.at(key)) {
            if (offset != static_cast<std::int64_t>(whole.size())) return std::nullopt;
            whole.insert(whole.end(), chunk.begin(), chunk.end());
        }
        return whole;
    }

    // What each device's transfer still holds, for the log of a delivery
    // that never ended: its works by kind and mode, and the author's view of
    // each route.
    std::string transferPicture() {
        std::ostringstream out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto& state = media(i).transfer->state();
            std::map<std::string, std::size_t> counts;
            for (const auto& [workId, work] : state.works()) {
                const auto& f = work->packet.header().fields();
                std::string key = f.kind + "/" + std::string(groupMediaWorkModeName(work->mode)) + " " +
                                  (f.sender == id(0) ? "A" : f.sender == id(1) ? "B" : "C") + ">" +
                                  (f.recipient == id(0) ? "A" : f.recipient == id(1) ? "B" : "C") + " r" +
                                  std::to_string(f.routeRevision);
                ++counts[key];
            }
            out << names[i] << ":";
            for (const auto& [key, count] : counts) out << " [" << key << " x" << count << "]";
            for (const auto& [job, route] : state.sourceRoutes) {
                std::size_t missing = 0;
                if (route.inventory) {
                    for ([[maybe_unused]] const std::int64_t offset : route.inventory->missingOffsets()) ++missing;
                }
                out << " route{" << route.route.substr(0, 8) << " inventory=" << (route.inventory ? 1 : 0)
                    << " missing=" << missing << " updated=" << route.updated << "}";
            }
            const auto chunks = media(i).files->receivedChunks.find(groupId + "|" + lastPostId);
            out << " chunks=" << (chunks == media(i).files->receivedChunks.end() ? 0 : chunks->second.size());
            // What its pumps and passes reported: a send that never got its
            // receipt shows here.
            std::map<std::string, std::size_t> reported;
            for (const auto& report : *media(i).reports) ++reported[report];
            for (const auto& [report, count] : reported) out << " report{" << report << " x" << count << "}";
            out << "\n";
        }
        return out.str();
    }

    TransportTestbed bed;
    GroupMediaRoads roads;
    std::vector<std::string> names;
    std::string groupId;
    std::string lastPostId;
};

TEST_P(GroupMediaBedTest, EveryMemberGetsTheWholeFile) {
    formGroup();
    if (HasFatalFailure()) return;
    Bytes file(static_cast<std::size_t>(GetParam().fileSize));
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>((i * 31 + i / 7) & 0xff);
    const std::string hash = hexEncode(crypto::sha256(file));
    const GroupAttachment attachment(hash, std::string("application/octet-stream"), "file.bin", false,
                                     GetParam().fileSize);
    if (GetParam().lastMemberAway) {
        for (std::size_t i = 0; i + 1 < names.size(); ++i) bed.setLanCut(names[i], names.back(), true);
    }
    for (std::size_t i = 0; i < names.size(); ++i) *media(i).maintenanceFlushes = !GetParam().kicksOnly;
    // The first block follows the member's receipt of the post at once: the
    // member's blocks wait until its stop is in, so that the stop comes
    // first however fast the bed carries them.
    if (GetParam().memberStops) media(1).files->receiveDelay = SharedResult<void>{};
    auto posting = SharedResult<std::string>::fromTask(postFile(engine(0), groupId, attachment));
    ASSERT_TRUE(bed.pumpUntil([&posting] { return posting.isFinished(); }, 60s));
    const std::string postId = posting.value();
    lastPostId = postId;
    media(0).files->sentFiles[groupId + "|" + postId] = file;
    media(0).transfer->kick();

    if (GetParam().lastMemberAway) {
        const std::size_t last = names.size() - 1;
        ASSERT_TRUE(bed.advanceUntil([&] { return copyAt(1, postId).has_value(); }, 10min));
        EXPECT_TRUE(media(last).files->receivedChunks.empty());
        EXPECT_EQ(attachmentStatus(postId, last), "pending");
        for (std::size_t i = 0; i < last; ++i) bed.setLanCut(names[i], names[last], false);
    }

    if (GetParam().memberStops) {
        // What the member committed, as its screens show it: a stop scope
        // admits only a post the group's committed record holds too.
        const auto holdsPost = [&] {
            const GroupRecord* held = engine(1).committedGroups().find(groupId);
            return held != nullptr && std::any_of((*held)->messages.begin(), (*held)->messages.end(),
                                                  [&](const auto& entry) { return entry->get("id") == Value(postId); });
        };
        ASSERT_TRUE(bed.advanceUntil(holdsPost, 60s)) << "the post never reached the member";
        auto stopping = SharedResult<void>::fromTask(media(1).transfer->stopFile(groupId, postId));
        ASSERT_TRUE(bed.pumpUntil([&stopping] { return stopping.isFinished(); }, 60s));
        ASSERT_NO_THROW(stopping.value()) << "the member's stop was refused";
        std::exchange(media(1).files->receiveDelay, std::nullopt)->complete();
    }

    if (GetParam().authorStops) {
        auto stopping = SharedResult<void>::fromTask(media(0).transfer->stopFile(groupId, postId));
        ASSERT_TRUE(bed.pumpUntil([&stopping] { return stopping.isFinished(); }, 60s));
        stopping.value();
    }

    std::size_t missingAtRestart = 0;
    if (GetParam().authorRestarts) {
        const std::size_t chunks = static_cast<std::size_t>((GetParam().fileSize + 6143) / 6144);
        const auto held = [&](std::size_t i) {
            const auto found = media(i).files->receivedChunks.find(groupId + "|" + postId);
            return found == media(i).files->receivedChunks.end() ? std::size_t{0} : found->second.size();
        };
        // Halfway the author stops reading its file: only the blocks already
        // queued still go out.
        SharedResult<void> stalled;
        const auto halfway = [&] {
            if (held(1) + held(2) >= chunks / 2 && !media(0).files->delay) media(0).files->delay = stalled;
        };
        media(1).files->onBlock = halfway;
        media(2).files->onBlock = halfway;
        ASSERT_TRUE(bed.advanceUntil([&] { return media(0).files->delay.has_value(); }, 10min));
        media(1).files->onBlock = {};
        media(2).files->onBlock = {};
        media(0).files->delay.reset();
        stalled.complete();
        // Cut off while it restarts, so that the old run sends nothing more.
        for (std::size_t i = 1; i < names.size(); ++i) bed.setLanCut(names[0], names[i], true);
        bed.restart(bed.device(names[0]));
        bed.start(bed.device(names[0]));
        media(0).files->calls.clear();
        roads.attach(bed.device(names[0]));
        missingAtRestart = 2 * chunks - held(1) - held(2);
        ASSERT_GT(missingAtRestart, 0U) << "the restart came too late";
        for (std::size_t i = 1; i < names.size(); ++i) bed.setLanCut(names[0], names[i], false);
    }

    if (GetParam().reach == MediaReach::airThenLan) {
        // Larger than a mesh link may carry: no member gets a byte of it.
        bed.advance(2min);
        for (std::size_t i = 1; i < names.size(); ++i) {
            EXPECT_TRUE(media(i).files->receivedChunks.empty()) << names[i];
            EXPECT_EQ(attachmentStatus(postId, i), "pending") << names[i];
        }
        for (const auto& [workId, work] : media(0).transfer->state().works()) {
            EXPECT_NE(work->packet.header().fields().kind, "block") << "no block without a direct route";
        }
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) bed.setLanCut(names[a], names[b], false);
        }
    }

    // When each member's copy was in, in the bed's time from here: the log
    // shows how far a passing run stays from the limit.
    const auto waitStart = engine(0).inputs().now();
    std::map<std::size_t, std::int64_t> doneAfterMs;
    const bool delivered = bed.advanceUntil(
        [&] {
            bool all = true;
            for (std::size_t i = 1; i < names.size(); ++i) {
                if (GetParam().authorStops || (GetParam().memberStops && i == 1)) {
                    if (attachmentStatus(postId, i) != "failed") all = false;
                } else if (!copyAt(i, postId) || attachmentStatus(postId, i) != "delivered") {
                    all = false;
                } else if (!doneAfterMs.contains(i)) {
                    doneAfterMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         engine(0).inputs().now() - waitStart)
                                         .count();
                }
            }
            return all;
        },
        // Without maintenance only the kicks are left: well within one
        // 10-second maintenance period of waiting.
        GetParam().kicksOnly ? std::chrono::milliseconds(5s) : std::chrono::milliseconds(30min));
    // Before the checks of each copy, which end the test at the first copy missing.
    for (const auto& [member, ms] : doneAfterMs) std::cout << names[member] << " delivered after " << ms << " ms\n";
    EXPECT_TRUE(delivered) << transferPicture();
    for (std::size_t i = 1; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        if (GetParam().authorStops || (GetParam().memberStops && i == 1)) {
            EXPECT_EQ(attachmentStatus(postId, i), "failed");
            EXPECT_FALSE(copyAt(i, postId)) << "a stopped delivery carries nothing more";
            continue;
        }
        EXPECT_EQ(attachmentStatus(postId, i), "delivered");
        const auto copy = copyAt(i, postId);
        ASSERT_TRUE(copy);
        EXPECT_EQ(hexEncode(crypto::sha256(*copy)), hash);
    }
    if (GetParam().authorRestarts) {
        // Only what was missing, and the blocks in flight at the restart.
        std::size_t reads = 0;
        for (const auto& call : media(0).files->calls) reads += call.rfind("source ", 0) == 0 ? 1 : 0;
        EXPECT_LE(reads, missingAtRestart + 2 * 8);
        EXPECT_GE(reads, 1U);
    }
    if (GetParam().lastMemberAway) {
        const std::size_t last = names.size() - 1;
        auto reading = SharedResult<void>::fromTask(media(last).transfer->markRead(groupId, postId));
        ASSERT_TRUE(bed.pumpUntil([&reading] { return reading.isFinished(); }, 60s));
        reading.value();
        EXPECT_TRUE(bed.advanceUntil([&] { return attachmentStatus(postId, last) == "read"; }, 2min));
        EXPECT_EQ(attachmentStatus(postId, 1), "delivered");
    }
    // The author's first pass may come before its file is stored; a
    // restart also ends receptions whose link closed meanwhile.
    for (std::size_t i = 0; i < names.size() && !GetParam().authorRestarts; ++i) {
        for (const auto& report : *media(i).reports) {
            EXPECT_EQ(report, i == 0 ? "Group source unavailable" : "") << names[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, GroupMediaBedTest,
                         ::testing::Values(MediaRoad{"OneMebibyteToTwoMembersOverLan", MediaReach::lan, 1'048'576},
                                           MediaRoad{"TwoHundredKibibytesThroughAMemberOnTheAir", MediaReach::airLine,
                                                     204'800},
                                           MediaRoad{"ThreeHundredKibibytesWaitForTheLan", MediaReach::airThenLan,
                                                     307'200},
                                           MediaRoad{"TheAuthorRestartsAndSendsOnlyWhatIsMissing", MediaReach::lan,
                                                     1'048'576, true},
                                           MediaRoad{"TheAuthorsStopFailsEveryDelivery", MediaReach::lan, 524'288,
                                                     false, true},
                                           MediaRoad{"AMemberAwayGetsTheFileLaterAndReadsIt", MediaReach::lan, 524'288,
                                                     false, false, true},
                                           MediaRoad{"AMembersStopFailsOnlyItsOwnDelivery", MediaReach::lan, 524'288,
                                                     false, false, false, true},
                                           MediaRoad{"TheBytesFollowThePostWithoutTheMaintenance", MediaReach::lan,
                                                     13'000, false, false, false, false, true},
                                           MediaRoad{"AThreeMebibytePhotoToTwoMembersOverLan", MediaReach::lan,
                                                     3'145'728}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same devices and reaches, the attachment a voice clip.
class GroupVoiceClipBedTest : public GroupMediaBedTest {};

TEST_P(GroupVoiceClipBedTest, EachMemberGetsOnlyItsLostPacketsRepaired) {
    formGroup();
    if (HasFatalFailure()) return;
    constexpr std::int64_t kPackets = 31;
    std::vector<Bytes> packets;
    for (std::int64_t i = 0; i < kPackets; ++i) {
        packets.emplace_back(static_cast<std::size_t>(40 + i % 7), static_cast<std::uint8_t>(i * 13 + 1));
    }
    Bytes archive(static_cast<std::size_t>(GetParam().fileSize));
    for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes digest = crypto::sha256(archive);
    const std::string token = "VoiceClipVoiceClipVoice1";
    const TalkieOpusOffer offer(token, digest, GetParam().fileSize, kPackets, kPackets * 320 - 104, 312);
    const GroupAttachment attachment(hexEncode(digest), std::string("audio/ogg"), "talkie.opus", true,
                                     GetParam().fileSize, offer);
    const std::string postId = id(0) + ":" + token;
    const std::string key = groupId + "|" + postId;
    media(0).files->sentFiles[key] = archive;
    media(0).files->sentOpusPackets[key] = packets;
    // What each member's live stream lost: a run longer than one block
    // carries, and the clip's first and last packets.
    const std::map<std::size_t, std::set<std::int64_t>> lost = {{1, {3, 4, 5, 6, 7, 8, 9, 17}}, {2, {0, 28, 29, 30}}};
    for (const auto& [member, indexes] : lost) {
        auto& held = media(member).files->receivedOpusPackets[key];
        for (std::int64_t i = 0; i < kPackets; ++i) {
            if (!indexes.contains(i)) held[i] = packets[static_cast<std::size_t>(i)];
        }
    }

    GroupPostRequest request;
    request.groupId = groupId;
    request.text = "a voice clip";
    request.attachment = attachment;
    request.actionToken = token;
    auto posting = SharedResult<std::string>::fromTask(engine(0).post(std::move(request)));
    ASSERT_TRUE(bed.pumpUntil([&posting] { return posting.isFinished(); }, 60s));
    ASSERT_EQ(posting.value(), postId);
    media(0).transfer->kick();

    const bool delivered = bed.advanceUntil(
        [&] {
            for (const auto& [member, indexes] : lost) {
                if (!media(member).files->complete.contains(key) || attachmentStatus(postId, member) != "delivered") {
                    return false;
                }
            }
            return true;
        },
        10min);
    EXPECT_TRUE(delivered);
    std::set<std::int64_t> anyLost;
    for (const auto& [member, indexes] : lost) {
        SCOPED_TRACE(names[member]);
        anyLost.insert(indexes.begin(), indexes.end());
        EXPECT_EQ(attachmentStatus(postId, member), "delivered");
        std::vector<Bytes> clip;
        for (const auto& [index, packet] : media(member).files->receivedOpusPackets[key]) clip.push_back(packet);
        EXPECT_EQ(clip, packets);
        EXPECT_TRUE(media(member).files->receivedChunks.empty()) << "a member with the stream gets no archive blocks";
    }
    // Only lost packets are read, never the archive itself.
    std::size_t reads = 0;
    for (const auto& call : media(0).files->calls) {
        EXPECT_NE(call.rfind("source ", 0), 0U) << call;
        if (call.rfind("sourceOpus ", 0) != 0) continue;
        ++reads;
        // "sourceOpus", the key, the first packet and the count.
        std::istringstream words(call);
        std::string name, held;
        std::int64_t first = -1;
        words >> name >> held >> first;
        EXPECT_TRUE(anyLost.contains(first)) << call;
    }
    EXPECT_GE(reads, 3U);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(media(i).reports->empty()) << names[i] << ": " << media(i).reports->front();
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, GroupVoiceClipBedTest,
                         ::testing::Values(MediaRoad{"OverLan", MediaReach::lan, 4000},
                                           MediaRoad{"ThroughAMemberOnTheAir", MediaReach::airLine, 4000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ulvox
