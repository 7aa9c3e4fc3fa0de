// The screens' rows of the service graph: the voice-note recorder the
// messages controller records through, over the audio recording service,
// the platform parts the notification row cannot do without, and where a
// tapped notification leads on the root navigator.
#include <gtest/gtest.h>

#include "ulvoxen_app/screens/kit/quick_loading_overlay.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QCoreApplication>
#include <QEventLoop>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/bitchat_notice_port.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/screens/graph/screen_rows.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_page_screen.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/audio/recorded_clip_check.h"
#include "ulvoxen_app/media/ports/audio_ports.h"
#include "ulvoxen_app/app/testing/service_graph_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/testing/history_rows_test_support.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvox_transport/area/area_post.h"

namespace ulvox::test {
namespace {

// The smallest MPEG-4 file a recorder may hand on: a movie whose one track
// holds one sample, in a media data box of one byte.
std::string wholeRecording() {
    // Builds one box of the file format: a four-byte length, a four-character type, then the body.
    // The length counts its own eight header bytes, so a one-byte body gives 9. `type` must have
    // exactly four characters, since nothing here pads or checks it.
    const auto box = [](const std::string& type, const std::string& body) {
        const std::size_t size = 8 + body.size();
        // The length goes out most significant byte first; 20 becomes 0, 0, 0, 20. The braces make
        // a string of exactly four characters, zeros included, where a plain C string would end at
        // the first zero.
        std::string head{static_cast<char>(size >> 24), static_cast<char>((size >> 16) & 0xff),
                         static_cast<char>((size >> 8) & 0xff), static_cast<char>(size & 0xff)};
        return head + type + body;
    };
    // The length 12 must be given, because the literal starts with a zero byte and would otherwise
    // make an empty string. The bytes are three big-endian words: 0, then a sample size of 1, then
    // a sample count of 1, which agrees with the single byte of media data.
    const std::string oneSample("\0\0\0\0\0\0\0\1\0\0\0\1", 12);
    // Boxes are built from the inside out, as every length covers the boxes within. The sample
    // size box takes 20 bytes, its table 28, and the three wrappers around that 36, 44 and 52, so
    // the movie box has 60. With 20 for the file type and 9 for the media data the file has 89
    // bytes.
    const std::string table = box("stbl", box("stsz", oneSample));
    return box("ftyp", std::string("mp42\0\0\0\0mp42", 12)) +
           box("moov", box("trak", box("mdia", box("minf", table)))) + box("mdat", std::string(1, '\0'));
}

// A recorder without a microphone: starting writes the complete file at once, and stopping merely
// names it. With `whole` false the content is three bytes of text, too short for even one box
// header, which lets a test reach the refusal of a broken recording.
class FileRecorder final : public AudioRecorder {
public:
    explicit FileRecorder(bool whole = true) : m_whole(whole) {}

    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string path) override {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before start returns. Binary mode keeps the bytes as they are on
        // platforms that translate line ends.
        std::ofstream(path, std::ios::binary) << (m_whole ? wholeRecording() : std::string("aac"));
        m_path = path;
        co_return;
    }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        // The stream gets no data here; the voice-note tests go through start and stop with a
        // file.
        auto stream = std::make_shared<AudioByteStream>();
        co_return stream;
    }
    QCoro::Task<std::optional<std::string>> stop() override {
        // The path is copied out before the member is cleared, so a recording is handed over once.
        // A second stop, or one without a start, gives nullopt.
        std::optional<std::string> path = m_path;
        m_path.reset();
        co_return path;
    }
    QCoro::Task<void> dispose() override { co_return; }

private:
    bool m_whole;
    std::optional<std::string> m_path;
};

class VoiceNoteRecorderTest : public AsyncTest {
protected:
    void TearDown() override {
        // The services are closed and awaited while the fixture's members still exist, as the
        // audio service works with the folder and the timers. The base's TearDown comes last
        // because run() is still needed here.
        run(awaitResult(services.reset()));
        AsyncTest::TearDown();
    }

    // The declaration order matters from here on: the directory is made from the folder, the audio
    // service from the directory and the services, and the recorder from the audio service.
    // Members are destroyed in the reverse order.
    TemporaryFolder folder;
    AudioDirectory folders = fixedAudioDirectory(folder.path().string());
    AppServices services;
    std::shared_ptr<AudioRecordingService> audio = services.registerService(
        std::make_shared<AudioRecordingService>(services, std::make_shared<FileRecorder>(), folders, timers));
    // The recorder keeps a weak pointer only, so it does not prolong the life of the service;
    // `audio` and the services do that for the length of the test.
    AudioVoiceNoteRecorder recorder{audio};
};

TEST_F(VoiceNoteRecorderTest, RecordsAVoiceNoteThroughTheAudioService) {
    EXPECT_TRUE(run(recorder.startRecording()));
    // stopRecording answers with the path of the finished file. Comparing its parent with the
    // folder shows that the audio service placed the note in the directory it was given.
    const auto path = run(recorder.stopRecording());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), folder.path());
}

