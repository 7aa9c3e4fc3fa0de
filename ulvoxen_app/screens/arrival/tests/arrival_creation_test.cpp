// The arrival creation dialog: the default duration and "Other", the typed
// durations, the note's room in the message, the recipients' lines, the
// consent warning, the review, an issue and a failed create; on the screen
// with every control named, and screenshots in every look.
#include <gtest/gtest.h>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/safety/arrival_texts/arrival_texts.h"
#include "ulvoxen_app/screens/arrival/arrival_creation_controller.h"
#include "ulvoxen_app/screens/arrival/tests/arrival_check_ins_fakes.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using test::FakeCreationSource;

// The expected strings below are English, so the texts are pinned to "en" whatever locale the
// machine runs in.
AppLocalizations creationTexts() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// Drives the controller without a screen. The fake source stands for the outside world, the review
// callback records what it is shown and answers with entrust, and closed counts the requests to
// close.
class ArrivalCreationTest : public test::AsyncTest {
protected:
    // The callback reads entrust when a review comes up, not when the controller is made, so a
    // test can set the answer at any time before start(). Each call gives a fresh controller on
    // the same source, and reviews and closed add up over all of them.
    std::unique_ptr<ArrivalCreationController> make() {
        auto controller = std::make_unique<ArrivalCreationController>(
            source,
            [this](ArrivalReview review) -> QCoro::Task<bool> {
                reviews.push_back(std::move(review));
                co_return entrust;
            },
            creationTexts());
        QObject::connect(controller.get(), &ArrivalCreationController::closeRequested, [this] { ++closed; });
        return controller;
    }

    // Shared with the controllers, so a test can change what the source offers or how it fails and
    // read back what was created.
    std::shared_ptr<FakeCreationSource> source = std::make_shared<FakeCreationSource>();
    std::vector<ArrivalReview> reviews;
    // The user's answer to the review: true goes on to the create, false declines it.
    bool entrust = true;
    int closed = 0;
};

TEST_F(ArrivalCreationTest, SixtyMinutesAtFirstAndOtherShowsTheField) {
    const auto controller = make();
    QStringList labels;
    QString selected;
    // Chips reach QML as variant maps, so label and selected are read by key. The labels are
    // compared in order, which also fixes the order on screen.
    for (const QVariant& chip : controller->chips()) {
        labels << chip.toMap().value(u"label"_qs).toString();
        if (chip.toMap().value(u"selected"_qs).toBool()) selected = chip.toMap().value(u"label"_qs).toString();
    }
    EXPECT_EQ(labels, (QStringList{u"15 min"_qs, u"30 min"_qs, u"1 h"_qs, u"2 h"_qs, u"3 h"_qs, u"8 h"_qs, u"Other"_qs}));
    EXPECT_EQ(selected, u"1 h"_qs);
    EXPECT_FALSE(controller->custom());
    // -1 is the value of the "Other" chip; the presets use their minutes. The field opens with the
    // 60 minutes chosen before, so opening it alone does not change the duration.
    controller->choose(-1);
    EXPECT_TRUE(controller->custom());
    EXPECT_EQ(controller->durationText(), u"60"_qs);
    EXPECT_EQ(controller->minutes(), 60);
}

TEST_F(ArrivalCreationTest, TypedDurations) {
    // A number out of range is still read: 0 and 1441 come back as minutes and are merely invalid,
    // while "soon" gives no number at all. The fifth text is 4 and 5 in Arabic-Indic digits and
    // must read as 45.
    const struct {
        const char16_t* text;
        std::optional<std::int64_t> minutes;
        bool valid;
    } cases[] = {
        {u"0", 0, false},    {u"1", 1, true},      {u"1440", 1440, true},
        {u"1441", 1441, false}, {u"\u0664\u0665", 45, true}, {u"soon", std::nullopt, false},
    };
    const auto controller = make();
    controller->choose(-1);
    // One controller takes all the cases in turn, so a valid text after an invalid one also proves
    // that the error goes away: "1441" sets it and the 45 after it must clear it.
    for (const auto& c : cases) {
        controller->setDurationText(QString::fromUtf16(c.text));
        EXPECT_EQ(controller->minutes(), c.minutes) << QString::fromUtf16(c.text).toStdString();
        EXPECT_EQ(controller->durationError().isEmpty(), c.valid) << QString::fromUtf16(c.text).toStdString();
        if (!c.valid) EXPECT_EQ(controller->durationError(), u"Enter between 1 and 1,440 minutes."_qs);
    }
}

