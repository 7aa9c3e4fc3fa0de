// The live video screen over a surface on a scripted transport and scripted
// WebRTC peers: the aspect ratio's clamp, the video item's fit, a page with
// two audiences, one screen at a time, Broadcast filled or outlined, a
// private offer watched, back while broadcasting pops only after
// "Stopping…", the background ends a watch, the public page's cards and
// their block, every control named, and screenshots (under Xvfb only).
#include "ulvoxen_app/screens/live_video/live_video_page_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>

#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/live_video/live_video_surface.h"
#include "ulvoxen_app/live_video/testing/live_video_test_ports.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/media/live/testing/scripted_video_renderer.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/video_frame_item.h"
#include "ulvoxen_app/screens/live_video/live_video_picture.h"
#include "ulvoxen_app/screens/live_video/live_video_screen.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {
// Named, so that the screen tests' unity batches keep these names apart.
namespace live_video_page {

// A microphone never recorded from: live video captures on its own.
class GrantingRecorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    // Without a co_await or co_return this is an ordinary function: it throws at the call itself,
    // before a Task exists. An attempt to record through the audio service thus shows as an error
    // instead of passing as a silent no-op.
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { throw StateError("not recorded here"); }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        throw StateError("not recorded here");
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// The private sessions of contacts and their offers; no LAN here.
class PrivateOnlyTransport final : public LiveVideoSurfaceTransport {
public:
    explicit PrivateOnlyTransport(std::shared_ptr<test::ScriptedSdk> media) : m_media(std::move(media)) {}
    // Looks the contact up anew on each call and returns a copy, so a test changes what the page
    // finds by editing the map; the page hears of it only through the port's notify().
    std::optional<transport::LiveVideoContact> privateLiveVideo(const std::string& contactId) override {
        const auto found = contacts.find(contactId);
        return found == contacts.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<transport::PrivateLiveVideoOffer> privateLiveVideoOffer(const std::string& contactId) override {
        const auto found = offers.find(contactId);
        return found == offers.end() ? std::nullopt : std::optional(found->second);
    }
    // Group and public broadcasting are refused with a StateError, thrown at the call and not when
    // a task is awaited. A test that reaches them by mistake fails there.
    QCoro::Task<std::shared_ptr<transport::GroupLiveVideoHost>> openGroupLiveVideo(std::string, std::string,
                                                                                   ViewerFilter, Check) override {
        throw StateError(transport::kGroupLiveVideoUnavailable);
    }
    transport::GroupLiveVideoViewer watchGroupLiveVideo(const transport::GroupLiveVideoOffer&, Check) override {
        throw MessageAdmissionCancelled();
    }
    std::optional<std::string> groupMemberName(const std::string&, const std::string&) override { return {}; }
    QCoro::Task<std::shared_ptr<LanLiveVideoHost>> openPublicLiveVideo(
        std::string, std::function<void(const std::shared_ptr<LanLiveVideoHost>&)>, ViewerFilter, Check) override {
        throw StateError(transport::kLiveVideoRequiresLocalWifi);
    }
    std::shared_ptr<LanLiveVideoPeer> watchPublicLiveVideo(const transport::NearbyLiveVideo&, Check) override {
        throw UnsupportedError("Local network unavailable");
    }
    QCoro::Task<void> stopPublicLiveVideo(std::shared_ptr<LanLiveVideoHost>) override { co_return; }
    std::optional<std::string> publicLiveVideoWatcherName(const std::string&) override { return {}; }
    QCoro::Task<void> blockAreaAuthor(std::string) override { co_return; }
    std::shared_ptr<LocalAudioSdk> liveMedia() override { return m_media; }
    std::unique_ptr<LocalVideoRenderer> videoRenderer() override {
        // The raw pointer is noted before ownership goes to the caller, so that a test can push a
        // frame later; it dangles once the caller drops the renderer.
        auto renderer = std::make_unique<test::ScriptedVideoRenderer>();
        renderers.push_back(renderer.get());
        return renderer;
    }

    std::map<std::string, transport::LiveVideoContact> contacts;
    std::map<std::string, transport::PrivateLiveVideoOffer> offers;
    // Owned by the outputs that asked for them.
    std::vector<test::ScriptedVideoRenderer*> renderers;

private:
    std::shared_ptr<test::ScriptedSdk> m_media;
};

// What the screen reads of its audience, set by the test.
class ScriptedScreenPort final : public LiveVideoScreenPort {
public:
    std::function<std::shared_ptr<LiveVideoSurface>()> surfaces;
    // Not owned, and read without a null check by liveVideoContact and privateOffer. The fixture's
    // constructor sets it before a page is made.
    PrivateOnlyTransport* transport = nullptr;
    std::vector<transport::GroupLiveVideoOffer> group;
    bool groupOpens = false;
    bool publicAllowed = false;
    bool publishes = false;
    std::vector<transport::NearbyLiveVideo> nearby;
    std::vector<std::string> blocked;
    int reports = 0;
    // Counts calls of makeSurface, also those that yield no surface, so an unchanged count proves
    // that a second screen was turned away before it asked for one.
    int made = 0;

