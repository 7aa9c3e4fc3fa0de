// Private files between whole devices of the bed, each with its real
// message service, attachment store and large-file inbox joined to its
// transport. Over a direct LAN session A sends B a picture and a file above
// 32 MiB; the large one waits for B's consent, B goes away in the middle of
// it and comes back over its folder and keys, and A sends only the blocks B
// does not hold, so both ends hold the same bytes. Over a radio-only route
// through C, a file above 256 KiB is refused at admission. The same road
// with both devices in a child process killed with SIGKILL in the middle
// of the large file: both come back over their folders and keys, and B
// receives only what its stored inventory lacked.
#include <gtest/gtest.h>

#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/file_outbox_keys.h"
#include "ulvoxen_app/messaging/files/file_stream_ports.h"
#include "ulvoxen_app/messaging/files/portable_file_admission.h"
#include "ulvoxen_app/messaging/files/portable_file_ports.h"
#include "ulvoxen_app/messaging/files/portable_file_transport_binding.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/private_outbox.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPictureBytes = 1 << 20;
constexpr std::int64_t kLargeBytes = 40 << 20;
constexpr std::int64_t kSlowRouteLimit = 262144;

// What A's stream handed to its transport, and each inventory B answered
// with the number of segments handed before it.
struct StreamLog {
    struct Answer {
        std::size_t handedBefore = 0;
        FileChunkInventory inventory;
    };
    std::map<std::string, std::vector<std::int64_t>> segments;
    std::map<std::string, std::vector<Answer>> inventories;
    // Told of each segment handed, after it was noted.
    std::function<void(const std::string& uniqueId)> handed;
};

class PrivateFilesBedTest : public MessagingBedTest {
protected:
    void SetUp() override { giveFileRoads(bed); }

