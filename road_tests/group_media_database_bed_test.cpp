// The group media service on whole devices of the bed, over the sides the
// application binds: each of A, B and C runs the service with the group
// attachment source, the files on its own history database and attachment
// store, and the work journal in that database. A posts a photo and a
// push-to-talk clip; B and C end with files byte-identical to A's and
// complete presentations; B's read mark reaches A; C stops a third file
// halfway and its files get no more of its blocks; and once A erased the
// group's history and restarted, the media of every post stays refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QCoroTask>
#include <QImage>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_transport/groups/group_media_scopes.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/app/group_media_installation.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "road_tests/group_media_bed_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBlockBytes = 6144;
// The photo as picked, 3 MiB, and the side of its square: re-encoded for
// sending at the largest side the preparation keeps, it stays about as large
// as its noise makes it (2,723,723 bytes, 444 blocks).
constexpr std::size_t kPhotoBytes = 3 * 1024 * 1024;
constexpr int kPhotoSide = 2048;
// The most the attachment store reads at once.
constexpr std::int64_t kReadBytes = 16'384;

// The database files as bound, with a hook after every block they stored,
// and a count of the blocks they stored per post.
class WatchedFiles final : public GroupMediaFilesSide {
public:
    explicit WatchedFiles(std::shared_ptr<GroupMediaFilesSide> inner) : m_inner(std::move(inner)) {}

    QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope scope) override {
        const GroupMediaHeader::Fields fields = scope.parcel().header().fields();
        auto receiving = m_inner->receive(std::move(scope));
        GroupMediaLocalState state = co_await receiving;
        if (state.complete) complete.insert(fields.postId);
        if (fields.kind == "block") {
            ++blocks[fields.postId];
            if (onBlock) onBlock(fields.postId);
        }
        co_return state;
    }
    QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope scope) override { return m_inner->inventory(scope); }
    QCoro::Task<void> markRead(GroupMediaScope scope) override { return m_inner->markRead(scope); }
    QCoro::Task<void> stop(GroupMediaScope scope) override { return m_inner->stop(scope); }
    QCoro::Task<void> cancelReceiving(GroupMediaSendScope scope) override { return m_inner->cancelReceiving(scope); }
    QCoro::Task<Bytes> source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) override {
        return m_inner->source(scope, start, end);
    }
    QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope scope, std::int64_t first, std::int64_t count) override {
        return m_inner->sourceOpus(scope, first, count);
    }
    QCoro::Task<void> drainWhere(GroupMediaHeaderTest test) override { return m_inner->drainWhere(std::move(test)); }
    QCoro::Task<void> close() override { return m_inner->close(); }

    std::map<std::string, std::size_t> blocks;
    std::set<std::string> complete;
    std::function<void(const std::string& postId)> onBlock;

private:
    std::shared_ptr<GroupMediaFilesSide> m_inner;
};

struct ServiceDevice {
    std::shared_ptr<MessageHistoryGuards> guards = std::make_shared<MessageHistoryGuards>();
    std::shared_ptr<MediaOptimizationService> media = std::make_shared<MediaOptimizationService>();
    std::shared_ptr<WatchedFiles> files;
    std::shared_ptr<GroupMediaService> service;
    std::vector<std::string> warnings;
};

// A photo of `size` bytes: a square of noise, so that it stays large once
// re-encoded, padded after its end marker as cameras do.
Bytes photo(int side, std::size_t size) {
    QImage image(side, side, QImage::Format_RGB32);
    std::uint32_t state = 20261220;
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            state = state * 1664525U + 1013904223U;
            row[x] = qRgb(static_cast<int>(state >> 24), static_cast<int>((state >> 16) & 0xff),
                          static_cast<int>((state >> 8) & 0xff));
        }
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", 82)) throw StateError("photo not encoded");
    Bytes bytes(encoded.begin(), encoded.end());
    if (bytes.size() > size) throw StateError("photo larger than asked");
    bytes.resize(size, 0);
    return bytes;
}

// A push-to-talk clip of one second.
Bytes talkieClip() {
    std::vector<Bytes> packets;
    for (int i = 0; i < 50; ++i) packets.push_back(Bytes(240, static_cast<std::uint8_t>(0x20 + i % 7)));
    return archiveTalkieOpus(packets, 312, 50 * 320 - 104);
}