    std::shared_ptr<LiveVideoSurface> makeSurface() override {
        ++made;
        return surfaces ? surfaces() : nullptr;
    }
    bool liveVideoContact(const std::string& contactId) override {
        return transport->privateLiveVideo(contactId).has_value();
    }
    std::optional<transport::PrivateLiveVideoOffer> privateOffer(const std::string& contactId) override {
        return transport->privateLiveVideoOffer(contactId);
    }
    bool canOpenGroupLiveVideo(const std::string&) override { return groupOpens; }
    std::vector<transport::GroupLiveVideoOffer> groupOffers(const std::string&) override { return group; }
    bool publicLiveVideoAllowed() override { return publicAllowed; }
    bool canPublishPublicLiveVideo() override { return publishes; }
    QCoro::Task<std::vector<transport::NearbyLiveVideo>> nearbyLiveVideos(Check) override {
        std::vector<transport::NearbyLiveVideo> listed = nearby;
        co_return listed;
    }
    // Erasing the author's videos here stands for the effect of a block on the next listing: with
    // alias-ann and alias-cy nearby, blocking alias-ann leaves one video for a reload to find.
    QCoro::Task<void> blockAreaAuthor(std::string id) override {
        blocked.push_back(id);
        std::erase_if(nearby, [&id](const auto& video) { return video.publisherAlias == id; });
        co_return;
    }
    QCoro::Task<void> report(transport::NearbyLiveVideo) override {
        ++reports;
        co_return;
    }
    // The returned handle is the only owner of the callback and `listener` merely observes it.
    // Dropping the handle therefore ends the watch, and a second call replaces the first listener
    // for notify().
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        auto held = std::make_shared<std::function<void()>>(std::move(changed));
        listener = held;
        return held;
    }
    QImage frameOf(const LocalVideoRenderer&) override { return {}; }
    void notify() {
        // Locking keeps the callback alive while it runs, even if the page drops its handle from
        // inside it. With no watcher left this does nothing.
        if (const auto held = listener.lock()) (*held)();
    }
    std::weak_ptr<std::function<void()>> listener;
};

transport::NearbyLiveVideo nearbyVideo(const std::string& alias, const std::string& name) {
    transport::NearbyLiveVideo video;
    video.publisherAlias = alias;
    video.name = name;
    // A fresh token per call keeps two videos apart even when alias and name are equal.
    video.videoId = SocialProfileControl::newToken();
    video.address = "ws://127.0.0.9:4000/ulvox/v1/" + video.videoId;
    video.current = [] { return true; };
    return video;
}

// Sets up a page controller over a real LiveVideoSurface with a scripted transport, SDK and port.
// A test fills the transport's maps or the port's fields, calls open(), and after later changes
// calls port->notify() or contextChanged() followed by settle(). show() is needed only where the
// test looks at or taps QML items.
class LiveVideoPageTest : public test::ScreenFixture {
protected:
    LiveVideoPageTest() {
        // Gives a new scripted connection its answer in advance, so a viewer can reply to an offer
        // without a real WebRTC engine.
        sdk->onConnection = [](test::ScriptedConnection& connection) {
            connection.answer = NativeDescription{"answer", test::testDescription(false, true)};
        };
        port->transport = transportOwner.get();
        // Each call makes a new surface over the same transport, recording service and timers. The
        // lambda is also what makeSurface() calls, so open() and showLiveVideo get their surfaces
        // the same way.
        port->surfaces = [this] {
            return std::make_shared<LiveVideoSurface>(transportOwner, *recording, timers);
        };
    }
    ~LiveVideoPageTest() override {
        // The page is disposed and destroyed before its surface is closed, since it works on that
        // surface. Both checks matter: a test may never have called open(), and the surface may
        // already be closed.
        if (page) run(page->dispose());
        page.reset();
        if (surface && !surface->isClosed()) run(surface->onClose());
    }

