// Push-to-talk clips between whole devices of the bed: A and B, strangers
// in radio range with no LAN between them, both with the live Bluetooth
// talkie profile, pair over the mesh, so their mesh private session
// negotiates live talkie and lets clips be repaired. A records a tone
// through the codec library and sends it as a clip; B loses a third of the
// packet runs as they arrive, asks for exactly those again, rebuilds the
// archive under A's digest, and opusdec plays it. A lease of A's transport
// fails once the transport shut down, and a run of packets waiting for its
// receipt ends when the session carrying it closes. Without the profile no
// lease is lent at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "test_support/expect_error.h"
#include "ulvox_opus/testing/talkie_audio.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_payload.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/talkie/talkie_opus_sending.h"
#include "ulvoxen_app/transport_service/ports/talkie_opus_repair.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/messaging/talkie/transport_opus_repair.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Two seconds of voice: 101 packets of 20 ms, 26 runs of at most four.
constexpr int kClipSamples = 32000;
const std::string kClipId = "clip-from-A-to-B-0000001";

// One run of packets as it reached B's transport.
struct PacketRun {
    std::int64_t first = 0;
    std::int64_t count = 0;
    bool operator<(const PacketRun& other) const {
        return first != other.first ? first < other.first : count < other.count;
    }
    bool operator==(const PacketRun&) const = default;
};

class TalkieClipBedTest : public MessagingBedTest {
protected:
    void SetUp() override {
        bed.strangers = {{"A", "B"}};
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        giveFileRoads(bed);
        if (withTalkieProfile) bed.bleTalkieProfile = transport::BleTalkieProfile{};
        addDevices({"A", "B"});
        bed.setLanCut("A", "B", true);
        startAll();
    }

    SecureSession* meshSession(const std::string& on, const std::string& peer) {
        const auto* record = transport(on).meshPrivacy().meshNoise(id(peer));
        return record != nullptr && record->session ? record->session.get() : nullptr;
    }
    // A and B paired over the mesh, live talkie negotiated as the profile says.
    void pairForClips() {
        ASSERT_NO_FATAL_FAILURE(pairOverTheMesh());
        ASSERT_EQ(meshSession("A", "B")->bleTalkieLiveNegotiated(), withTalkieProfile) << "live talkie on A";
        ASSERT_EQ(meshSession("B", "A")->bleTalkieLiveNegotiated(), withTalkieProfile) << "live talkie on B";
    }

    // Registers `peer` on `on` under its mesh endpoint, as the transport's
    // peer refresh does once its people list shows the paired contact (the
    // bed keeps no people list), so the file road finds it reachable.
    void registerOverTheMesh(const std::string& on, const std::string& peer) {
        PeerProfile profile;
        profile.id = id(peer);
        profile.name = peer;
        bed.run(transport(on).directSessions().registerPeer(profile, "mesh:" + transport(peer).publicDiscoveryId()));
        ASSERT_TRUE(advanceUntil([&] { return transport(on).isSecureReady(id(peer)); }))
            << peer << " is not reachable from " << on << " at '" << endpoint(on, peer) << "'";
    }

    // The lease A's message service borrows for B.
    std::shared_ptr<TalkieOpusRepair> leaseOfA() {
        return messaging["A"].messages->talkieSending().ports().borrowTalkieOpusRepair(id("B"), [] { return true; });
    }

    // Every run of packets reaching B's transport is noted; of the runs
    // seen first, the second of every three is lost as if it never arrived
    // (the first run always arrives, so each answer moves on).
    void loseEveryThirdRunOnB() {
        transport::PrivateFeatureAdmissions& admissions = transport("B").applicationDispatch().admissions;
        losing = admissions.add(transport::kOpusRepairMethod, [this, take = admissions.find(transport::kOpusRepairMethod)](
                                                              PeerProfile sender, ValueMap map,
                                                              transport::PrivateDelivery delivery) -> QCoro::Task<bool> {
            const TalkieOpusCommand command = readTalkieOpusPayload(map.get("payload"));
            const auto& packets = std::get<TalkieOpusPackets>(command);
            const PacketRun run{packets.first(), static_cast<std::int64_t>(packets.packets().size())};
            arrived.push_back(run);
            if (!seen.insert(run.first).second || seen.size() % 3 != 2) {
                auto taking = take(std::move(sender), std::move(map), std::move(delivery));
                co_return co_await std::move(taking);
            }
            lost.insert(run);
            co_return true;
        });
    }