    // A and B on one LAN, joined by their direct session.
    void startJoined() {
        addDevices({"A", "B"});
        startAll();
        ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }))
            << "A has B at '" << endpoint("A", "B") << "', B has A at '" << endpoint("B", "A") << "'";
        logStream("A");
    }

    // Binds the device's file sending and stream again as the application
    // binds them, noting every segment handed to the transport and every
    // inventory the receiver answered.
    void logStream(const std::string& name) {
        AppServices& services = bed.device(name).services();
        const std::weak_ptr<transport::TransportService> weak = services.read<transport::TransportService>();
        const std::shared_ptr<PrivateMessageService> messages = messaging[name].messages;

        PortableFileCollaborators files;
        files.transport = portableFileTransport(weak);
        files.transport.requestFileInventory = [log = streamLog, ask = files.transport.requestFileInventory](
                                                   std::string peer, std::string uniqueId, std::int64_t size,
                                                   std::string hash) -> QCoro::Task<std::optional<FileChunkInventory>> {
            auto asking = ask(std::move(peer), uniqueId, size, std::move(hash));
            std::optional<FileChunkInventory> answer = co_await std::move(asking);
            if (answer) log->inventories[uniqueId].push_back({log->segments[uniqueId].size(), *answer});
            co_return answer;
        };
        files.attachments = services.read<AttachmentStore>();
        messages->bindFiles(std::move(files));

        PortableFileStreamPorts ports = fileStreamTransport(weak, services.read<AttachmentStore>());
        ports.addPendingFile = [acks = std::weak_ptr<PrivateAckService>(messaging[name].acks)](Message message) {
            if (const auto service = acks.lock()) service->addPendingMessage(message, false);
        };
        ports.sendFileSegment = [log = streamLog, send = ports.sendFileSegment](
                                    std::string peer, std::string uniqueId, std::int64_t offset, Bytes bytes,
                                    bool committed, std::shared_ptr<ProtectedFileWriter> writer) -> QCoro::Task<void> {
            log->segments[uniqueId].push_back(offset);
            if (log->handed) log->handed(uniqueId);
            auto sending = send(std::move(peer), std::move(uniqueId), offset, std::move(bytes), committed,
                                std::move(writer));
            co_await std::move(sending);
        };
        messages->bindFileStream(std::move(ports));
    }

    // A file of `size` pseudo-random bytes in the test's folder.
    std::shared_ptr<const AttachmentSource> sourceFile(const std::string& name, std::int64_t size) {
        const std::string path = sources.file(name);
        std::mt19937_64 random(static_cast<std::uint64_t>(size) ^ std::hash<std::string>{}(name));
        std::ofstream out(path, std::ios::binary);
        std::vector<std::uint64_t> block(1 << 13);
        for (std::int64_t written = 0; written < size;) {
            for (auto& word : block) word = random();
            const auto count = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8));
            out.write(reinterpret_cast<const char*>(block.data()), count);
            written += count;
        }
        out.close();
        return std::make_shared<NamedPathFile>(path, name);
    }

    static std::string digestOfFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return hexEncode(crypto::sha256(asBytes(bytes)));
    }

    // SHA-256 of a file as the device's attachment store reads it back,
    // range by range (a file above 32 MiB is never read whole).
    std::string digestAt(const std::string& name, const std::string& path, std::int64_t size) {
        const auto store = bed.device(name).services().read<AttachmentStore>();
        return bed.run(digestOfStored(store, path, size), 120s);
    }
    static QCoro::Task<std::string> digestOfStored(std::shared_ptr<AttachmentStore> store, std::string path,
                                                   std::int64_t size) {
        auto opening = store->openReader(path);
        const std::shared_ptr<AttachmentReader> reader = co_await std::move(opening);
        crypto::Sha256Stream digest;
        for (std::int64_t offset = 0; offset < size; offset += kDiskSegmentBytes) {
            auto reading = reader->read(offset, std::min(size, offset + kDiskSegmentBytes));
            const Bytes bytes = co_await std::move(reading);
            digest.update(bytes);
        }
        auto closing = reader->close();
        co_await std::move(closing);
        co_return hexEncode(digest.finish());
    }

    SharedResult<Message> sendFile(const std::string& from, const std::string& to,
                                   std::shared_ptr<const AttachmentSource> file, bool picture) {
        PortableFileOptions options;
        options.imageHint = picture;
        options.waitForTransmission = false;
        return SharedResult<Message>::fromTask(
            messaging[from].messages->sendPortableFile(std::move(file), id(to), to, std::move(options)));
    }

    Message admitted(const SharedResult<Message>& sending) {
        EXPECT_TRUE(advanceUntil([&] { return sending.isFinished(); })) << "the admission never ended";
        EXPECT_TRUE(sending.isFinished() && !sending.isFailed())
            << "the admission failed: " << (sending.isFailed() ? describeException(sending.error()) : std::string());
        return sending.isFinished() && !sending.isFailed() ? sending.value() : Message{};
    }

    // Real work on the loop, and virtual time in small steps for what waits
    // on the bed's timers (only while the loop is quiet), until the
    // condition holds.
    bool pump(const std::function<bool()>& condition, std::chrono::milliseconds virtualLimit = 600s) {
        return bed.pumpUntil(condition, virtualLimit);
    }

    // B holds the file whole and the message is delivered on A.
    bool landed(const std::string& uniqueId) {
        const auto atB = stored("B", uniqueId);
        return atB && atB->filePath && atB->status != MessageStatus::sending &&
               statusOf("A", uniqueId) == MessageStatus::delivered;
    }

    // Whether A's outbox record of the file says it waits for consent.
    bool awaitingInOutboxOfA(const std::string& uniqueId) {
        const auto text = bed.run(FeatureStore(bed.device("A").database()).read(PrivateOutbox::kNamespace, uniqueId));
        if (!text) return false;
        const PrivateOutboxRecord record = PrivateOutboxRecord::read(*text);
        const Value* flag = record.members().find(file_keys::kFileAwaitingAcceptance);
        return flag != nullptr && flag->isTrue();
    }

    bool acceptedOnB(const std::string& uniqueId) {
        const auto& accepted = messaging["B"].messages->files().acceptedLargeFiles();
        const auto found = accepted.find(uniqueId);
        return found != accepted.end() && found->second;
    }

    std::size_t segmentsOf(const std::string& uniqueId) { return streamLog->segments[uniqueId].size(); }

    TemporaryFolder sources;
    std::shared_ptr<StreamLog> streamLog = std::make_shared<StreamLog>();
};