// Whatever recorder wrote it, a file that players would refuse is never
// offered for sending, and does not stay behind.
TEST_F(VoiceNoteRecorderTest, ARecordingThatIsNotAWholeFileIsRemovedNotOffered) {
    // A second set of services carries the audio service with the broken recorder, beside the
    // fixture's own. TearDown resets just the fixture's, so this one has to be reset at the end of
    // the test.
    AppServices own;
    const auto broken = own.registerService(
        std::make_shared<AudioRecordingService>(own, std::make_shared<FileRecorder>(false), folders, timers));
    AudioVoiceNoteRecorder notes{broken};
    EXPECT_TRUE(run(notes.startRecording()));
    // The fault shows at the stop and not at the start: startRecording has already answered true,
    // since the content can be judged only once the file is finished.
    expectTaskError<FormatError>(notes.stopRecording(), kRecordingIncomplete);
    // The recorder did write a file at the start, so an empty folder proves that it was deleted,
    // and not merely left out of the answer.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    run(awaitResult(own.reset()));
}

TEST_F(VoiceNoteRecorderTest, DoesNotStartWhileTheMicrophoneIsLeasedOrTheServiceIsGone) {
    {
        // The lease is held by this local until the inner block ends. The assertion makes sure
        // that the microphone really is leased; otherwise a false from startRecording could have
        // another cause.
        const auto lease = audio->acquireLease();
        ASSERT_NE(lease, nullptr);
        EXPECT_FALSE(run(recorder.startRecording()));
    }
    // An empty weak pointer behaves like one whose service has been destroyed. All three calls
    // must cope with it: start answers false, stop answers nullopt, and cancel returns without
    // doing anything.
    AudioVoiceNoteRecorder orphan{std::weak_ptr<AudioRecordingService>()};
    EXPECT_FALSE(run(orphan.startRecording()));
    EXPECT_EQ(run(orphan.stopRecording()), std::nullopt);
    orphan.cancelRecording();
}

// Notifications that accept everything and remember nothing, for tests that look at the
// registrations of the graph and not at what is shown.
class SilentNotifications final : public LocalNotifications {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    QCoro::Task<std::optional<bool>> enabled() override { co_return std::optional<bool>(true); }
    QCoro::Task<void> show(LocalNotification) override { co_return; }
    QCoro::Task<void> cancel(std::int32_t) override { co_return; }
    QCoro::Task<void> cancelAll() override { co_return; }
    QCoro::Task<void> schedule(LocalNotification, std::chrono::milliseconds) override { co_return; }
    std::vector<LocalNotification> pendingRequests() const override { return {}; }
};

// The whole graph with the real screens' rows in place of the recorders.
class ScreenRowsGraphTest : public ServiceGraphFixture {
protected:
    SilentNotifications localNotifications;
    // Built with false, this bridge does not listen, which is why retirePreviews answers false in
    // the test below. The test of ended SOS needs purges to go out and therefore brings a bridge
    // built with true.
    PlatformNotificationActionBridge bridge{channels, false};
};

TEST_F(ScreenRowsGraphTest, TheScreensRowsRegisterTheirControllersAndCloseWithTheGraph) {
    build([this](ServiceGraphPlatform& settings) {
        // `attention` stays null on purpose of the case: the rows insist on the notifications, the
        // bridge and the timers, and a graph must also build without attention feedback. The
        // struct may be a local because it is passed by value; the objects it points to are
        // members of the fixture.
        ScreenRowsPlatform screens;
        screens.notifications = &localNotifications;
        screens.bridge = &bridge;
        screens.timers = &timers;
        const ServiceGraphScreens real = screenControllerRows(screens);
        // The real rows replace the fixture's one by one, so whatever is not assigned here keeps
        // what the fixture set up.
        settings.screens.notificationController = real.notificationController;
        settings.screens.datesController = real.datesController;
        settings.screens.settingsController = real.settingsController;
        settings.screens.messagesController = real.messagesController;
        settings.screens.loadingOverlay = real.loadingOverlay;
    });
    EXPECT_TRUE(graph->contains<NotificationController>());
    EXPECT_TRUE(graph->contains<GraphNotifications>());
    EXPECT_TRUE(graph->contains<DatesController>());
    EXPECT_TRUE(graph->contains<SettingsController>());
    EXPECT_TRUE(graph->contains<VoiceNoteRecorder>());
    EXPECT_TRUE(graph->contains<MessagesController>());
    // What the messages controller reaches through its roles.
    EXPECT_TRUE(graph->contains<PrivateMessageNotifier>());
    EXPECT_TRUE(graph->contains<ConversationPickers>());
    EXPECT_TRUE(graph->contains<ConversationScreens>());
    // Nearby requests made without an overlay of their own show the kit's.
    ASSERT_TRUE(graph->contains<LoadingOverlay>());
    // Registration under the interface alone would also hold for another overlay, so the cast
    // checks the concrete class.
    EXPECT_NE(std::dynamic_pointer_cast<QuickLoadingOverlay>(graph->read<LoadingOverlay>()), nullptr);
    // The graph now reaches the controller: a bridge that does not listen
    // confirms no retirement of the enriched previews.
    const auto handed = graph->read<GraphNotifications>();
    EXPECT_FALSE(run(handed->retirePreviews()));

    // This shared pointer keeps the controller alive past the closing of the graph; without it
    // there would be nothing left to ask whether it was closed.
    const auto controller = graph->read<NotificationController>();
    runAdvancing(awaitResult(graph->reset()));
    EXPECT_TRUE(controller->closed());
    // This drops the pointer to the graph, unlike graph->reset() above, which is the asynchronous
    // closing of its services and has to be awaited first.
    graph.reset();
}

