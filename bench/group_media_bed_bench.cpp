// Group attachments between two whole devices of the test bed, A and B,
// out of radio range and joined by one direct LAN session over loopback
// WebSocket, each with its group media transfer over in-memory attachment
// files and journal (transport_service/testing/group_media_devices.h),
// against its bound in the same run (bench/bound_ratio.h):
//
// - ours: a 1 MiB attachment posted on A to the group of the two, until B
//   holds the whole file and A holds B's delivery: the post, the probe and
//   B's inventory, 171 sealed blocks with at most eight in flight, each
//   acknowledged, and the completion;
// - bound: the same bytes as 171 committed-channel messages of 6 KiB on the
//   same session, at most eight in flight, each until its receipt is back.
//
// And the author's preparing work of one block: the read of its bytes from
// the files, the block encoded and sealed under its send scope, and the work
// saved to the journal, against the raw seal of that block (an ephemeral
// X25519 agreement, HKDF, ChaCha20-Poly1305 and an Ed25519 signature).
//
// The bed's timers run on virtual time, moved on by 1 ms only when the loop
// stayed idle for 5 ms of real time (counted in `stalls`): a healthy path
// never waits for a timer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include "bench/bench_main.h"
#include "ulvox_async/blocking_wait.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/media/group_media_transfer_state.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/testing/bed/group_media_devices.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::group_media_bed_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFileBytes = 1024 * 1024;
constexpr std::int64_t kBlockBytes = 6144;
constexpr std::int64_t kBlocks = (kFileBytes + kBlockBytes - 1) / kBlockBytes;
constexpr std::size_t kInFlight = 8;

QCoro::Task<void> counted() { co_return; }

