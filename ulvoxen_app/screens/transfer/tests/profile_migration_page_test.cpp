// The profile transfer page on a fake transfer flow: both forms through
// their states, every failure that shows the retry hint and every end that
// does not, late results of a released attempt, leaving the application,
// and closing the page before and after the move was admitted.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "test_support/expect_error.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/transfer/profile_migration_page_controller.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {
namespace {

using State = ProfileTransferSessionState;
using Frame = ProfileTransferFrame;

// Serves both ways: the receiving form shows it as a QR code, and the source form reads it from
// the decoded picture. FakeLink::scan has to accept it, so it must begin with kTransferCodePrefix.
const std::string kCode = "ulvox-profile-transfer:lan-invitation";

struct FakeEndpoint : ProfileMigrationEndpointHandle {};

// The other device, played by the test. Answering the comparison on the page does not confirm this
// peer; only verify() does, so a test can stop between the two halves of the confirmation.
struct FakePeer : ProfileTransferPeer {
    // Empty stands for a comparison code that is not known yet. Changing it notifies nobody: a
    // test publishes a state afterwards to make the page read it again.
    std::optional<QString> codeValue = QStringLiteral("482913");
    bool isConfirmed = false;
    std::vector<bool> comparisons;
    ProfileTransferStream<State> stream;

    std::optional<QString> code() const override { return codeValue; }
    bool confirmed() const override { return isConfirmed; }
    // Bytes exist only once the peer is confirmed. The move test finds the same 7, 7, 7 in
    // FakeFlow::movedTo, which shows that the fingerprint was taken from the confirmed peer.
    std::optional<Bytes> fingerprint() const override {
        return isConfirmed ? std::optional<Bytes>(Bytes{7, 7, 7}) : std::nullopt;
    }
    ProfileTransferStream<State>& states() override { return stream; }
    // Records the answer and leaves the state alone, so the page has to go on waiting after its
    // own user agreed.
    SharedResult<void> compareCode(bool match) override {
        comparisons.push_back(match);
        return SharedResult<void>::completed();
    }
    // The other device confirmed too.
    void verify() {
        // Set before the state is published: a listener that reacts to verified opens the channel,
        // and FakeFlow::openChannel throws for a peer that is not confirmed yet.
        isConfirmed = true;
        stream.publish(State::verified);
    }
};

// One link for both roles. The source goes through scan() and gets scanPeer; the receiver goes
// through showCodes() and waits for a peer on peerStream.
struct FakeLink : ProfileTransferLink {
    // Finished from the start, so the receiving form reaches its QR code without a wait. A test
    // that needs the page held before that point puts an unfinished result here before tapping.
    SharedResult<std::vector<std::string>> codes = SharedResult<std::vector<std::string>>::completed(std::vector{kCode});
    std::shared_ptr<FakePeer> scanPeer = std::make_shared<FakePeer>();
    std::vector<std::string> scanned;
    ProfileTransferStream<std::shared_ptr<ProfileTransferPeer>> peerStream;
    // A count and not a flag, so that closing twice shows up as well as not closing.
    int closes = 0;

    SharedResult<std::shared_ptr<ProfileTransferPeer>> scan(std::string code) override {
        // Recorded before the prefix is checked, so a refused code is listed here too.
        scanned.push_back(code);
        if (!code.starts_with(kTransferCodePrefix)) {
            // A bad code comes back as a failed result and not as a throw, so the page meets it
            // where it waits for the answer.
            return SharedResult<std::shared_ptr<ProfileTransferPeer>>::failed(FormatError("Invalid transfer code"));
        }
        return SharedResult<std::shared_ptr<ProfileTransferPeer>>::completed(
            std::static_pointer_cast<ProfileTransferPeer>(scanPeer));
    }
    SharedResult<std::vector<std::string>> showCodes() override { return codes; }
    ProfileTransferStream<std::shared_ptr<ProfileTransferPeer>>& peers() override { return peerStream; }
    SharedResult<void> close() override {
        ++closes;
        return SharedResult<void>::completed();
    }
};

// Keeps the page's callbacks, so the test plays the transport by calling incoming, accepted and
// failed itself. Nothing arrives on its own.
struct FakeChannel : ProfileTransferChannel {
    ProfileTransferChannelCallbacks callbacks;
    int closes = 0;
    SharedResult<void> close() override {
        ++closes;
        return SharedResult<void>::completed();
    }
};

// Notes the kind of each frame in order of arrival and drops the content; the tests only ask which
// frames got through.
struct FakeReceiver : ProfileTransferReceiver {
    std::vector<Frame::Kind> frames;
    int closes = 0;
    SharedResult<void> receive(const Frame& frame) override {
        frames.push_back(frame.kind);
        return SharedResult<void>::completed();
    }
    SharedResult<void> close() override {
        ++closes;
        return SharedResult<void>::completed();
    }
};

// Stands in for the whole transfer service. It answers from results the test can set or finish
// later, and keeps the checks and callbacks the page hands over, so the test can ask at a chosen
// moment whether an attempt is still current or admit the move.
struct FakeFlow : ProfileTransferFlow {
    ProfileMigrationMode mode = ProfileMigrationMode::ordinary;
    // Used for both roles, since receiverEndpoint() and createEndpoint() return the same result.
    SharedResult<Endpoint> endpoint = SharedResult<Endpoint>::completed(std::make_shared<FakeEndpoint>());
    std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
    // When set, it replaces the usual link, which lets a test make the connection itself fail.
    std::optional<SharedResult<std::shared_ptr<ProfileTransferLink>>> linkAnswer;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    // Null until openChannel() succeeds. Tests that go through its callbacks must have brought the
    // page past the confirmation first.
    std::shared_ptr<FakeChannel> channel;
    bool channelRefused = false;
    // Unfinished by default, so the copy lasts until the test completes it. The page's copy of the
    // result shares its state, so completing this member after the call still reaches the page.
    SharedResult<Prepared> prepared;
    std::function<void(int)> progress;
    // Unfinished like prepared: a move stays under way until the test completes it, which leaves
    // room to close the page in the middle.
    SharedResult<void> moved;
    SharedResult<void> finished = SharedResult<void>::completed();
    // Frames the page gave back, in order. A list rather than a flag, so a second release of the
    // same frame would be seen.
    std::vector<Prepared> released;
    // The check from the latest step that passed one; each later step overwrites it. A test that
    // wants the check of an older attempt has to copy it before starting a new one.
    Check current;
    // Filled by receive() on the receiving side and by moveSource() on the source side. The fake
    // never calls it: the test does, and so decides when the move is admitted.
    Check admitMove;
    std::optional<Bytes> movedTo;
    bool includedDocuments = false;
    bool includedHistory = false;