    // The bytes of the file B stored for the message.
    Bytes storedOnB(const Message& message) {
        const auto store = bed.device("B").services().read<AttachmentStore>();
        return bed.run(readStored(store, message.filePath.value_or(""), message.fileSize.value_or(0)));
    }
    static QCoro::Task<Bytes> readStored(std::shared_ptr<AttachmentStore> store, std::string path, std::int64_t size) {
        auto opening = store->openReader(path);
        const std::shared_ptr<AttachmentReader> reader = co_await std::move(opening);
        auto reading = reader->read(0, size);
        Bytes bytes = co_await std::move(reading);
        auto closing = reader->close();
        co_await std::move(closing);
        co_return bytes;
    }

    // Real work on the loop, and virtual time in small steps for what waits
    // on the bed's timers (only while the loop is quiet), until the
    // condition holds.
    bool pump(const std::function<bool()>& condition, std::chrono::milliseconds virtualLimit = 300s) {
        return bed.pumpUntil(condition, virtualLimit);
    }

    // Whether the devices have the live Bluetooth talkie profile.
    bool withTalkieProfile = true;
    std::vector<PacketRun> arrived;
    std::set<std::int64_t> seen;
    std::set<PacketRun> lost;
    transport::PrivateFeatureAdmissions::Registration losing;
};

TEST_F(TalkieClipBedTest, AClipMissingAThirdOfItsPacketsCompletesThroughTheMissingRangesAndPlays) {
    if (!opusdecInstalled()) GTEST_SKIP() << "opusdec (opus-tools) is not installed: scripts/install-deps.sh";
    const TalkieToneEncoder encoder(ULVOX_OPUS_LIBRARY);
    ASSERT_EQ(encoder.loadFailure(), "");
    const EncodedTone tone = encoder.encode(kClipSamples);
    ASSERT_FALSE(tone.packets.empty());
    const Bytes archive = archiveTalkieOpus(tone.packets, tone.lookahead48k, kClipSamples);
    const std::string digest = hexEncode(crypto::sha256(archive));
    ASSERT_NO_FATAL_FAILURE(pairForClips());
    ASSERT_NO_FATAL_FAILURE(registerOverTheMesh("A", "B"));
    ASSERT_NO_FATAL_FAILURE(registerOverTheMesh("B", "A"));
    loseEveryThirdRunOnB();

    const auto admitting = SharedResult<bool>::fromTask(messaging["A"].messages->admitTalkieOpus(
        archive, [] { return true; }, id("B"), "B", kClipId));
    ASSERT_TRUE(pump([&] { return admitting.isFinished(); })) << "the clip was never admitted";
    ASSERT_TRUE(admitting.value()) << "A refused its own clip";
    const auto sentOnA = [&] {
        const MessageStatus status = statusOf("A", kClipId);
        return status == MessageStatus::sent || status == MessageStatus::delivered;
    };
    ASSERT_TRUE(pump([&] {
        const auto atB = stored("B", kClipId);
        return atB && atB->filePath && sentOnA();
    })) << "the clip never completed: A has it "
        << messageStatusName(statusOf("A", kClipId)) << ", B heard " << arrived.size() << " runs";

    // Every run went once; exactly the lost ones were asked for and sent
    // again, each once, as the ranges B named.
    const std::int64_t packets = static_cast<std::int64_t>(tone.packets.size());
    const std::int64_t runs = (packets + 3) / 4;
    ASSERT_EQ(static_cast<std::int64_t>(seen.size()), runs);
    EXPECT_EQ(static_cast<std::int64_t>(lost.size()), (runs + 1) / 3);
    const std::vector<PacketRun> firstPass(arrived.begin(), arrived.begin() + runs);
    for (std::int64_t index = 0; index < runs; ++index) {
        EXPECT_EQ(firstPass[static_cast<std::size_t>(index)],
                  (PacketRun{4 * index, std::min<std::int64_t>(4, packets - 4 * index)}));
    }
    const std::vector<PacketRun> again(arrived.begin() + runs, arrived.end());
    EXPECT_EQ(std::set<PacketRun>(again.begin(), again.end()), lost);
    EXPECT_EQ(again.size(), lost.size()) << "a run was sent again more than once";

    // B stored A's archive under A's digest, as an incoming clip.
    const Message atB = *stored("B", kClipId);
    EXPECT_EQ(atB.fileName, std::optional<std::string>("talkie.opus"));
    EXPECT_TRUE(atB.ptt);
    EXPECT_FALSE(atB.sent);
    EXPECT_EQ(atB.fromDeviceId, id("A"));
    EXPECT_EQ(atB.fileHash, std::optional<std::string>(digest));
    EXPECT_EQ(atB.fileSize, std::optional<std::int64_t>(static_cast<std::int64_t>(archive.size())));
    const Bytes rebuilt = storedOnB(atB);
    EXPECT_EQ(hexEncode(crypto::sha256(rebuilt)), digest);

    // An independent reader plays exactly the recorded samples.
    const std::vector<std::int16_t> decoded = decodeWithOpusdec(rebuilt);
    EXPECT_EQ(decoded.size(), static_cast<std::size_t>(kClipSamples));
    const double original = rms(tone.pcm);
    EXPECT_GT(rms(decoded), original * 0.3);
    EXPECT_LT(rms(decoded), original * 2);
}