TEST_F(ArrivalCreationTest, TheNoteMustLeaveTheMessageWithinBluetoothsRoom) {
    const AppLocalizations texts = creationTexts();
    // The size in bytes of the message without a note. The check-in takes seconds, hence minutes *
    // 60.
    const auto messageAt = [&](std::int64_t minutes) {
        return arrivalMessage(texts, ArrivalCheckIn(std::string(24, 'A'), 0, ArrivalState::active, minutes * 60)).size();
    };
    // The longest note at 60 minutes, and one byte more.
    const auto room = static_cast<qsizetype>(2048 - messageAt(60) - 2);
    // The room is what 2048 bytes leave beside the message without a note, less two more. Were
    // that message 300 bytes, a note of 1746 would fit and one of 1747 would not.
    EXPECT_TRUE(arrivalNoteFits(texts, 60, QString(room, u'a')));
    EXPECT_FALSE(arrivalNoteFits(texts, 60, QString(room + 1, u'a')));
    EXPECT_TRUE(arrivalNoteFits(texts, std::nullopt, QString(room, u'a'))) << "unreadable counts as 60";
    // Measured anew, since the duration is part of the message and its text can differ in length
    // between 60 and 1440 minutes.
    const auto roomAtDay = static_cast<qsizetype>(2048 - messageAt(1440) - 2);
    EXPECT_TRUE(arrivalNoteFits(texts, 5000, QString(roomAtDay, u'a')));
    EXPECT_FALSE(arrivalNoteFits(texts, 5000, QString(roomAtDay + 1, u'a'))) << "5000 counts as 1440";
    EXPECT_FALSE(arrivalNoteFits(texts, 60, QString(2048, u'a'))) << "2048 bytes and the message";
    // Bytes, not characters: each of these takes three.
    EXPECT_TRUE(arrivalNoteFits(texts, 60, QString(room / 3, u'\u20ac')));
    // The division rounds down, so one character more always goes over: with a room of 1700, 566
    // characters take 1698 bytes and fit, while 567 take 1701 and do not.
    EXPECT_FALSE(arrivalNoteFits(texts, 60, QString(room / 3 + 1, u'\u20ac')));
    EXPECT_TRUE(arrivalNoteFits(texts, 60, QStringLiteral("   "))) << "a blank note is empty";

    const auto controller = make();
    // A new controller stands at 60 minutes, so the limit worked out for 60 applies to its note as
    // well.
    controller->setNoteText(QString(room + 1, u'a'));
    EXPECT_EQ(controller->noteError(), u"Shorten the note so this message fits over Bluetooth."_qs);
}

TEST_F(ArrivalCreationTest, WithoutTargetsNothingCanStart) {
    const auto controller = make();
    EXPECT_FALSE(controller->startEnabled());
    EXPECT_FALSE(controller->chooseRecipient());
    EXPECT_EQ(controller->noTargets(), u"First agree to a conversation or join a private group with another member."_qs);
    // The same empty list now has another cause, and the text must name that one instead of
    // telling the user to find a conversation.
    source->contactsRestricted = true;
    const auto restricted = make();
    EXPECT_TRUE(restricted->noTargets().startsWith(u"Your profile is invisible"_qs));

    source->targets = {PrivateTarget("ann", "Ann")};
    const auto offered = make();
    // The hint to choose a recipient needs both a target on offer and none selected: it is false
    // above with no targets, true here, and false again once Ann is toggled.
    EXPECT_TRUE(offered->chooseRecipient());
    EXPECT_FALSE(offered->startEnabled());
    // Keys join the kind and the id. A PrivateTarget made without a number is a contact, one made
    // with a number is a group, as in "group:hikers" below.
    offered->toggle(u"contact:ann"_qs);
    EXPECT_TRUE(offered->startEnabled());
    EXPECT_FALSE(offered->chooseRecipient());
}