    ProfileMigrationMode migrationMode() const override { return mode; }
    SharedResult<Endpoint> receiverEndpoint() override { return endpoint; }
    SharedResult<std::shared_ptr<ProfileTransferReceiver>> receive(Endpoint, Check admit, Check check) override {
        admitMove = std::move(admit);
        current = std::move(check);
        return SharedResult<std::shared_ptr<ProfileTransferReceiver>>::completed(
            std::static_pointer_cast<ProfileTransferReceiver>(receiver));
    }
    SharedResult<Endpoint> createEndpoint() override { return endpoint; }
    SharedResult<std::shared_ptr<ProfileTransferLink>> openLink(Endpoint, Check check) override {
        current = std::move(check);
        if (linkAnswer) return *linkAnswer;
        return SharedResult<std::shared_ptr<ProfileTransferLink>>::completed(
            std::static_pointer_cast<ProfileTransferLink>(link));
    }
    Channel openChannel(std::shared_ptr<ProfileTransferPeer> peer, ProfileTransferChannelCallbacks callbacks) override {
        // Thrown directly, unlike the other steps, whose failures come back in a result. The page
        // therefore has to handle both kinds. An unconfirmed peer is refused even when
        // channelRefused is false.
        if (channelRefused || !peer->confirmed()) throw StateError(kTransferCodeNotConfirmed);
        channel = std::make_shared<FakeChannel>();
        channel->callbacks = std::move(callbacks);
        return channel;
    }
    SharedResult<Prepared> prepareSource(Channel, Check check, bool includeDocuments, bool includeHistory,
                                         std::function<void(int)> report) override {
        current = std::move(check);
        includedDocuments = includeDocuments;
        includedHistory = includeHistory;
        // Kept so the test can report progress. It is empty until the copy was started, and
        // calling an empty std::function throws.
        progress = std::move(report);
        return prepared;
    }
    SharedResult<void> moveSource(Prepared, Channel, Bytes fingerprint, Check admit, Check check) override {
        movedTo = std::move(fingerprint);
        admitMove = std::move(admit);
        current = std::move(check);
        return moved;
    }
    // Finished by default, so a source whose profile has already moved completes as soon as the
    // transfer is resumed.
    SharedResult<void> finishRetiredSource(Channel, Check check) override {
        current = std::move(check);
        return finished;
    }
    void releaseSource(const Prepared& frame) override { released.push_back(frame); }
};

// Answers at once with a fixed path, without a dialog. An empty answer stands for a user who
// backed out.
struct FakePicker : ProfileTransferPicker {
    bool camera = false;
    std::optional<QString> answer = QStringLiteral("/pictures/code.png");
    // Leaves the application while the picker is open, as a camera does.
    std::function<void()> whilePicking;
    std::vector<ProfileTransferPictureSource> picks;