    transport::LiveVideoContact contactOf(test::ScriptedLiveVideoEnd& end) {
        transport::LiveVideoContact contact;
        contact.port = end.port();
        contact.open = [this, &end](LiveVideoInvitation invitation,
                                    transport::LiveVideoPort::Check check) -> QCoro::Task<void> {
            // Refuses as a lost session would, either because the scripted end is no longer
            // current or because the caller's own check has failed while the call was under way.
            if (!end.current || !check()) throw MessageAdmissionCancelled();
            // Holds back withdrawals only, so the first invitation of a broadcast passes even with
            // a gate set. The entry in `opened` follows the wait: a withdrawal is counted once it
            // has got through, not when it starts.
            if (invitation.withdrawn() && withdrawalGate) co_await *withdrawalGate;
            opened.push_back(invitation);
        };
        return contact;
    }
    // A page over its own surface, as showLiveVideo makes it.
    LiveVideoPageController& open(std::optional<std::string> contact, std::optional<std::string> group = {},
                                  QString name = QStringLiteral("Bea"),
                                  AppLocalizations texts = test::englishTexts()) {
        surface = port->surfaces();
        LiveVideoPageInputs inputs;
        inputs.surface = surface;
        inputs.port = port;
        inputs.contact = std::move(contact);
        inputs.group = std::move(group);
        inputs.name = std::move(name);
        inputs.lifecycle = &AppLifecycleBinding::instance();
        // Reads the member at each call. Flipping `current` emits no signal, so a test must call
        // contextChanged() afterwards for the page to notice.
        inputs.routeCurrent = [this] { return current; };
        // Pins the focus to true, so that results do not hang on which window the test machine has
        // in front. showLiveVideo leaves this input unset.
        inputs.focus = [] { return std::optional<bool>(true); };
        inputs.contentVisible = [] { return true; };
        // Collects the page's messages in the fixture's `shown`. Tests that name their controller
        // reference `shown` hide this list inside their own scope.
        inputs.message = [this](const QString& text) { shown.push_back(text.toStdString()); };
        page = std::make_unique<LiveVideoPageController>(std::move(inputs), std::move(texts));
        // Repeats the call showLiveVideo makes after pushing the page; settle() then lets the work
        // it started finish before the test looks.
        page->contextChanged();
        settle();
        return *page;
    }
    void show(QSize size = {480, 800}) {
        // Binds the QML page to the controller from open(), which must have run before; otherwise
        // the page would get a null controller.
        load(moduleUrl("LiveVideo", "LiveVideoPage.qml"), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(page.get())}});
        settleScreen();
    }
    QString status() const { return page->status(); }

    // Declaration order matters from here on: `recording` needs the folder, and `transportOwner`
    // needs `sdk`. Destruction runs in reverse, so page and surface go before the services they
    // were built over, and the folder goes last.
    test::TemporaryFolder folder;
    std::shared_ptr<AudioRecordingService> recording = std::make_shared<AudioRecordingService>(
        graph(), std::make_shared<GrantingRecorder>(), fixedAudioDirectory(folder.path().string()), timers);
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    std::shared_ptr<PrivateOnlyTransport> transportOwner = std::make_shared<PrivateOnlyTransport>(sdk);
    std::shared_ptr<ScriptedScreenPort> port = std::make_shared<ScriptedScreenPort>();
    // Empty lets withdrawals through at once. A test that wants to look at the page while it is
    // stopping sets a fresh result and completes it later.
    std::optional<SharedResult<void>> withdrawalGate;
    std::vector<LiveVideoInvitation> opened;
    std::vector<std::string> shown;
    bool current = true;
    std::shared_ptr<LiveVideoSurface> surface;
    std::unique_ptr<LiveVideoPageController> page;
};