// What is on the notification shade.
class ShadeNotifications final : public LocalNotifications {
public:
    QCoro::Task<bool> initialize() override { co_return true; }
    QCoro::Task<std::optional<bool>> enabled() override { co_return std::optional<bool>(true); }
    QCoro::Task<void> show(LocalNotification notification) override {
        // The entry is keyed by the notification's id, so showing the same id again replaces the
        // earlier one, and a repeated notification cannot be told from the first unless the map is
        // cleared in between.
        onScreen[notification.id] = notification;
        co_return;
    }
    QCoro::Task<void> cancel(std::int32_t id) override {
        onScreen.erase(id);
        co_return;
    }
    QCoro::Task<void> cancelAll() override {
        onScreen.clear();
        co_return;
    }
    // A scheduled notification leaves no trace in `onScreen`, so the tests see just what is shown
    // immediately.
    QCoro::Task<void> schedule(LocalNotification, std::chrono::milliseconds) override { co_return; }
    std::vector<LocalNotification> pendingRequests() const override { return {}; }

    std::map<std::int32_t, LocalNotification> onScreen;
};

// A received private Bitchat text as the runtime's notice port lists it:
// current until retired.
class ListedNotice final : public BitchatNotice {
public:
    const BitchatNoticeContent& content() const override { return data; }
    bool current() override { return live; }
    // Retiring is final, as nothing sets `live` back to true. This is what keeps a withdrawn text
    // withdrawn after its content is unhidden.
    void retire() override { live = false; }
    // The object's own address tells notices apart even when their contents are equal.
    const void* identity() const override { return this; }
    std::weak_ptr<const void> runtime() const override { return madeBy; }

    BitchatNoticeContent data;
    std::weak_ptr<const void> madeBy;
    bool live = true;
};

// Stands in for the Bitchat runtime's notice port, so a test decides which
// texts arrived.
class ListedNotices final : public BitchatNoticePort {
public:
    std::shared_ptr<const void> runtime() const override { return identity; }
    std::vector<std::shared_ptr<BitchatNotice>> privateNotices() const override {
        // Retired notices stay in `notices` but are left out of the answer, as the port promises
        // current ones. A test can still ask its own pointer whether a notice was retired.
        std::vector<std::shared_ptr<BitchatNotice>> current;
        for (const auto& notice : notices) {
            if (notice->current()) current.push_back(notice);
        }
        return current;
    }
    void withdrawPrivateNotices(const std::string&) const override {}
    QCoro::Task<std::optional<std::int64_t>> storedSequence(std::string, std::string, std::string,
                                                            std::function<bool()>) const override {
        co_return std::nullopt;
    }

    // Lists a text without announcing it; a test calls arrive for that. Account, owner, persona
    // and key are the same for every notice made here, so they all belong to one conversation and
    // differ by message id, sequence and body.
    std::shared_ptr<ListedNotice> add(const std::string& messageId, std::int64_t sequence, std::string body) {
        auto notice = std::make_shared<ListedNotice>();
        notice->madeBy = identity;
        notice->data.account = "account";
        notice->data.bitchatOwner = "bitchat-owner";
        notice->data.persona = "0123456789abcdef";
        notice->data.noise = std::string(64, 'e');
        notice->data.messageId = messageId;
        notice->data.body = std::move(body);
        notice->data.nickname = "Dee";
        notice->data.sequence = sequence;
        notices.push_back(notice);
        return notice;
    }

    // The number is never read. The pointer serves as the identity of the runtime, and notices
    // refer to it weakly, so their reference does not keep it alive.
    std::shared_ptr<const int> identity = std::make_shared<const int>(0);
    std::vector<std::shared_ptr<ListedNotice>> notices;
};

// The graph's notifications over the real community policy: what the user
// hid on this device raises no Bitchat notification.
class BitchatHiddenContentTest : public ScreenRowsGraphTest {
protected:
    void SetUp() override {
        ScreenRowsGraphTest::SetUp();
        // A profile that may communicate and has accepted the community
        // rules, as the fixture's stored preferences say once read.
        run(preferences->reload());
        // Only the notification row is the real one here. The shade, the bridge and the timers are
        // handed over by address and must stay in place while the graph uses them.
        build([this](ServiceGraphPlatform& settings) {
            ScreenRowsPlatform screens;
            screens.notifications = &shade;
            screens.bridge = &bridge;
            screens.timers = &timers;
            settings.screens.notificationController = screenControllerRows(screens).notificationController;
        });
        // A port that came with the graph is taken out first, so that what the controller finds
        // under this type is the test's list. This happens before the first text arrives.
        if (graph->contains<BitchatNoticePort>()) run(graph->remove<BitchatNoticePort>());
        graph->registerService<BitchatNoticePort>(port);
        policy = graph->read<CommunityPolicyService>();
        run(awaitResult(policy->ready()));
        // The acceptance is read after the policy is ready, since its values are loaded
        // asynchronously. A fatal failure in SetUp keeps the test body from running, so a missing
        // notification is not mistaken for a hidden one.
        ASSERT_TRUE(policy->termsAccepted.value());
    }