    bool cameraAvailable() const override { return camera; }
    QCoro::Task<std::optional<QString>> pick(ProfileTransferPictureSource source) override {
        // Noted before the hook runs, so the choice of camera or gallery is on record whatever the
        // hook does to the page or the application.
        picks.push_back(source);
        if (whilePicking) whilePicking();
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return std::optional<QString>(answer);
    }
};

// A decoding job whose outcome is the text set by the test. Cancelling one that still waits ends
// it with no text, so whoever waits on the result is not left hanging.
struct FakeScan : QrDecodeJob {
    SharedResult<std::optional<std::string>> text;
    int cancels = 0;
    SharedResult<std::optional<std::string>> result() const override { return text; }
    QCoro::Task<void> cancel() override {
        ++cancels;
        text.complete(std::nullopt);
        co_return;
    }
    bool running() const override { return !text.isFinished(); }
};

class ProfileMigrationPageTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        // The lifecycle binding and the haptic counter are shared by the whole process. Without
        // these resets, a paused state or a count from an earlier test would reach this one.
        AppLifecycleBinding::instance().reset();
        HapticFeedback::shared().resetCount();
        // The page gets its flow and picker from the service graph, so the fakes are registered
        // before a test opens it. A test that swaps the flow member has to register the new one
        // too.
        graph().registerService<ProfileTransferFlow>(flow);
        graph().registerService<ProfileTransferPicker>(picker);
        scan->text = SharedResult<std::optional<std::string>>::completed(std::optional<std::string>(kCode));
    }
    void TearDown() override {
        // A test may have left the application paused or inactive; that state must not carry over
        // to whatever runs next in this process.
        AppLifecycleBinding::instance().reset();
        test::ScreenFixture::TearDown();
    }
    // The reference holds only while the page is on the stack. Tests that pop the page must not
    // use it afterwards, or keep a QPointer instead.
    ProfileMigrationPageController& open(bool receiver, QSize size = {480, 800}) {
        // Over another page, so that closing it leaves a page below.
        load(moduleUrl("Onboarding", "WelcomePage.qml"), size);
        navigator().push(RouteKind::page, moduleUrl("Transfer", "ProfileMigrationPage.qml"),
                         {{QStringLiteral("isReceiver"), receiver}});
        settleScreen();
        ProfileMigrationPageController* controller = &shown();
        // Wake and scan are replaced only after the page has settled, but before a test taps
        // anything, so the first attempt already runs on the fakes.
        controller->setWake([this] {
            ++wakes;
            return SharedResult<void>::completed();
        });
        // Reads the scan member when a picture is decoded and not now, so a test may still
        // exchange the job after the page was opened.
        controller->setScan([this](QString path) {
            scannedPaths.push_back(path.toStdString());
            return std::static_pointer_cast<QrDecodeJob>(scan);
        });
        return *controller;
    }
    // The controller of the page shown now.
    ProfileMigrationPageController& shown() const {
        // Asks for the profile transfer page to be on top, as it reads the controller of whatever
        // page is shown. Tables of cases use it because an act may have opened a second page over
        // the first.
        return *qobject_cast<ProfileMigrationPageController*>(page()->property("controller").value<QObject*>());
    }
    std::string block(ProfileMigrationPageController& page) const { return page.block().toStdString(); }
    bool hintShown() const { return shows(QStringLiteral("profileTransferRetryHint")); }

    // The source form up to its open channel.
    ProfileMigrationPageController& connectedSource(QSize size = {480, 800}) {
        // Takes the steps in the order the page demands: read the code, agree to the comparison,
        // then let the peer confirm. The channel opens only after the last one. Flow, link and
        // scan must be set up before the call, as the page uses them right away.
        ProfileMigrationPageController& page = open(false, size);
        tap(QStringLiteral("galleryAction"));
        tap(QStringLiteral("verificationMatch"));
        flow->link->scanPeer->verify();
        settleScreen();
        return page;
    }
    // The receiving form with the other device attached and confirmed.
    ProfileMigrationPageController& receiving() {
        ProfileMigrationPageController& page = open(true);
        tap(QStringLiteral("profileTransferShowCode"));
        flow->link->peerStream.publish(peer);
        settleScreen();
        tap(QStringLiteral("verificationMatch"));
        peer->verify();
        settleScreen();
        return page;
    }

    std::shared_ptr<FakeFlow> flow = std::make_shared<FakeFlow>();
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
    std::shared_ptr<FakeScan> scan = std::make_shared<FakeScan>();
    // The device that attaches to the receiving form through peerStream. It is not the link's
    // scanPeer, which the source form gets from scan().
    std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
    std::vector<std::string> scannedPaths;
    int wakes = 0;
};

TEST_F(ProfileMigrationPageTest, TheReceivingFormShowsTheCodeComparesAndReceivesUntilTheProof) {
    // Left unfinished so the page can be seen working; with the default result it would pass
    // straight on to the code.
    flow->endpoint = SharedResult<ProfileTransferFlow::Endpoint>();
    ProfileMigrationPageController& page = open(true);
    EXPECT_EQ(textOf(QStringLiteral("profileTransferShowCode")).toStdString(), "Show the code");
    EXPECT_FALSE(shows(QStringLiteral("profileTransferErase")));

    tap(QStringLiteral("profileTransferShowCode"));
    EXPECT_EQ(block(page), "working");
    EXPECT_TRUE(shows(QStringLiteral("profileTransferWorking")));
    EXPECT_TRUE(shows(QStringLiteral("profileTransferCancel")));

    flow->endpoint.complete(std::make_shared<FakeEndpoint>());
    settleScreen();
    EXPECT_EQ(block(page), "code");
    EXPECT_TRUE(shows(QStringLiteral("profileTransferQr")));
    QObject* qr = find(QStringLiteral("portableQrPainter"));
    ASSERT_NE(qr, nullptr);
    // The painter must carry the code unchanged, because the other device hands the decoded text
    // to scan() and a different prefix would be refused.
    EXPECT_EQ(qr->property("text").toString().toStdString(), kCode);

    // A peer whose comparison code is not known yet keeps the page working.
    peer->codeValue.reset();
    flow->link->peerStream.publish(peer);
    settleScreen();
    EXPECT_EQ(block(page), "working");
    peer->codeValue = QStringLiteral("482913");
    // The new code value alone is silent; this published state is what makes the page look at the
    // peer again and move from working to comparing.
    peer->stream.publish(State::pending);
    settleScreen();
    EXPECT_EQ(block(page), "comparing");
    EXPECT_EQ(textOf(QStringLiteral("profileTransferCode")).toStdString(), "482913");

    tap(QStringLiteral("verificationMatch"));
    EXPECT_EQ(peer->comparisons, std::vector<bool>{true});
    // Having agreed, the user can neither agree twice nor take it back: one button is gone and the
    // other stays visible but disabled. The haptic tick still waits for the other device, hence 0
    // here and 1 after verify().
    EXPECT_FALSE(shows(QStringLiteral("verificationMatch")));
    EXPECT_FALSE(item(QStringLiteral("verificationMismatch"))->isEnabled());
    EXPECT_EQ(HapticFeedback::shared().selections(), 0);

    peer->verify();
    settleScreen();
    ASSERT_NE(flow->channel, nullptr);
    EXPECT_EQ(HapticFeedback::shared().selections(), 1);
    EXPECT_EQ(block(page), "working");

    // Frames go to the receiver before they are acknowledged; the proof
    // wakes the moved profile once the move was admitted, and ends.
    EXPECT_FALSE(flow->channel->callbacks.incoming(Frame{Frame::Kind::profile, {}}).isFailed());
    EXPECT_EQ(flow->receiver->frames, std::vector<Frame::Kind>{Frame::Kind::profile});
    // Admission is given once per attempt: the first call grants it and the second is refused, so
    // the same move cannot be started twice.
    ASSERT_TRUE(flow->admitMove());
    EXPECT_FALSE(flow->admitMove());
    // Taken before the proof so the end can be measured: finishing raises the generation by
    // exactly one, which is how results of the ended attempt are told from current ones.
    const int generation = page.generation();
    flow->channel->callbacks.accepted(Frame{Frame::Kind::proof, {}});
    settleScreen();
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(page.active());
    EXPECT_EQ(page.generation(), generation + 1);
    EXPECT_EQ(flow->receiver->closes, 1);
    EXPECT_EQ(flow->channel->closes, 1);
    // Once a channel is open, ending the attempt closes the channel and leaves the link alone.
    // Before that point the link is closed, as the test of a late result shows.
    EXPECT_EQ(flow->link->closes, 0);
    EXPECT_FALSE(hintShown());
}