TEST_F(PrivateFilesBedTest, APictureAndALargeFileReachBWithConsentAndResumeAfterBRestarts) {
    ASSERT_NO_FATAL_FAILURE(startJoined());
    const auto picture = sourceFile("picture.jpg", kPictureBytes);
    const auto large = sourceFile("archive.bin", kLargeBytes);

    const Message sentPicture = admitted(sendFile("A", "B", picture, true));
    ASSERT_FALSE(sentPicture.uniqueId.empty());
    ASSERT_TRUE(pump([&] { return landed(sentPicture.uniqueId); }))
        << "the picture never landed: " << messageStatusName(statusOf("A", sentPicture.uniqueId));
    const auto pictureAtB = stored("B", sentPicture.uniqueId);
    EXPECT_EQ(pictureAtB->fileSize, kPictureBytes);
    EXPECT_EQ(digestAt("B", *pictureAtB->filePath, kPictureBytes), digestOfFile(sources.file("picture.jpg")));
    EXPECT_TRUE(streamLog->segments[sentPicture.uniqueId].empty()) << "a picture travels in chunks, not segments";

    // The large file is offered; nothing of it moves before B consents.
    const Message sentLarge = admitted(sendFile("A", "B", large, false));
    ASSERT_FALSE(sentLarge.uniqueId.empty());
    const std::string uniqueId = sentLarge.uniqueId;
    PrivateFiles* filesOfA = &messaging["A"].messages->files();
    ASSERT_TRUE(pump([&] { return filesOfA->board().awaitingAcceptance(uniqueId) && stored("B", uniqueId); }))
        << "A never learnt that B has to consent";
    bed.advance(30s, 500ms);
    EXPECT_TRUE(filesOfA->board().awaitingAcceptance(uniqueId));
    EXPECT_TRUE(awaitingInOutboxOfA(uniqueId));
    EXPECT_EQ(segmentsOf(uniqueId), 0u);
    EXPECT_NE(statusOf("A", uniqueId), MessageStatus::delivered);
    EXPECT_FALSE(acceptedOnB(uniqueId));

    const auto accepting = SharedResult<void>::fromTask(messaging["B"].messages->acceptLargeFile(uniqueId));
    ASSERT_TRUE(pump([&] { return accepting.isFinished(); }, 30s));
    ASSERT_FALSE(accepting.isFailed()) << "B could not consent";
    EXPECT_TRUE(acceptedOnB(uniqueId));

    // B goes away once a good part of the file has been sent, and comes
    // back over its folder and keys.
    const std::size_t allSegments = static_cast<std::size_t>(kLargeBytes / kDiskSegmentBytes);
    ASSERT_TRUE(pump([&] { return segmentsOf(uniqueId) >= allSegments / 3; }))
        << "the transfer never started after B's consent; " << segmentsOf(uniqueId) << " segments";
    EXPECT_FALSE(filesOfA->board().awaitingAcceptance(uniqueId));
    EXPECT_FALSE(awaitingInOutboxOfA(uniqueId));
    restart("B");
    EXPECT_TRUE(pump([&] { return acceptedOnB(uniqueId); }, 10s)) << "B forgot its consent";
    const std::size_t inventoriesBefore = streamLog->inventories[uniqueId].size();

    ASSERT_TRUE(pump([&] { return landed(uniqueId); }))
        << "the large file never landed: " << messageStatusName(statusOf("A", uniqueId)) << ", "
        << segmentsOf(uniqueId) << " segments";
    const auto atB = stored("B", uniqueId);
    EXPECT_EQ(atB->fileSize, kLargeBytes);
    const std::string digest = digestOfFile(sources.file("archive.bin"));
    EXPECT_EQ(digestAt("B", *atB->filePath, kLargeBytes), digest);
    const auto atA = stored("A", uniqueId);
    ASSERT_TRUE(atA && atA->filePath);
    EXPECT_EQ(digestAt("A", *atA->filePath, kLargeBytes), digest);

    // Once B was back A asked what B holds and sent exactly the rest.
    const auto& answers = streamLog->inventories[uniqueId];
    ASSERT_GT(answers.size(), inventoriesBefore) << "A never asked B's inventory again";
    const StreamLog::Answer& resumed = answers.back();
    const std::int64_t block = resumed.inventory.blockBytes();
    std::set<std::int64_t> held;
    for (const std::int64_t offset : resumed.inventory.heldOffsets()) held.insert(offset);
    EXPECT_FALSE(held.empty()) << "B kept nothing of the first part";
    std::set<std::int64_t> missing;
    for (const std::int64_t offset : resumed.inventory.missingOffsets()) missing.insert(offset);
    const auto& handed = streamLog->segments[uniqueId];
    std::set<std::int64_t> resent;
    std::int64_t resentBytes = 0;
    for (std::size_t index = resumed.handedBefore; index < handed.size(); ++index) {
        resent.insert(handed[index] / block * block);
        resentBytes += std::min<std::int64_t>(kDiskSegmentBytes, kLargeBytes - handed[index]);
    }
    EXPECT_EQ(resent, missing) << "A resent what B held, or left out what it lacked";
    EXPECT_EQ(resentBytes, kLargeBytes - static_cast<std::int64_t>(held.size()) * block);
}

