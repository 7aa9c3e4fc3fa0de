// The application invitation page over a scripted transport: hosting at
// once with its link as a QR code read back from the pixels, no address,
// reading and joining a link, copying with its selection click, the
// pending requests as pairing cards whose dialog keeps the page, what the
// content offers under the code, leaving with a close that fails, and a
// covering screen that ends the page's work; and its screenshots in every
// look of the fixture.
#include "ulvoxen_app/screens/sharing/app_invitation_page_controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/sharing/app_sharing_web_content.h"
#include "ulvoxen_app/screens/sharing/quick_picture_picker.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"
#include "ulvoxen_app/utils/qr/qr_reader.h"

namespace ulvox {
namespace {


// An invitation of a fresh identity pair.
std::shared_ptr<AppInvitation> hostedInvitation() {
    // Both identities are made anew on every call, so two links differ even when their origin is
    // the same. A test that compares links must keep the string it was given and not build it
    // again.
    const MeshIdentity account = MeshIdentity::create();
    const MeshIdentity discovery = MeshIdentity::create();
    // The two callbacks answer constants, true and zero microseconds, so nothing the tests see
    // through them depends on a real clock.
    return AppInvitation::create(account.id(), account, [] { return true; }, discovery,
                                 [] { return std::chrono::microseconds(0); });
}

// An invitation link of a fresh identity pair.
std::string inviteLink(const char* origin = "http://127.0.0.2:45821") { return hostedInvitation()->qrAt(origin).encode(); }

// The transport as the page sees it: every run it made, what the hosted
// one lists, and what it was asked.
class ScriptedPort final : public AppInvitationPagePort {
public:
    // Records the run and hands it to created before starting it, so both the test and the page
    // hold the run while its work is still under way. The content is prepared after the start has
    // been awaited, and the run is returned last.
    QCoro::Task<AppInvitationPagePort::Run> share(std::shared_ptr<AppSharingContent> content, Created created, std::function<bool()> current) override {
        auto operation = make(current);
        shared.push_back(operation);
        if (created) created(operation);
        const auto started = operation->start();
        co_await started;
        // With prepareContent left false the content is ignored, so the tests about the link and
        // the buttons run without a package or a parent screen.
        if (prepareContent && content) {
            // The port keeps every invitation it prepared content for, so it lives at least as
            // long as the port.
            invitations.push_back(hostedInvitation());
            // The callback holds the run weakly, so prepared content that keeps the callback does
            // not keep the run alive. A run that is gone answers false, just as one that is no
            // longer current does.
            const std::weak_ptr<transport::AppInvitationRun> weak = operation;
            auto preparing = content->prepare(invitations.back(), [weak] {
                const auto held = weak.lock();
                return held && held->current();
            });
            co_await preparing;
        }
        co_return operation;
    }
    // Records the link in its encoded form, so a test can compare it with the text that was typed.
    // The run is made and started as in share, but there is no content to prepare.
    QCoro::Task<AppInvitationPagePort::Run> join(AppInvitationQr link, Created created, std::function<bool()> current) override {
        joined.push_back(link.encode());
        auto operation = make(current);
        if (created) created(operation);
        const auto started = operation->start();
        co_await started;
        co_return operation;
    }
    // Ignores which run asks. The list is handed out as a copy, so a test that changes listed
    // later does not alter an answer already given.
    QCoro::Task<std::vector<std::string>> links(AppInvitationPagePort::Run) override {
        co_return std::vector<std::string>(listed);
    }
    // Three things must hold: there is a run, it is still current, and hostLive is set. Clearing
    // hostLive lets a test end the invitation from the transport's side while the run itself stays
    // open.
    bool live(const AppInvitationPagePort::Run& operation) override { return operation && operation->current() && hostLive; }
    std::optional<PeerProfile> contact(const AppInvitationPagePort::Run&) override { return added; }
    std::vector<std::shared_ptr<PeerConnectionRequest>> requests(const AppInvitationPagePort::Run&) override {
        return pending;
    }
    void copy(const QString& text) override { copies.push_back(text.toStdString()); }
    void showShort(const QString& text) override { shorts.push_back(text); }