TEST_F(ProfileMigrationPageTest, TheSourceFormReadsComparesCopiesAndMoves) {
    ProfileMigrationPageController& page = open(false);
    // No camera here: the gallery is the way to read the code.
    EXPECT_FALSE(shows(QStringLiteral("profileTransferReadCode")));
    EXPECT_EQ(textOf(QStringLiteral("galleryAction")).toStdString(), "Read the code");

    tap(QStringLiteral("galleryAction"));
    EXPECT_EQ(picker->picks, std::vector{ProfileTransferPictureSource::gallery});
    EXPECT_EQ(scannedPaths, std::vector<std::string>{"/pictures/code.png"});
    // The job is cancelled once even though it had already delivered its text, so the page lets go
    // of it on success as well.
    EXPECT_EQ(scan->cancels, 1);
    EXPECT_EQ(flow->link->scanned, std::vector{kCode});
    EXPECT_EQ(block(page), "comparing");

    tap(QStringLiteral("verificationMatch"));
    flow->link->scanPeer->verify();
    settleScreen();
    EXPECT_EQ(block(page), "connected");
    EXPECT_TRUE(shows(QStringLiteral("profileTransferHistory")));
    EXPECT_TRUE(shows(QStringLiteral("profileTransferDocuments")));
    EXPECT_EQ(textOf(QStringLiteral("profileTransferCopy")).toStdString(), "Copy my profile");

    tap(QStringLiteral("profileTransferCopy"));
    // Both choices are on without the user touching them.
    EXPECT_TRUE(flow->includedDocuments);
    EXPECT_TRUE(flow->includedHistory);
    EXPECT_FALSE(shows(QStringLiteral("profileTransferProgress")));
    // A count of 0 stays hidden; a positive one appears with grouped digits, so 1234 reads as
    // 1,234.
    flow->progress(0);
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("profileTransferProgress")));
    flow->progress(1234);
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("profileTransferProgress")).toStdString(), "1,234");

    // Held by the test so it can be compared later. The comparison is by pointer: the page must
    // release the very object it was given, and exactly once.
    const auto frame = std::make_shared<const ProfileMigrationPreparedContent>(ProfileMigrationPreparedContent{{1}, {2}, {3}});
    flow->prepared.complete(frame);
    settleScreen();
    EXPECT_EQ(block(page), "move");
    EXPECT_TRUE(shows(QStringLiteral("profileTransferMoveHint")));

    tap(QStringLiteral("profileTransferMove"));
    EXPECT_EQ(flow->movedTo, (Bytes{7, 7, 7}));
    // Admitted while the move still runs, in the order a real move takes: permission first, then
    // completion.
    EXPECT_TRUE(flow->admitMove());
    flow->moved.complete();
    settleScreen();
    EXPECT_FALSE(page.active());
    EXPECT_FALSE(hintShown());
    EXPECT_EQ(flow->released, std::vector<ProfileTransferFlow::Prepared>{frame});
    EXPECT_EQ(page.progressText().toStdString(), "");
}