QCoro::Task<std::string> postFile(PrivateGroupEngine& engine, std::string groupId, GroupAttachment attachment) {
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = "a file";
    request.attachment = std::move(attachment);
    auto posting = engine.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

double micros(Clock::duration total, double units) {
    return std::chrono::duration<double, std::micro>(total).count() / units;
}

// A and B in one group, joined by a direct LAN session; B counts the
// committed-channel messages its receiver took.
struct MediaPair {
    MediaPair() {
        giveConnectionRegistries(bed);
        bed.addDevices({"A", "B"});
        bed.setInRange("A", "B", false);
        for (TestbedDevice* device : bed.devices()) {
            bed.start(*device);
            roads.attach(*device);
        }
        ready = bed.advanceUntil(
            [this] { return endpoint("A", "B").starts_with("lan:") && endpoint("B", "A").starts_with("lan:"); }, 120s);
        if (!ready) return;
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : engine("A").inputs().groupContacts()) {
            if (contact.id == id("B")) members.push_back(contact);
        }
        if (members.size() != 1) {
            ready = false;
            return;
        }
        member = members.front();
        groupId = bed.run(engine("A").create("Friends", members))->id();
        ready = bed.advanceUntil([this] { return groupOn("B") != nullptr; }, 120s);
        if (!ready) return;
        bed.run(engine("B").decide(groupId, true));
        ready = bed.advanceUntil(
            [this] {
                const GroupRecord a = groupOn("A");
                const GroupRecord b = groupOn("B");
                return a && b && a->joined.size() == 2 && b->joined.size() == 2;
            },
            120s);
        bed.device("B").transport().applicationDispatch().features.receiveMessage =
            [this](std::string, ValueMap, std::function<void()>) {
                ++received;
                return counted();
            };
    }
    ~MediaPair() { bed.shutdownAll(); }

    std::string id(const char* name) { return bed.device(name).identity().id(); }
    std::string endpoint(const char* on, const char* peer) {
        return connectionRegistry(bed.device(on))->getEndpointId(id(peer)).value_or("");
    }
    PrivateGroupEngine& engine(const char* name) { return bed.device(name).transport().groupEngine(); }
    GroupRecord groupOn(const char* name) {
        for (const auto& group : engine(name).groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }
    std::string attachmentStatus(const std::string& postId) {
        const GroupRecord group = groupOn("A");
        for (const auto& entry : group ? group->messages : std::vector<GroupEntryMap>{}) {
            if (entry->get("id").asText() == postId) {
                const Value& status = entry->get("attachmentStatus").asMap().get(id("B"));
                return status.isText() ? status.asText() : std::string();
            }
        }
        return {};
    }

    // As the direct session benchmark waits: real work wakes the loop, and
    // virtual time moves on only when it stayed idle.
    void pump(const std::function<bool()>& condition) {
        QTimer guard;
        guard.setSingleShot(true);
        bool stalled = false;
        QObject::connect(&guard, &QTimer::timeout, [&stalled] { stalled = true; });
        guard.start(5);
        while (!condition()) {
            if (const auto due = bed.timers().nextDue(); due && *due <= 0ms) {
                bed.timers().advance(0ms);
                continue;
            }
            if (stalled) {
                stalled = false;
                ++stalls;
                bed.advance(1ms, 1ms);
                guard.start(5);
                continue;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // One attachment from A until B holds all of it and A its delivery.
    bool sendAttachment(int serial) {
        Bytes file(static_cast<std::size_t>(kFileBytes));
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>((i * 31 + serial) & 0xff);
        const GroupAttachment attachment(hexEncode(crypto::sha256(file)), std::string("application/octet-stream"),
                                         "file.bin", false, kFileBytes);
        auto posting = SharedResult<std::string>::fromTask(postFile(engine("A"), groupId, attachment));
        pump([&posting] { return posting.isFinished(); });
        if (posting.isFailed()) return false;
        const std::string postId = posting.value();
        const std::string key = groupId + "|" + postId;
        roads.device("A").files->sentFiles[key] = std::move(file);
        roads.device("A").transfer->kick();
        const auto& files = *roads.device("B").files;
        // Where the waits fall: before B stores its first block (the post
        // reaching B, the probe and B's inventory), and from there on.
        const std::size_t before = stalls;
        std::optional<Clock::time_point> firstBlock;
        std::size_t stallsAtFirstBlock = 0;
        roads.device("B").files->onBlock = [&] {
            if (firstBlock) return;
            firstBlock = Clock::now();
            stallsAtFirstBlock = stalls;
        };
        pump([&] { return files.complete.contains(key) && attachmentStatus(postId) == "delivered"; });
        roads.device("B").files->onBlock = {};
        if (!firstBlock) return false;
        fromFirstBlock += Clock::now() - *firstBlock;
        stallsBeforeBlocks += stallsAtFirstBlock - before;
        stallsInBlocks += stalls - stallsAtFirstBlock;
        lastPost = postId;
        return true;
    }

    // The same bytes as 6 KiB committed-channel messages, eight in flight.
    bool sendMessages() {
        const std::string text = toJsonText(
            Value(ValueMap{{"type", std::string("text")}, {"text", std::string(static_cast<std::size_t>(kBlockBytes), 'x')}}));
        transport::EnvelopeSendOptions options;
        options.waitForReceipt = true;
        const std::size_t target = received + static_cast<std::size_t>(kBlocks);
        std::vector<SharedResult<void>> sending;
        std::int64_t started = 0;
        std::size_t finished = 0;
        bool failed = false;
        while (finished < static_cast<std::size_t>(kBlocks)) {
            while (started < kBlocks && started - static_cast<std::int64_t>(finished) < static_cast<std::int64_t>(kInFlight)) {
                sending.push_back(
                    SharedResult<void>::fromTask(bed.device("A").transport().sendEnvelope(id("B"), text, options)));
                ++started;
            }
            pump([&] {
                for (std::size_t i = finished; i < sending.size(); ++i) {
                    if (sending[i].isFinished()) return true;
                }
                return false;
            });
            std::size_t done = 0;
            for (auto& result : sending) {
                if (result.isFinished()) {
                    ++done;
                    failed = failed || result.isFailed();
                }
            }
            finished = done;
        }
        pump([&] { return received >= target; });
        return !failed;
    }

    TransportTestbed bed;
    GroupMediaRoads roads;
    PeerProfile member;
    std::string groupId;
    std::string lastPost;
    std::size_t received = 0;
    std::size_t stalls = 0;
    std::size_t stallsBeforeBlocks = 0;
    std::size_t stallsInBlocks = 0;
    // From B's first block until A holds the delivery.
    Clock::duration fromFirstBlock{};
    bool ready = false;
};

void BM_AttachmentOverLanAgainstCommittedMessages(benchmark::State& state) {
    MediaPair pair;
    if (!pair.ready) {
        state.SkipWithError("the devices never formed their group over LAN");
        return;
    }
    Clock::duration ours{};
    Clock::duration bound{};
    int serial = 0;
    bool oursFirst = true;
    const auto timed = [](auto side, Clock::duration& total) {
        const auto start = Clock::now();
        const bool ok = side();
        total += Clock::now() - start;
        return ok;
    };
    for (auto _ : state) {
        bool ok = true;
        const auto attachment = [&] { return pair.sendAttachment(++serial); };
        const auto messages = [&] { return pair.sendMessages(); };
        if (oursFirst) {
            ok = timed(attachment, ours) && timed(messages, bound);
        } else {
            ok = timed(messages, bound) && timed(attachment, ours);
        }
        oursFirst = !oursFirst;
        if (!ok) {
            state.SkipWithError("a transfer failed");
            return;
        }
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = micros(ours, runs) / 1000.0;
    state.counters["bound_ms"] = micros(bound, runs) / 1000.0;
    state.counters["ratio"] = ours.count() == 0 ? 0.0 : static_cast<double>(bound.count()) / static_cast<double>(ours.count());
    state.counters["stalls"] = static_cast<double>(pair.stalls);
    state.counters["stalls_before_blocks"] = static_cast<double>(pair.stallsBeforeBlocks);
    state.counters["stalls_in_blocks"] = static_cast<double>(pair.stallsInBlocks);
    state.counters["blocks_ms"] = micros(pair.fromFirstBlock, runs) / 1000.0;
    state.counters["blocks_ratio"] = pair.fromFirstBlock.count() == 0
                                         ? 0.0
                                         : static_cast<double>(bound.count()) /
                                               static_cast<double>(pair.fromFirstBlock.count());
    state.counters["blocks"] = static_cast<double>(kBlocks);
}
BENCHMARK(BM_AttachmentOverLanAgainstCommittedMessages)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_PreparingABlockAgainstItsRawSeal(benchmark::State& state) {
    MediaPair pair;
    if (!pair.ready) {
        state.SkipWithError("the devices never formed their group over LAN");
        return;
    }
    // A post the member holds, its file on A's side.
    if (!pair.sendAttachment(0)) {
        state.SkipWithError("the attachment failed");
        return;
    }
    PrivateGroupEngine& engine = pair.engine("A");
    auto& files = *pair.roads.device("A").files;
    test::InMemoryGroupMediaJournal journal;
    GroupMediaTransferState transfer(engine, journal, files);
    blockingWait(transfer.start());
    const GroupRecord group = pair.groupOn("A");
    const GroupMediaHeader header(GroupMediaHeader::Fields{1, pair.groupId, group->epoch(), pair.id("A"), pair.id("B"),
                                                           pair.lastPost, "block", std::nullopt,
                                                           std::string(64, 'a'), 0});
    const GroupAttachment attachment(
        hexEncode(crypto::sha256(files.sentFiles.at(pair.groupId + "|" + pair.lastPost))),
        std::string("application/octet-stream"), "file.bin", false, kFileBytes);
    const MeshIdentity& alice = pair.bed.device("A").identity();
    const Bytes recipientKey = pair.bed.device("B").identity().recipientKeyPair().publicKey;
    const std::string context = header.context();

    Clock::duration ours{};
    Clock::duration bound{};
    std::int64_t offset = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto scope = engine.mediaSendScope(header, pair.member, true);
        if (!scope) {
            state.SkipWithError("no send scope for the block");
            return;
        }
        const Bytes bytes = blockingWait(files.source(*scope, offset, offset + kBlockBytes));
        const GroupMediaParcel parcel =
            scope->seal(GroupAttachmentBlock(bytes, attachment.fileHash(), offset, pair.lastPost, kFileBytes).encode());
        GroupMediaTransferState::Changes changes;
        changes.assign(parcel.id(), GroupMediaWork{parcel, INT64_MAX / 2, GroupMediaWorkMode::send, std::nullopt,
                                                   std::nullopt, offset, std::nullopt, std::nullopt, 0, {}});
        blockingWait(transfer.save(std::move(changes)));
        const auto prepared = Clock::now();
        ours += prepared - start;
        if (transfer.pending() != 1) {
            state.SkipWithError("the block work was not saved");
            return;
        }
        // The raw seal of the same block.
        const Bytes block = GroupAttachmentBlock(bytes, attachment.fileHash(), offset, pair.lastPost, kFileBytes).encode();
        const auto sealing = Clock::now();
        const auto ephemeral = crypto::X25519KeyPair::generate();
        const SecretBytes shared = crypto::x25519(ephemeral.privateKey.view(), recipientKey);
        const SecretBytes key = crypto::hkdfSha256(shared.view(), asBytes(context), asBytes("ulvox/group/media/v1"), 32);
        Bytes nonce(12);
        crypto::randomFill(nonce);
        const Bytes sealed = crypto::chachaEncrypt(key.view(), nonce, block, asBytes(context));
        benchmark::DoNotOptimize(crypto::ed25519Sign(alice.signingKeyPair(), sealed));
        bound += Clock::now() - sealing;
        blockingWait(transfer.save({}, {parcel.id()}));
        offset = (offset + kBlockBytes) % (kFileBytes - kBlockBytes);
        offset -= offset % kBlockBytes;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ours_us"] = micros(ours, runs);
    state.counters["bound_us"] = micros(bound, runs);
    state.counters["ratio"] = ours.count() == 0 ? 0.0 : static_cast<double>(bound.count()) / static_cast<double>(ours.count());
}
BENCHMARK(BM_PreparingABlockAgainstItsRawSeal)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

}  // namespace
}  // namespace ulvox::group_media_bed_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