    // Builds a run from four functions: the work, its release, an empty one, and the check whether
    // it is still wanted. A missing current function counts as still wanted, so make can be called
    // with an empty one. The release uses the port through a plain this, so the port must outlive
    // its runs.
    AppInvitationPagePort::Run make(std::function<bool()> current) {
        return std::make_shared<transport::AppInvitationRun>(
            []() -> QCoro::Task<transport::AppInvitationResult> {
                // The work finishes at once with a result over a null session; no connection is
                // made in these tests.
                co_return transport::AppInvitationResult(QPointer<SecureSession>());
            },
            [this](std::optional<transport::AppInvitationResult>) -> QCoro::Task<void> {
                ++releases;
                // The failure is thrown out of the release, where a close of the run meets it. The
                // flag is read at each release, so resetting it lets a later attempt on the same
                // run succeed.
                if (failRelease) throw StateError("Release failed");
                co_return;
            },
            [] {}, [current] { return !current || current(); });
    }

    // One link by default, so the page has something to draw. An empty list stands for a device
    // without a local address.
    std::vector<std::string> listed{inviteLink()};
    bool prepareContent = false;
    std::vector<std::shared_ptr<AppInvitation>> invitations;
    bool hostLive = true;
    bool failRelease = false;
    std::optional<PeerProfile> added;
    std::vector<std::shared_ptr<PeerConnectionRequest>> pending;
    // Strong references, so a test can still ask a run whether it closed after the page has let go
    // of it.
    std::vector<AppInvitationPagePort::Run> shared;
    std::vector<std::string> joined;
    std::vector<std::string> copies;
    std::vector<QString> shorts;
    int releases = 0;
};

// An in-person request through the invitation; the answers it was given.
std::shared_ptr<PeerConnectionRequest> inPersonRequest(std::vector<std::string>& answers, bool anonymous = false) {
    // The actions write into the caller's vector by reference, so that vector must live for as
    // long as a button of the request can still be pressed.
    PeerConnectionRequest::Fields fields;
    fields.name = "Ben";
    fields.code = "123456";
    fields.deviceId = "ben";
    fields.inPerson = true;
    fields.anonymous = anonymous;
    // Makes one action per name. The name is kept as a bare pointer, which is fine for the string
    // literals passed below because they last for the whole program.
    const auto answer = [&answers](const char* name) {
        return [&answers, name]() -> QCoro::Task<void> {
            answers.emplace_back(name);
            co_return;
        };
    };
    // Accept, reject and block are filled in; the last two actions stay empty, so a test must not
    // rely on them being recorded.
    return std::make_shared<PeerConnectionRequest>(
        std::move(fields), PeerConnectionRequest::Actions{answer("accept"), answer("reject"), answer("block"), {}, {}});
}

// A content that offers a package, the parent screen and the browser client.
std::function<std::shared_ptr<WebAppSharingContent>()> offeringContent(std::shared_ptr<AppSharingPackage> package) {
    // Each call of the returned function builds a new content, while all of them share the one
    // package. The package is captured by value, so it lives as long as the function does.
    return [package] {
        WebAppSharingContent::Sources sources;
        sources.copy = appInvitationWebCopy(test::englishTexts(), "en", false);
        sources.packageCopy = [](const AppSharingPackage& p) { return appSharingPackageCopy(test::englishTexts(), p); };
        sources.offlineClient = true;
        // The parent screen is the single byte 'p', so the test of the details can work out the
        // checksum it expects from the same byte.
        sources.parentScreen = [] { return std::optional<Bytes>(Bytes{'p'}); };
        // Hands over the ready package without reading a file and without asking the function it
        // is given whether the work is still wanted.
        sources.packageReader = [package](std::function<bool()>) -> QCoro::Task<std::shared_ptr<AppSharingPackage>> {
            co_return std::shared_ptr<AppSharingPackage>(package);
        };
        return std::make_shared<WebAppSharingContent>(std::move(sources));
    };
}

// A scan that answers a fixed text at once.
class AnsweredScan final : public QrDecodeJob {
public:
    // The result is completed in the constructor, so whoever awaits it finds the answer already
    // there, and running can answer false from the start.
    explicit AnsweredScan(std::optional<std::string> text) { m_result.complete(std::move(text)); }
    SharedResult<std::optional<std::string>> result() const override { return m_result; }
    QCoro::Task<void> cancel() override {
        // Cancelling changes nothing but the count, which lets a test see that a scan is cancelled
        // even after it has answered.
        ++cancels;
        co_return;
    }
    bool running() const override { return false; }
    int cancels = 0;

private:
    SharedResult<std::optional<std::string>> m_result;
};

// The QR code drawn on the page, read back from its pixels.
std::optional<std::string> readCode(QQuickItem& code) {
    // The grab covers the whole window in device pixels, while the item's place and size are in
    // logical units, so both are multiplied by the ratio. With a ratio of 2, an item at 50,100
    // with a side of 300 is cut out at 100,200 with a side of 600.
    QImage image = code.window()->grabWindow();
    const QPointF origin = code.mapToScene(QPointF(0, 0));
    const qreal ratio = image.devicePixelRatio();
    image = image
                .copy(QRect(QPoint(int(origin.x() * ratio), int(origin.y() * ratio)),
                            QSize(int(code.width() * ratio), int(code.height() * ratio))))
                .convertToFormat(QImage::Format_RGBA8888);
    // An item without a size leaves nothing to decode, which reads as no code and not as a failure
    // of the decoder.
    if (image.width() <= 0 || image.height() <= 0) return std::nullopt;
    // RGBA8888 takes four bytes a pixel, so rows carry no padding and the buffer is exactly width
    // times height times four: a 300 by 300 cut gives 360000 bytes.
    Bytes pixels(image.constBits(), image.constBits() + image.sizeInBytes());
    return decodeQrRgba(image.width(), image.height(), false, pixels);
}

// Each test gets its own scripted port and opens the page through show, unless it needs something
// set on the controller before loading or wants the page run by the navigator.
class AppInvitationPageTest : public test::ScreenFixture {
protected:
    void show(QSize size = {420, 900}) {
        // The previous controller outlives its page: the load drops the page first.
        auto next = std::make_unique<AppInvitationPageController>(port, test::englishTexts());
        load(moduleUrl("Sharing", "AppInvitationPage.qml"), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(next.get())}});
        controller = std::move(next);
        // Hosting starts with the page and runs as coroutines, so the link and the code are there
        // only after the screen has settled.
        settleScreen();
    }
    // Answers an empty string when no error is shown, so a test can compare with QString() for
    // silence without first asking whether the line exists.
    QString errorLine() const {
        return shows(QStringLiteral("app-invite-error")) ? textOf(QStringLiteral("app-invite-error")) : QString();
    }

