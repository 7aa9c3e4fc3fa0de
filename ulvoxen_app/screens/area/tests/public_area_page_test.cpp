// The public area page over a fake area: the restricted page, a hidden post
// leaving the list (also as the post asked for, scrolled to once), the
// confirmations of publishing, the length bound, the router's refusals, the
// text typed during a publication, the reach change that drops an express
// post, the card actions, the report dialog and the publish options' public
// live video.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QQuickItem>
#include <QSignalSpy>

#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/bubbles/sos_end.h"
#include "ulvoxen_app/screens/live_video/live_video_screen_port.h"
#include "ulvox_protocol/groups/express_message.h"
#include "ulvoxen_app/screens/area/content_report_controller.h"
#include "ulvoxen_app/screens/area/public_area_controller.h"
#include "ulvoxen_app/screens/area/tests/area_fakes.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {
namespace {

// The conversations opened, by device id.
class OpenedConversations final : public ConversationScreens {
public:
    // Records the device and returns no result, so the caller has nothing to wait for.
    std::optional<SharedResult<QVariant>> openConversation(const Device& device) override {
        opened.push_back(device.id);
        return std::nullopt;
    }
    std::vector<std::string> opened;
};

// Counts the live video screens asked for; none opens (no surface).
class CountedLiveVideoScreens final : public LiveVideoScreenPort {
public:
    std::shared_ptr<LiveVideoSurface> makeSurface() override {
        ++asked;
        // The request is counted before null is returned, so tests can tell "asked, but no
        // surface" from "never asked".
        return nullptr;
    }
    bool liveVideoContact(const std::string&) override { return false; }
    std::optional<transport::PrivateLiveVideoOffer> privateOffer(const std::string&) override { return std::nullopt; }
    bool canOpenGroupLiveVideo(const std::string&) override { return false; }
    std::vector<transport::GroupLiveVideoOffer> groupOffers(const std::string&) override { return {}; }
    // Always allowed on this side; the tests switch liveVideoAllowed on the fake area instead, so
    // a refusal comes from there.
    bool publicLiveVideoAllowed() override { return true; }
    bool canPublishPublicLiveVideo() override { return true; }
    QCoro::Task<std::vector<transport::NearbyLiveVideo>> nearbyLiveVideos(Check) override { co_return {}; }
    QCoro::Task<void> blockAreaAuthor(std::string) override { co_return; }
    QCoro::Task<void> report(transport::NearbyLiveVideo) override { co_return; }
    std::shared_ptr<void> watch(std::function<void()>) override { return nullptr; }
    QImage frameOf(const LocalVideoRenderer&) override { return {}; }
    int asked = 0;
};

class PublicAreaPageTest : public test::ScreenFixture {
protected:
    // An adult who accepted the terms; `acknowledged` the public notice.
    void start(bool acknowledged = false) {
        services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
        // Without an acknowledgement the key is left out altogether, as on a device where the
        // notice was never answered, instead of being stored as false.
        if (acknowledged) services.preferences.stored.emplace(kPublicNoticeKey, true);
        services.storedBirthDate() = "2000-01-01";
        run(services.preferences.reload());
        graph().registerService<AreaScreensTransport>(area);
        services.registerOn(graph(), timers);
        settle();
        // A fatal assertion returns from the function it stands in, so it needs a void function
        // and does not end the calling test by itself.
        ASSERT_TRUE(services.login->canCommunicate());
    }
    // Returns the controller the loaded page exposes, or null when the page fails to load or the
    // property holds another type, which is why callers assert on it first. The controller comes
    // from the page and is not the test's to delete.
    PublicAreaController* open(QSize size = {360, 640}) {
        QQuickItem* shown = load(moduleUrl("Area", "PublicAreaPage.qml"), size);
        if (shown == nullptr) return nullptr;
        return qvariant_cast<PublicAreaController*>(shown->property("controller"));
    }
    static QStringList ids(PublicAreaController& page) {
        QStringList shown;
        for (const QVariantMap& row : page.posts()->rows()) shown << row.value(QStringLiteral("id")).toString();
        return shown;
    }
    // Looks the index up anew on each call and returns a copy, so call it again after a refresh; a
    // row kept from before does not change.
    static QVariantMap row(PublicAreaController& page, const char* id) {
        return page.posts()->get(page.posts()->indexOf(QString::fromLatin1(id)));
    }
    // Hides through the community service, without the report dialog, and waits for the result, so
    // the id is already hidden when this returns.
    void hide(const char* id) {
        ReportedContent content;
        content.id = id;
        run(test::awaitResult(services.community->report(content, "area", std::nullopt)));
    }

    std::string lastMessage() const { return messages.empty() ? std::string("none") : messages.back(); }

