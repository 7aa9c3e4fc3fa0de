// The private walkie-talkie between two whole messaging devices of the bed,
// each with its room open and in front over its real floor port, message
// service, history and attachment store. A holds the talk button while its
// microphone hears three seconds of a 440 Hz tone (an AAC clip recorded
// that way): B's room sees A hold the floor and waits for A while it does,
// then the clip reaches B as A's voice message, plays once and is never
// claimed again.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/talkie_scopes.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/playback/talkie_wave.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/talkie/talkie_room_controllers.h"
#include "ulvoxen_app/talkie/testing/talkie_test_support.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/talkie/talkie_floors_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Three seconds of a 440 Hz tone, as the microphone recorded it.
LocalAacClip toneClip() {
    std::ifstream in(ULVOX_TALKIE_TONE_CLIP, std::ios::binary);
    if (!in) throw std::runtime_error("missing AAC clip " ULVOX_TALKIE_TONE_CLIP);
    return LocalAacClip::inspect(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// The microphone: what it records is the tone clip.
class ToneInput final : public TalkieAudioInput {
public:
    SharedResult<bool> start() override { return SharedResult<bool>::completed(true); }
    SharedResult<std::optional<LocalAacClip>> finish() override {
        return SharedResult<std::optional<LocalAacClip>>::completed(std::optional<LocalAacClip>(toneClip()));
    }
    SharedResult<void> cancel() override { return SharedResult<void>::completed(); }
    SharedResult<void> close() override { return SharedResult<void>::completed(); }
};

// The room of one device with its contact, over the device's own message
// service, history and attachment store, as the application binds it.
class BedPrivateRoom final : public TalkieRoomPort {
public:
    BedPrivateRoom(TestbedDevice& device, std::shared_ptr<PrivateMessageService> messages, std::string localId,
                   std::string contactId, std::string contactName, std::function<std::chrono::microseconds()> clock)
        : m_services(device.services()),
          m_messages(std::move(messages)),
          m_localId(std::move(localId)),
          m_contactId(std::move(contactId)),
          m_contactName(std::move(contactName)),
          m_clock(std::move(clock)) {}

    QCoro::Task<bool> send(LocalAacClip clip, std::function<bool()> stillWanted) override {
        co_return co_await m_messages->admitTalkieClip(std::move(clip), std::move(stillWanted), m_contactId,
                                                       m_contactName);
    }
    QCoro::Task<bool> claimPlayback(std::string clipId) override {
        ++claims;
        MessageHistory history(*m_services.read<DatabaseService>());
        co_return co_await history.claimTalkiePlayback(std::move(clipId), m_contactId, m_localId);
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string clipId) override {
        co_return co_await m_services.read<MessageRepository>()->getMessageByUniqueId(std::move(clipId));
    }
    QCoro::Task<std::optional<LocalAacClip>> loadClip(Message message) override {
        co_return co_await loadTalkieAttachment(*m_services.read<AttachmentStore>(), std::move(message));
    }
    bool playbackAllowed() override { return true; }
    bool permitted() override { return true; }
    std::set<std::string> excludedClips() override { return {}; }
    std::chrono::microseconds clock() override { return m_clock(); }
    std::function<void()> watchClips(std::function<void(const Message&)> onClip) override {
        auto connection = QObject::connect(&m_messages->readyTalkies(), &PrivateMessageStream::published,
                                           [onClip = std::move(onClip)](const Message& message) { onClip(message); });
        return [connection] { QObject::disconnect(connection); };
    }
    std::function<void()> watchInputs(std::function<void()>) override {
        return [] {};
    }

    int claims = 0;

private:
    AppServices& m_services;
    std::shared_ptr<PrivateMessageService> m_messages;
    std::string m_localId;
    std::string m_contactId;
    std::string m_contactName;
    std::function<std::chrono::microseconds()> m_clock;
};

struct OpenRoom {
    BedPrivateRoom* room = nullptr;
    ScriptedTalkieOutput* output = nullptr;
    std::shared_ptr<PrivateTalkieController> controller;
};

class PrivateTalkieClipBedTest : public MessagingBedTest {
protected:
    void SetUp() override {
        // Every device keeps its attachments as the application does, in front.
        giveFileRoads(bed);
        // And takes part in the talkie floors, as the composition root has it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachTalkieFloors(service);
        };
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        addDevices({"A", "B"});
        startAll();
        // The bed's devices are contacts already; they join over loopback LAN.
        ASSERT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }));
    }
    void TearDown() override {
        for (auto& open : rooms) {
            const auto closing = SharedResult<void>::fromTask(open.controller->onClose());
            EXPECT_TRUE(advanceUntil([&] { return closing.isFinished(); }));
        }
        rooms.clear();
        MessagingBedTest::TearDown();
        AppLifecycleBinding::instance().reset();
    }

    // The room of `name` with `peer`, open and in front.
    OpenRoom& open(const std::string& name, const std::string& peer) {
        TestbedDevice& device = bed.device(name);
        TalkieControllerParts parts;
        auto room = std::make_unique<BedPrivateRoom>(
            device, messaging[name].messages, id(name), id(peer), peer,
            [this] { return std::chrono::duration_cast<std::chrono::microseconds>(bed.timers().now()); });
        auto output = std::make_unique<ScriptedTalkieOutput>();
        OpenRoom opened{room.get(), output.get(), nullptr};
        parts.room = std::move(room);
        parts.output = std::move(output);
        parts.input = std::make_unique<ToneInput>();
        parts.port = transport::registeredTalkieFloors(transport(name)).privateTalkieFloor(id(peer));
        const auto repository = device.services().read<MessageRepository>();
        parts.guards = std::shared_ptr<MessageHistoryGuards>(repository, &repository->historyGuards());
        parts.scope = std::make_shared<PrivateTalkieScope>(id(name), id(peer));
        parts.timers = &bed.timers();
        opened.controller = std::make_shared<PrivateTalkieController>(std::move(parts));
        opened.controller->onInit();
        opened.controller->context(true, true);
        rooms.push_back(opened);
        return rooms.back();
    }

    // Stable addresses: the case holds references while it opens more.
    std::deque<OpenRoom> rooms;
};