    // The runtime hands a new text to the graph's notice sink.
    void arrive(const std::shared_ptr<ListedNotice>& notice) {
        const auto& content = notice->content();
        // The call carries the four identifying fields but no body, so the controller has to look
        // the text up in the port. A notice must therefore be added before it arrives.
        graph->read<GraphNotifications>()->receiveBitchatPrivate(content.bitchatOwner, content.persona,
                                                                 content.noise, content.messageId);
        settleGraph();
    }

    // The controller answers through the event loop and the storage worker.
    void settleGraph() {
        // One turn is not enough, because an answer from the storage worker may queue further
        // events. Twenty rounds advance the test's clock by 200 milliseconds. An expectation that
        // nothing is shown holds for that span only, so a slower chain would need more rounds.
        for (int step = 0; step < 20; ++step) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            settle();
            advance(std::chrono::milliseconds(10));
        }
    }

    void hide(const std::shared_ptr<ListedNotice>& notice, bool hidden) {
        const auto& content = notice->content();
        // The content id is formed from the message id, key, owner and persona of the notice, so
        // hiding concerns this one text and leaves the others of the same peer alone. With
        // `hidden` false the same call takes the hiding back.
        run(awaitResult(policy->hideBitchat(
            CommunityPolicyService::bitchatContentId(content.messageId, content.noise, false, content.bitchatOwner,
                                                     content.persona),
            hidden)));
        settleGraph();
    }

    std::optional<std::string> shownBody() const {
        // Bitchat texts share one notification id, so there is at most one entry, and its body is
        // that of the text shown last.
        const auto found = shade.onScreen.find(notification_id::kBitchatMessage);
        if (found == shade.onScreen.end()) return std::nullopt;
        return found->second.body;
    }

    ShadeNotifications shade;
    std::shared_ptr<ListedNotices> port = std::make_shared<ListedNotices>();
    std::shared_ptr<CommunityPolicyService> policy;
};

// All the texts share one notification, so each expectation names the body that should be there at
// that point: m-1 until it is hidden, nothing after m-2, then m-3, and finally m-4, which replaces
// it.
TEST_F(BitchatHiddenContentTest, AHiddenTextIsNotNotifiedAndTheConversationNotifiesAgainOnceUnhidden) {
    const auto first = port->add("m-1", 1, "meet at the well");
    arrive(first);
    EXPECT_EQ(shownBody(), "meet at the well");

    // Hiding the text shown withdraws its notification at once.
    hide(first, true);
    EXPECT_EQ(shownBody(), std::nullopt);
    EXPECT_FALSE(first->current()) << "a hidden notice is done with";

    // A text hidden before it is notified never shows; another text of the
    // same peer does, since only the content is hidden.
    const auto second = port->add("m-2", 2, "the well is dry");
    // Hiding comes between adding and arriving, so the policy already knows the content when the
    // controller is told of the text. The shade is empty beforehand, since m-1 was withdrawn,
    // which makes the nullopt below meaningful.
    hide(second, true);
    arrive(second);
    EXPECT_EQ(shownBody(), std::nullopt);
    const auto third = port->add("m-3", 3, "come to the mill");
    arrive(third);
    EXPECT_EQ(shownBody(), "come to the mill");

    // Unhidden, the conversation's texts notify again; the withdrawn ones
    // stay withdrawn.
    hide(first, false);
    hide(second, false);
    EXPECT_EQ(shownBody(), "come to the mill");
    const auto fourth = port->add("m-4", 4, "bring water");
    arrive(fourth);
    EXPECT_EQ(shownBody(), "bring water");
    // Hiding another content than the one shown leaves the notification.
    hide(third, true);
    EXPECT_EQ(shownBody(), "bring water");
}

// The transport's area alert, which names its post by id, reaches the
// notification controller as the post the area keeps, and the controller
// answers it from the same area: shown once while the board shows it.
class AreaAlertGraphTest : public ScreenRowsGraphTest {
protected:
    // The preferences are read before the graph is built, so that the services find the stored
    // profile. The readiness of the three services is awaited afterwards, before the profile is
    // judged.
    void SetUp() override {
        ScreenRowsGraphTest::SetUp();
        run(preferences->reload());
        build([this](ServiceGraphPlatform& settings) {
            ScreenRowsPlatform screens;
            screens.notifications = &shade;
            screens.bridge = &bridge;
            screens.timers = &timers;
            settings.screens.notificationController = screenControllerRows(screens).notificationController;
        });
        transport = graph->read<transport::TransportService>();
        // A profile that may communicate: its age allowed, the community
        // rules accepted and the contact access loaded.
        runAdvancing(awaitResult(graph->read<AgeGateService>()->ready()));
        runAdvancing(awaitResult(graph->read<CommunityPolicyService>()->ready()));
        runAdvancing(awaitResult(graph->read<ContactAccessService>()->ready()));
        // Without this check the tests that expect an empty shade would pass for the wrong reason,
        // as a profile that may not communicate would get no notification either.
        ASSERT_TRUE(graph->read<LoginController>()->canCommunicate());
    }