    std::shared_ptr<test::FakeAreaTransport> area = std::make_shared<test::FakeAreaTransport>();
    test::FirstRunServices services;
};

TEST_F(PublicAreaPageTest, ARestrictedProfileSeesAlertsOnlyAndNothingToPublishWith) {
    area->add("p1", "alias-a", "Rosa", "Water at the school");
    area->add("a1", "alias-b", "Ben", "Flood on the bridge").alert = true;
    area->restricted = true;
    start();
    // The restriction is set in two places: on the fake area before start(), and here in the
    // contact access service. The explicit refresh() below makes the page read again with both in
    // force.
    run(test::awaitResult(services.contacts->setRestricted(true)));
    settle();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    page->refresh();
    EXPECT_EQ(ids(*page), QStringList{QStringLiteral("a1")});
    EXPECT_TRUE(shows(QStringLiteral("area-in-person-hint")));
    // The names are streamed into the failure message, because a failure inside the loop would
    // otherwise not say which control was found.
    for (const char* absent : {"aid-filter", "area-invisible", "area-audience", "area-reach", "area-composer-row"}) {
        EXPECT_FALSE(shows(QString::fromLatin1(absent))) << absent;
    }
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(PublicAreaPageTest, AHiddenPostLeavesTheListAlsoWhenItWasAskedFor) {
    area->add("p1", "alias-a", "Rosa", "Water at the school");
    area->add("p2", "alias-b", "Ben", "Bread at the bakery");
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    QSignalSpy reveals(page, &PublicAreaController::reveal);
    // The post asked for does not exist yet, so there is nothing to scroll to and the request has
    // to be remembered.
    page->setPostId(QStringLiteral("p3"));
    EXPECT_EQ(reveals.count(), 0);
    // Shown later: the page scrolls to it once.
    area->add("p3", "alias-c", "Ada", "Shelter open");
    // The first refresh finds the post and scrolls to it; the second must not scroll again, or the
    // reader would be pulled back on every update.
    page->refresh();
    page->refresh();
    ASSERT_EQ(reveals.count(), 1);
    // The signal carries the zero-based row: "p1" is 0, "p2" is 1 and "p3" is 2.
    EXPECT_EQ(reveals.at(0).at(0).toInt(), 2);
    // Attached after the list is filled, so the count covers the hiding alone. One removal is
    // expected, and no further reveal although the post was the one asked for.
    QSignalSpy removed(page->posts(), &QAbstractItemModel::rowsRemoved);
    hide("p3");
    EXPECT_EQ(ids(*page), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(reveals.count(), 1);
}

TEST_F(PublicAreaPageTest, OneNewPostIsOneInsert) {
    area->add("p1", "alias-a", "Rosa", "One");
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    // The spies start after the first fill. One insert with no changed rows and no reset means the
    // existing card is left alone; a reset would make the view build all of its cards again.
    QSignalSpy inserted(page->posts(), &QAbstractItemModel::rowsInserted);
    QSignalSpy changedRows(page->posts(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(page->posts(), &QAbstractItemModel::modelReset);
    area->add("p2", "alias-a", "Rosa", "Two");
    page->refresh();
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(changedRows.count(), 0);
    EXPECT_EQ(reset.count(), 0);
}

TEST_F(PublicAreaPageTest, APageBackOnScreenReadsTheAreaAtOnce) {
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    page->setActive(false);
    area->add("p1", "alias-a", "Rosa", "Arrived while away");
    // Nothing is read while the page is inactive, even though the area already holds the post.
    EXPECT_EQ(page->posts()->count(), 0);
    // No refresh() or settle() follows, so setActive(true) has to read the area before it returns.
    page->setActive(true);
    EXPECT_EQ(ids(*page), QStringList{QStringLiteral("p1")});
}

TEST_F(PublicAreaPageTest, AFlaggedPostCollapsesUntilShownAgainAndAFlaggedAlertNever) {
    area->add("p1", "alias-a", "Rosa", "Spam");
    area->add("a1", "alias-b", "Ben", "Flood").alert = true;
    // Both are flagged, but only the ordinary post collapses. The alert keeps its text on screen
    // and merely carries the flag, so a warning cannot be folded away by flags.
    area->flagged = {"p1", "a1"};
    start();
    PublicAreaController* page = open({360, 1200});
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(row(*page, "p1").value(QStringLiteral("collapsed")).toBool());
    EXPECT_FALSE(row(*page, "a1").value(QStringLiteral("collapsed")).toBool());
    EXPECT_TRUE(row(*page, "a1").value(QStringLiteral("flagged")).toBool());
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("area-show-again-p1")));
    EXPECT_FALSE(shows(QStringLiteral("area-text-p1")));
    EXPECT_TRUE(shows(QStringLiteral("area-text-a1")));
    tap(QStringLiteral("area-show-again-p1"));
    // The refresh rebuilds the rows from an area that still flags the post, so the reader's choice
    // must be kept outside the row.
    page->refresh();
    EXPECT_FALSE(row(*page, "p1").value(QStringLiteral("collapsed")).toBool());
    EXPECT_TRUE(shows(QStringLiteral("area-text-p1")));
}

TEST_F(PublicAreaPageTest, TheFirstPostIsConfirmedAndAlertsEveryTime) {
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    // send() only opens the dialog while the public notice is not acknowledged; the text goes out
    // from answerConfirmation(true).
    page->send(QStringLiteral("Hello"));
    ASSERT_TRUE(page->confirming());
    EXPECT_EQ(page->confirmTitle().toStdString(), "Around me");
    page->answerConfirmation(false);
    settle();
    EXPECT_TRUE(area->publications.empty());
    // A refusal also has to release the page, or the next send() would find it still busy.
    EXPECT_FALSE(page->busy());

    page->send(QStringLiteral("Hello"));
    page->answerConfirmation(true);
    settle();
    EXPECT_EQ(area->publications, std::vector<std::string>{"Hello"});
    // Agreeing to the first post is what stores the acknowledgement, and the next ordinary post
    // relies on it to go out without a question.
    EXPECT_TRUE(services.community->publicNoticeAcknowledged.value());
    // Later ones publish at once.
    page->send(QStringLiteral("Again"));
    settle();
    EXPECT_FALSE(page->confirming());
    EXPECT_EQ(area->publications.size(), 2U);
    // An alert asks every time, with the alert notice.
    page->sendAlert(QStringLiteral("Flood"));
    ASSERT_TRUE(page->confirming());
    EXPECT_EQ(page->confirmTitle().toStdString(), "Alert · whole area");
    EXPECT_TRUE(page->confirmText().startsWith(u"This public alert may be highlighted"));
    page->answerConfirmation(true);
    settle();
    EXPECT_EQ(area->publications.size(), 3U);
    // Text made of spaces alone does not enable the alert.
    EXPECT_FALSE(page->alertEnabled(QStringLiteral("   ")));
}

TEST_F(PublicAreaPageTest, ExpressPostsSkipTheConfirmationAndAReachChangeDropsThem) {
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    const int reach = page->reach();
    page->setReach(2);
    // The third argument is the reach the phrase was chosen under. It was read before setReach(2)
    // and no longer matches, so the phrase is dropped instead of going to an audience the sender
    // did not pick.
    page->sendExpress(QStringLiteral("I'm safe"), 3, reach);
    settle();
    EXPECT_TRUE(area->publications.empty());
    page->sendExpress(QStringLiteral("I'm safe"), 3, page->reach());
    settle();
    EXPECT_FALSE(page->confirming());
    EXPECT_EQ(area->publications, std::vector<std::string>{"I'm safe"});
    // A direct express post counts as the acknowledgement, although no dialog was shown. The
    // express picker behaves differently while the notice is open: it asks first.
    EXPECT_TRUE(services.community->publicNoticeAcknowledged.value());
}

TEST_F(PublicAreaPageTest, TheLengthBoundAndTheRoutersRefusals) {
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    // The letter is one byte in UTF-8, so 2,049 letters are one byte over the limit and 2,048
    // exactly fill it. A text with accents or emoji reaches the limit with fewer characters.
    page->send(QString(2049, QLatin1Char('a')));
    settle();
    EXPECT_EQ(page->errorText().toStdString(), "Keep it short: maximum 2,048 UTF-8 bytes.");
    EXPECT_TRUE(area->publications.empty());
    page->send(QString(2048, QLatin1Char('a')));
    settle();
    EXPECT_EQ(area->publications.size(), 1U);
    // A post that goes through clears the error left by the one before it.
    EXPECT_TRUE(page->errorText().isEmpty());

    // Both refusals in this test are a StateError and differ only in their message, so the page
    // recognises this one by its text. The constant has to stay equal to what the transport
    // throws, or the reader gets the general error.
    area->publishFailure = std::make_exception_ptr(StateError(PublicAreaController::kRateLimited));
    page->send(QStringLiteral("Within fifteen seconds"));
    settle();
    EXPECT_EQ(page->errorText().toStdString(), "Please wait before posting again.");
    area->publishFailure = std::make_exception_ptr(StateError("Public posting unavailable"));
    page->send(QStringLiteral("Once more"));
    settle();
    EXPECT_EQ(page->errorText().toStdString(), "Something went wrong. Please try again.");
    EXPECT_FALSE(page->busy());
}

TEST_F(PublicAreaPageTest, TextTypedDuringAPublicationIsKept) {
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    // Holds the publication open, so that the test can type while it is under way.
    area->gate = SharedResult<void>();
    typeInto(QStringLiteral("area-composer"), QStringLiteral("First"));
    tap(QStringLiteral("area-send"));
    settle();
    EXPECT_TRUE(page->publishing());
    // The sent text stays in the field until the publication ends, so this is added to "First".
    // The published text was fixed when the button was pressed; the field now differs from it and
    // is therefore not cleared.
    typeInto(QStringLiteral("area-composer"), QStringLiteral(" and more"));
    area->gate.complete();
    settle();
    EXPECT_EQ(area->publications, std::vector<std::string>{"First"});
    EXPECT_EQ(item(QStringLiteral("area-composer"))->property("text").toString().toStdString(), "First and more");

    // Unchanged, it clears.
    area->gate = SharedResult<void>::completed();
    // "First and more" is still in the field from the part above and would otherwise be sent in
    // front of "Second".
    QMetaObject::invokeMethod(item(QStringLiteral("area-composer")), "clear");
    typeInto(QStringLiteral("area-composer"), QStringLiteral("Second"));
    tap(QStringLiteral("area-send"));
    settle();
    EXPECT_TRUE(item(QStringLiteral("area-composer"))->property("text").toString().isEmpty());
}

TEST_F(PublicAreaPageTest, TheReplyPathsOfAMutualAidPost) {
    AreaPost& need = area->add("n1", "alias-a", "Rosa", "Need water");
    need.aid = MutualAid{AidType::need, AidCategory::water};
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(row(*page, "n1").value(QStringLiteral("aidHeading")).toString().toStdString(), "Need · Water");
    // The author is not in the reachable set yet, so the card explains why the reply is disabled.
    // The change below reaches the row only through refresh().
    EXPECT_EQ(row(*page, "n1").value(QStringLiteral("replyHint")).toString().toStdString(),
              "This person is no longer in range. Try again when they are nearby.");
    EXPECT_FALSE(row(*page, "n1").value(QStringLiteral("replyEnabled")).toBool());

    area->reachable.insert("n1");
    page->refresh();
    EXPECT_TRUE(row(*page, "n1").value(QStringLiteral("replyEnabled")).toBool());
    page->reply(QStringLiteral("n1"));
    ASSERT_TRUE(page->confirming());
    EXPECT_EQ(page->confirmTitle().toStdString(), "Chat");
    // The request to the author is sent only after the confirmation; reply() alone opens the
    // dialog.
    page->answerConfirmation(true);
    settle();
    EXPECT_EQ(area->replies, std::vector<std::string>{"n1"});
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(lastMessage().find("Chat request sent to"), std::string::npos);

    // The author cannot be reached this time. The fake still records the attempt, which makes two
    // replies in all and explains the count checked further down.
    area->replyAnswer = false;
    page->reply(QStringLiteral("n1"));
    page->answerConfirmation(true);
    settle();
    EXPECT_EQ(lastMessage(), "|This contact is currently out of reach. Try again when they are nearby.");

    // A pending request from the author opens its pairing dialog, whose
    // answer is the request's own.
    std::vector<std::string> answers;
    // Builds an action that writes down its own name. The name is captured by value because the
    // action outlives the call that made it; the vector is captured by reference and lives until
    // the test ends.
    const auto answer = [&answers](const char* name) {
        return [&answers, name]() -> QCoro::Task<void> {
            answers.emplace_back(name);
            co_return;
        };
    };
    PeerConnectionRequest::Fields fields;
    fields.name = "Rosa";
    fields.code = "042137";
    // Only accepting and rejecting have an action here; the other three stay empty.
    const auto request = std::make_shared<PeerConnectionRequest>(
        fields, PeerConnectionRequest::Actions{answer("accept"), answer("reject"), {}, {}, {}});
    // The request has to be known in three places: the list of pending requests, the set of posts
    // with one pending, and the lookup from post to request. The assignment to the list further
    // down ends the request there alone, and that is enough to close the dialog.
    area->pendingRequests = std::vector<std::shared_ptr<PeerConnectionRequest>>{request};
    area->pending.insert("n1");
    area->requests["n1"] = request;
    page->refresh();
    EXPECT_EQ(row(*page, "n1").value(QStringLiteral("replyHint")).toString().toStdString(),
              "You can confirm their identity later by comparing a code.");
    // With a request pending, reply() leads to the pairing dialog and skips the confirmation, and
    // no further reply is sent.
    page->reply(QStringLiteral("n1"));
    settleScreen();
    EXPECT_FALSE(page->confirming());
    ASSERT_TRUE(shows(QStringLiteral("pairingDialog")));
    EXPECT_EQ(area->replies.size(), 2U) << "the dialog asks nothing of the area";
    // The request leaves the list as its flow ends: the dialog closes.
    area->pendingRequests = std::vector<std::shared_ptr<PeerConnectionRequest>>{};
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("pairingDialog")));
}

TEST_F(PublicAreaPageTest, AReportHidesAndATickedBoxMutes) {
    area->add("p1", "alias-a", "Rosa", "Spam");
    // A second post by the same author, to tell hiding from muting: after the report the reported
    // id leaves the list and this one stays, although the author is now muted.
    area->add("p2", "alias-a", "Rosa", "More spam");
    // Because the alias resolves to a contact, the report carries "contact-alias-a" and is not
    // anonymous. That contact id is also what the mute is stored under.
    area->resolved.insert("alias-a");
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    QSignalSpy asked(page, &PublicAreaController::reportRequested);
    page->act(QStringLiteral("p1"), QStringLiteral("report"));
    ASSERT_EQ(asked.count(), 1);
    const QVariantMap content = asked.at(0).at(0).toMap();
    EXPECT_EQ(content.value(QStringLiteral("authorId")).toString().toStdString(), "contact-alias-a");
    EXPECT_FALSE(content.value(QStringLiteral("anonymous")).toBool());

    // A failed flag still hides.
    area->flagFailure = true;
    ContentReportController report;
    report.attach(graph());
    report.setContent(content);
    report.setHideAuthor(true);
    QSignalSpy done(&report, &ContentReportController::done);
    report.submit();
    settle();
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(area->flags, std::vector<std::string>{"p1"});
    EXPECT_TRUE(services.community->isHidden("p1"));
    // Kept as a copy, to compare with the mutes after "Show again" has undone the hiding.
    const std::vector<std::string> muted = services.community->mutedAuthors.value();
    EXPECT_EQ(muted, std::vector<std::string>{"contact-alias-a"});
    EXPECT_EQ(ids(*page), QStringList{QStringLiteral("p2")});
    // The note stays, with "Show again", which brings the content back and
    // keeps the mute.
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("snackText")).toStdString(), "Content hidden on this device.");
    EXPECT_TRUE(screensRootOf(ui()).messenger().showsAction());
    screensRootOf(ui()).messenger().pressAction();
    settle();
    EXPECT_FALSE(services.community->isHidden("p1"));
    EXPECT_EQ(services.community->mutedAuthors.value(), muted);
    EXPECT_FALSE(screensRootOf(ui()).messenger().showsAction());
}