Bytes document(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 5 + 7) & 0xff);
    return bytes;
}

class GroupMediaDatabaseBedTest : public test::GroupMediaBedFixture<ServiceDevice> {
protected:
    void prepareBed() override { giveFileRoads(bed); }
    void serviceClosed(std::size_t index) override { devices[index].files.reset(); }

    void startService(std::size_t index) override {
        ServiceDevice& side = devices[index];
        TestbedDevice& device = bed.device(names[index]);
        transport::TransportService& transport = device.transport();
        LoginController* login = &device.login();
        const auto attachments = device.services().read<AttachmentStore>();
        GroupMediaServiceInputs inputs;
        inputs.canCommunicate = [&transport] { return transport.groupState().groupsReady(); };
        inputs.localId = [login] { return login->userId.value().toStdString(); };
        inputs.attachments = attachments;
        inputs.engine = transport.groupState().sharedEngine();
        inputs.guards = side.guards;
        inputs.database = std::shared_ptr<DatabaseService>(&device.database(), [](DatabaseService*) {});
        inputs.media = side.media;
        inputs.timers = &bed.timers();
        inputs.attach = groupMediaAttach(transport.groupEntries());
        inputs.links = [&transport] { return transport.groupEntries().groupMediaLinks(); };
        inputs.warn = [&side](const std::string& text) { side.warnings.push_back(text); };
        inputs.readRange = [attachments](std::string path, std::int64_t start, std::int64_t end) {
            return attachments->readRange(std::move(path), start, end);
        };
        inputs.sides = [&side](GroupMediaSideInputs sideInputs) {
            GroupMediaSides sides = databaseGroupMediaSides(std::move(sideInputs));
            side.files = std::make_shared<WatchedFiles>(sides.files);
            sides.files = side.files;
            return sides;
        };
        side.service = std::make_shared<GroupMediaService>(std::move(inputs));
        awaitOn(side.service->ready());
    }

    std::optional<GroupMediaPresentation> presentation(std::size_t index, const std::string& postId) {
        return awaitOn(service(index).presentation(groupId, postId));
    }

    // The bytes of the device's complete file of the post.
    std::optional<Bytes> fileOn(std::size_t index, const std::string& postId) {
        const auto shown = presentation(index, postId);
        if (!shown || !shown->filePath) return std::nullopt;
        const auto store = bed.device(names[index]).services().read<AttachmentStore>();
        Bytes whole;
        for (std::int64_t start = 0; start < shown->bytesHeld; start += kReadBytes) {
            const Bytes piece =
                awaitOn(store->readRange(*shown->filePath, start, std::min(shown->bytesHeld, start + kReadBytes)));
            whole.insert(whole.end(), piece.begin(), piece.end());
        }
        return whole;
    }

    std::string post(const Bytes& bytes, const std::string& name, bool ptt = false) {
        GroupMediaPostOptions options;
        options.ptt = ptt;
        return awaitOn(service(0).post(groupId, std::make_shared<NamedMemoryFile>(bytes, name), [] { return true; },
                                       options));
    }

    // Advances the bed until the files of every member answered the post
    // complete.
    bool reachesMembers(const std::string& postId) {
        return bed.advanceUntil(
            [&] { return devices[1].files->complete.contains(postId) && devices[2].files->complete.contains(postId); },
            10min);
    }

};