    AreaPost alertBy(const std::string& alias, const std::string& id) const {
        AreaPost post;
        post.id = id;
        post.author.id = alias;
        post.author.name = "Flo";
        post.alert = true;
        // Receipt and deadline are taken from the transport's own clock, which gives the post an
        // hour to live by the clock that the area goes by, whatever the wall clock says.
        post.receivedAt = transport->now();
        post.deadline = transport->now() + std::chrono::hours(1);
        return post;
    }

    // Only the id is passed on, as the transport does it. The post itself must have been received
    // into the area before, or there is nothing to show.
    void alert(const std::string& postId) {
        graph->read<GraphNotifications>()->showAreaAlert(postId);
        for (int step = 0; step < 20; ++step) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            settle();
            advance(std::chrono::milliseconds(10));
        }
    }

    ShadeNotifications shade;
    std::shared_ptr<transport::TransportService> transport;
};

TEST_F(AreaAlertGraphTest, AnAlertTheAreaKeepsIsShownOnceAndAnUnknownOneNot) {
    ASSERT_TRUE(graph->contains<AreaAlertSource>());
    // The unknown id goes first, while the shade is still empty. The area has kept no post so far,
    // so nothing but the id reaches the controller.
    alert("not-kept");
    EXPECT_TRUE(shade.onScreen.empty()) << "a post the area does not keep";

    transport::publicAreaIn(*transport).receiveArea(alertBy("their-alias", "alert-1"), false);
    // Confirms that the area took the post, so that a failure further down points to the path of
    // the notification and not to the receipt.
    ASSERT_EQ(transport::publicAreaIn(*transport).areaPosts().size(), 1U);
    alert("alert-1");
    const auto shown = shade.onScreen.find(notification_id::kAreaAlert);
    ASSERT_NE(shown, shade.onScreen.end());
    EXPECT_EQ(shown->second.title, "Alert \u00B7 whole area");
    // Cleared by hand, because a second notification would carry the same id and silently
    // overwrite the first. With an empty map any repetition becomes visible.
    shade.onScreen.clear();
    alert("alert-1");
    EXPECT_TRUE(shade.onScreen.empty()) << "announced once";

    // Hidden by the community policy, another alert is not shown.
    transport::publicAreaIn(*transport).receiveArea(alertBy("their-alias", "alert-2"), false);
    // The post is in the area and would otherwise be announced like alert-1. It is hidden after
    // its receipt and before the alert, so the controller has to ask the policy when the alert
    // comes.
    graph->read<CommunityPolicyService>()->hiddenContent = std::vector<std::string>{"alert-2"};
    alert("alert-2");
    EXPECT_TRUE(shade.onScreen.empty());
}

// The transport names a person it found nearby by device identifier, after
// adding the device to the discovered list: the notice reads the name and
// age from there, and a device no longer listed is not announced.
using NearbyUserGraphTest = AreaAlertGraphTest;

TEST_F(NearbyUserGraphTest, ADiscoveredPersonIsAnnouncedByTheNameTheListHolds) {
    const auto devices = graph->read<DevicesController>();
    Device ada;
    ada.id = "ada-device";
    ada.username = "Ada";
    ada.age = 34;
    // The list is filled first, because the announcement below brings just the identifier, and
    // name and age have to be found in the list.
    devices->setDiscoveredDevices({ada});
    const auto nearby = [this](const std::string& deviceId) {
        graph->read<GraphNotifications>()->showUserNearby(deviceId);
        for (int step = 0; step < 20; ++step) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            settle();
            advance(std::chrono::milliseconds(10));
        }
    };

    // The unlisted device is tried before the listed one, since afterwards the shade would no
    // longer be empty.
    nearby("gone-device");
    EXPECT_TRUE(shade.onScreen.empty()) << "a device the list does not hold";
    nearby("ada-device");
    const auto shown = shade.onScreen.find(notification_id::kNearby);
    ASSERT_NE(shown, shade.onScreen.end());
    EXPECT_EQ(shown->second.title, "Someone nearby");
    // The name stands between the Unicode characters that open and close a directional isolate, so
    // that a name written from right to left does not reorder the words around it.
    EXPECT_EQ(shown->second.body, "\u2068Ada\u2069 \u00B7 34 years old is now reachable.");
}

// A contact's SOS that ended while the application was not running must not
// stay in the shade: once ready, the controller withdraws every ended SOS
// the history holds for this device, and nothing else.
class EndedSosGraphTest : public ScreenRowsGraphTest {
protected:
    void SetUp() override {
        ScreenRowsGraphTest::SetUp();
        // The handler is installed before the graph is built, as the withdrawals are sent during
        // the start and would be missed later. It records the purge calls and answers every method
        // with an empty value.
        channels.setNativeHandler(kNotificationActionsChannel,
                                  [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                      if (method == "purge") purges.push_back(std::move(arguments));
                                      co_return Value();
                                  });
    }