// What the child of the kill test tells, one word each: the step in the
// low four bits, above them whether it went as it should.
enum class KilledRoadStep : std::int64_t {
    joined = 0,
    pictureLanded = 1,
    pictureIntact = 2,
    offered = 3,
    nothingBeforeConsent = 4,
    accepted = 5,
    atKillPoint = 6,
    // Above the step: the child's virtual time in milliseconds.
    clock = 7,
};

TEST_F(PrivateFilesBedTest, BKilledInTheMiddleOfALargeFileResumesOverItsFolderAndKeysWithOnlyWhatItLacked) {
    if (!test::inFreshKillProcess("PrivateFilesBedTest.BKilledInTheMiddleOfALargeFileResumesOverItsFolderAndKeysWithOnlyWhatItLacked")) {
        return;
    }
    bed.secureStoresInFiles = true;
    giveConnectionRegistries(bed);
    bed.declareDevices({"A", "B"});
    const auto picture = sourceFile("picture.jpg", kPictureBytes);
    const auto large = sourceFile("archive.bin", kLargeBytes);
    const std::string idFile = sources.file("large-id");
    const std::size_t allSegments = static_cast<std::size_t>(kLargeBytes / kDiskSegmentBytes);
    // The child must not inherit pooled threads it would hand work to.
    QThreadPool::globalInstance()->waitForDone();

    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        const int out = channel[1];
        const auto tell = [out](KilledRoadStep step, bool good) {
            test::tellKillReport(out, (good ? 16 : 0) + static_cast<std::int64_t>(step));
        };
        try {
            bed.buildDevices();
            startAll();
            tell(KilledRoadStep::joined, advanceUntil([&] { return directlyJoined("A", "B"); }));
            logStream("A");
            const Message sentPicture = admitted(sendFile("A", "B", picture, true));
            tell(KilledRoadStep::pictureLanded, pump([&] { return landed(sentPicture.uniqueId); }));
            const auto pictureAtB = stored("B", sentPicture.uniqueId);
            tell(KilledRoadStep::pictureIntact, pictureAtB && pictureAtB->filePath &&
                                                    digestAt("B", *pictureAtB->filePath, kPictureBytes) ==
                                                        digestOfFile(sources.file("picture.jpg")));

            const Message sentLarge = admitted(sendFile("A", "B", large, false));
            const std::string uniqueId = sentLarge.uniqueId;
            std::ofstream(idFile) << uniqueId;
            PrivateFiles* filesOfA = &messaging["A"].messages->files();
            tell(KilledRoadStep::offered, pump([&] {
                     return filesOfA->board().awaitingAcceptance(uniqueId) && stored("B", uniqueId);
                 }));
            bed.advance(30s, 500ms);
            tell(KilledRoadStep::nothingBeforeConsent, segmentsOf(uniqueId) == 0 && awaitingInOutboxOfA(uniqueId) &&
                                                           !acceptedOnB(uniqueId));
            const auto accepting = SharedResult<void>::fromTask(messaging["B"].messages->acceptLargeFile(uniqueId));
            tell(KilledRoadStep::accepted,
                 pump([&] { return accepting.isFinished(); }, 30s) && !accepting.isFailed() && acceptedOnB(uniqueId));

            // The kill point: a third of the file handed to A's transport.
            streamLog->handed = [&](const std::string& handedId) {
                if (handedId != uniqueId || segmentsOf(handedId) < allSegments / 3) return;
                const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(bed.timers().now());
                test::tellKillReport(out, passed.count() * 16 + static_cast<std::int64_t>(KilledRoadStep::clock));
                tell(KilledRoadStep::atKillPoint, true);
                for (;;) pause();
            };
            pump([] { return false; });
        } catch (...) {
            _exit(2);
        }
        _exit(3);
    }

    close(channel[1]);
    std::map<KilledRoadStep, bool> told;
    std::chrono::milliseconds childTime{0};
    test::readKillReports(
        channel[0], test::KillClock::now() + std::chrono::minutes(10),
        [&](std::int64_t word) {
            if (static_cast<KilledRoadStep>(word % 16) == KilledRoadStep::clock) {
                childTime = std::chrono::milliseconds(word / 16);
                return;
            }
            told[static_cast<KilledRoadStep>(word % 16)] = word >= 16;
            if (static_cast<KilledRoadStep>(word % 16) == KilledRoadStep::atKillPoint) kill(child, SIGKILL);
        });
    close(channel[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (const auto step : {KilledRoadStep::joined, KilledRoadStep::pictureLanded, KilledRoadStep::pictureIntact,
                            KilledRoadStep::offered, KilledRoadStep::nothingBeforeConsent, KilledRoadStep::accepted,
                            KilledRoadStep::atKillPoint}) {
        EXPECT_TRUE(told[step]) << "the child's step " << static_cast<int>(step) << " went wrong";
    }
    ASSERT_TRUE(told[KilledRoadStep::atKillPoint]) << "the child never reached the kill point";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // Both come back over their folders and keys, their clocks where the
    // child's stood: a clock gone back would end the send.
    bed.timers().advance(childTime + 1s);
    std::string uniqueId;
    std::ifstream(idFile) >> uniqueId;
    ASSERT_FALSE(uniqueId.empty());
    bed.buildDevices();
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    logStream("A");
    EXPECT_TRUE(acceptedOnB(uniqueId) || pump([&] { return acceptedOnB(uniqueId); }, 10s)) << "B forgot its consent";
    EXPECT_FALSE(awaitingInOutboxOfA(uniqueId));

    // A failed send ends the wait at once.
    pump([&] { return landed(uniqueId) || statusOf("A", uniqueId) == MessageStatus::failed; });
    ASSERT_TRUE(landed(uniqueId)) << "the large file never landed: " << messageStatusName(statusOf("A", uniqueId))
                                  << ", " << segmentsOf(uniqueId) << " segments";
    const auto atB = stored("B", uniqueId);
    EXPECT_EQ(atB->fileSize, kLargeBytes);
    const std::string digest = digestOfFile(sources.file("archive.bin"));
    EXPECT_EQ(digestAt("B", *atB->filePath, kLargeBytes), digest);

    // A asked what B kept and sent exactly the rest.
    const auto& answers = streamLog->inventories[uniqueId];
    ASSERT_FALSE(answers.empty()) << "A never asked B's inventory";
    const StreamLog::Answer& kept = answers.front();
    const std::int64_t block = kept.inventory.blockBytes();
    std::set<std::int64_t> held;
    for (const std::int64_t offset : kept.inventory.heldOffsets()) held.insert(offset);
    EXPECT_FALSE(held.empty()) << "B kept nothing of the first part";
    std::set<std::int64_t> missing;
    for (const std::int64_t offset : kept.inventory.missingOffsets()) missing.insert(offset);
    const auto& handed = streamLog->segments[uniqueId];
    std::set<std::int64_t> resent;
    std::int64_t resentBytes = 0;
    for (std::size_t index = kept.handedBefore; index < handed.size(); ++index) {
        resent.insert(handed[index] / block * block);
        resentBytes += std::min<std::int64_t>(kDiskSegmentBytes, kLargeBytes - handed[index]);
    }
    EXPECT_EQ(resent, missing) << "A resent what B held, or left out what it lacked";
    EXPECT_EQ(resentBytes, kLargeBytes - static_cast<std::int64_t>(held.size()) * block);
}

TEST_F(PrivateFilesBedTest, ADocumentAboveTheSlowRouteLimitIsRefusedOverARadioOnlyRoute) {
    addDevices({"A", "B", "C"});
    bed.setInRange("A", "B", false);
    for (const auto& [one, other] : {std::pair{"A", "B"}, {"A", "C"}, {"B", "C"}}) bed.setLanCut(one, other, true);
    startAll();
    ASSERT_TRUE(advanceUntil([&] { return transport("A").canQueueSealed(id("B")); }));
    ASSERT_FALSE(transport("A").hasFastRoute(id("B")));

    const SharedResult<Message> sending = sendFile("A", "B", sourceFile("report.pdf", kPictureBytes), false);
    ASSERT_TRUE(advanceUntil([&] { return sending.isFinished(); }));
    expectError<FastRouteRequiredException>([&] { sending.value(); }, "FastRouteRequiredException");
    try {
        sending.value();
    } catch (const FastRouteRequiredException& error) {
        EXPECT_EQ(error.size(), kPictureBytes);
        EXPECT_EQ(error.sizeLimit(), kSlowRouteLimit);
    }
    // Nothing of the refused file stays on A.
    EXPECT_EQ(bed.run(MessageRows(bed.device("A").database()).queuedMessageCount(id("A"), id("B"))), 0);
    EXPECT_TRUE(bed.run(MessageRows(bed.device("A").database()).pendingPrivateFiles(id("A"), std::nullopt)).empty());
}

}  // namespace
}  // namespace ulvox::test
