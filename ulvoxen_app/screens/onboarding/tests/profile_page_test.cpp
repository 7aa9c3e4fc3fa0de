// The profile form and the welcome screen: the nickname's validation table,
// the protected mode, a failed save that keeps what was typed, a saved
// profile that tells the flow once; then both pages in a window.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QSignalSpy>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/screens/onboarding/profile_form_controller.h"
#include "ulvoxen_app/screens/onboarding/welcome_controller.h"

namespace ulvox {
namespace {

// How many shown texts under the item read exactly `text`.
int shownTexts(QQuickItem* item, const QString& text) {
    // Returning here leaves out the children too. That matters for opacity, since a child of a
    // transparent parent still reports its own opacity as 1.
    if (item == nullptr || !item->isVisible() || item->opacity() <= 0) return 0;
    int count = item->property("text").toString() == text ? 1 : 0;
    for (QQuickItem* child : item->childItems()) count += shownTexts(child, text);
    return count;
}

class ProfileFormTest : public test::ScreenFixture {
protected:
    // An adult whose birth date is stored and who accepted the rules.
    void start(const char* birthDate = "2000-01-01") {
        // The birth date and the terms must be stored and reloaded before the services are
        // registered, so that a form attached later starts from them.
        services.storedBirthDate() = birthDate;
        services.preferences.stored.emplace("community_terms_version", std::int64_t{3});
        run(services.preferences.reload());
        services.registerOn(graph(), timers);
    }
    // Needs start() first, because attach() looks up its services on the graph.
    std::unique_ptr<ProfileFormController> form() {
        auto made = std::make_unique<ProfileFormController>();
        made->attach(graph());
        return made;
    }
    test::FirstRunServices services;
};

TEST_F(ProfileFormTest, TheNicknameIsValidatedOnEveryChange) {
    start();
    auto controller = form();
    EXPECT_FALSE(controller->valid());
    // An untouched field is invalid but shows no error, so the user is not blamed before typing.
    EXPECT_TRUE(controller->errorText().isEmpty());
    struct Case {
        const char* name;
        QString typed;
        const char* error;
        bool valid;
    };
    // Too short is invalid without an error, and only the instructions stay up. The at sign shares
    // the vertical bar's message. In the last case the pair takes two UTF-16 units and the letter
    // one, so the length is three and passes just like "Ali".
    const Case cases[] = {
        {"spaces only", QStringLiteral("   "), "Nickname cannot be empty.", false},
        {"two letters", QStringLiteral("Al"), "", false},
        {"three letters", QStringLiteral("Ali"), "", true},
        {"a vertical bar", QStringLiteral("Al|i"), "The character \"|\" is not allowed.", false},
        {"an at sign", QStringLiteral("@Ali"), "The character \"|\" is not allowed.", false},
        {"a pair beyond the first plane and a letter", QString::fromUtf8("\xF0\x9F\x98\x80" "a"), "", true},
    };
    for (const Case& c : cases) {
        // Works like a keystroke: the previous nickname, the new text, the cursor at its end, and
        // no composition under way. Each case therefore starts from what the last one left.
        controller->edit(controller->nickname(), c.typed, static_cast<int>(c.typed.size()), false);
        EXPECT_EQ(controller->errorText().toStdString(), c.error) << c.name;
        EXPECT_EQ(controller->valid(), c.valid) << c.name;
        EXPECT_EQ(controller->continueEnabled(), c.valid) << c.name;
        // The instructions show exactly while the nickname is not valid, including when an error
        // is shown as well.
        EXPECT_EQ(controller->instructionsText().isEmpty(), c.valid) << c.name;
    }
    EXPECT_EQ(controller->title().toStdString(), "Create Profile");
    EXPECT_EQ(controller->progressText().toStdString(), "Step 3 of 4");
    EXPECT_EQ(controller->genders().size(), 4);
}

TEST_F(ProfileFormTest, ALeadingSpaceIsAdjustedAndSaidOnce) {
    start();
    auto controller = form();
    const QVariantMap result = controller->edit(QString(), QStringLiteral(" Ana"), 4, false);
    EXPECT_EQ(result.value(QStringLiteral("text")).toString().toStdString(), "Ana");
    // The cursor stood at 4, after " Ana". One character was removed in front of it, so it moves
    // to 3 and stays behind the last letter.
    EXPECT_EQ(result.value(QStringLiteral("cursor")).toInt(), 3);
    EXPECT_EQ(controller->adjustedText().toStdString(), "Your nickname was adjusted to keep it readable.");
    // While composing nothing is cleaned.
    EXPECT_EQ(controller->edit(QStringLiteral("Ana"), QStringLiteral("Ana  "), 5, true)
                  .value(QStringLiteral("text"))
                  .toString()
                  .toStdString(),
              "Ana  ");
}

TEST_F(ProfileFormTest, WithContactsRestrictedTheProtectedModeShowsAndVisibilityIsOff) {
    start("2012-01-01");  // 14 today
    ASSERT_TRUE(services.contacts->restricted.value());
    auto controller = form();
    EXPECT_TRUE(controller->restricted());
    EXPECT_EQ(controller->protectedTitle().toStdString(), "Your contacts, your space");
    EXPECT_FALSE(controller->visibleOn());
    EXPECT_FALSE(controller->visibleEnabled());
    // The setter must refuse as well, not just the disabled switch, so no other caller can turn
    // visibility on in this mode.
    controller->setVisible(true);
    EXPECT_FALSE(controller->visibleOn());
}

TEST_F(ProfileFormTest, AFailedSaveKeepsTheInputAndASavedOneCompletesOnce) {
    start();
    auto controller = form();
    QSignalSpy completed(controller.get(), &ProfileFormController::completed);
    controller->edit(QString(), QStringLiteral("Ana Lee"), 7, false);
    controller->setGender(QStringLiteral("F"));
    services.preferences.refuseWrites = true;
    // Holds the write so that the saving state can be observed. The refusal reaches the form only
    // after release().
    services.held.hold = true;
    controller->save();
    settle();
    EXPECT_TRUE(controller->saving());
    // Disabled while a save is running, although the nickname itself is valid.
    EXPECT_FALSE(controller->continueEnabled());
    services.held.release();
    settle();
    EXPECT_FALSE(controller->saving());
    EXPECT_TRUE(controller->saveFailed());
    EXPECT_EQ(controller->saveFailedText().toStdString(),
              "Your local data cannot be read or saved right now. Please try again.");
    EXPECT_EQ(controller->nickname().toStdString(), "Ana Lee");
    EXPECT_TRUE(controller->continueEnabled());
    EXPECT_EQ(completed.count(), 0);

    services.preferences.refuseWrites = false;
    controller->save();
    // Called again before the first save has settled. It must be ignored, or completed would be
    // emitted twice.
    controller->save();
    settle();
    EXPECT_EQ(completed.count(), 1);
    EXPECT_FALSE(controller->saveFailed());
    // Stays true after a success on purpose of the flow's order: "Continue" remains disabled and
    // the same profile cannot be saved again while the flow moves on. After a failure it goes back
    // to false.
    EXPECT_TRUE(controller->saving());
    EXPECT_FALSE(controller->continueEnabled());
    EXPECT_EQ(services.login->username.value().toStdString(), "Ana Lee");
    EXPECT_EQ(services.login->gender.value().toStdString(), "F");
    EXPECT_TRUE(services.login->isUserInfoComplete());
}

TEST_F(ProfileFormTest, ThePageTakesANicknameAndSavesIt) {
    start();
    QQuickItem* page = load(moduleUrl("Onboarding", "ProfilePage.qml"), {360, 640});
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(shows(QStringLiteral("ageGatePage")));
    QSignalSpy completed(page, SIGNAL(completed()));
    EXPECT_FALSE(shows(QStringLiteral("profileTransfer")));
    EXPECT_TRUE(shows(QStringLiteral("profileInstructions")));
    EXPECT_FALSE(item(QStringLiteral("profileContinue"))->isEnabled());
    // The prompt above the field, and no floating label repeating it, before
    // and after the field holds text; the field still names itself with it.
    EXPECT_EQ(shownTexts(page, QStringLiteral("Your nickname")), 1);
    EXPECT_TRUE(shows(QStringLiteral("nicknamePrompt")));
    // The accessible name is carried by the inner input and not by the field around it, so the
    // check has to reach inside.
    QObject* input = qvariant_cast<QObject*>(item(QStringLiteral("nicknameField"))->property("input"));
    ASSERT_NE(input, nullptr);
    QAccessibleInterface* named = QAccessible::queryAccessibleInterface(input);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->text(QAccessible::Name).toStdString(), "Your nickname");
    typeInto(QStringLiteral("nicknameField"), QStringLiteral(" Ana"));
    EXPECT_EQ(textOf(QStringLiteral("nicknameField")).toStdString(), "Ana");
    // Still one after typing: a label floating up once the field holds text would make it two.
    EXPECT_EQ(shownTexts(page, QStringLiteral("Your nickname")), 1);
    EXPECT_EQ(textOf(QStringLiteral("nicknameField-line")).toStdString(),
              "Your nickname was adjusted to keep it readable.");
    // "Ana" has three letters and is valid, so the instructions give way.
    EXPECT_FALSE(shows(QStringLiteral("profileInstructions")));
    tap(QStringLiteral("profileContinue"));
    EXPECT_EQ(completed.count(), 1);
    EXPECT_EQ(services.login->username.value().toStdString(), "Ana");
}

TEST_F(ProfileFormTest, WhileTheUserMayNotCommunicateTheAgeGateStandsInItsPlace) {
    start("2020-01-01");  // 6 today: blocked
    load(moduleUrl("Onboarding", "ProfilePage.qml"), {360, 640});
    EXPECT_TRUE(shows(QStringLiteral("ageGatePage")));
    EXPECT_EQ(textOf(QStringLiteral("ageGateTitle")).toStdString(), "Ulvoxen is unavailable");
    // The gate replaces the form rather than covering it, so the nickname field must not show at
    // all.
    EXPECT_FALSE(shows(QStringLiteral("nicknameField")));
}

TEST_F(ProfileFormTest, TheWelcomeSaysTheProtectedModeWhileContactsAreRestricted) {
    start("2012-01-01");
    WelcomeController restricted;
    restricted.attach(graph());
    // The same title as the form's protected mode, so both screens tell a restricted user the same
    // thing.
    EXPECT_EQ(restricted.title().toStdString(), "Your contacts, your space");
    EXPECT_EQ(restricted.startText().toStdString(), "Get started");
}

TEST_F(ProfileFormTest, TheWelcomePageStartsOnlyThroughItsButton) {
    start();
    QQuickItem* page = load(moduleUrl("Onboarding", "WelcomePage.qml"), {360, 640});
    ASSERT_NE(page, nullptr);
    QSignalSpy started(page, SIGNAL(start()));
    EXPECT_EQ(textOf(QStringLiteral("welcomeTitle")).toStdString(), "Welcome to Ulvoxen!");
    tap(QStringLiteral("welcomeStart"));
    EXPECT_EQ(started.count(), 1);
    // Only the page's own load is recorded. The button emits start and leaves the navigation to
    // whoever listens.
    EXPECT_EQ(routes.size(), 1u);
}

}  // namespace
}  // namespace ulvox