TEST_F(PublicAreaPageTest, ARefusedReportKeepsTheDialogWithTheGenericError) {
    start(true);
    ASSERT_NE(open(), nullptr);
    ContentReportController report;
    report.attach(graph());
    // An unknown kind makes the submission fail. The dialog stays because done is not emitted, and
    // busy is released so that the user can try again or leave.
    report.setContent({{QStringLiteral("id"), QStringLiteral("x")}, {QStringLiteral("kind"), QStringLiteral("bogus")}});
    QSignalSpy done(&report, &ContentReportController::done);
    report.submit();
    settle();
    EXPECT_EQ(done.count(), 0);
    EXPECT_FALSE(report.busy());
    EXPECT_EQ(lastMessage(), "|Something went wrong. Please try again.");
    EXPECT_FALSE(report.showText() == false);
    // A profile, unlike the content above, has no text for the dialog to show.
    report.setContent({{QStringLiteral("id"), QStringLiteral("profile:x")}, {QStringLiteral("kind"), QStringLiteral("profile")}});
    EXPECT_FALSE(report.showText());
}

TEST_F(PublicAreaPageTest, OnItsOwnThePageOffersSosAndTheCommunityPageEmbeddedNeither) {
    start(true);
    ASSERT_NE(open(), nullptr);
    EXPECT_TRUE(shows(QStringLiteral("area-sos")));
    tap(QStringLiteral("area-community"));
    settleScreen();
    ASSERT_FALSE(routes.empty());
    // The community page opens as a route of its own, hosted by a general page, so the route is
    // checked by that page's file name.
    EXPECT_NE(routes.back().find("HostedPage.qml"), std::string::npos) << routes.back();
    // Loaded again as part of another page, where the two entries are left out.
    load(moduleUrl("Area", "PublicAreaPage.qml"), {360, 640}, {{QStringLiteral("embedded"), true}});
    EXPECT_FALSE(shows(QStringLiteral("area-sos")));
    EXPECT_FALSE(shows(QStringLiteral("area-community")));
}