    // Declared before the controller and therefore destroyed after it, so a run released while the
    // controller goes still finds its port.
    std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
    // Destroyed after the fixture dropped the window.
    std::unique_ptr<AppInvitationPageController> controller;
};

TEST_F(AppInvitationPageTest, OpeningHostsAtOnceAndTheCodeReadsBackAsTheLink) {
    show();
    // An assertion and not an expectation, because the rest of the test makes no sense if the page
    // did not host exactly once.
    ASSERT_EQ(port->shared.size(), 1u);
    EXPECT_EQ(controller->title(), QStringLiteral("Invite a friend"));
    ASSERT_TRUE(shows(QStringLiteral("app-invite-qr")));
    QQuickItem* code = item(QStringLiteral("app-invite-qr"));
    EXPECT_LE(code->height(), 320);
    // Compares the pixels with the link the port listed, so the link's way through the controller,
    // the drawing and the scaling is checked in one step. The size is printed because a code drawn
    // too small is a likely reason for a failed read.
    EXPECT_EQ(readCode(*code), std::optional<std::string>(port->listed.front()))
        << code->width() << "x" << code->height();
    EXPECT_TRUE(shows(QStringLiteral("app-invite-copy")));
    EXPECT_FALSE(shows(QStringLiteral("app-invite-retry")));
    EXPECT_EQ(errorLine(), QString());

    tap(QStringLiteral("app-invite-copy"));
    settleScreen();
    // The port listed one link, so equality means that exactly this link was copied, and copied
    // once.
    EXPECT_EQ(port->copies, port->listed);
    EXPECT_EQ(port->shorts, std::vector<QString>{QStringLiteral("Invitation copied")}) << "as a snack bar";
}

TEST_F(AppInvitationPageTest, WithoutALocalAddressTheInvitationEndsAndRetryIsOffered) {
    // Must come before show, since the page asks for the links as soon as it hosts.
    port->listed.clear();
    show();
    EXPECT_FALSE(shows(QStringLiteral("app-invite-qr")));
    EXPECT_EQ(errorLine(), QStringLiteral("Connection unavailable. Check the local network and try again."));
    EXPECT_TRUE(shows(QStringLiteral("app-invite-stopped")));
    ASSERT_EQ(port->shared.size(), 1u);
    // A page with no link to show must also close its run, or it would go on hosting an invitation
    // that nobody can reach.
    EXPECT_TRUE(port->shared.front()->isClosed());

    port->listed = {inviteLink()};
    tap(QStringLiteral("app-invite-retry"));
    settleScreen();
    // Retry makes a second run; the first one is closed and is not started again.
    EXPECT_EQ(port->shared.size(), 2u);
    EXPECT_TRUE(shows(QStringLiteral("app-invite-qr")));
    EXPECT_EQ(errorLine(), QString());
}