TEST(LiveVideoAspectTest, TheRatioIsClampedBetweenHalfAndTwo) {
    struct Case {
        const char* name;
        int width;
        int height;
        int rotation;
        double ratio;
    };
    // The turn is applied before the clamp: 10000 by 10 gives 1000 and is cut to 2, while turned
    // by 90 degrees it gives 0.001 and is raised to 0.5. A zero size yields 1 whatever the
    // rotation, and 960 by 480 sits exactly on the upper bound and passes unchanged.
    const std::vector<Case> cases{
        {"landscape", 640, 480, 0, 640.0 / 480.0},
        {"turned a quarter", 640, 480, 90, 480.0 / 640.0},
        {"turned three quarters", 640, 480, 270, 480.0 / 640.0},
        {"upside down", 640, 480, 180, 640.0 / 480.0},
        {"no width", 0, 480, 0, 1.0},
        {"no height", 640, 0, 90, 1.0},
        {"very wide", 10000, 10, 0, 2.0},
        {"very tall", 10, 10000, 0, 0.5},
        {"very wide turned", 10000, 10, 90, 0.5},
        {"at the bound", 960, 480, 0, 2.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(liveVideoAspectRatio(c.width, c.height, c.rotation), c.ratio) << c.name;
    }
}

TEST(VideoFrameItemTest, ThePictureIsShownWholeAndCentred) {
    struct Case {
        const char* name;
        QSizeF picture;
        QSizeF box;
        QRectF fitted;
    };
    // The smaller of the two scales wins. For 640 by 480 in a 400 by 240 box they are 0.625 and
    // 0.5, so the picture becomes 320 by 240 and the 80 spare pixels split into 40 on each side.
    // In the 320 by 400 box, 160 are spare, which puts the top at 80. An empty picture or box
    // gives an empty rectangle.
    const std::vector<Case> cases{
        {"same shape", {640, 480}, {320, 240}, {0, 0, 320, 240}},
        {"wider box: bars left and right", {640, 480}, {400, 240}, {40, 0, 320, 240}},
        {"taller box: bars above and below", {640, 480}, {320, 400}, {0, 80, 320, 240}},
        {"no picture", {0, 0}, {320, 240}, {}},
        {"no box", {640, 480}, {0, 240}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(VideoFrameItem::fitted(c.picture, c.box), c.fitted) << c.name;
    VideoFrameItem item;
    EXPECT_FALSE(item.hasFrame());
    item.setFrameRotation(450);
    EXPECT_EQ(item.frameRotation(), 90) << "turns are taken modulo a whole turn";
    // The pixels are never filled in, as only the presence of a frame is checked here.
    QImage frame(4, 2, QImage::Format_RGBA8888);
    item.setFrame(frame);
    EXPECT_TRUE(item.hasFrame());
}

TEST(LiveVideoPictureTest, ThePictureReadsTheFrameInPlaceAndKeepsItAlive) {
    // A red and a blue pixel.
    LocalVideoFrame frame{2, 1, std::make_shared<const std::vector<std::uint8_t>>(
                                    std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255})};
    // Taken before the frame lets go of its buffer, to compare with the address the picture reads
    // from.
    const std::uint8_t* bytes = frame.rgba->data();
    const QImage picture = liveVideoPicture(frame);
    // From here the picture holds the only reference to the bytes, so the colour checks below read
    // memory that nothing else keeps alive.
    frame.rgba.reset();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.constBits(), bytes) << "no copy of the frame";
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(picture.pixelColor(1, 0), QColor(0, 0, 255)) << "the bytes outlive the frame";

    struct Case {
        const char* name;
        LocalVideoFrame frame;
    };
    // A 2 by 2 picture needs 16 bytes and gets 8. The last case needs 0 bytes and has 8, so the
    // size comparison alone would accept it; it is the check for a positive width that refuses it.
    const std::vector<Case> refused{
        {"no bytes", {2, 1, nullptr}},
        {"fewer bytes than the size", {2, 2, std::make_shared<const std::vector<std::uint8_t>>(8, 0)}},
        {"no width", {0, 1, std::make_shared<const std::vector<std::uint8_t>>(8, 0)}},
    };
    for (const Case& c : refused) EXPECT_TRUE(liveVideoPicture(c.frame).isNull()) << c.name;
}

TEST_F(LiveVideoPageTest, APageWithTwoAudiencesRefusesAndKeepsBroadcastDisabled) {
    test::ScriptedLiveVideoEnd contact;
    // The contact has a session and the group may be opened, so neither audience is what disables
    // Broadcast; having both at once is.
    transportOwner->contacts["bea"] = contactOf(contact);
    port->groupOpens = true;
    auto& shown = open(std::string("bea"), std::string("group"));
    test::expectError<StateError>([&] { shown.checkAudience(); }, kLiveVideoTwoAudiences);
    EXPECT_FALSE(shown.broadcastEnabled());
    EXPECT_TRUE(shown.invitations().isEmpty());
    // Calls the method directly, past the disabled button, to show that the controller itself
    // refuses and not just the page's control.
    shown.broadcast();
    settle();
    EXPECT_TRUE(surface->canStart()) << "nothing started";
}

TEST_F(LiveVideoPageTest, BroadcastIsFilledWithoutInvitationsAndOutlinedWithOne) {
    test::ScriptedLiveVideoEnd broadcaster;
    // Opened before the transport knows the contact, so the first checks see a page with neither a
    // session nor an offer.
    auto& shown = open(std::string("bea"));
    EXPECT_TRUE(shown.broadcastFilled());
    EXPECT_FALSE(shown.broadcastEnabled()) << "no live-video session with the contact";
    EXPECT_EQ(shown.hint(), test::englishTexts().babyMonitorBrowserHint());

    // Session and offer are both in place before the one notify(), so the page goes from nothing
    // to both in a single reload. The session enables Broadcast, and the offer turns it from
    // filled to outlined.
    transportOwner->contacts["bea"] = contactOf(broadcaster);
    transportOwner->offers["bea"] = {contactOf(broadcaster), SocialProfileControl::newToken()};
    port->notify();
    settle();
    ASSERT_EQ(shown.invitations().size(), 1);
    EXPECT_EQ(shown.invitations().front().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Bea"));
    EXPECT_FALSE(shown.broadcastFilled());
    EXPECT_TRUE(shown.broadcastEnabled());
    show();
    EXPECT_TRUE(shows(QStringLiteral("liveVideoWatch0")));
    EXPECT_EQ(item(QStringLiteral("liveVideoBroadcast"))->property("variant").toString(), QStringLiteral("outlined"));
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(LiveVideoPageTest, APrivateOfferIsWatchedOnceAndTheBackgroundEndsTheWatch) {
    test::ScriptedLiveVideoEnd broadcaster;
    // Only an offer is registered, no entry in `contacts`: watching works from the contact carried
    // inside the offer.
    transportOwner->offers["bea"] = {contactOf(broadcaster), SocialProfileControl::newToken()};
    auto& shown = open(std::string("bea"));
    show();
    tap(QStringLiteral("liveVideoWatch0"));
    settle();
    EXPECT_TRUE(surface->viewing());
    EXPECT_EQ(broadcaster.count(LiveVideoMethod::watch), 1U);
    EXPECT_EQ(status(), test::englishTexts().liveVideoConnecting()) << "no picture yet";
    EXPECT_TRUE(shown.stopShown());
    EXPECT_TRUE(shown.invitations().isEmpty()) << "no cards while a session runs";
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("liveVideoStop")));
    EXPECT_FALSE(shows(QStringLiteral("liveVideoBroadcast")));

    // Another application takes the front: the watch ends for good.
    setLifecycle(AppLifecycleState::inactive);
    settle();
    EXPECT_FALSE(surface->active());
    EXPECT_EQ(broadcaster.count(LiveVideoMethod::stop), 1U);
    setLifecycle(AppLifecycleState::resumed);
    settle();
    // The watched offer is still in the transport's map at this point. The empty list below
    // therefore comes from the page remembering what it has watched, not from the offer being
    // gone.
    EXPECT_TRUE(shown.idle());
    EXPECT_TRUE(shown.status().isEmpty()) << "leaving the front is no failure";
    EXPECT_TRUE(shown.invitations().isEmpty()) << "a private offer is watched once";

    // A new offer of the contact can be watched again.
    transportOwner->offers["bea"] = {contactOf(broadcaster), SocialProfileControl::newToken()};
    port->notify();
    settle();
    ASSERT_EQ(shown.invitations().size(), 1);
    shown.watch(0);
    settle();
    // The count runs on over the whole test: one watch from the tap and one from this call.
    EXPECT_EQ(broadcaster.count(LiveVideoMethod::watch), 2U);
}

// The broadcaster offers, the viewer answers, both connect and the first
// frame comes: the page shows the picture. Back then stops the watch and
// leaves with the picture gone, and the engine reports no binding loop on
// the way (the fixture fails the test on one). The link is a LAN link's
// kind: asked whether it is current once its page is leaving, it retires
// there and then; the transport announces the change of its audience and
// the link ends its signals, so the page's audience, the call and the
// surface change while the page's properties are being read.
TEST_F(LiveVideoPageTest, AWatchedPictureIsShownAndBackLeavesWithoutItAndWithoutALoop) {
    test::ScriptedLiveVideoEnd broadcaster;
    transport::PrivateLiveVideoOffer offer{contactOf(broadcaster), SocialProfileControl::newToken()};
    offer.contact.port.current = [this, &broadcaster] {
        // Acts once only. `current` is set to false before notify(), so when the notified page
        // asks again from inside that call, the condition fails and the answer is false without
        // another round.
        if (broadcaster.current && page && page->leaving()) {
            broadcaster.current = false;
            port->notify();
            broadcaster.incoming.close();
        }
        return broadcaster.current;
    };
    transportOwner->offers["bea"] = offer;
    auto& shown = open(std::string("bea"));
    show();
    tap(QStringLiteral("liveVideoWatch0"));
    settle();
    ASSERT_EQ(broadcaster.count(LiveVideoMethod::watch), 1U);
    // Read from the watch signal that reached the broadcaster, because the offer published next
    // has to name this same viewer and the offer's id to be matched with the running watch.
    const std::string viewer = broadcaster.of(LiveVideoMethod::watch).front().viewer();
    broadcaster.incoming.publish(
        LiveVideoSignal(offer.id, LiveVideoMethod::offer, viewer, test::testDescription(true, true)));
    settle();
    ASSERT_EQ(broadcaster.count(LiveVideoMethod::answer), 1U);
    ASSERT_EQ(sdk->connections.size(), 1U);
    // No network runs here, so the test plays the engine's part: it reports the connection as
    // connected, then announces a video track inside a stream. Only then does the page have an
    // output whose renderer can deliver a frame.
    auto& connection = *sdk->connections.front();
    connection.events->connectionState(NativeConnectionState::connected);
    const NativeTrack track{"v", "video", nullptr};
    connection.events->trackAdded(NativeTrackEvent{track, "r", track, {NativeStreamInfo{"s", "r", {}, {track}}}});
    settle();
    ASSERT_EQ(transportOwner->renderers.size(), 1U);
    // The connection and the track alone do not end the connecting state; the first frame from the
    // renderer is what makes the page show a picture.
    transportOwner->renderers.front()->frame();
    settle();
    settleScreen();
    ASSERT_TRUE(shown.showsVideo());
    EXPECT_TRUE(shows(QStringLiteral("liveVideoPicture")));
    EXPECT_TRUE(status().isEmpty()) << "no longer connecting once the picture shows";

    // Counting instead of setting a flag also catches a page that asks to leave twice.
    int leaves = 0;
    QObject::connect(&shown, &LiveVideoPageController::leaveNow, [&leaves] { ++leaves; });
    tap(QStringLiteral("topBarBack"));
    settle();
    settleScreen();
    EXPECT_EQ(leaves, 1);
    EXPECT_FALSE(shown.showsVideo());
    EXPECT_FALSE(shows(QStringLiteral("liveVideoPicture")));
    EXPECT_FALSE(surface->active());
    EXPECT_FALSE(surface->hasFailed()) << "leaving a watch is no failure";
}

TEST_F(LiveVideoPageTest, BackWhileBroadcastingPopsOnlyAfterStopping) {
    test::ScriptedLiveVideoEnd contact;
    transportOwner->contacts["bea"] = contactOf(contact);
    auto& shown = open(std::string("bea"));
    show();
    tap(QStringLiteral("liveVideoBroadcast"));
    settle();
    ASSERT_TRUE(surface->broadcasting());
    EXPECT_TRUE(shown.onAir());
    EXPECT_EQ(shown.audience(), QStringLiteral("Viewers (0)"));
    EXPECT_TRUE(shown.viewers().isEmpty()) << "a contact is no LAN viewer";
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("liveVideoOnAir")));
    EXPECT_TRUE(shows(QStringLiteral("liveVideoStop")));

    int leaves = 0;
    QObject::connect(&shown, &LiveVideoPageController::leaveNow, [&leaves] { ++leaves; });
    // Set only once the broadcast is running, and before Back is tapped, so the withdrawal that
    // stopping sends to the contact waits here and the page can be examined midway.
    withdrawalGate = SharedResult<void>();
    tap(QStringLiteral("topBarBack"));
    settle();
    EXPECT_EQ(status(), test::englishTexts().babyMonitorStopping());
    EXPECT_FALSE(shown.stopEnabled());
    EXPECT_FALSE(shown.broadcastEnabled());
    EXPECT_EQ(leaves, 0) << "the page stays until the stop completed";
    EXPECT_FALSE(shown.left());
    // Lets the waiting withdrawal finish; only now may the page announce that it leaves.
    withdrawalGate->complete();
    settle();
    EXPECT_EQ(leaves, 1);
    EXPECT_TRUE(shown.left());
    EXPECT_FALSE(surface->active());
    // One entry is the invitation that began the broadcast, the other its withdrawal, recorded
    // after the gate opened.
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_TRUE(opened.back().withdrawn());
}