TEST_F(ProfileMigrationPageTest, EveryFailureEndsTheAttemptAndShowsTheRetryHint) {
    // The lambdas read the fixture's members when they run, not when the table is built, so they
    // act on the fakes made new for their own case.
    struct Case {
        const char* name;
        bool receiver;
        // Sets the fault up before the page opens.
        std::function<void()> arrange;
        // Drives the page into it.
        std::function<void()> act;
    };
    const Case cases[] = {
        {"no transfer flow", true, [this] { run(graph().remove<ProfileTransferFlow>()); },
         [this] { tap(QStringLiteral("profileTransferShowCode")); }},
        {"no local Wi-Fi address", true,
         [this] { flow->link->codes = SharedResult<std::vector<std::string>>::completed(std::vector<std::string>{}); },
         [this] { tap(QStringLiteral("profileTransferShowCode")); }},
        {"a picture without a QR code", false,
         [this] { scan->text = SharedResult<std::optional<std::string>>::completed(std::nullopt); },
         [this] { tap(QStringLiteral("galleryAction")); }},
        {"a code without the transfer prefix", false,
         [this] {
             // The picture decodes well, yet FakeLink::scan refuses the text. The failure thus
             // comes from the link and not from the decoder, unlike the case above.
             scan->text = SharedResult<std::optional<std::string>>::completed(std::optional<std::string>("hello"));
         },
         [this] { tap(QStringLiteral("galleryAction")); }},
        {"a connection that fails", false,
         [this] {
             flow->linkAnswer = SharedResult<std::shared_ptr<ProfileTransferLink>>::failed(StateError("Peer disconnected"));
         },
         [this] { tap(QStringLiteral("galleryAction")); }},
        {"the application leaves the foreground", true, [] {},
         [this] {
             tap(QStringLiteral("profileTransferShowCode"));
             // Losing the foreground ends the attempt here, and coming back does not revive it.
             // Leaving while the picker is open is treated differently; the camera test below
             // covers that.
             setLifecycle(AppLifecycleState::inactive);
             setLifecycle(AppLifecycleState::resumed);
         }},
        {"the peer's session closes", false, [] {},
         [this] {
             tap(QStringLiteral("galleryAction"));
             // Closed while the comparison is on screen, before either side answered.
             flow->link->scanPeer->stream.publish(State::closed);
         }},
        {"the codes differ", false, [] {},
         [this] {
             tap(QStringLiteral("galleryAction"));
             tap(QStringLiteral("verificationMismatch"));
             // The peer is told about the mismatch, with one answer of false, before the attempt
             // is given up.
             EXPECT_EQ(flow->link->scanPeer->comparisons, std::vector<bool>{false});
         }},
        {"the channel cannot be created", false, [this] { flow->channelRefused = true; },
         [this] {
             tap(QStringLiteral("galleryAction"));
             // The peer does confirm here, so it is channelRefused alone that makes openChannel()
             // throw.
             tap(QStringLiteral("verificationMatch"));
             flow->link->scanPeer->verify();
         }},
        {"the channel fails", false, [] {},
         [this] {
             // Opens its own page over the one the loop already opened, which is why the results
             // are read through shown() further down.
             connectedSource();
             flow->channel->callbacks.failed(std::make_exception_ptr(StateError("Peer disconnected")));
         }},
        {"the copy fails", false,
         [this] { flow->prepared = SharedResult<ProfileTransferFlow::Prepared>::failed(StateError(kProfileTransferWithdrawn)); },
         [this] {
             // The prepared result has already failed, so the copy fails at the moment it is
             // started.
             connectedSource();
             tap(QStringLiteral("profileTransferCopy"));
         }},
    };
    for (const Case& c : cases) {
        // Flow and scan are new for each case, so close counts and stored callbacks start from
        // nothing. The picker is kept, as no case here changes it.
        flow = std::make_shared<FakeFlow>();
        scan = std::make_shared<FakeScan>();
        scan->text = SharedResult<std::optional<std::string>>::completed(std::optional<std::string>(kCode));
        // The first case removes the flow from the graph for good, so the next round finds nothing
        // to remove.
        if (graph().contains<ProfileTransferFlow>()) run(graph().remove<ProfileTransferFlow>());
        graph().registerService<ProfileTransferFlow>(flow);
        // Runs after the fakes were exchanged and before the page opens; earlier, the fault would
        // be put into objects the case no longer uses.
        c.arrange();
        open(c.receiver);
        c.act();
        settleScreen();
        ProfileMigrationPageController& page = shown();
        EXPECT_TRUE(hintShown()) << c.name;
        // The wording is the same whatever went wrong; the hint does not tell the cause.
        EXPECT_EQ(textOf(QStringLiteral("profileTransferRetryHint")).toStdString(),
                  "Couldn’t finish the transfer. Bring both phones together and try again.")
            << c.name;
        EXPECT_FALSE(page.active()) << c.name;
        EXPECT_EQ(block(page), "idle") << c.name;
        EXPECT_FALSE(shows(QStringLiteral("profileTransferCancel"))) << c.name;
        EXPECT_FALSE(shows(QStringLiteral("profileTransferQr"))) << c.name;
        // Link and channel are counted together: an attempt closes one of them at most. With no
        // flow at all the sum is 0, and with an open channel only the channel counts.
        EXPECT_LE(flow->link->closes + (flow->channel ? flow->channel->closes : 0), 1) << c.name;
    }
}