TEST_F(AppInvitationPageTest, ReadingEndsTheInvitationAndJoinWaitsForAValidLink) {
    show();
    // A copy of the shared pointer, so the hosted run can be asked about its end after the page
    // has moved on to reading.
    const AppInvitationPagePort::Run hosted = port->shared.front();
    tap(QStringLiteral("app-invite-read"));
    settleScreen();
    EXPECT_TRUE(hosted->isClosed());
    EXPECT_EQ(controller->title(), QStringLiteral("Read an invitation"));
    EXPECT_FALSE(shows(QStringLiteral("app-invite-qr")));
    EXPECT_FALSE(item(QStringLiteral("app-invite-join"))->isEnabled());

    // The path looks like an invitation, yet the text does not decode as one. The page must say so
    // and keep Join disabled.
    typeInto(QStringLiteral("app-invite-input"), QStringLiteral("http://example.org/ulvox/invite/x"));
    settleScreen();
    EXPECT_EQ(errorLine(), QStringLiteral("Invitation not recognized or expired. Ask for a new code."));
    EXPECT_FALSE(item(QStringLiteral("app-invite-join"))->isEnabled());
    // An empty field is not a mistake: clearing the text must also clear the error left by the bad
    // link.
    controller->editLink(QString());
    settleScreen();
    EXPECT_EQ(errorLine(), QString());

    // Another origin than the default one, so the joined link cannot be mistaken for the link the
    // page hosted.
    const std::string link = inviteLink("http://127.0.0.3:45000");
    typeInto(QStringLiteral("app-invite-input"), QString::fromStdString(link));
    settleScreen();
    ASSERT_TRUE(item(QStringLiteral("app-invite-join"))->isEnabled());
    tap(QStringLiteral("app-invite-join"));
    settleScreen();
    // The port records the link after it was decoded and encoded again, so equality also shows
    // that nothing was lost on the way.
    EXPECT_EQ(port->joined, std::vector<std::string>{link});
}

TEST_F(AppInvitationPageTest, APictureFillsTheLinkButJoinsNothingAndACancelIsSilent) {
    show();
    // The reader's functions refer to these three locals, so the test steers the next pick and
    // scan by assigning to them. The reader may therefore be used only while this test's body
    // runs.
    std::optional<QString> picked;
    std::optional<std::string> text;
    std::vector<std::shared_ptr<AnsweredScan>> scans;
    InvitationPictureReader reader;
    reader.pick = [&picked](InvitationPictureSource) -> QCoro::Task<std::optional<QString>> {
        co_return std::optional<QString>(picked);
    };
    reader.scan = [&](QString) {
        // The test keeps every scan, so its cancel count can be read after the page has finished
        // with it.
        auto scan = std::make_shared<AnsweredScan>(text);
        scans.push_back(scan);
        return scan;
    };
    controller->setPictureReader(reader);
    tap(QStringLiteral("app-invite-read"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("app-invite-gallery")));

    // Cancelled: nothing scanned, nothing said.
    tap(QStringLiteral("app-invite-gallery"));
    settleScreen();
    EXPECT_TRUE(scans.empty());
    EXPECT_EQ(errorLine(), QString());

    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool valid;
    };
    const std::string link = inviteLink("http://127.0.0.3:45000");
    // The valid link must stay last: the checks after the loop need it still in the field, with
    // Join enabled.
    const std::vector<Case> cases = {
        {"no code", std::nullopt, false},
        {"another text", std::string("https://example.org"), false},
        {"an invitation", link, true},
    };
    picked = QStringLiteral("/pictures/code.png");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        text = c.text;
        // Clears the text and the error of the case before, so an error seen below belongs to this
        // picture.
        controller->editLink(QString());
        tap(QStringLiteral("app-invite-camera"));
        settleScreen();
        // The scan had already answered, and the page must still cancel it, exactly once, whatever
        // the picture held.
        EXPECT_EQ(scans.back()->cancels, 1);
        EXPECT_EQ(errorLine().isEmpty(), c.valid);
        // A text that is no invitation is reported but not put into the field, which stays empty
        // as it was set above.
        EXPECT_EQ(controller->linkText(), c.valid ? QString::fromStdString(link) : QString());
    }
    EXPECT_TRUE(port->joined.empty());
    EXPECT_TRUE(item(QStringLiteral("app-invite-join"))->isEnabled());
}