TEST_F(PublicAreaPageTest, TheSectionsStackOnANarrowScreenWithLargeTextAndTheBoardNeedsAnOpenProfile) {
    start(true);
    // On Messages the three segments fit a narrow phone's width; on People
    // the filters' 96 pixels join them, and they stack with the filters below.
    load(moduleUrl("Area", "AroundMePage.qml"), {360, 640}, {{QStringLiteral("section"), 1}});
    EXPECT_TRUE(shows(QStringLiteral("area-sections")));
    EXPECT_FALSE(shows(QStringLiteral("area-sections-vertical")));
    EXPECT_EQ(page()->property("sectionLabels").toList().size(), 3);
    // Without a section given, the page opens on People, the first one, so the filters take part
    // in the width.
    load(moduleUrl("Area", "AroundMePage.qml"), {360, 640});
    EXPECT_FALSE(shows(QStringLiteral("area-sections")));
    EXPECT_TRUE(shows(QStringLiteral("area-sections-vertical")));
    EXPECT_TRUE(shows(QStringLiteral("area-people-filter-column")));
    for (const ScreenshotLook& look : screenshotLooks()) {
        // Only the look with the enlarged text matters here; the others are skipped. It stays
        // applied for the rest of the test.
        if (std::string(look.name) != "scale2") continue;
        applyLook(look);
        load(moduleUrl("Area", "AroundMePage.qml"), {360, 640});
        EXPECT_FALSE(shows(QStringLiteral("area-sections")));
        EXPECT_TRUE(shows(QStringLiteral("area-sections-vertical")));
        // A wide landscape window never stacks them.
        load(moduleUrl("Area", "AroundMePage.qml"), {1280, 800});
        EXPECT_TRUE(shows(QStringLiteral("area-sections")));
    }
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    // A restricted profile has no board: a board chosen before shows People.
    load(moduleUrl("Area", "AroundMePage.qml"), {1280, 800}, {{QStringLiteral("section"), 2}});
    // Sections count from zero, so 2 is the board. Restricting the profile removes its label,
    // leaving two, and the shown section falls back to 0 while the page is open.
    EXPECT_EQ(page()->property("shownSection").toInt(), 2);
    run(test::awaitResult(services.contacts->setRestricted(true)));
    settle();
    EXPECT_EQ(page()->property("sectionLabels").toList().size(), 2);
    EXPECT_EQ(page()->property("shownSection").toInt(), 0);
}