TEST_F(ArrivalCreationTest, TheReviewWarnsOfConsentForGroupsAndUnverifiedContacts) {
    source->targets = {PrivateTarget("ann", "Ann"), PrivateTarget("bob", "Bob"), PrivateTarget("hikers", "Hikers", 2)};
    source->verified = {"ann"};
    source->members = {"Ann", "Cy"};
    // Declining keeps the dialog open, so one controller can go through three selections in a row.
    entrust = false;
    const auto controller = make();
    controller->toggle(u"contact:ann"_qs);
    controller->choose(480);
    // The results are read straight after start(), with no event loop in between: the fake and the
    // callback have to finish without suspending.
    controller->start();
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_FALSE(reviews[0].consentWarning) << "only verified contacts";
    EXPECT_EQ(reviews[0].duration, u"480 min"_qs);
    EXPECT_FALSE(controller->reviewing());
    EXPECT_TRUE(source->created.empty()) << "declined";

    controller->toggle(u"group:hikers"_qs);
    controller->start();
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_TRUE(reviews[1].consentWarning) << "a group";
    ASSERT_EQ(reviews[1].targets.size(), 2);
    // Each name stands between U+2068 and U+2069, the Unicode isolates, so a right-to-left name
    // cannot reorder its neighbours in the list.
    EXPECT_EQ(reviews[1].targets.at(1).toMap().value(u"members"_qs).toString(), u"\u2068Ann\u2069, \u2068Cy\u2069"_qs);

    // The group leaves the selection first, so that Bob alone can be the reason for the third
    // warning; Ann is verified and stays selected.
    controller->toggle(u"group:hikers"_qs);
    controller->toggle(u"contact:bob"_qs);
    controller->start();
    ASSERT_EQ(reviews.size(), 3u);
    EXPECT_TRUE(reviews[2].consentWarning) << "an unverified contact";
}

TEST_F(ArrivalCreationTest, EntrustedInSelectionOrderThenClosed) {
    source->targets = {PrivateTarget("ann", "Ann"), PrivateTarget("hikers", "Hikers", 2)};
    const auto controller = make();
    // The group is toggled first although the source lists Ann first, so targets[0] below tells
    // selection order from list order.
    controller->toggle(u"group:hikers"_qs);
    controller->toggle(u"contact:ann"_qs);
    controller->choose(-1);
    controller->setDurationText(u"\u0664\u0665"_qs);
    controller->setNoteText(u"  Via the ridge  "_qs);
    controller->start();
    ASSERT_EQ(source->created.size(), 1u);
    const auto& created = source->created[0];
    EXPECT_EQ(created.minutes, 45);
    EXPECT_EQ(created.note, "Via the ridge");
    ASSERT_EQ(created.targets.size(), 2u);
    EXPECT_EQ(created.targets[0].key(), "group:hikers");
    // The duration typed in Arabic-Indic digits is written into the message as the number 45 in
    // the English texts.
    EXPECT_NE(created.text.find("45 min"), std::string::npos) << created.text;
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(controller->sending()) << "sending stays set as the dialog closes";
}