TEST_F(GroupMediaDatabaseBedTest, PhotoAndClipReachTheMembersOnTheirFilesAndStayRefusedAfterTheAuthorErases) {
    formGroup();
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(service(i).started()) << names[i];

    const std::string photoPost = post(photo(kPhotoSide, kPhotoBytes), "photo.jpg");
    const std::string clipPost = post(talkieClip(), "talkie.opus", true);
    ASSERT_TRUE(reachesMembers(photoPost));
    ASSERT_TRUE(reachesMembers(clipPost));
    const std::optional<Bytes> sentPhoto = fileOn(0, photoPost);
    const std::optional<Bytes> sentClip = fileOn(0, clipPost);
    ASSERT_TRUE(sentPhoto.has_value());
    ASSERT_TRUE(sentClip.has_value());
    EXPECT_EQ(*sentClip, talkieClip());
    for (std::size_t member = 1; member < names.size(); ++member) {
        SCOPED_TRACE(names[member]);
        EXPECT_EQ(fileOn(member, photoPost), sentPhoto) << names[member];
        EXPECT_EQ(fileOn(member, clipPost), sentClip) << names[member];
        for (const std::string& postId : {photoPost, clipPost}) {
            SCOPED_TRACE(postId == photoPost ? "photo" : "clip");
            const auto shown = presentation(member, postId);
            ASSERT_TRUE(shown.has_value());
            EXPECT_FALSE(shown->stopped);
            EXPECT_FALSE(shown->read);
            EXPECT_EQ(shown->bytesHeld, static_cast<std::int64_t>((postId == photoPost ? sentPhoto : sentClip)->size()));
        }
    }
    EXPECT_TRUE(bed.advanceUntil(
        [&] { return attachmentStatus(photoPost, 1) == "delivered" && attachmentStatus(photoPost, 2) == "delivered"; },
        2min));

    // B opens the photo: the read mark travels back to A.
    SCOPED_TRACE("read mark");
    awaitOn(service(1).markRead(groupId, photoPost, [] { return true; }));
    EXPECT_TRUE(presentation(1, photoPost)->read);
    EXPECT_TRUE(bed.advanceUntil([&] { return attachmentStatus(photoPost, 1) == "read"; }, 2min));
    EXPECT_EQ(attachmentStatus(photoPost, 2), "delivered");

    // C stops a third file once part of it arrived.
    SCOPED_TRACE("stop");
    const Bytes third = document(98'304);
    std::optional<SharedResult<void>> stopping;
    devices[2].files->onBlock = [&](const std::string& postId) {
        if (!stopping && devices[2].files->blocks[postId] >= 4) {
            stopping = SharedResult<void>::fromTask(service(2).stopFile(groupId, postId));
        }
    };
    const std::string thirdPost = post(third, "notes.bin");
    ASSERT_TRUE(bed.advanceUntil([&] { return stopping && stopping->isFinished(); }, 10min));
    devices[2].files->onBlock = {};
    stopping->value();
    const std::size_t storedAtStop = devices[2].files->blocks[thirdPost];
    ASSERT_TRUE(bed.advanceUntil([&] { return devices[1].files->complete.contains(thirdPost); }, 10min));
    EXPECT_EQ(fileOn(1, thirdPost), third);
    bed.advance(10s);
    EXPECT_EQ(devices[2].files->blocks[thirdPost], storedAtStop) << "no block stored after the stop";
    EXPECT_LT(storedAtStop, (third.size() + kBlockBytes - 1) / kBlockBytes);
    const auto stopped = presentation(2, thirdPost);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->stopped);
    EXPECT_FALSE(stopped->filePath);

    // A erases every history, then restarts: its service reads the
    // retirements back and keeps refusing the media of every post.
    SCOPED_TRACE("erasure");
    EXPECT_TRUE(service(0).transfer().live(blockHeader(photoPost, 2)));
    awaitOn(devices[0].guards->run(MessageHistoryScope::allHistory(), [this] { return engine(0).clearHistory(); }));
    EXPECT_FALSE(service(0).transfer().live(blockHeader(photoPost, 2)));
    SCOPED_TRACE("close");
    closeService(0);
    devices[0].warnings.clear();
    bed.restart(bed.device(names[0]));
    bed.start(bed.device(names[0]));
    startService(0);
    ASSERT_TRUE(service(0).started());
    SCOPED_TRACE("restart");
    for (const std::string& postId : {photoPost, clipPost, thirdPost}) {
        for (std::size_t member = 1; member < names.size(); ++member) {
            EXPECT_FALSE(service(0).transfer().live(blockHeader(postId, member))) << postId << " to " << names[member];
        }
        EXPECT_FALSE(presentation(0, postId).has_value());
    }
    for (const auto& warning : devices[0].warnings) EXPECT_EQ(warning, "Group media work cancelled");
}

}  // namespace
}  // namespace ulvox