    // The row counts as incoming because it is not marked as sent and is addressed to `own`, the
    // identifier of this device. An `ending` of nullopt leaves the SOS open.
    test::HistoryRow incomingSos(const std::string& id, std::optional<std::string> ending, const std::string& own) {
        test::HistoryRow row;
        row.uniqueId = id;
        row.fromDeviceId = "peer-device";
        row.toDeviceId = own;
        row.sent = false;
        row.second = 10;
        row.sos = true;
        row.sosFinalStatus = std::move(ending);
        return row;
    }

    ShadeNotifications shade;
    PlatformNotificationActionBridge activeBridge{channels, true};
    std::vector<Value> purges;
};

TEST_F(EndedSosGraphTest, TheEndedSosOfContactsAreWithdrawnAtStart) {
    // Stored before the notification row, as a history from an earlier run.
    onRow = [this](int row) {
        // The hook must act at a row where the login and the database can already be read but the
        // notification controller does not exist yet. If the order of the graph's rows changes,
        // this number has to follow.
        if (row != 44) return;
        const std::string own = graph->read<LoginController>()->userId.value().toStdString();
        // Inside the lambda a fatal assertion leaves just the lambda and not the test. The build
        // then goes on without stored rows, and the comparison at the end fails as well.
        ASSERT_FALSE(own.empty());
        // Four rows for two expected withdrawals: resolved and falseAlarm count as endings, while
        // a missing status and info do not.
        const std::vector<test::HistoryRow> rows{incomingSos("sos-resolved", "resolved", own),
                                                 incomingSos("sos-open", std::nullopt, own),
                                                 incomingSos("sos-info", "info", own),
                                                 incomingSos("sos-false", "falseAlarm", own)};
        // A job of the history's worker, behind what the graph runs there.
        run(graph->read<DatabaseService>()->run([rows](SqlDatabase& database) { test::storeHistoryRows(database, rows); }));
    };
    build([this](ServiceGraphPlatform& settings) {
        ScreenRowsPlatform screens;
        screens.notifications = &shade;
        screens.bridge = &activeBridge;
        screens.timers = &timers;
        settings.screens.notificationController = screenControllerRows(screens).notificationController;
    });
    // The test triggers nothing itself; it just gives the start time to work, 40 rounds or 400
    // milliseconds of the test's clock, through the history's worker and the channel.
    for (int step = 0; step < 40; ++step) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
        advance(std::chrono::milliseconds(10));
    }
    std::vector<std::string> withdrawn;
    for (const Value& purge : purges) {
        const ValueMap* arguments = purge.map();
        ASSERT_NE(arguments, nullptr);
        const auto* scope = arguments->get("scope").text();
        const auto* target = arguments->get("target").text();
        const auto* reference = arguments->get("reference").text();
        // A pointer is null when the argument is absent or not text, so this check has to come
        // before the three are dereferenced.
        ASSERT_TRUE(scope && target && reference);
        EXPECT_EQ(*scope, "endedContact");
        EXPECT_EQ(*target, "peer-device");
        withdrawn.push_back(*reference);
    }
    // The order in which the withdrawals go out is not part of the rule, so they are sorted.
    // Comparing the whole list also catches an SOS withdrawn twice or one that should have stayed.
    std::sort(withdrawn.begin(), withdrawn.end());
    EXPECT_EQ(withdrawn, (std::vector<std::string>{"sos-false", "sos-resolved"}));
}

TEST(ScreenRows, TheNotificationRowNeedsThePlatformNotifications) {
    // An empty platform has null for every part. The error comes from making the rows, before any
    // graph is built with them.
    expectError<ArgumentError>([] { screenControllerRows({}); },
                               "The notification controller needs the platform's notifications, bridge and timers");
}

// What a tap may open, over sources a case sets: a chat needs consent, no
// block and a shown profile; a chat for an unlisted device opens the home;
// a group must be accepted, joined by this device and not on screen.
class NotificationOpenRulesTest : public ::testing::Test {
protected:
    // The sources look into the fixture's sets when a rule is asked and not when the rules are
    // joined, so a test may change a set in between. They refer to the fixture and must not
    // outlive it.
    NotificationControllerEnvironment rules() {
        NotificationOpenSources sources;
        sources.hasConversationConsent = [this](const std::string& id) { return consented.contains(id); };
        sources.blacklisted = [this](const std::string& id) { return blocked.contains(id); };
        sources.showsProfile = [this](const std::string& id) { return !hidden.contains(id); };
        sources.listedDevices = [this] { return listed; };
        sources.groups = [this] { return groups; };
        sources.localDeviceId = [this] { return self; };
        sources.groupVisible = [this](const std::string& id) { return visible.contains(id); };
        NotificationControllerEnvironment environment;
        joinNotificationOpenRules(environment, std::move(sources));
        return environment;
    }

    // The blocked and the hidden device have consent too, so each of them fails by one rule alone
    // and shows that this rule is really asked.
    std::set<std::string> consented{"friend", "blocked", "hidden"};
    std::set<std::string> blocked{"blocked"};
    std::set<std::string> hidden{"hidden"};
    std::vector<std::string> listed{"friend", "listed stranger"};
    // Each group but the first breaks a single rule: pending has this device but is not accepted,
    // left is accepted without it, and shown meets both but is on screen already.
    std::vector<NotificationOpenSources::Group> groups{
        {"joined", true, {"other", "me"}},
        {"pending", false, {"me"}},
        {"left", true, {"other"}},
        {"shown", true, {"me"}},
    };
    std::optional<std::string> self = std::string("me");
    std::set<std::string> visible{"shown"};
};