TEST_F(AppInvitationPageTest, CopyingAfterTheInvitationEndedCopiesNothing) {
    show();
    // The page is not told; it has to find out by asking live when the copy is made. Calling the
    // controller directly keeps the check free of what the page still shows.
    port->hostLive = false;
    controller->copy();
    settleScreen();
    EXPECT_TRUE(port->copies.empty());
    EXPECT_TRUE(port->shorts.empty());
}

TEST_F(AppInvitationPageTest, AnAddedContactOrPendingRequestsAsCardsReplaceTheCode) {
    show();
    std::vector<std::string> answers;
    port->pending = {inPersonRequest(answers)};
    // The scripted port announces no changes, so the test asks for the refresh that makes the page
    // read the pending requests.
    controller->refresh();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("app-invite-qr")));
    EXPECT_FALSE(shows(QStringLiteral("app-invite-read")));
    EXPECT_TRUE(shows(QStringLiteral("app-invite-close")));
    ASSERT_TRUE(shows(QStringLiteral("pairingCard")));
    EXPECT_FALSE(shows(QStringLiteral("app-invite-added-icon")));
    EXPECT_TRUE(textOf(QStringLiteral("pairingTitle")).contains(QStringLiteral("Ben")));
    EXPECT_EQ(textOf(QStringLiteral("pairingExplanation")),
              QStringLiteral("Read the code on both devices, side by side. Confirm only if all six digits match."));
    tap(QStringLiteral("pairing-chat"));
    settleScreen();
    // One tap gives one answer. A reject or a block recorded beside it would fail the comparison
    // too.
    EXPECT_EQ(answers, std::vector<std::string>{"accept"});

    PeerProfile ben;
    ben.id = "ben";
    ben.name = "Ben";
    // The request is left pending on purpose, so this also checks the precedence: an added contact
    // wins over a card that is still listed.
    port->added = ben;
    controller->refresh();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("pairingCard"))) << "the contact alone shows";
    EXPECT_TRUE(shows(QStringLiteral("app-invite-added-icon"))) << "the tick above the title";
    EXPECT_EQ(item(QStringLiteral("app-invite-added-icon"))->property("name").toString(), QStringLiteral("check_circle"));
    EXPECT_EQ(textOf(QStringLiteral("app-invite-added")), QStringLiteral("Contact added"));
    EXPECT_EQ(textOf(QStringLiteral("app-invite-contact")), QStringLiteral("Ben"));
    EXPECT_EQ(item(QStringLiteral("app-invite-contact"))->property("textFormat").toInt(), int(Qt::PlainText))
        << "a name the peer chose is never read as markup";
    EXPECT_FALSE(shows(QStringLiteral("app-invite-close")));
    EXPECT_TRUE(shows(QStringLiteral("app-invite-done")));
}

TEST_F(AppInvitationPageTest, CopyingGivesTheSelectionClickOnlyWhileTheInvitationRuns) {
    show();
    // The counter is shared by the whole process, so clicks from other tests must be cleared
    // before counting.
    HapticFeedback::shared().resetCount();
    tap(QStringLiteral("app-invite-copy"));
    settleScreen();
    EXPECT_EQ(HapticFeedback::shared().selections(), 1);
    port->hostLive = false;
    controller->copy();
    settleScreen();
    // Still the one click from the tap: a copy that is refused must not feel like one that worked.
    EXPECT_EQ(HapticFeedback::shared().selections(), 1);
}