TEST_F(PrivateTalkieClipBedTest, AThreeSecondClipReachesTheContactsOpenRoomAndPlaysOnce) {
    OpenRoom& a = open("A", "B");
    OpenRoom& b = open("B", "A");
    std::vector<std::string> heardOnB;
    QObject::connect(&messaging["B"].messages->readyTalkies(), &PrivateMessageStream::published,
                     [&heardOnB](const Message& message) { heardOnB.push_back(message.uniqueId); });
    ASSERT_TRUE(a.controller->canRecord());

    const auto started = a.controller->capture().start(false);
    ASSERT_TRUE(advanceUntil([&] { return started.isFinished(); }));
    ASSERT_TRUE(started.value());
    // B sees A take the floor and waits for A while A holds it.
    ASSERT_TRUE(advanceUntil([&] { return b.controller->waitingForSpeaker(); }));
    EXPECT_EQ(b.controller->floorSpeakerName(), std::optional<std::string>("A"));
    EXPECT_FALSE(b.controller->canRecord()) << "the contact holds the floor";
    EXPECT_GT(b.controller->floorRemaining(), 0us);
    // Three seconds held.
    bed.timers().advance(3s);
    EXPECT_TRUE(b.controller->waitingForSpeaker());

    const auto finished = a.controller->capture().finish();
    ASSERT_TRUE(advanceUntil([&] { return finished.isFinished(); }));
    finished.value();
    EXPECT_EQ(a.controller->capture().sentCount(), 1u);
    EXPECT_EQ(a.output->plays, 0) << "the speaker never hears its own clip";

    // The floor is free again and the clip plays on B; its file crosses
    // the LAN on the storage and socket threads.
    ASSERT_TRUE(bed.pumpUntil([&] { return b.output->plays == 1; }, 60s))
        << "the clip never played on B: " << heardOnB.size() << " ready, " << b.room->claims << " claimed";
    EXPECT_FALSE(b.controller->waitingForSpeaker());
    ASSERT_TRUE(b.output->lastPlayed);
    // A's recording, whole: the same AAC frames at the same rate.
    EXPECT_EQ(b.output->lastPlayed->inspection().frameCount(), toneClip().inspection().frameCount());
    EXPECT_EQ(b.output->lastPlayed->inspection().sampleRate(), 16000);
    const auto length = b.output->lastPlayed->inspection().duration();
    EXPECT_GT(length, 2900ms);
    EXPECT_LT(length, 3100ms);
    EXPECT_EQ(b.controller->speakerId(), std::optional<std::string>(id("A")));
    ASSERT_EQ(heardOnB.size(), 1u);
    b.output->endPlayback();
    ASSERT_TRUE(advanceUntil([&] { return !b.controller->speakerId(); }));
    bed.advance(2s);
    EXPECT_EQ(b.output->plays, 1) << "played once";
    EXPECT_EQ(b.room->claims, 1);
    // The room claimed it: no other room of B plays it again.
    MessageHistory history(*bed.device("B").services().read<DatabaseService>());
    EXPECT_FALSE(bed.run(history.claimTalkiePlayback(heardOnB.front(), id("A"), id("B"))));
    EXPECT_FALSE(a.controller->lastError());
    EXPECT_FALSE(b.controller->lastError());
}

}  // namespace
}  // namespace ulvox::test