TEST_F(PublicAreaPageTest, AConsentedContactsNeedOpensTheirConversation) {
    AreaPost& need = area->add("n1", "alias-a", "Rosa", "Need water");
    need.aid = MutualAid{AidType::need, AidCategory::water};
    area->reachable.insert("n1");
    area->consented.insert("n1");
    // The device list and the conversation screens are registered before the page loads, so the
    // reply finds both the contact and a way to open it.
    auto devices = graph().registerService(std::make_shared<DevicesController>(graph(), timers));
    Device rosa;
    // Has to equal the contact id the area gives for "alias-a"; this is how the post's author is
    // matched to a known device.
    rosa.id = "contact-alias-a";
    rosa.username = "Rosa";
    devices->knownDevices = std::vector<Device>{rosa};
    auto conversations = std::make_shared<OpenedConversations>();
    graph().registerService<ConversationScreens>(conversations);
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    page->reply(QStringLiteral("n1"));
    // Consent already exists, so the reply neither asks nor sends a chat request and goes straight
    // to the conversation.
    EXPECT_FALSE(page->confirming());
    EXPECT_EQ(conversations->opened, std::vector<std::string>{"contact-alias-a"});
    EXPECT_TRUE(area->replies.empty());
}


// The SOS sender's batches as a card's update reaches them.
class RecordingSosBatches final : public SosBatchLookup, public SosBatchEnding {
public:
    // Only the post named in sosPost belongs to a batch; any other id gets no batch.
    std::optional<std::string> batchForReference(const std::string& uniqueId) const override {
        return uniqueId == sosPost ? std::optional<std::string>("batch-1") : std::nullopt;
    }
    QCoro::Task<void> closeBatch(std::string batchId, AuthorUpdateStatus status, std::string text) override {
        closed.push_back(batchId + " " + std::to_string(static_cast<int>(status)) + " " + text);
        co_return;
    }
    std::string sosPost;
    std::vector<std::string> closed;
};