// What the content serves shows under the code: the package's details, the
// parent screen's checksum and the browser client's paragraph.
TEST_F(AppInvitationPageTest, TheContentsPackageParentScreenAndBrowserClientShowUnderTheCode) {
    // The package asks this flag through its last argument whenever its validity is checked, so
    // changing the variable withdraws the package without building another.
    bool offered = true;
    auto package = std::make_shared<AppSharingPackage>("3.2", 320, Bytes(32, 0x0f), Bytes(32, 0xf0), 2048,
                                                       AppSharingPackage::Open(), [&offered] { return offered; });
    controller = nullptr;
    auto next = std::make_unique<AppInvitationPageController>(port, test::englishTexts());
    // The content maker has to be set before the page loads, because loading hosts at once. That
    // is why this test does not use show.
    next->setContentMaker(offeringContent(package));
    port->prepareContent = true;
    load(moduleUrl("Sharing", "AppInvitationPage.qml"), {420, 1400},
         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(next.get())}});
    controller = std::move(next);
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("app-invite-qr")));
    ASSERT_TRUE(shows(QStringLiteral("app-share-package-details")));
    const QVariantList rows = controller->packageRows();
    ASSERT_EQ(rows.size(), 4);
    // The first row joins the version's name and number: "3.2" and 320 become "3.2 (320)".
    EXPECT_EQ(rows[0].toMap().value(QStringLiteral("value")).toString(), QStringLiteral("3.2 (320)"));
    // The two digests are given different bytes, 0x0f and 0xf0, so rows that swapped them would
    // fail here. This one prints as "0f" repeated 32 times.
    EXPECT_EQ(rows[2].toMap().value(QStringLiteral("value")).toString(),
              QString::fromStdString(hexEncode(Bytes(32, 0x0f))));
    // The row flagged ltr must keep its direction in a right-to-left language, while the flag is
    // off for row 1.
    EXPECT_EQ(rows[3].toMap().value(QStringLiteral("ltr")).toBool(), true);
    EXPECT_EQ(rows[1].toMap().value(QStringLiteral("ltr")).toBool(), false);
    ASSERT_TRUE(shows(QStringLiteral("app-share-parent")));
    tap(QStringLiteral("app-share-parent-header"));
    settleScreen();
    // The expected value is computed from the byte that offeringContent serves as its parent
    // screen.
    EXPECT_EQ(textOf(QStringLiteral("app-share-parent-checksum")),
              QString::fromStdString(hexEncode(crypto::sha256(Bytes{'p'}))));
    // The section starts folded, so its header is tapped before its contents are looked for.
    tap(QStringLiteral("app-invite-link-section-header"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("app-invite-browser")));
    EXPECT_TRUE(shows(QStringLiteral("app-invite-link")));

    // A package that is no longer valid takes its details away.
    offered = false;
    // The flag is read again on refresh. The parent screen does not depend on the package and has
    // to stay.
    controller->refresh();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("app-share-package-details")));
    EXPECT_TRUE(shows(QStringLiteral("app-share-parent")));
}

// The production picker: a file dialog over the page's window that answers
// the chosen local file, and nothing when cancelled or asked for a camera.
TEST_F(AppInvitationPageTest, ThePicturePickerAnswersTheChosenFileOrNothing) {
    show();
    QuickPicturePicker picker;
    const QPointer<QObject> view = item(QStringLiteral("appInvitationPage"));
    test::TemporaryFolder folder;
    const QString picture = QString::fromStdString((folder.path() / "code.png").string());
    // The content is no real picture, since the picker answers a path and does not decode. The
    // unnamed stream closes at the end of the statement, so the file is complete before it is
    // chosen.
    std::ofstream(picture.toStdString()) << "png";
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        // The outer optional tells whether the picker has answered at all, the inner one what it
        // answered. A cancelled dialog is thus a set outer value holding nothing, unlike a pick
        // that still waits.
        std::optional<std::optional<QString>> answer;
        // The coroutine takes its pointers as parameters because those are copied into its frame,
        // whereas captures would live in the lambda object. The picker and the answer must outlive
        // the task.
        auto picking = [](QuickPicturePicker* on, QPointer<QObject> at,
                          std::optional<std::optional<QString>>* into) -> QCoro::Task<void> {
            auto asked = on->pick(std::move(at));
            *into = co_await asked;
        };
        // The task runs up to its first wait at once, and settling the screen then lets the dialog
        // appear while the pick is pending.
        auto running = picking(&picker, view, &answer);
        settleScreen();
        QObject* dialog = picker.openDialog();
        ASSERT_NE(dialog, nullptr) << "the dialog opened";
        if (accept) {
            // The file is set first, because the picker reads it when the dialog reports that it
            // was accepted. Invoking the signal replaces a click in the dialog.
            dialog->setProperty("selectedFile", QUrl::fromLocalFile(picture));
            QMetaObject::invokeMethod(dialog, "accepted");
        } else {
            QMetaObject::invokeMethod(dialog, "rejected");
        }
        test::runTask(std::move(running));
        ASSERT_TRUE(answer.has_value());
        // The answer is a plain local path and not the file URL that was set on the dialog.
        EXPECT_EQ(*answer, accept ? std::optional<QString>(picture) : std::nullopt);
        // The dialog must be gone after each answer, so the second round cannot pick up the first
        // round's dialog.
        EXPECT_EQ(picker.openDialog(), nullptr);
    }
    // Without a window to open over, nothing is asked.
    EXPECT_EQ(test::runTask(picker.pick(QPointer<QObject>())), std::nullopt);
}

