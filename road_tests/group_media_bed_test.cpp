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
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/ble/ble_reassembler.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/transport_service/testing/bed/group_media_devices.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Over LAN only; on the air only with the devices in a line; on the air
// only, all in range, until the LAN between them opens; on the air only with
// the devices spread over a field in rows of five, each hearing those next
// to it, diagonals included.
enum class MediaReach { lan, airLine, airThenLan, airField };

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
    // The first `members` of the devices form the group; the others are
    // strangers standing by, who carry the mesh's frames and must learn
    // nothing of the file.
    std::size_t devices = 3;
    std::size_t members = 3;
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
        for (std::size_t i = 0; i < road.devices; ++i) names.push_back(std::string(1, static_cast<char>('A' + i)));
        for (std::size_t member = 0; member < road.members; ++member) {
            for (std::size_t other = road.members; other < road.devices; ++other) {
                bed.strangers.emplace(names[member], names[other]);
            }
        }
        // The transport finds a member's direct session by its endpoint.
        giveConnectionRegistries(bed);
        bed.addDevices(names);
        const auto apart = [](std::size_t x, std::size_t y) { return x > y ? x - y : y - x; };
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) {
                if (road.reach == MediaReach::lan) {
                    bed.setInRange(names[a], names[b], false);
                } else if (road.reach == MediaReach::airThenLan) {
                    bed.setLanCut(names[a], names[b], true);
                } else if (road.reach == MediaReach::airField) {
                    bed.setLanCut(names[a], names[b], true);
                    const bool near = apart(a % kFieldRow, b % kFieldRow) <= 1 && apart(a / kFieldRow, b / kFieldRow) <= 1;
                    if (!near) bed.setInRange(names[a], names[b], false);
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

    static constexpr std::size_t kFieldRow = 5;

    std::size_t memberCount() const { return GetParam().members; }

    std::string nameOf(const std::string& peerId) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (id(i) == peerId) return names[i];
        }
        return peerId.substr(0, 8);
    }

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
                for (std::size_t i = 1; i < memberCount(); ++i) {
                    if (!reachable(0, i) || !reachable(i, 0)) return false;
                }
                return true;
            },
            120s))
            << "the author never reached every member";
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : engine(0).inputs().groupContacts()) {
            for (std::size_t i = 1; i < memberCount(); ++i) {
                if (contact.id == id(i)) members.push_back(contact);
            }
        }
        ASSERT_EQ(members.size(), memberCount() - 1);
        groupId = bed.run(engine(0).create("Friends", members))->id();
        for (std::size_t i = 1; i < memberCount(); ++i) {
            ASSERT_TRUE(bed.advanceUntil([&] { return groupOn(i) != nullptr; }, 120s))
                << names[i] << " never received the invitation";
            bed.run(engine(i).decide(groupId, true));
        }
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 0; i < memberCount(); ++i) {
                    const GroupRecord group = groupOn(i);
                    if (!group || group->joined.size() != memberCount()) return false;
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
                                  nameOf(f.sender) + ">" + nameOf(f.recipient) + " r" +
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

    // What the air carried since the last reading, frame by frame: each
    // direction of each pair put together as the receiving link does, each
    // mesh envelope decoded and its kind counted. A frame of any other kind
    // than the router's sealed data and its own announcements and receipts,
    // a packet outside the device's own service, one that is no valid
    // fragment, or one that carries a piece of the file as it stands or in
    // base64, each counts as a fault with its reason.
    void readAir(const Bytes& file) {
        if (filePieces.empty()) {
            for (std::size_t offset = 0; offset + 24 <= file.size(); offset += 1024) {
                const Bytes raw(file.begin() + static_cast<std::ptrdiff_t>(offset),
                                file.begin() + static_cast<std::ptrdiff_t>(offset + 24));
                const std::string text = base64Encode(raw);
                filePieces.push_back(raw);
                filePieces.emplace_back(text.begin(), text.end());
            }
        }
        for (const MemoryBleAir::Packet& packet : bed.air().trace()) {
            for (const Bytes& piece : filePieces) {
                if (std::search(packet.value.begin(), packet.value.end(), piece.begin(), piece.end()) !=
                    packet.value.end()) {
                    ++airFaults["a piece of the file in the clear"];
                    break;
                }
            }
            if (packet.service != ble_gatt::kOwnService) {
                ++airFaults["a packet of service " + packet.service];
                continue;
            }
            auto& reassembler = reassemblers[{packet.from, packet.to}];
            if (!reassembler) {
                reassembler = std::make_unique<BleReassembler>([this] { return transport(0).mesh().now(); });
            }
            std::optional<BleFrame> frame;
            try {
                frame = reassembler->receive(packet.value);
            } catch (const std::exception& refused) {
                ++airFaults[std::string("a fragment refused: ") + refused.what()];
                continue;
            }
            if (!frame) continue;
            if (frame->kind != static_cast<int>(BleFrameKind::meshEnvelope)) {
                ++airKinds[frame->kind == static_cast<int>(BleFrameKind::hello) ? "link hello" : "link close"];
                continue;
            }
            try {
                const ValueMap envelope = MeshWire::decode(frame->bytes);
                const ValueMap body = MeshWire::body(envelope);
                const std::string* kind = body.get("kind").text();
                const std::string name = kind ? *kind : std::string("(none)");
                ++airKinds[name];
                static const std::set<std::string> sealed{"data", "transientData", "areaVoiceData"};
                static const std::set<std::string> router{"presence", "receipt", "custodyReceipt", "leave"};
                const std::string* frameId = body.get("id").text();
                const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               transport(0).mesh().now().time_since_epoch())
                                               .count();
                if (name == "data" && frameId != nullptr) {
                    AirFrame& seen = airFrames[*frameId];
                    if (seen.copies++ == 0) seen.firstMs = nowMs;
                    seen.bulk = body.get("bulk") == Value(true);
                }
                if (name == "receipt") {
                    if (const std::string* acknowledged = body.get("ack").text()) {
                        auto found = airFrames.find(*acknowledged);
                        if (found != airFrames.end() && !found->second.receiptMs) found->second.receiptMs = nowMs;
                    }
                }
                if (sealed.contains(name)) {
                    const std::string* data = body.get("data").text();
                    if (data == nullptr || data->empty()) ++airFaults["a data frame without a sealed payload"];
                } else if (!router.contains(name)) {
                    ++airFaults["a mesh frame of kind " + name];
                }
            } catch (const std::exception& refused) {
                ++airFaults[std::string("a mesh envelope refused: ") + refused.what()];
            }
        }
        bed.air().clearTrace();
    }

    // What the author's transfer does for each member, sampled as the bed
    // runs: the blocks it made (each new block work), the source routes it
    // opened (each new route for the member), and the routes that went
    // stale, no answer for ten seconds, while blocks of theirs were queued.
    void watchAuthor(const std::string& postId) {
        const auto& state = media(0).transfer->state();
        const std::int64_t nowMicros = transport(0).mesh().now().time_since_epoch().count();
        std::map<std::string, std::size_t> queuedFor;
        for (const auto& [workId, work] : state.works()) {
            const auto& f = work->packet.header().fields();
            if (f.kind != "block" || f.sender != id(0) || f.postId != postId) continue;
            ++queuedFor[f.recipient];
            if (blocksMade.insert(workId).second) ++authorWatch[f.recipient].made;
        }
        for (const auto& [job, route] : state.sourceRoutes) {
            const std::string member = job.substr(job.rfind('|') + 1);
            Watch& watch = authorWatch[member];
            if (watch.serial != route.serial) {
                watch.serial = route.serial;
                ++watch.opened;
            }
            if (queuedFor[member] > 0 && nowMicros - route.updated >= 10'000'000 && watch.staleSerial != route.serial) {
                watch.staleSerial = route.serial;
                ++watch.staleWithBlocks;
            }
        }
    }

    // Once a bed minute while the file travels, a line of what each member
    // holds and what the author's transfer knows of it: the chunks held,
    // the newest revision of the author's probe (each renewal adds one),
    // whether its route has an inventory and since when no answer came.
    void logProgress(const std::string& postId, std::int64_t elapsedMs) {
        if (elapsedMs < nextProgressMs) return;
        nextProgressMs = elapsedMs + 60'000;
        const auto& state = media(0).transfer->state();
        std::map<std::string, std::int64_t> revisions;
        for (const auto& [workId, work] : state.works()) {
            const auto& f = work->packet.header().fields();
            if (f.kind != "query" || f.sender != id(0) || f.postId != postId) continue;
            revisions[f.recipient] = std::max(revisions[f.recipient], f.routeRevision);
        }
        const std::int64_t nowMicros = transport(0).mesh().now().time_since_epoch().count();
        std::cout << "after " << elapsedMs / 1000 << " s:";
        for (std::size_t i = 1; i < memberCount(); ++i) {
            const Watch& watch = authorWatch[id(i)];
            std::cout << " " << names[i] << "{made " << watch.made << ", routes " << watch.opened << ", stale "
                      << watch.staleWithBlocks << "}";
        }
        std::cout << "\n ";
        for (std::size_t i = 1; i < memberCount(); ++i) {
            const auto chunks = media(i).files->receivedChunks.find(groupId + "|" + postId);
            std::cout << " " << names[i] << "="
                      << (chunks == media(i).files->receivedChunks.end() ? 0 : chunks->second.size()) << "/r"
                      << (revisions.contains(id(i)) ? std::to_string(revisions[id(i)]) : std::string("-"));
            for (const auto& [job, route] : state.sourceRoutes) {
                if (job.find(id(i)) == std::string::npos || job.find(postId) == std::string::npos) continue;
                std::cout << (route.inventory ? "i" : "") << (nowMicros - route.updated) / 1'000'000 << "s";
            }
        }
        // Each member's own answers still queued toward the author
        // (inventories and acknowledgements), and the author's own blocks.
        std::cout << "\n  queued answers:";
        for (std::size_t i = 1; i < memberCount(); ++i) {
            std::size_t inventories = 0;
            std::size_t acks = 0;
            for (const auto& [workId, work] : media(i).transfer->state().works()) {
                const auto& f = work->packet.header().fields();
                if (f.sender != id(i) || work->mode != GroupMediaWorkMode::send) continue;
                inventories += f.kind == "inventory" ? 1 : 0;
                acks += f.kind == "ack" ? 1 : 0;
            }
            std::cout << " " << names[i] << "=" << inventories << "i" << acks << "a";
        }
        std::size_t blocks = 0;
        for (const auto& [workId, work] : state.works()) {
            const auto& f = work->packet.header().fields();
            blocks += f.kind == "block" && f.sender == id(0) ? 1 : 0;
        }
        std::cout << "; the author's blocks queued " << blocks;
        std::size_t unbound = 0;
        for (const auto& report : *media(0).reports) unbound += report == "Unbound group inventory" ? 1 : 0;
        std::cout << ", its inventories unbound " << unbound << " of " << media(0).reports->size() << " reports\n";
        // The mesh's own holdings: each device's transit queue, and the
        // relays whose deposits for some sender have reached its quota (a
        // relay refuses, and so does not carry on, any further long-lived
        // frame of that sender).
        std::cout << "  transit queues:";
        std::size_t atQuota = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            MeshRouter& mesh = transport(i).mesh();
            std::cout << " " << names[i] << "=" << mesh.queue().frames().size();
            std::map<std::pair<std::string, bool>, std::size_t> held;
            for (const auto& [key, deposit] : mesh.admissions().relayDeposits()) ++held[{deposit.sender, deposit.contact}];
            bool full = false;
            for (const auto& [sender, count] : held) {
                full = full || count >= (sender.second ? MeshAdmissions::kContactDeposits : MeshAdmissions::kStrangerDeposits);
            }
            atQuota += full ? 1 : 0;
        }
        std::cout << "; relays at a sender's quota " << atQuota << " of " << names.size() << "\n"
                  << airFramesPicture() << std::flush;
    }

    TransportTestbed bed;
    GroupMediaRoads roads;
    std::vector<std::string> names;
    std::string groupId;
    std::string lastPostId;
    std::vector<Bytes> filePieces;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<BleReassembler>> reassemblers;
    std::map<std::string, std::size_t> airKinds;
    std::map<std::string, std::size_t> airFaults;
    // Each sealed data frame seen on the air: when first, how many times
    // over any link, and when its receipt first showed.
    struct AirFrame {
        std::int64_t firstMs = 0;
        std::size_t copies = 0;
        bool bulk = false;
        std::optional<std::int64_t> receiptMs;
    };
    std::map<std::string, AirFrame> airFrames;

    // The data frames' copies and receipt times, bulk and not apart.
    std::string airFramesPicture() {
        std::ostringstream out;
        for (const bool bulk : {false, true}) {
            std::vector<std::int64_t> waits;
            std::vector<std::size_t> copies;
            std::size_t unanswered = 0;
            for (const auto& [frameId, frame] : airFrames) {
                if (frame.bulk != bulk) continue;
                copies.push_back(frame.copies);
                if (frame.receiptMs) {
                    waits.push_back(*frame.receiptMs - frame.firstMs);
                } else {
                    ++unanswered;
                }
            }
            std::sort(waits.begin(), waits.end());
            std::sort(copies.begin(), copies.end());
            // The value at the percentile, of values sorted.
            const auto at = [](const auto& sorted, std::size_t percent) {
                using Value = typename std::decay_t<decltype(sorted)>::value_type;
                return sorted.empty() ? Value{} : sorted[(sorted.size() - 1) * percent / 100];
            };
            out << (bulk ? "bulk" : "other") << " data frames: " << copies.size() << ", copies on the air median "
                << at(copies, 50) << " max " << at(copies, 100) << "; receipt after ms median " << at(waits, 50)
                << " p90 " << at(waits, 90) << " max " << at(waits, 100) << "; never receipted " << unanswered
                << "\n";
        }
        return out.str();
    }
    std::int64_t nextProgressMs = 0;
    struct Watch {
        std::size_t made = 0;
        std::size_t opened = 0;
        std::size_t staleWithBlocks = 0;
        std::uint64_t serial = 0;
        std::uint64_t staleSerial = 0;
    };
    std::map<std::string, Watch> authorWatch;
    std::set<std::string> blocksMade;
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
    const bool onTheField = GetParam().reach == MediaReach::airField;
    if (onTheField) bed.air().setTracing(true);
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
            if (onTheField) {
                readAir(file);
                watchAuthor(postId);
                logProgress(postId, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        engine(0).inputs().now() - waitStart)
                                        .count());
            }
            bool all = true;
            for (std::size_t i = 1; i < memberCount(); ++i) {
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
    for (std::size_t i = 1; i < memberCount(); ++i) {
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
    if (onTheField) {
        // Only the router's sealed frames carried the file, through members
        // and strangers alike; the strangers hold nothing of it.
        readAir(file);
        for (const auto& [kind, count] : airKinds) std::cout << "on the air: " << kind << " x" << count << "\n";
        std::cout << airFramesPicture();
        for (const auto& [fault, count] : airFaults) ADD_FAILURE() << "on the air: " << fault << " x" << count;
        EXPECT_GT(airKinds["data"], 0U);
        for (std::size_t i = memberCount(); i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(groupOn(i), nullptr);
            EXPECT_TRUE(media(i).files->receivedChunks.empty());
            EXPECT_TRUE(media(i).transfer->state().works().empty());
        }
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
                                                     3'145'728},
                                           // Members up to four hops from the author over two rows of the
                                           // field, strangers among them hearing what they cannot open.
                                           MediaRoad{"SevenMembersAndThreeStrangersOnAFieldOnTheAir",
                                                     MediaReach::airField, 13'000, false, false, false, false, false,
                                                     10, 7}),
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