TEST_F(PublicAreaPageTest, TheUpdateEntryOpensTheAuthorUpdateOnceAndPublishesThroughTheArea) {
    area->add("p1", "alias-me", "Me", "Soup at six");
    // Marks the post as the reader's own, which the update entry acts on.
    area->own.insert("p1");
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    page->act(QStringLiteral("p1"), QStringLiteral("update"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("updateClarificationDialog")));
    // A second "Update" while the dialog is open asks nothing more.
    page->act(QStringLiteral("p1"), QStringLiteral("update"));
    settleScreen();
    typeInto(QStringLiteral("updateClarification"), QStringLiteral("Open until nine"));
    tap(QStringLiteral("updateClarificationSend"));
    settleScreen();
    settle();
    // Exactly one update, although the entry was chosen twice. The dialog puts "Update: " in front
    // of what was typed, and a plain clarification carries the status info.
    EXPECT_EQ(area->updates, (std::vector<test::FakeAreaTransport::Update>{
                                 {"p1", "Update: Open until nine", AuthorUpdateStatus::info}}));
    EXPECT_EQ(lastMessage(), "|Update saved. It will be sent as soon as possible.");
    EXPECT_FALSE(shows(QStringLiteral("updateClarificationDialog")));
    // The dialog closed: the entry opens it again.
    page->act(QStringLiteral("p1"), QStringLiteral("update"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("updateClarificationDialog")));
}

TEST_F(PublicAreaPageTest, EndingAnOwnSosFromItsCardClosesItsBatch) {
    auto batches = std::make_shared<RecordingSosBatches>();
    batches->sosPost = "s1";
    // The same object serves both interfaces: one finds the batch a post belongs to, the other
    // closes it. Both have to be registered before the page uses them.
    graph().registerService<SosBatchLookup>(batches);
    graph().registerService<SosBatchEnding>(batches);
    AreaPost& sos = area->add("s1", "alias-me", "Me", "SOS\nHelp at the bridge");
    sos.alert = true;
    sos.sos = true;
    area->own.insert("s1");
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    page->act(QStringLiteral("s1"), QStringLiteral("update"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("updateChoiceDialog")));
    tap(QStringLiteral("updateChoice-1"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
    // Ending an SOS takes a second, separate yes after the choice, so a single mistaken tap does
    // not end it.
    tap(QStringLiteral("alertAction-yes"));
    settleScreen();
    settle();
    EXPECT_EQ(batches->closed, std::vector<std::string>{"batch-1 1 Update: I no longer need help"});
    EXPECT_TRUE(area->updates.empty()) << "the batch tells the area itself";
}

TEST_F(PublicAreaPageTest, TheAidComposerPublishesANeedAndTurnsTheAidFilterOn) {
    area->add("p1", "alias-a", "Rosa", "Soup at six");
    // Started without an acknowledgement on purpose: the composer stands in for the confirmation
    // dialog, and its publication is what stores the acknowledgement checked below.
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    // The publish options' entry.
    tap(QStringLiteral("area-publish-options"));
    settleScreen();
    tap(QStringLiteral("area-options-aid"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("aid-composer-content")));
    EXPECT_TRUE(page->busy()) << "the page publishes nothing else while the composer is open";
    tap(QStringLiteral("aid-quick-messages"));
    settleScreen();
    // The item name is built from the message code, so the test keeps working if a code changes.
    tap(QStringLiteral("aid-quick-") + QString::number(expressMessageCode(ExpressMessage::water)));
    settleScreen();
    tap(QStringLiteral("aid-publish"));
    settleScreen();
    settle();
    // Fatal, because posts.back() below is the published post only if the publication took place.
    ASSERT_EQ(area->publications, std::vector<std::string>{"I need water"});
    const AreaPost& published = area->posts.back();
    EXPECT_EQ(published.aid, (MutualAid{AidType::need, AidCategory::water}));
    EXPECT_EQ(published.express, std::optional<std::int64_t>(expressMessageCode(ExpressMessage::water)));
    EXPECT_EQ(published.reach, AreaReach::surroundings);
    EXPECT_TRUE(services.community->publicNoticeAcknowledged.value()) << "the composer showed the public text";
    EXPECT_FALSE(shows(QStringLiteral("aid-composer-content")));
    EXPECT_FALSE(page->busy());
    // Turning the filter on hides "p1", which has no aid, and leaves the new post as the only row.
    EXPECT_TRUE(page->aidOnly());
    EXPECT_EQ(ids(*page), QStringList{QString::fromStdString(published.id)}) << "mutual aid only";
}

TEST_F(PublicAreaPageTest, ADismissedAidComposerLeavesThePageAsItWas) {
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    page->openAidComposer();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("aid-composer-content")));
    tap(QStringLiteral("aid-cancel"));
    settleScreen();
    settle();
    EXPECT_TRUE(area->publications.empty());
    // The page was busy for as long as the composer was open, so cancelling has to release it, or
    // nothing else could be published.
    EXPECT_FALSE(page->busy());
    EXPECT_FALSE(page->aidOnly());
}