TEST_F(AppInvitationPageTest, WithoutACameraOnlyTheFilesAreOffered) {
    show();
    InvitationPictureReader reader;
    reader.pick = [](InvitationPictureSource) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    reader.scan = [](QString) { return std::shared_ptr<QrDecodeJob>(); };
    // The picture test leaves this flag at its default and taps the camera button, so here it is
    // the flag that hides the button.
    reader.camera = false;
    controller->setPictureReader(reader);
    tap(QStringLiteral("app-invite-read"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("app-invite-gallery")));
    EXPECT_FALSE(shows(QStringLiteral("app-invite-camera")));
}

TEST_F(AppInvitationPageTest, LeavingClosesFirstAndAFailedCloseKeepsThePage) {
    show();
    QSignalSpy leaving(controller.get(), &AppInvitationPageController::leaveRequested);
    // Set after show, so hosting succeeds and the failure strikes when the page closes its run.
    port->failRelease = true;
    tap(QStringLiteral("app-invite-close"));
    settleScreen();
    EXPECT_EQ(leaving.count(), 0);
    // A close that failed must not count as closed, or the second tap below would have nothing
    // left to end.
    EXPECT_FALSE(controller->closed());
    EXPECT_EQ(errorLine(), QStringLiteral("Connection unavailable. Check the local network and try again."));

    // Trying again closes what is left and leaves.
    port->failRelease = false;
    tap(QStringLiteral("app-invite-close"));
    settleScreen();
    EXPECT_EQ(leaving.count(), 1);
    EXPECT_TRUE(controller->closed());
    EXPECT_TRUE(port->shared.front()->isEnded());
}

// The page as the navigator's screen, closed by Back with the
// application's animated pop: its work ends, and the controller stays until
// the page has gone (it once went as the transition started, while the
// page's bindings still read it). When the navigator goes from under the
// page instead, the screen ends at once.
TEST_F(AppInvitationPageTest, ThePagesScreenEndsItsWorkAndItsControllerGoesWithThePage) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "back" : "navigator unmounted");
        loadAnimatedRoot({420, 900});
        // A page below gives Back something to return to when it pops the invitation.
        ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                     {{QStringLiteral("pageName"), QStringLiteral("Home")}}));
        // Both rounds use the same port, so the runs of the first are dropped to let the count
        // below speak for this round alone.
        port->shared.clear();
        // The function is mutable because it moves the controller into the screen, so it can be
        // run just once. From then on the screen owns the controller, and the fixture's own
        // pointer stays empty.
        navigator().startScreen(
            [on = &navigator(), made = std::make_unique<AppInvitationPageController>(port, test::englishTexts())]() mutable {
                return showAppInvitationPage(*on, std::move(made));
            });
        // Real frames are stepped here, since the push is animated and has to finish before the
        // page is closed.
        stepFrames(40);
        ASSERT_EQ(port->shared.size(), 1u);
        if (back) {
            const ClosingSeen seen =
                closeSeen(QStringLiteral("appInvitationPage"), [this] { EXPECT_TRUE(navigator().handleBack()); });
            EXPECT_TRUE(seen.viewGone) << "the page was destroyed once its pop ended";
            EXPECT_TRUE(seen.controllerGone) << "the controller went with its page";
            EXPECT_EQ(seen.framesWithoutController, 0);
            EXPECT_EQ(seen.typeErrors, std::vector<std::string>{});
            EXPECT_TRUE(port->shared.front()->isClosed()) << "the page's work ended";
        } else {
            navigator().setMounted(false);
        }
        // However the page ended, no screen may be left waiting in the navigator.
        EXPECT_EQ(navigator().runningScreens(), 0u);
    }
}