TEST_F(TalkieClipBedTest, ALeaseLentBeforeTheTransportShutDownFailsAfterIt) {
    ASSERT_NO_FATAL_FAILURE(pairForClips());
    const std::shared_ptr<TalkieOpusRepair> lease = leaseOfA();
    ASSERT_TRUE(lease) << "A lends no lease for B";
    const Bytes digest = crypto::sha256(Bytes{1});
    const TalkieOpusOffer offer(kClipId, digest, 100, 1, 320, 0);
    const TalkieOpusPackets packets(kClipId, digest, 0, {Bytes{1}});

    bed.run(awaitShared(transport("A").shutdown()));
    expectError<FilePeerUnavailable>([&] { bed.run(lease->request(offer)); }, "FilePeerUnavailable");
    expectError<FilePeerUnavailable>([&] { bed.run(lease->send(packets)); }, "FilePeerUnavailable");
    EXPECT_EQ(leaseOfA(), nullptr);
}

TEST_F(TalkieClipBedTest, ClosingTheSessionEndsARunOfPacketsWaitingForItsReceipt) {
    ASSERT_NO_FATAL_FAILURE(pairForClips());
    const std::shared_ptr<TalkieOpusRepair> lease = leaseOfA();
    ASSERT_TRUE(lease) << "A lends no lease for B";
    const Bytes digest = crypto::sha256(Bytes{2});
    const TalkieOpusPackets packets(kClipId, digest, 0, {Bytes{1}, Bytes{2}, Bytes{3}, Bytes{4}});

    // B leaves range: the run goes out and its receipt cannot come back.
    bed.setInRange("A", "B", false);
    const auto send = SharedResult<void>::fromTask(lease->send(packets));
    bed.advance(5s);
    ASSERT_FALSE(send.isFinished()) << "the run ended before its receipt";

    QPointer<SecureSession> carrying(meshSession("A", "B"));
    ASSERT_FALSE(carrying.isNull());
    const SharedResult<void> closing = carrying->close();
    // Far less than the receipt's own time-out.
    ASSERT_TRUE(advanceUntil([&] { return send.isFinished(); }, 5s)) << "the run still waits for its receipt";
    expectError<StateError>([&] { send.value(); }, MeshFlooding::kSessionClosed);
    EXPECT_TRUE(advanceUntil([&] { return closing.isFinished(); }, 5s));
}

// Devices without the profile, as on Linux: the pairing negotiates no live
// talkie, so A lends no lease for a clip to B.
class TalkieClipWithoutProfileBedTest : public TalkieClipBedTest {
protected:
    TalkieClipWithoutProfileBedTest() { withTalkieProfile = false; }
};

TEST_F(TalkieClipWithoutProfileBedTest, NoLeaseIsLentWithoutTheLiveTalkieProfile) {
    ASSERT_NO_FATAL_FAILURE(pairForClips());
    EXPECT_EQ(leaseOfA(), nullptr);
}

}  // namespace
}  // namespace ulvox::test