// The page reads again when the transport says the area changed, and not
// on its own before: a relay count that changes alone redraws the card.
TEST_F(PublicAreaPageTest, AChangeTheAreaRaisesRedrawsTheCards) {
    area->add("p1", "alias-me", "Me", "Soup at six");
    area->own.insert("p1");
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(row(*page, "p1").value(QStringLiteral("relay")).toString().toStdString(),
              "Saved here; it will be shared when someone is within reach.");
    // The count and the new post change in the fake without any signal, so the settle() below must
    // leave the page as it was.
    area->relayCounts["p1"] = 2;
    area->add("p2", "alias-b", "Ben", "Bread at the bakery");
    settle();
    EXPECT_EQ(ids(*page), QStringList{QStringLiteral("p1")}) << "nothing raised yet";
    QSignalSpy inserted(page->posts(), &QAbstractItemModel::rowsInserted);
    // Raised twice before anything is processed. The page must end up with a single inserted row,
    // not one for each signal.
    area->changeArea();
    area->changeArea();
    settle();
    EXPECT_EQ(ids(*page), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(row(*page, "p1").value(QStringLiteral("relay")).toString().toStdString(),
              "Taken over by 2 nearby devices");
    // Off screen, a change waits for the page to come back.
    page->setActive(false);
    area->relayCounts["p1"] = 1;
    area->changeArea();
    settle();
    EXPECT_EQ(row(*page, "p1").value(QStringLiteral("relay")).toString().toStdString(),
              "Taken over by 2 nearby devices");
    // The change raised while the page was away is caught up by this call alone. The text also
    // switches from "2 nearby devices" to its singular form for a count of one.
    page->setActive(true);
    EXPECT_EQ(row(*page, "p1").value(QStringLiteral("relay")).toString().toStdString(),
              "Taken over by one nearby device");
}


// The express picker's phrase is published in the reader's words, with its
// code; a reach changed while the picker was open drops it, and while the
// public notice was never acknowledged the page asks first.
TEST_F(PublicAreaPageTest, TheExpressPickersPhraseIsPublishedUnlessTheReachChanged) {
    start(true);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    // Built from the message code, as the picker names its entries.
    const QString water = QStringLiteral("express-") + QString::number(expressMessageCode(ExpressMessage::water));
    tap(QStringLiteral("area-express"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("expressPicker")));
    tap(water);
    settleScreen();
    tap(QStringLiteral("expressSend"));
    settleScreen();
    settle();
    ASSERT_EQ(area->publications, std::vector<std::string>{"I need water"});
    EXPECT_EQ(area->posts.back().express, std::optional<std::int64_t>(expressMessageCode(ExpressMessage::water)));
    // The notice was acknowledged at the start, so sending from the picker asks nothing further.
    EXPECT_FALSE(page->confirming());
    const QString id = QString::fromStdString(area->posts.back().id);
    const QVariantMap shown = page->posts()->get(page->posts()->indexOf(id));
    EXPECT_TRUE(shown.value(QStringLiteral("express")).toBool());
    EXPECT_EQ(shown.value(QStringLiteral("text")).toString(), QStringLiteral("I need water"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("area-express-") + id));

    // The reach changes while the picker is open: nothing goes out.
    page->openExpress();
    settleScreen();
    // The picker opened under the earlier reach, so the phrase chosen afterwards no longer matches
    // and is dropped without a question; the count of publications stays at one.
    page->setReach(0);
    tap(water);
    settleScreen();
    tap(QStringLiteral("expressSend"));
    settleScreen();
    settle();
    EXPECT_EQ(area->publications.size(), 1u);
}

TEST_F(PublicAreaPageTest, AnExpressPhraseBeforeTheNoticeWasAcknowledgedAsksFirst) {
    start(false);
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    page->openExpress();
    settleScreen();
    tap(QStringLiteral("express-") + QString::number(expressMessageCode(ExpressMessage::safe)));
    settleScreen();
    tap(QStringLiteral("expressSend"));
    settleScreen();
    settle();
    // The picker has closed and the phrase now waits in the page for the answer. Nothing may have
    // gone out before it.
    ASSERT_TRUE(page->confirming());
    EXPECT_EQ(page->confirmTitle().toStdString(), "Around me");
    EXPECT_TRUE(area->publications.empty());
    page->answerConfirmation(true);
    settle();
    EXPECT_EQ(area->publications.size(), 1u);
    EXPECT_TRUE(services.community->publicNoticeAcknowledged.value());
}


// The people filters stand beside the switcher while People is shown: the
// reset only while a filter is set (the gender alone counts), and it also
// clears the sort; the other opens the sort-and-filter sheet.
TEST_F(PublicAreaPageTest, ThePeopleFiltersFollowTheSwitcherOnPeople) {
    // Registered before the page loads; the test changes the filters through this same object, and
    // the page follows it.
    auto devices = graph().registerService(std::make_shared<DevicesController>(graph(), timers));
    start(true);
    // Wide enough for the sections to stay in one row, with the filters beside them.
    load(moduleUrl("Area", "AroundMePage.qml"), {1280, 800});
    EXPECT_TRUE(shows(QStringLiteral("area-people-filters")));
    EXPECT_FALSE(shows(QStringLiteral("area-people-reset")));
    devices->sortCriteria = SortCriteria::nameAsc;
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("area-people-reset"))) << "a sort alone is no filter";
    devices->genderFilter = std::vector<Gender>{Gender::female};
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("area-people-reset")));
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    tap(QStringLiteral("area-people-reset"));
    settleScreen();
    EXPECT_TRUE(devices->genderFilter.value().empty());
    // The reset clears the sort as well, although a sort alone does not make the reset appear.
    EXPECT_EQ(devices->sortCriteria.value(), SortCriteria::none);
    EXPECT_FALSE(shows(QStringLiteral("area-people-reset")));
    tap(QStringLiteral("area-people-filters"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("filterModal")));
    // On Messages there are none.
    page()->setProperty("section", 1);
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("area-people-filters")));
}