TEST_F(ProfileMigrationPageTest, EndsWithoutAHint) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"the picker is cancelled", [this] { picker->answer.reset(); },
         [this] { tap(QStringLiteral("galleryAction")); }},
        {"another page covers it while picking",
         [this] {
             // The picker still returns a picture, but the page is no longer on top by then. The
             // attempt must end quietly, and the act pops the cover to look at the page again.
             picker->whilePicking = [this] { navigator().push(RouteKind::page, moduleUrl("Onboarding", "WelcomePage.qml")); };
         },
         [this] {
             tap(QStringLiteral("galleryAction"));
             navigator().pop();
         }},
        {"the cancel button", [] {},
         [this] {
             tap(QStringLiteral("galleryAction"));
             tap(QStringLiteral("profileTransferCancel"));
         }},
        {"the move fails", [this] { flow->moved = SharedResult<void>::failed(StateError("Original profile retired")); },
         [this] {
             connectedSource();
             tap(QStringLiteral("profileTransferCopy"));
             // An empty content is enough, since the fake move never looks into it. The move
             // itself has already failed and ends without a hint, while a failed copy shows one.
             flow->prepared.complete(std::make_shared<const ProfileMigrationPreparedContent>());
             settleScreen();
             tap(QStringLiteral("profileTransferMove"));
         }},
    };
    for (const Case& c : cases) {
        flow = std::make_shared<FakeFlow>();
        // The picker is shared by the cases, so what the earlier ones changed is put back: the
        // first clears the answer, and the second leaves a hook that would push a page in each
        // later pick.
        picker->answer = QStringLiteral("/pictures/code.png");
        picker->whilePicking = nullptr;
        run(graph().remove<ProfileTransferFlow>());
        graph().registerService<ProfileTransferFlow>(flow);
        c.arrange();
        open(false);
        c.act();
        settleScreen();
        ProfileMigrationPageController& page = shown();
        EXPECT_FALSE(hintShown()) << c.name;
        EXPECT_FALSE(page.active()) << c.name;
        EXPECT_EQ(block(page), "idle") << c.name;
    }
}

TEST_F(ProfileMigrationPageTest, ALateResultOfAReleasedAttemptTouchesNothing) {
    // Unfinished, so the cancel falls while the page still waits for the codes.
    flow->link->codes = SharedResult<std::vector<std::string>>();
    ProfileMigrationPageController& page = open(true);
    tap(QStringLiteral("profileTransferShowCode"));
    tap(QStringLiteral("profileTransferCancel"));
    // No channel exists yet, so both the receiver and the link have to be closed, each once.
    EXPECT_EQ(flow->receiver->closes, 1);
    EXPECT_EQ(flow->link->closes, 1);
    EXPECT_FALSE(flow->current());
    // Read after the cancel: the late results below must not raise it again.
    const int generation = page.generation();

    // The released attempt's codes, peer and frames come late.
    flow->link->codes.complete(std::vector{kCode});
    flow->link->peerStream.publish(peer);
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("profileTransferQr")));
    EXPECT_FALSE(hintShown());
    EXPECT_EQ(block(page), "idle");
    EXPECT_EQ(page.generation(), generation);
    // The page no longer listens at all, so the peer published above had nobody to reach.
    EXPECT_EQ(flow->link->peerStream.listeners(), 0u);

    // A new attempt is not reached by the old one's check either.
    const ProfileTransferFlow::Check oldCheck = flow->current;
    // The new attempt gets a link whose codes are ready, so it goes directly to the QR code.
    flow->link = std::make_shared<FakeLink>();
    tap(QStringLiteral("profileTransferShowCode"));
    EXPECT_EQ(block(page), "code");
    // The check belongs to its attempt and not to the page: it stays false even though the page is
    // active again.
    EXPECT_FALSE(oldCheck());
    EXPECT_TRUE(flow->current());
}

TEST_F(ProfileMigrationPageTest, ACodeReadWhileTheCameraPausedTheApplicationIsTakenOnResume) {
    // With a camera, reading the code gets its own button and the gallery button is labelled
    // Gallery. Without one, the gallery button takes over the label Read the code.
    picker->camera = true;
    picker->whilePicking = [this] { setLifecycle(AppLifecycleState::paused); };
    ProfileMigrationPageController& page = open(false);
    EXPECT_EQ(textOf(QStringLiteral("galleryAction")).toStdString(), "Gallery");
    tap(QStringLiteral("profileTransferReadCode"));
    EXPECT_EQ(picker->picks, std::vector{ProfileTransferPictureSource::camera});
    // A pause while the picker is open does not end the attempt. The picture has been taken, but
    // its code is held back from the link until the application resumes.
    EXPECT_TRUE(page.active());
    EXPECT_TRUE(flow->link->scanned.empty());
    setLifecycle(AppLifecycleState::resumed);
    settleScreen();
    EXPECT_EQ(flow->link->scanned, std::vector{kCode});
    EXPECT_EQ(block(page), "comparing");
    EXPECT_FALSE(hintShown());
}