TEST_F(LiveVideoPageTest, ACoveredPageEndsItsBroadcast) {
    test::ScriptedLiveVideoEnd contact;
    transportOwner->contacts["bea"] = contactOf(contact);
    auto& shown = open(std::string("bea"));
    shown.broadcast();
    settle();
    ASSERT_TRUE(surface->broadcasting());
    // Plays a route covered by another page. The broadcast has to end now and, as the checks after
    // the return show, must not resume by itself.
    current = false;
    shown.contextChanged();
    settle();
    EXPECT_FALSE(surface->active());
    current = true;
    shown.contextChanged();
    settle();
    EXPECT_TRUE(shown.idle());
    EXPECT_TRUE(shown.broadcastEnabled()) << "the user starts again on return";
}

TEST_F(LiveVideoPageTest, ThePublicPageListsNearbyVideosAndBlocksTheirBroadcaster) {
    port->publicAllowed = true;
    port->publishes = true;
    auto& shown = open(std::nullopt, std::nullopt, QString());
    EXPECT_EQ(shown.hint(), test::englishTexts().liveVideoPublicHint());
    EXPECT_TRUE(shown.broadcastFilled());
    // The videos are added after the page has opened, so they can appear only through the reload
    // that notify() sets off.
    port->nearby = {nearbyVideo("alias-ann", "Ann"), nearbyVideo("alias-cy", "Cy")};
    port->notify();
    settle();
    ASSERT_EQ(shown.invitations().size(), 2);
    EXPECT_TRUE(shown.invitations().front().toMap().value(QStringLiteral("moderated")).toBool());
    EXPECT_FALSE(shown.broadcastFilled());
    show();
    EXPECT_TRUE(shows(QStringLiteral("liveVideoReport1")));
    EXPECT_TRUE(unnamedControls().empty());
    // Item names carry the index in the list, so this blocks Ann, the first entry.
    tap(QStringLiteral("liveVideoBlock0"));
    settle();
    settle();
    EXPECT_EQ(port->blocked, std::vector<std::string>{"alias-ann"});
    ASSERT_EQ(shown.invitations().size(), 1) << "the list was reloaded";
    // With Ann gone, Cy has moved up from index 1 to 0, which is why the report button has a new
    // name here.
    tap(QStringLiteral("liveVideoReport0"));
    settle();
    EXPECT_EQ(port->reports, 1);

    // Not allowed: nothing listed, Broadcast disabled.
    port->publicAllowed = false;
    port->publishes = false;
    port->notify();
    settle();
    EXPECT_TRUE(shown.invitations().isEmpty());
    EXPECT_FALSE(shown.broadcastEnabled());
    EXPECT_EQ(shown.hint(), test::englishTexts().babyMonitorBrowserHint());
}