// "Start a live video" shows only while a public live video may start; the
// first one asks for the public notice, a refusal opens nothing, and an
// entry no longer allowed when Continue comes opens nothing either.
TEST_F(PublicAreaPageTest, StartALiveVideoIsOfferedWhileAllowedAndAsksForThePublicNoticeOnce) {
    auto screens = std::make_shared<CountedLiveVideoScreens>();
    graph().registerService<LiveVideoScreenPort>(screens);
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->showLiveVideoStart());
    // The entry is hidden at this point, but the call has to check the permission itself and not
    // rely on the entry being out of sight.
    page->openLiveVideo();
    settle();
    EXPECT_FALSE(page->confirming()) << "not allowed: nothing asked";
    EXPECT_EQ(screens->asked, 0);

    area->liveVideoAllowed = true;
    // Read right after the change without a refresh, so the permission has to be looked up at each
    // call.
    EXPECT_TRUE(page->showLiveVideoStart());
    EXPECT_EQ(page->texts().value(QStringLiteral("liveVideoStart")).toString().toStdString(), "Start a live video");
    page->openLiveVideo();
    ASSERT_TRUE(page->confirming());
    EXPECT_EQ(page->confirmTitle().toStdString(), "Around me");
    page->answerConfirmation(false);
    settle();
    EXPECT_EQ(screens->asked, 0);
    // A refusal stores no acknowledgement, which is why the next attempt asks again.
    EXPECT_FALSE(services.community->publicNoticeAcknowledged.value());

    // No longer allowed by the time the user continues.
    page->openLiveVideo();
    ASSERT_TRUE(page->confirming());
    // Withdrawn while the dialog is open, so the permission must be checked a second time after
    // the answer. The continued but blocked attempt leaves the notice open too: the following one
    // still asks.
    area->liveVideoAllowed = false;
    page->answerConfirmation(true);
    settle();
    EXPECT_EQ(screens->asked, 0);

    area->liveVideoAllowed = true;
    page->openLiveVideo();
    ASSERT_TRUE(page->confirming());
    page->answerConfirmation(true);
    settle();
    EXPECT_TRUE(services.community->publicNoticeAcknowledged.value());
    EXPECT_EQ(screens->asked, 1);
    // The fake returned no surface, and the page does not report that as an error.
    EXPECT_TRUE(page->errorText().isEmpty());

    // Acknowledged: the next one opens at once.
    page->openLiveVideo();
    // Checked before settle(), because a dialog would have opened within the call itself.
    EXPECT_FALSE(page->confirming());
    settle();
    EXPECT_EQ(screens->asked, 2);
}

}  // namespace
}  // namespace ulvox