TEST_F(NotificationOpenRulesTest, AChatOpensOnlyWithConsentUnblockedAndShown) {
    const auto environment = rules();
    const std::pair<const char*, bool> cases[] = {
        {"friend", true}, {"blocked", false}, {"hidden", false}, {"listed stranger", false}, {"nobody", false},
    };
    for (const auto& [device, opens] : cases) EXPECT_EQ(environment.mayOpenChat(device), opens) << device;
    // Being known is a separate question from being allowed to open. The listed stranger is known
    // although no chat opens without consent, while nobody is neither.
    for (const auto& [device, known] : {std::pair<const char*, bool>{"friend", true}, {"listed stranger", true},
                                        {"nobody", false}}) {
        EXPECT_EQ(environment.knowsDevice(device), known) << device;
    }
}

TEST_F(NotificationOpenRulesTest, AGroupOpensWhenAcceptedJoinedAndNotOnScreen) {
    const std::pair<const char*, bool> cases[] = {
        {"joined", true}, {"pending", false}, {"left", false}, {"shown", false}, {"unknown", false},
    };
    {
        const auto environment = rules();
        for (const auto& [group, opens] : cases) EXPECT_EQ(environment.mayOpenGroup(group), opens) << group;
    }
    // The group that opened above is refused once this device has no identifier, as there is
    // nothing to look for among its joined members.
    self.reset();
    EXPECT_FALSE(rules().mayOpenGroup("joined")) << "no local device identifier";
}

TEST(NotificationOpenRules, AbsentSourcesAnswerNo) {
    NotificationControllerEnvironment environment;
    // With empty braces every source is an empty std::function, and calling one would throw. The
    // rules must therefore test for a source before they ask it, and still be there to be called.
    joinNotificationOpenRules(environment, {});
    EXPECT_FALSE(environment.mayOpenChat("friend"));
    EXPECT_FALSE(environment.knowsDevice("friend"));
    EXPECT_FALSE(environment.mayOpenGroup("joined"));
}

// The navigator with the home as its first route, as the root shows it.
class NotificationNavigationTest : public AsyncTest {
protected:
    NotificationNavigationTest() {
        // No third argument is given, so there is no source for Bitchat and the private page opens
        // without a runtime. The environment gets the ui as a weak pointer and does not keep it
        // alive.
        joinNotificationNavigation(environment, ui);
        // A placeholder by its name and detail, a built screen by its file
        // and the post it opens on.
        QObject::connect(&navigator, &Navigator::pushed,
                         [this](quint64, int, const QUrl& url, const QVariantMap& page) {
                             // The order of the branches matters: a page with a name is a
                             // placeholder and is noted as name and detail, such as "Chat|d1".
                             // Without a name, the controller's class tells the private page from
                             // the other built screens.
                             if (page.contains(QStringLiteral("pageName"))) {
                                 pushed.push_back(page.value(QStringLiteral("pageName")).toString().toStdString() +
                                                  "|" + page.value(QStringLiteral("detail")).toString().toStdString());
                             } else if (const auto* bitchat = qobject_cast<BitchatPrivatePageScreen*>(
                                            page.value(QStringLiteral("controller")).value<QObject*>())) {
                                 // The private page by its peer, persona and key.
                                 pushed.push_back(url.fileName().toStdString() + "|" +
                                                  bitchat->nickname().toStdString() + "|" +
                                                  bitchat->persona().value_or("") + "|" +
                                                  bitchat->noise().value_or(""));
                             } else {
                                 // A missing post id reads as an empty string, so a built screen
                                 // without one is noted as its file name followed by a bare bar.
                                 pushed.push_back(url.fileName().toStdString() + "|" +
                                                  page.value(QStringLiteral("postId")).toString().toStdString());
                             }
                         });
        ui->setOpenPeople([this](std::optional<QString> name) { peopleOpened.push_back(name); });
    }

    void mountWithPages(int pages) {
        navigator.setMounted(true);
        for (int page = 0; page < pages; ++page) navigator.push(RouteKind::page, QUrl(QStringLiteral("qrc:/page.qml")));
        // The pushes just made were noted by the connected signal as well. Clearing them leaves in
        // `pushed` what the action under test opens.
        pushed.clear();
    }

    std::shared_ptr<AppUi> ui = std::make_shared<AppUi>();
    Navigator& navigator = attachScreensRoot(*ui, &timers).navigator();
    NotificationControllerEnvironment environment;
    std::vector<std::string> pushed;
    std::vector<std::optional<QString>> peopleOpened;
};