// The new device's restart takes the page down once the move completed, while
// the channel still carries the proof's receipt: the channel calls back into
// a page that is gone, and must find nothing there.
TEST_F(ProfileMigrationPageTest, TheChannelOfAnAdmittedMoveCallsBackNothingOnceThePageIsGone) {
    flow->endpoint = SharedResult<ProfileTransferFlow::Endpoint>();
    // Turns null when the controller is destroyed, so the test can prove that the page is really
    // gone before it calls back into it.
    QPointer<ProfileMigrationPageController> page = &open(true);
    tap(QStringLiteral("profileTransferShowCode"));
    flow->endpoint.complete(std::make_shared<FakeEndpoint>());
    settleScreen();
    flow->link->peerStream.publish(peer);
    peer->stream.publish(State::pending);
    settleScreen();
    tap(QStringLiteral("verificationMatch"));
    peer->verify();
    settleScreen();
    ASSERT_NE(flow->channel, nullptr);
    EXPECT_FALSE(flow->channel->callbacks.incoming(Frame{Frame::Kind::profile, {}}).isFailed());
    // Admitted before the page closes. That is what keeps the channel alive below; without it,
    // closing the page would end the attempt and close the channel.
    ASSERT_TRUE(flow->admitMove());

    navigator().pop();
    settleScreen();
    ASSERT_TRUE(page.isNull());
    // The admitted move keeps its channel; nothing of the page answers it.
    EXPECT_EQ(flow->channel->closes, 0);
    // The frame is answered with a failure and not with silence or success, so the proof does not
    // count as received. The receiver's list still holds the profile frame alone.
    EXPECT_TRUE(flow->channel->callbacks.incoming(Frame{Frame::Kind::proof, {}}).isFailed());
    // On a live page this proof would wake the moved profile, as the first test shows with one
    // wake. Here it has to do nothing, and so does the failure after it.
    flow->channel->callbacks.accepted(Frame{Frame::Kind::proof, {}});
    flow->channel->callbacks.failed(std::make_exception_ptr(StateError("Link closed")));
    settleScreen();
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(flow->receiver->frames, std::vector<Frame::Kind>{Frame::Kind::profile});
    EXPECT_EQ(flow->receiver->closes, 0);
}

TEST_F(ProfileMigrationPageTest, ClosingThePageEndsTheAttemptUnlessTheMoveWasAdmitted) {
    // During the copy: closing ends it and closes the channel.
    {
        // The scope ends the reference together with the page it belongs to.
        ProfileMigrationPageController& page = connectedSource();
        EXPECT_TRUE(page.active());
        navigator().pop();
        settleScreen();
        EXPECT_EQ(flow->channel->closes, 1);
        EXPECT_FALSE(flow->current());
    }
    // During the move, once admitted: it keeps running.
    flow = std::make_shared<FakeFlow>();
    run(graph().remove<ProfileTransferFlow>());
    graph().registerService<ProfileTransferFlow>(flow);
    connectedSource();
    tap(QStringLiteral("profileTransferCopy"));
    // Only the copy is completed. The moved result stays unfinished, so the page closes in the
    // middle of the move.
    flow->prepared.complete(std::make_shared<const ProfileMigrationPreparedContent>());
    settleScreen();
    tap(QStringLiteral("profileTransferMove"));
    // The check exists only once Move was tapped and moveSource() received it. Calling it is what
    // separates this half of the test from the first.
    ASSERT_TRUE(flow->admitMove());
    navigator().pop();
    settleScreen();
    EXPECT_EQ(flow->channel->closes, 0);
    EXPECT_EQ(flow->link->closes, 0);
    // The attempt outlives its page: its check still holds, nothing is closed, and the prepared
    // frame is not released because the running move still uses it.
    EXPECT_TRUE(flow->current());
    EXPECT_TRUE(flow->released.empty());
}

TEST_F(ProfileMigrationPageTest, AMovedSourceResumesWithoutChoicesAndClosesWhenFinished) {
    // Set before the page opens, so the form is built for a profile that has already moved.
    flow->mode = ProfileMigrationMode::moved;
    connectedSource();
    EXPECT_FALSE(shows(QStringLiteral("profileTransferHistory")));
    EXPECT_FALSE(shows(QStringLiteral("profileTransferDocuments")));
    EXPECT_EQ(textOf(QStringLiteral("profileTransferCopy")).toStdString(), "Resume transfer");
    // The same button now finishes the retired source instead of copying: prepared is still
    // unfinished, so a copy could not have ended here. The page then closes itself and uncovers
    // the welcome page that open() put below it.
    tap(QStringLiteral("profileTransferCopy"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("welcomePage")));
    EXPECT_FALSE(shows(QStringLiteral("profileTransferPage")));
    EXPECT_FALSE(hintShown());
}

TEST_F(ProfileMigrationPageTest, EraseIsOfferedOnlyToAReceivingDeviceWithNoAttempt) {
    struct Case {
        ProfileMigrationMode mode;
        bool receiver;
        bool shown;
    };
    // Both conditions are needed: an ordinary device is not offered it even on the receiving form,
    // and a receiving device is not offered it on the source form.
    for (const Case c : {Case{ProfileMigrationMode::ordinary, true, false}, Case{ProfileMigrationMode::receiving, true, true},
                         Case{ProfileMigrationMode::moved, true, true}, Case{ProfileMigrationMode::receiving, false, false}}) {
        flow->mode = c.mode;
        open(c.receiver);
        EXPECT_EQ(shows(QStringLiteral("profileTransferErase")), c.shown) << static_cast<int>(c.mode) << c.receiver;
    }
    flow->mode = ProfileMigrationMode::receiving;
    // Keeps the action waiting past the cancel, to show that giving up an attempt is not enough to
    // bring Erase back.
    flow->link->codes = SharedResult<std::vector<std::string>>();
    open(true);
    tap(QStringLiteral("profileTransferShowCode"));
    EXPECT_FALSE(shows(QStringLiteral("profileTransferErase")));
    tap(QStringLiteral("profileTransferCancel"));
    // Not while the released attempt's action still waits.
    EXPECT_FALSE(shows(QStringLiteral("profileTransferErase")));
    // An empty list would normally fail the attempt, as in the case without a local address. This
    // attempt is already released, so the result merely lets the waiting action end.
    flow->link->codes.complete(std::vector<std::string>{});
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("profileTransferErase")));
    tap(QStringLiteral("profileTransferErase"));
    EXPECT_EQ(routes.back(), "push EmergencyErasePage.qml");
    EXPECT_TRUE(shows(QStringLiteral("emergencyErasePage")));
}

