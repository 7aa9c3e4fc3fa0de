// The community page in the first run: no way back, one acceptance at a
// time, a refused one that says error_generic and lets the user try again;
// the principles follow the protected mode. Opened later: the legal information
// over the page on its terms, the hidden content
// named from what the device holds and the hidden authors, each shown again
// by its eye button, a refused change saying error_generic.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/community/community_controller.h"
#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"
#include "ulvox_transport/area/area_post.h"

namespace ulvox {
namespace {

// The area posts the device holds.
class FakeArea final : public AreaAlertSource {
public:
    // Both lists return the same posts, so no test here depends on a post being held but not
    // visible.
    std::vector<AreaPost> areaPosts() const override { return posts; }
    std::vector<AreaPost> visibleAreaPosts() const override { return posts; }
    bool isOwnAreaPost(const AreaPost&) const override { return false; }
    bool areaPostHidden(const std::string&) const override { return false; }

    // Fills just the fields these tests read: the post id, the author's id and name, and the text.
    // The rest of the post keeps its defaults.
    void add(const char* id, const char* authorId, const char* author, const char* text) {
        AreaPost post;
        post.id = id;
        post.author.id = authorId;
        post.author.name = author;
        post.text = text;
        posts.push_back(std::move(post));
    }
    std::vector<AreaPost> posts;
};

// Tests share one set of faked services. A test calls start or startHiding before it loads the
// page or attaches a controller, because both find their services in the graph.
class CommunityPageTest : public test::ScreenFixture {
protected:
    // The birth date has to be stored before registerOn, so that the services already see it when
    // they are registered. The default is the date the tests use for an adult.
    void start(const char* birthDate = "2000-01-01") {
        services.storedBirthDate() = birthDate;
        services.registerOn(graph(), timers);
    }
    // An adult who accepted the terms, with these hidden ids and muted
    // authors stored, and the area's posts.
    void startHiding(std::vector<std::string> hidden, std::vector<std::string> muted) {
        // emplace keeps a value that is already stored, so these three lines count on nothing
        // having been set for the keys before.
        services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
        services.preferences.stored.emplace(kCommunityHiddenKey, std::move(hidden));
        services.preferences.stored.emplace(kCommunityMutedKey, std::move(muted));
        // The values were put straight into the store, so the preferences have to read it again
        // before any service asks for them.
        run(services.preferences.reload());
        // The area source is registered before the page exists, so that the controller can find it
        // when the page is loaded.
        graph().registerService<AreaAlertSource>(area);
        start();
    }
    // Loads the page as the settings open it. The first run would hide the lists these tests look
    // at.
    QQuickItem* openLater() {
        return load(moduleUrl("Community", "CommunityPage.qml"), {360, 640}, {{QStringLiteral("onboarding"), false}});
    }
    // Reads the name from the line's model entry, not from the drawn text. A line that does not
    // exist gives "missing", which shows up in the failure message instead of crashing on a null
    // item.
    std::string lineName(const QString& key) {
        QQuickItem* line = item(key);
        if (line == nullptr) return "missing";
        return qvariant_cast<QVariantMap>(line->property("modelData")).value(QStringLiteral("name")).toString().toStdString();
    }
    std::shared_ptr<FakeArea> area = std::make_shared<FakeArea>();
    // Counts the writes of the acceptance alone. Other keys may be written meanwhile without
    // disturbing the count.
    int termWrites() const {
        int count = 0;
        for (const auto& [key, value] : services.preferences.writes) count += key == kCommunityTermsKey ? 1 : 0;
        return count;
    }
    test::FirstRunServices services;
};

// Checks the missing way back in three places: the arrow, the controller's answer and the
// navigator, which must keep the page.
TEST_F(CommunityPageTest, TheFirstRunOffersNoWayBack) {
    start();
    load(moduleUrl("Community", "CommunityPage.qml"), {360, 640}, {{QStringLiteral("onboarding"), true}});
    ASSERT_NE(item(QStringLiteral("topBarBack")), nullptr);
    EXPECT_FALSE(shows(QStringLiteral("topBarBack")));
    EXPECT_TRUE(shows(QStringLiteral("communityAgree")));
    auto* controller = qvariant_cast<QObject*>(page()->property("controller"));
    ASSERT_NE(controller, nullptr);
    // Starts as true, so that a call that does not reach handleBack leaves it true and fails the
    // check below.
    bool handled = true;
    QMetaObject::invokeMethod(controller, "handleBack", Q_RETURN_ARG(bool, handled));
    EXPECT_FALSE(handled);
    // The navigator gets the back action here as the system would give it. It must report it as
    // not handled and still hold the one page.
    EXPECT_FALSE(navigator().handleBack());
    EXPECT_EQ(navigator().depth(), 1);

    // Opened later, it has its back arrow and no acceptance.
    load(moduleUrl("Community", "CommunityPage.qml"), {360, 640}, {{QStringLiteral("onboarding"), false}});
    EXPECT_TRUE(shows(QStringLiteral("topBarBack")));
    EXPECT_FALSE(shows(QStringLiteral("communityAgree")));
}

TEST_F(CommunityPageTest, ARefusedAgreementSaysSoAndTheButtonWorksAgain) {
    start();
    load(moduleUrl("Community", "CommunityPage.qml"), {360, 640}, {{QStringLiteral("onboarding"), true}});
    // Set after the page is loaded, so that the tap's write is the one that gets refused.
    services.preferences.refuseWrites = true;
    tap(QStringLiteral("communityAgree"));
    // Nothing stands before the bar; the generic error follows it. Comparing the whole list also
    // proves that it was shown once.
    EXPECT_EQ(messages, std::vector<std::string>{"|Something went wrong. Please try again."});
    // The button is enabled while the controller is not busy, so this shows that the failed
    // attempt gave the busy state back.
    EXPECT_TRUE(item(QStringLiteral("communityAgree"))->isEnabled());
    EXPECT_FALSE(services.community->termsAccepted.value());
    // The second tap runs on the same page with writes allowed again: a refusal must leave nothing
    // behind that blocks the next attempt.
    services.preferences.refuseWrites = false;
    tap(QStringLiteral("communityAgree"));
    EXPECT_TRUE(services.community->termsAccepted.value());
}

TEST_F(CommunityPageTest, LegalInformationOpensTheTermsOverThePage) {
    start();
    // Tall enough to show the terms' buttons once their section opens.
    load(moduleUrl("Community", "CommunityPage.qml"), {360, 2400}, {{QStringLiteral("onboarding"), false}});
    tap(QStringLiteral("community-details-header"));
    settleScreen();
    tap(QStringLiteral("communityLegal"));
    settleScreen();
    EXPECT_TRUE(messages.empty());
    // The depth counts the community page and the legal page above it, so 2 means that the first
    // one was covered and not replaced.
    ASSERT_EQ(navigator().depth(), 2);
    ASSERT_TRUE(shows(QStringLiteral("legalDocumentsPage")));
    EXPECT_TRUE(shows(QStringLiteral("legal-document")));
    EXPECT_TRUE(item(QStringLiteral("legal-chip-terms"))->property("selected").toBool());
    // Back leads to the community page again.
    EXPECT_TRUE(navigator().handleBack());
    settleScreen();
    EXPECT_EQ(navigator().depth(), 1);
    EXPECT_TRUE(shows(QStringLiteral("communityLegal")));
}

// Uses a bare controller without a page, because a disabled button would swallow the second tap
// before agree could turn it away.
TEST_F(CommunityPageTest, ADoubleTapSavesOnce) {
    start();
    CommunityController controller;
    controller.setOnboarding(true);
    controller.attach(graph());
    // Holds the write back, so that the first agree is still running when the second one comes.
    services.held.hold = true;
    controller.agree();
    settle();
    EXPECT_TRUE(controller.busy());
    EXPECT_FALSE(controller.agreeEnabled());
    // Called while busy, so it has to return without queueing a write. Had it queued one, the
    // count after the release would be 2.
    controller.agree();
    services.held.release();
    settle();
    EXPECT_EQ(termWrites(), 1);
    EXPECT_FALSE(controller.busy());
    EXPECT_TRUE(services.community->termsAccepted.value());
}

TEST_F(CommunityPageTest, ThePrinciplesFollowTheProtectedMode) {
    for (const auto& [born, second] :
         {std::pair{"2000-01-01", "communityPublicSummary"}, std::pair{"2012-01-01", "protectedModeDescription"}}) {
        // Each round gets its own services and its own graph, so that the birth date of the first
        // round cannot reach the second.
        test::FirstRunServices fresh;
        fresh.storedBirthDate() = born;
        auto scope = std::make_shared<AppServices>();
        fresh.registerOn(*scope, timers);
        CommunityController controller;
        controller.setOnboarding(true);
        controller.attach(*scope);
        const QVariantList lines = controller.principles();
        ASSERT_EQ(lines.size(), 3);
        // The second of the three lines is the one that depends on the mode.
        const QString text = lines.at(1).toMap().value(QStringLiteral("text")).toString();
        // Both sides are compared as booleans, so each round tests something. For 2000-01-01 the
        // right side is false and the text must not begin this way; for 2012-01-01 it is true and
        // the text must.
        EXPECT_EQ(text.startsWith(u"You choose who can contact you"), std::string(second) == "protectedModeDescription")
            << born;
        EXPECT_TRUE(controller.showProgress());
        // Ends this round's services and waits for that before the fakes they were registered from
        // go out of scope.
        run(test::awaitResult(scope->reset()));
    }
}

TEST_F(CommunityPageTest, HiddenAuthorsAreListedInTheirOrderAndEachCanBeShownAgain) {
    // Only author-b has a post. The controller takes a hidden author's name from the area posts,
    // so author-a stays without one.
    area->add("post-1", "author-b", "Rosa", "Water at the school");
    startHiding({}, {"author-a", "author-b"});
    QQuickItem* page = openLater();
    ASSERT_NE(page, nullptr);
    auto* controller = qvariant_cast<CommunityController*>(page->property("controller"));
    ASSERT_NE(controller, nullptr);
    // No heading and no hidden content while nothing is hidden.
    EXPECT_FALSE(shows(QStringLiteral("communityHiddenTitle")));
    // The order is that of the stored list, author-a before author-b, although only the second has
    // a name.
    const QVariantList authors = controller->hiddenAuthors();
    ASSERT_EQ(authors.size(), 2);
    EXPECT_EQ(authors.at(0).toMap().value(QStringLiteral("id")).toString().toStdString(), "author-a");
    // Nothing the device holds names the first: it is listed by the action.
    EXPECT_EQ(lineName(QStringLiteral("hiddenAuthor-author-a")), "Hide this author");
    EXPECT_EQ(lineName(QStringLiteral("hiddenAuthor-author-b")), "Rosa");
    // Shown as the nickname text.
    EXPECT_EQ(textOf(QStringLiteral("hiddenAuthor-author-b-name")).toStdString(), "Rosa");
    EXPECT_EQ(textOf(QStringLiteral("hiddenAuthor-author-a-name")).toStdString(), "Hide this author");

    tap(QStringLiteral("hiddenAuthor-author-a-show"));
    // The tap must take away the tapped author and leave the other, and its line must go without
    // the page being loaded again.
    EXPECT_EQ(services.community->mutedAuthors.value(), std::vector<std::string>{"author-b"});
    EXPECT_EQ(item(QStringLiteral("hiddenAuthor-author-a")), nullptr);
    EXPECT_TRUE(messages.empty());

    // From here the store refuses, so the second author must stay muted, keep the line and bring
    // the error.
    services.preferences.refuseWrites = true;
    tap(QStringLiteral("hiddenAuthor-author-b-show"));
    EXPECT_EQ(messages, std::vector<std::string>{"|Something went wrong. Please try again."});
    EXPECT_EQ(services.community->mutedAuthors.value(), std::vector<std::string>{"author-b"});
    EXPECT_TRUE(shows(QStringLiteral("hiddenAuthor-author-b")));
}

TEST_F(CommunityPageTest, HiddenContentIsNamedFromWhatTheDeviceHolds) {
    area->add("post-1", "author-b", "Rosa", "Water at the school");
    area->add("post-2", "author-c", "Tomas", "Not hidden");
    // The three ids cover the three cases: one that nothing on the device matches, a profile, and
    // an area post. The post stands last here but its profile neighbour is not first either, so
    // the order of the result comes from the grouping.
    startHiding({"gone-post", "profile:someone", "post-1"}, {});
    openLater();
    EXPECT_TRUE(shows(QStringLiteral("communityHiddenTitle")));
    EXPECT_EQ(textOf(QStringLiteral("communityHiddenTitle")).toStdString(), "Hidden content");
    // A profile no device lists goes under "Report"; content the device no
    // longer holds has no line; profiles come before posts.
    auto* controller = qvariant_cast<CommunityController*>(page()->property("controller"));
    const QVariantList entries = controller->hiddenEntries();
    // Three ids give two entries, because "gone-post" has nothing to be named from and is left
    // out.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).toMap().value(QStringLiteral("id")).toString().toStdString(), "profile:someone");
    EXPECT_EQ(lineName(QStringLiteral("hiddenContent-profile:someone")), "Report");
    EXPECT_EQ(lineName(QStringLiteral("hiddenContent-post-1")), "Rosa");
    EXPECT_EQ(textOf(QStringLiteral("hiddenContent-post-1-name")).toStdString(), "Rosa");
    EXPECT_EQ(item(QStringLiteral("hiddenContent-gone-post")), nullptr);
    EXPECT_EQ(item(QStringLiteral("hiddenContent-post-2")), nullptr);

    tap(QStringLiteral("hiddenContent-post-1-show"));
    // Showing post-1 again removes that id alone. "gone-post" stays in the store even though the
    // page has no line for it.
    EXPECT_EQ(services.community->hiddenContent.value(), (std::vector<std::string>{"gone-post", "profile:someone"}));
    EXPECT_EQ(item(QStringLiteral("hiddenContent-post-1")), nullptr);
    EXPECT_TRUE(shows(QStringLiteral("hiddenContent-profile:someone")));

    // In the first run none of it is shown.
    load(moduleUrl("Community", "CommunityPage.qml"), {360, 640}, {{QStringLiteral("onboarding"), true}});
    // The hidden ids are still stored at this point, so it is the first run alone that keeps the
    // section away.
    EXPECT_FALSE(shows(QStringLiteral("communityHiddenTitle")));
    EXPECT_FALSE(shows(QStringLiteral("communityHidden")));
}

}  // namespace
}  // namespace ulvox