// As the navigator's screen: the block question a pairing card opens is the
// page's own dialog and keeps the invitation; another page over it ends it.
TEST_F(AppInvitationPageTest, ACardsDialogKeepsTheInvitationAndAnotherPageEndsIt) {
    loadAnimatedRoot({420, 900});
    ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                 {{QStringLiteral("pageName"), QStringLiteral("Home")}}));
    auto made = std::make_unique<AppInvitationPageController>(port, test::englishTexts());
    // A plain pointer taken before ownership moves into the screen. It is good for as long as that
    // screen's page exists, also while another page lies over it.
    AppInvitationPageController* page = made.get();
    navigator().startScreen([on = &navigator(), made = std::move(made)]() mutable {
        return showAppInvitationPage(*on, std::move(made));
    });
    stepFrames(40);
    ASSERT_EQ(port->shared.size(), 1u);
    std::vector<std::string> answers;
    // The request is anonymous, and its card has to offer the block button that is tapped below.
    port->pending = {inPersonRequest(answers, true)};
    page->refresh();
    stepFrames(10);
    ASSERT_TRUE(shows(QStringLiteral("pairing-block")));
    tap(QStringLiteral("pairing-block"));
    stepFrames(40);
    const auto dialog = navigator().currentRoute();
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(navigator().kindOf(*dialog), std::optional<RouteKind>(RouteKind::dialog));
    // Ownership of the route is what tells this dialog from a foreign screen; without it the page
    // would take its own question for a covering one and close.
    EXPECT_TRUE(page->ownsRoute(*dialog));
    EXPECT_FALSE(page->closed()) << "the card's own dialog keeps the page wanted";
    EXPECT_FALSE(port->shared.front()->isClosed());
    // The dialog is popped without answering it, so what follows depends on the dialog going away
    // and not on a block.
    ASSERT_TRUE(navigator().popRoute(*dialog));
    stepFrames(40);
    EXPECT_FALSE(page->closed());

    // This route does not belong to the page, so the same kind of covering now ends the
    // invitation.
    ASSERT_TRUE(navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                 {{QStringLiteral("pageName"), QStringLiteral("Other")}}));
    stepFrames(40);
    EXPECT_TRUE(page->closed());
    EXPECT_TRUE(port->shared.front()->isClosed());
    // Unmounting ends the screens still running while the test's locals, which the request refers
    // to, are alive.
    navigator().setMounted(false);
}

TEST_F(AppInvitationPageTest, ACoveringScreenEndsTheWorkAndTheButtonsDoNothingAfter) {
    show();
    controller->setCovered(true);
    settleScreen();
    EXPECT_TRUE(controller->closed());
    EXPECT_TRUE(port->shared.front()->isClosed());
    // Uncovering must not bring the page back: the retry tap, share and read that follow all have
    // to leave the count at one run.
    controller->setCovered(false);
    tap(QStringLiteral("app-invite-retry"));
    controller->share();
    controller->read();
    settleScreen();
    EXPECT_EQ(port->shared.size(), 1u);
    EXPECT_FALSE(controller->reading());
}

TEST_F(AppInvitationPageTest, ScreenshotAppInvitationPageWithPackageAndParentScreen) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        controller = nullptr;
        auto next = std::make_unique<AppInvitationPageController>(port, test::englishTexts());
        // A size of 25'000'000 bytes gives the picture a package of realistic length, and without
        // a validity function it needs no flag to stay alive.
        next->setContentMaker(offeringContent(std::make_shared<AppSharingPackage>(
            "3.2", 320, Bytes(32, 0x0f), Bytes(32, 0xf0), 25'000'000, AppSharingPackage::Open())));
        port->prepareContent = true;
        // The width follows the look, but the height is fixed at 1500 to leave room for all three
        // opened sections.
        load(moduleUrl("Sharing", "AppInvitationPage.qml"), {look.size.width(), 1500},
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(next.get())}});
        controller = std::move(next);
        settleScreen();
        for (const char* section : {"app-share-package-details-header", "app-share-parent-header",
                                    "app-invite-link-section-header"}) {
            tap(QString::fromLatin1(section));
            // Settles after every tap, because a section that opens can move the header to be
            // tapped next.
            settleScreen();
        }
        saveScreenshot(QStringLiteral("app_invitation_package_") + QString::fromLatin1(look.name));
    }
}

TEST_F(AppInvitationPageTest, ScreenshotAppInvitationPage) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString suffix = u'_' + QString::fromLatin1(look.name);
        port->listed = {inviteLink()};
        show(look.size);
        tap(QStringLiteral("app-invite-link-section-header"));
        settleScreen();
        saveScreenshot(QStringLiteral("app_invitation_sharing") + suffix);
        std::vector<std::string> answers;
        port->pending = {inPersonRequest(answers)};
        controller->refresh();
        settleScreen();
        saveScreenshot(QStringLiteral("app_invitation_request") + suffix);
        // Cleared before the reading picture, where the card would otherwise take the page's
        // place, and before this round's answers go out of scope.
        port->pending.clear();
        controller->refresh();
        controller->read();
        settleScreen();
        // A text that cannot be read as an invitation, so the picture shows the field together
        // with its error.
        controller->editLink(QStringLiteral("not an invitation"));
        settleScreen();
        saveScreenshot(QStringLiteral("app_invitation_reading") + suffix);
    }
}

}  // namespace
}  // namespace ulvox