TEST_F(ProfileMigrationPageTest, DocumentsFollowTheConversationsChoice) {
    ProfileMigrationPageController& page = connectedSource();
    QQuickItem* documents = item(QStringLiteral("profileTransferDocuments"));
    tap(QStringLiteral("profileTransferDocuments"));
    EXPECT_FALSE(page.includeDocuments());
    tap(QStringLiteral("profileTransferDocuments"));
    EXPECT_TRUE(page.includeDocuments());
    // Without conversations the documents switch is disabled and drawn as off, but the user's own
    // choice is kept. Turning conversations on again shows it as it was.
    tap(QStringLiteral("profileTransferHistory"));
    EXPECT_FALSE(documents->isEnabled());
    EXPECT_FALSE(documents->property("checked").toBool());
    tap(QStringLiteral("profileTransferHistory"));
    EXPECT_TRUE(documents->isEnabled());
    EXPECT_TRUE(documents->property("checked").toBool());
    tap(QStringLiteral("profileTransferHistory"));
    tap(QStringLiteral("profileTransferCopy"));
    EXPECT_FALSE(flow->includedHistory);
    // The kept choice is passed on as it stands: with history false, the flow still receives
    // documents true.
    EXPECT_TRUE(flow->includedDocuments);
}

TEST_F(ProfileMigrationPageTest, AFrameAtTheSourceIsRefused) {
    connectedSource();
    // Only the receiving side takes frames. The source answers with a failed result, and value()
    // then rethrows the error it carries.
    const SharedResult<void> answer = flow->channel->callbacks.incoming(Frame{Frame::Kind::profile, {}});
    ASSERT_TRUE(answer.isFailed());
    test::expectError<StateError>([&] { answer.value(); }, "Unexpected transfer frame");
}

TEST_F(ProfileMigrationPageTest, TheRootShowsTheReceivingFormWhileTheAccountReceives) {
    load(moduleUrl("Onboarding", "WelcomePage.qml"));
    // A small QML object takes the place of the root controller, giving the root page the few
    // properties this test needs. The page value profileMigration is what selects the receiving
    // form.
    QQmlComponent component(qmlEngine(page()));
    component.setData("import QtQml\nQtObject { property string page: \"profileMigration\"; "
                      "property bool flowAdvanced: false; property bool onboarding: true }",
                      QUrl());
    // The test owns the created object, and the page only gets a raw pointer to it. That is why
    // the page is popped at the end, before the pointer goes out of scope.
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    navigator().push(RouteKind::page, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Home/RootPage.qml")),
                     {{QStringLiteral("controller"), QVariant::fromValue(root.get())}});
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("profileTransferPage")));
    EXPECT_EQ(textOf(QStringLiteral("profileTransferShowCode")).toStdString(), "Show the code");
    // The gallery button belongs to the source form, so its absence shows that the root opened the
    // receiving one.
    EXPECT_FALSE(shows(QStringLiteral("galleryAction")));
    navigator().pop();
    settleScreen();
}

TEST_F(ProfileMigrationPageTest, Screenshots) {
    for (const auto& look : screenshotLooks()) {
        applyLook(look);
        open(true, look.size);
        saveScreenshot(QStringLiteral("transfer-receiver-idle-") + QString::fromLatin1(look.name));
        tap(QStringLiteral("profileTransferShowCode"));
        saveScreenshot(QStringLiteral("transfer-receiver-code-") + QString::fromLatin1(look.name));
        flow->link->peerStream.publish(peer);
        settleScreen();
        saveScreenshot(QStringLiteral("transfer-receiver-compare-") + QString::fromLatin1(look.name));
        // Codes that differ are a quick way to the failed state with its retry hint.
        tap(QStringLiteral("verificationMismatch"));
        saveScreenshot(QStringLiteral("transfer-receiver-failed-") + QString::fromLatin1(look.name));
        // The peer and the link have been through the receiving attempt, so the source run starts
        // with new ones. The flow stays, as its prepared result is still unfinished.
        peer = std::make_shared<FakePeer>();
        flow->link = std::make_shared<FakeLink>();
        connectedSource(look.size);
        saveScreenshot(QStringLiteral("transfer-source-connected-") + QString::fromLatin1(look.name));
        tap(QStringLiteral("profileTransferCopy"));
        // Possible only after the copy was tapped, since that is when the flow receives the
        // progress callback.
        flow->progress(1234);
        settleScreen();
        saveScreenshot(QStringLiteral("transfer-source-copying-") + QString::fromLatin1(look.name));
        flow->prepared.complete(std::make_shared<const ProfileMigrationPreparedContent>());
        settleScreen();
        saveScreenshot(QStringLiteral("transfer-source-move-") + QString::fromLatin1(look.name));
        // The prepared result is finished by now, so the next look would skip the copying state. A
        // new flow brings back an unfinished one, and it has to be registered again to be found.
        flow = std::make_shared<FakeFlow>();
        run(graph().remove<ProfileTransferFlow>());
        graph().registerService<ProfileTransferFlow>(flow);
    }
}

}  // namespace
}  // namespace ulvox