TEST_F(NotificationNavigationTest, ContentIsVisibleOnlyWhileShownWithACurrentRoute) {
    EXPECT_FALSE(environment.contentVisible()) << "not mounted";
    navigator.setMounted(true);
    EXPECT_FALSE(environment.contentVisible()) << "mounted without a route";
    navigator.push(RouteKind::page, QUrl(QStringLiteral("qrc:/home.qml")));
    EXPECT_TRUE(environment.contentVisible());
    ui->setContentVisibility(false);
    EXPECT_FALSE(environment.contentVisible()) << "hidden content";
    ui->setContentVisibility(true);
    EXPECT_TRUE(environment.contentVisible());
    // The environment holds the ui weakly, so once the last owner lets go the question must be
    // answered with false instead of reaching into a destroyed object.
    ui.reset();
    EXPECT_FALSE(environment.contentVisible()) << "the ui is gone";
}

TEST_F(NotificationNavigationTest, TheDevicesActionClosesDownToTheHomeAndTurnsItToThePeopleAround) {
    mountWithPages(3);
    // A dialog on top makes four routes, so the action has to close routes of either kind until
    // one is left.
    navigator.push(RouteKind::dialog, QUrl(QStringLiteral("qrc:/dialog.qml")));
    environment.showDevices();
    EXPECT_EQ(navigator.depth(), 1);
    ASSERT_EQ(peopleOpened.size(), 1u);
    // The home is called with no name, which means the people around in general and nobody in
    // particular.
    EXPECT_FALSE(peopleOpened.front().has_value());

    // Without a home registered it only closes down to the first route.
    ui->setOpenPeople(nullptr);
    navigator.push(RouteKind::page, QUrl(QStringLiteral("qrc:/page.qml")));
    environment.showDevices();
    EXPECT_EQ(navigator.depth(), 1);
    EXPECT_EQ(peopleOpened.size(), 1u);
}

TEST_F(NotificationNavigationTest, ATargetPushesItsScreenAndTheDevicesTargetClosesDownToTheHome) {
    struct Case {
        NotificationTarget target;
        std::optional<std::string> page;
        // Each case starts with two pages. A depth of 3 means that one was pushed, 2 that nothing
        // happened, and 1 that everything above the home was closed. The last two cases both
        // return nothing, and the depth tells them apart.
        int depth;
    };
    const Case cases[] = {
        {{"emergency", "OPEN_EMERGENCY_ACTIVITY", ""}, "EmergencyPage|", 3},
        {{"area:post-7", "OPEN_AREA_ACTIVITY", "post-7"}, "PublicAreaPage.qml|post-7", 3},
        {{"group:g1", "OPEN_GROUP_ACTIVITY", "g1"}, "GroupChatPage|g1", 3},
        {{"chat:d1", "OPEN_CHAT_ACTIVITY", "d1"}, "Chat|d1", 3},
        {{"bitchat:owner:0123456789abcdef:" + std::string(64, 'e'), "OPEN_BITCHAT_ACTIVITY", std::string(64, 'e')},
         "BitchatPrivatePage.qml|Bitchat|0123456789abcdef|" + std::string(64, 'e'), 3},
        // A key whose persona or Noise key is not canonical opens nothing.
        {{"bitchat:owner:0123456789ABCDEF:" + std::string(64, 'e'), "OPEN_BITCHAT_ACTIVITY", ""}, std::nullopt, 2},
        {{"bitchat:owner:0123456789abcdef:" + std::string(63, 'e'), "OPEN_BITCHAT_ACTIVITY", ""}, std::nullopt, 2},
        {{"bitchat::0123456789abcdef:" + std::string(64, 'e'), "OPEN_BITCHAT_ACTIVITY", ""}, std::nullopt, 2},
        {{"devices", "OPEN_DEVICE_ACTIVITY", ""}, std::nullopt, 1},
        {{"elsewhere", "OPEN_CHAT_ACTIVITY", ""}, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.key);
        while (navigator.depth() > 0) navigator.pop();
        // The routes left by the case before are popped first, so that the depth starts from zero
        // and the expected numbers hold for every case.
        mountWithPages(2);
        const auto opened = environment.openScreen(c.target);
        EXPECT_EQ(opened.has_value(), c.page.has_value());
        EXPECT_EQ(pushed, c.page ? std::vector<std::string>{*c.page} : std::vector<std::string>{});
        EXPECT_EQ(navigator.depth(), c.depth);
        if (opened) {
            // The pushed screen settles its result when it is popped (the
            // private page once its closing ran).
            EXPECT_FALSE(opened->isFinished());
            // Popping comes before the wait, as the result stays open while the screen is up. The
            // result is awaited and not read at once, because the private page settles only after
            // its closing has run.
            navigator.pop();
            run(awaitResult(*opened));
            EXPECT_TRUE(opened->isFinished());
        }
    }
}

TEST_F(NotificationNavigationTest, NothingOpensWhileTheNavigatorIsNotMounted) {
    EXPECT_FALSE(environment.openScreen({"emergency", "OPEN_EMERGENCY_ACTIVITY", ""}).has_value());
    // The handler for the people is registered in the constructor, so an empty list shows that the
    // action stopped at the unmounted navigator and did not turn the home behind it.
    environment.showDevices();
    EXPECT_TRUE(pushed.empty());
    EXPECT_TRUE(peopleOpened.empty());
}

}  // namespace
}  // namespace ulvox::test