TEST_F(ArrivalCreationTest, AnIssueStopsBeforeTheReviewAndAFailureKeepsTheDialog) {
    source->targets = {PrivateTarget("ann", "Ann"), PrivateTarget("bob", "Bob")};
    // Makes the fake report an issue for Bob. It is found before the review, so reviews stays
    // empty.
    source->troubled = "bob";
    const auto controller = make();
    controller->toggle(u"contact:bob"_qs);
    controller->start();
    EXPECT_TRUE(reviews.empty());
    EXPECT_TRUE(controller->error().startsWith(u"Not delivered."_qs));
    EXPECT_EQ(controller->selected().size(), 1u) << "the selection stays";

    // Bob is deselected, since his issue would stop the next start before it reached the create
    // that is meant to fail.
    controller->toggle(u"contact:bob"_qs);
    controller->toggle(u"contact:ann"_qs);
    source->fails = true;
    controller->start();
    EXPECT_EQ(controller->error(), u"Something went wrong. Please try again."_qs);
    // Unlike after a success, sending is cleared, so the user can start again with the same
    // selection.
    EXPECT_FALSE(controller->sending());
    EXPECT_TRUE(controller->startEnabled());
    EXPECT_EQ(closed, 0);

    // A field that breaks its rule stops the review without an error of its own.
    source->fails = false;
    controller->choose(-1);
    controller->setDurationText(u"0"_qs);
    controller->start();
    // The one review is that of the failed create above, and the error is also still the one it
    // left.
    EXPECT_EQ(reviews.size(), 1u);
    EXPECT_EQ(controller->error(), u"Something went wrong. Please try again."_qs);
}

// Shows the real QML dialog on a controller of its own. Its review callback always declines, so
// nothing is created from these tests.
class ArrivalCreationPageTest : public test::ScreenFixture {
protected:
    void show(QSize size, AppLocalizations texts = creationTexts()) {
        // The dialog gets its controller as a plain QObject pointer that owns nothing. Earlier
        // controllers are therefore kept in m_earlier rather than destroyed while a dialog shown
        // before could still refer to them.
        if (m_controller) m_earlier.push_back(std::move(m_controller));
        m_controller = std::make_unique<ArrivalCreationController>(
            source, [](ArrivalReview) -> QCoro::Task<bool> { co_return false; }, std::move(texts));
        loadRoot(size);
        // A failed ASSERT returns from show() only; the calling test goes on.
        ASSERT_TRUE(navigator().push(RouteKind::dialog, moduleUrl("Arrival", "ArrivalCreationDialog.qml"),
                                     {{u"controller"_qs, QVariant::fromValue<QObject*>(m_controller.get())}}));
        settleScreen();
    }
    std::shared_ptr<FakeCreationSource> source = std::make_shared<FakeCreationSource>();
    std::unique_ptr<ArrivalCreationController> m_controller;
    std::vector<std::unique_ptr<ArrivalCreationController>> m_earlier;
};

TEST_F(ArrivalCreationPageTest, TheDialogsControlsAreNamedAndOtherShowsTheField) {
    source->targets = {PrivateTarget("ann", "Ann"), PrivateTarget("hikers", "Hikers", 2)};
    show({480, 800});
    EXPECT_TRUE(unnamedControls().empty());
    EXPECT_FALSE(item(u"arrivalCreationStart"_qs)->isEnabled());
    EXPECT_FALSE(shows(u"arrival-duration"_qs));
    tap(u"arrivalChip-other"_qs);
    settleScreen();
    EXPECT_TRUE(shows(u"arrival-duration"_qs));
    tap(u"arrivalTarget-contact:ann"_qs);
    settleScreen();
    EXPECT_TRUE(item(u"arrivalCreationStart"_qs)->isEnabled());
    // Checked a second time because the duration field was not on screen at the first check.
    EXPECT_TRUE(unnamedControls().empty());
}

// Adds nothing but a suite name, by which the screenshots can be run or left out with a test
// filter.
class ArrivalCreationScreenshotTest : public ArrivalCreationPageTest {};

TEST_F(ArrivalCreationScreenshotTest, TheDialogInEveryLook) {
    source->targets = {PrivateTarget("ann", "Ann of the north ridge"), PrivateTarget("hikers", "Hikers", 2)};
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        show(look.size, AppLocalizations::forLocaleName(QString::fromLatin1(look.locale)));
        // A selected recipient and the open "Other" field put the fuller form of the dialog into
        // the picture.
        m_controller->toggle(u"contact:ann"_qs);
        m_controller->choose(-1);
        settleScreen();
        saveScreenshot(QStringLiteral("arrival_creation_") + QString::fromLatin1(look.name));
        // show() pushes a new dialog for each look, so this one is popped first and they do not
        // pile up.
        navigator().pop();
        settleScreen();
    }
}

}  // namespace
}  // namespace ulvox