TEST_F(LiveVideoPageTest, TheGroupPageShowsOneCardPerMemberOffer) {
    PeerProfile host;
    host.name = "Dan";
    // The offer is in place before open(), so the first load finds it and no notify() is needed.
    // The card takes its name from the host's profile, Dan, and not from the page's own name,
    // Climbers.
    port->group = {transport::GroupLiveVideoOffer{
        "group", host, GroupLiveVideoInvitation(std::string(64, 'd'), newToken()), {}}};
    port->groupOpens = true;
    auto& shown = open(std::nullopt, std::string("group"), QStringLiteral("Climbers"));
    ASSERT_EQ(shown.invitations().size(), 1);
    EXPECT_EQ(shown.invitations().front().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Dan"));
    EXPECT_TRUE(shown.broadcastEnabled());
    // Unlike the cards of the public page, a group member's card is not marked for moderation.
    EXPECT_FALSE(shown.invitations().front().toMap().value(QStringLiteral("moderated")).toBool());
}

TEST_F(LiveVideoPageTest, OneScreenAtATimeAndTheSurfaceGoesWithIt) {
    // showLiveVideo returns without opening anything when this port is not registered. This test
    // goes through the registry and the navigator instead of open(), so the fixture's own page and
    // surface stay null.
    graph().registerService<LiveVideoScreenPort>(port);
    loadRoot();
    navigator().startScreen([this] { return showLiveVideo(graph(), std::string("bea"), std::nullopt, "Bea"); });
    settle();
    settleScreen();
    ASSERT_TRUE(graph().contains<LiveVideoSurface>());
    EXPECT_TRUE(shows(QStringLiteral("liveVideoPage")));
    // This extra reference keeps the surface object alive after the registry has dropped it, so
    // that isClosed() can still be asked at the end.
    const auto first = graph().read<LiveVideoSurface>();
    // This call finds the registered surface and returns before makeSurface(), so `made` stays at
    // 1.
    navigator().startScreen([this] { return showLiveVideo(graph()); });
    settle();
    EXPECT_EQ(port->made, 1) << "a second screen does not open";
    EXPECT_EQ(graph().read<LiveVideoSurface>().get(), first.get());

    tap(QStringLiteral("topBarBack"));
    settle();
    settleScreen();
    settle();
    ASSERT_FALSE(routes.empty());
    // rfind with position 0 matches only at the start, so the result is 0 exactly when the last
    // route entry begins with "pop".
    EXPECT_EQ(routes.back().rfind("pop", 0), 0U) << "the page's route was popped";
    EXPECT_FALSE(graph().contains<LiveVideoSurface>());
    EXPECT_TRUE(first->isClosed());
}

TEST_F(LiveVideoPageTest, Screenshots) {
    test::ScriptedLiveVideoEnd broadcaster;
    transportOwner->contacts["bea"] = contactOf(broadcaster);
    transportOwner->offers["bea"] = {contactOf(broadcaster), SocialProfileControl::newToken()};
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // A look may name a locale that has no texts; the English ones then stand in and the
        // screenshot is still taken.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return test::englishTexts();
            }
        }();
        // The previous look's page must be disposed before open() replaces both the page and its
        // surface.
        if (page) run(page->dispose());
        page.reset();
        auto& shown = open(std::string("bea"), std::nullopt, QStringLiteral("Bea"), texts);
        show(look.size);
        saveScreenshot(QStringLiteral("live_video_invitation_%1").arg(QLatin1String(look.name)));
        shown.broadcast();
        settle();
        settleScreen();
        saveScreenshot(QStringLiteral("live_video_on_air_%1").arg(QLatin1String(look.name)));
        // Ends the broadcast before the next look begins. The offer was never watched, so the next
        // page shows its invitation again.
        run(test::awaitResult(surface->stop()));
    }
}

}  // namespace live_video_page
}  // namespace
}  // namespace ulvox
