// A person's profile as the display view shows it (sections, the empty
// line) and the hello button's states, as tables; and the display view on
// screen: details hidden after a report, "Show photo" while the photo is
// only offered, and its screenshots.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/social_profile_display.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// Checks the profile display in two ways: the functions that work out its texts as tables of plain
// values, and the views themselves inside a small QML page. The tables need no screen and compare
// with literal English texts, so a changed wording has to be changed here too. The view tests
// write the host page to a temporary file, load it, and then steer it by setting its properties
// and reading its counters. Those properties are the link between the C++ checks and the QML, so
// their names have to match on both sides.
TEST(SocialDisplaySections, WhatIsGivenShowsAndNothingGivenSaysSo) {
    const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    const SocialProfileLabels labels = socialProfileLabels(texts);
    // The input's fields are, in order, the about text, the age, the availability, the interests
    // and whether a photo is offered. Apart from the first and last rows, each row gives one of
    // them, so a section left out of the empty check shows up under its own name.
    struct Case {
        const char* name;
        SocialDisplayInput input;
        bool empty;
    };
    const std::vector<Case> cases{
        {"nothing", {}, true},
        {"only an age", {QString(), 21, ProfileAvailability::none, {}, false}, false},
        {"only about", {u"Hi"_s, std::nullopt, ProfileAvailability::none, {}, false}, false},
        {"only availability", {QString(), std::nullopt, ProfileAvailability::busy, {}, false}, false},
        {"only interests",
         {QString(), std::nullopt, ProfileAvailability::none, {ProfileInterest::games}, false},
         false},
        {"only a photo offered", {QString(), std::nullopt, ProfileAvailability::none, {}, true}, false},
        {"about that sanitises to nothing", {u"  \u200B "_s, std::nullopt, ProfileAvailability::none, {}, false}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(socialDisplaySections(labels, test.input).empty, test.empty);
    }
    // Line breaks and double spaces each become one space, so "one\n\ntwo  three" reads "one two
    // three". The interests keep the order they were given in, Volunteering before Music.
    const SocialDisplayInput full{u"one\n\ntwo  three"_s,
                                  19,
                                  ProfileAvailability::doNotDisturb,
                                  {ProfileInterest::volunteering, ProfileInterest::music},
                                  false};
    const SocialDisplaySections sections = socialDisplaySections(labels, full);
    EXPECT_EQ(sections.age, u"19 years old"_s);
    // The about text obeys the one rule whatever sent it.
    EXPECT_EQ(sections.about, u"one two three"_s);
    EXPECT_EQ(sections.availability, u"Do not disturb"_s);
    EXPECT_EQ(sections.interests, (QStringList{u"Volunteering"_s, u"Music"_s}));
}

TEST(SocialWaveState, TheButtonAndItsLineFollowPendingAndReach) {
    const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    // The three flags are the input and the rest is expected. Pending wins over everything: even
    // with an action at hand the button reads "Hello sent" and is off. Without pending, the button
    // is on exactly when canWave is true. Reach matters only when there is neither, where it picks
    // the line: waiting when reachable, out of reach when not.
    struct Case {
        const char* name;
        bool pending, reachable, canWave;
        QString text;
        bool enabled;
        QString status;
    };
    const QString hello = u"Say hello"_s;
    const QString sent = u"Hello sent"_s;
    const QString waiting = QString::fromUtf8("Waiting for the other person…");
    const QString away = u"This contact is currently out of reach. Try again when they are nearby."_s;
    const std::vector<Case> cases{
        {"can wave", false, true, true, hello, true, QString()},
        {"pending", true, false, false, sent, false, waiting},
        {"pending with an action", true, true, true, sent, false, waiting},
        {"no action, reachable", false, true, false, hello, false, waiting},
        {"no action, out of reach", false, false, false, hello, false, away},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const SocialWaveState state = socialWaveState(texts, test.pending, test.reachable, test.canWave);
        EXPECT_EQ(state.text, test.text);
        EXPECT_EQ(state.enabled, test.enabled);
        EXPECT_EQ(state.status, test.status);
    }
}

// The page's root carries the switches the tests set and two counters, shows and waves, that the
// views' signals raise. Pending feeds canWave in reverse, so one switch moves the hello button
// from usable to sent. The content height adds 32 to the column, 16 above and 16 below, so a
// column 700 high scrolls over 732.
constexpr const char* kDisplayHost = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

Page {
    id: host
    objectName: "socialDisplayHost"
    title: "Display"
    Accessible.name: title
    property bool detailsVisible: true
    property bool photoOffered: true
    property bool photoLoading: false
    property bool pending: false
    property int shows: 0
    property int waves: 0
    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 16
            SocialProfileDisplayView {
                Layout.fillWidth: true
                nickname: "Jonas"
                about: "Cycling to work, baking bread at weekends"
                age: 34
                hasAvatar: true
                avatarSymbol: "J"
                avatarColour: 3
                availability: 1
                interests: [6, 1, 9]
                photoOffered: host.photoOffered
                photoLoading: host.photoLoading
                detailsVisible: host.detailsVisible
                onShowPhoto: host.shows += 1
            }
            SociableWaveActionView {
                Layout.fillWidth: true
                pending: host.pending
                reachable: true
                canWave: !host.pending
                onWave: host.waves += 1
            }
        }
    }
}
)";

// Loads the host page from a real file, as load takes a URL. The directory belongs to the fixture
// and is removed with it, so nothing stays behind after a test.
class SocialDisplayViewTest : public test::ScreenFixture {
protected:
    // Returns null when the directory or the file cannot be made, which the tests turn into a
    // failure with ASSERT_NE. A second call overwrites the same file and loads the page anew, with
    // its switches back at their first values.
    QQuickItem* showHost(QSize size = {480, 1200}) {
        if (!m_dir.isValid()) return nullptr;
        const QString path = m_dir.filePath(u"SocialDisplayHost.qml"_s);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return nullptr;
        file.write(kDisplayHost);
        // Closed before loading, so that buffered text has reached the file when the page is read.
        file.close();
        return load(QUrl::fromLocalFile(path), size);
    }
    QTemporaryDir m_dir;
};

// Starts with everything visible, so the later absence of a section can only come from the switch.
// While the photo loads, its button stays in view but is disabled.
TEST_F(SocialDisplayViewTest, DetailsHiddenLeaveOnlyTheLine) {
    ASSERT_NE(showHost(), nullptr);
    for (const char* name : {"socialDisplayAvatar", "socialDisplayAge", "socialDisplay-about",
                             "socialDisplay-availability", "socialDisplay-interests", "socialShowPhoto"})
        EXPECT_TRUE(shows(QString::fromLatin1(name))) << name;
    EXPECT_FALSE(shows(u"socialProfileHidden"_s));
    EXPECT_FALSE(shows(u"socialDisplayEmpty"_s));
    tap(u"socialShowPhoto"_s);
    EXPECT_EQ(page()->property("shows").toInt(), 1);
    // The name must match a property declared in the QML. For an unknown name setProperty merely
    // adds a dynamic property, and the view would not change.
    page()->setProperty("photoLoading", true);
    settleScreen();
    EXPECT_FALSE(item(u"socialShowPhoto"_s)->isEnabled());

    page()->setProperty("detailsVisible", false);
    settleScreen();
    EXPECT_TRUE(shows(u"socialProfileHidden"_s));
    // The nickname goes as well, and the empty line stays away: hidden details are a different
    // state from a profile with nothing in it.
    for (const char* name : {"socialDisplayAvatar", "socialDisplayNickname", "socialDisplay-about", "socialShowPhoto",
                             "socialDisplayEmpty"})
        EXPECT_FALSE(shows(QString::fromLatin1(name))) << name;
}

TEST_F(SocialDisplayViewTest, APendingHelloCannotBeSentAgain) {
    ASSERT_NE(showHost(), nullptr);
    EXPECT_FALSE(shows(u"socialWaveStatus"_s));
    tap(u"social-wave"_s);
    // The first tap shows that the button works, which gives the later unchanged count its
    // meaning.
    EXPECT_EQ(page()->property("waves").toInt(), 1);
    page()->setProperty("pending", true);
    settleScreen();
    EXPECT_EQ(item(u"social-wave"_s)->property("text").toString(), u"Hello sent"_s);
    EXPECT_FALSE(item(u"social-wave"_s)->isEnabled());
    EXPECT_TRUE(shows(u"socialWaveStatus"_s));
    // The host itself would count any wave signal it got, pending or not, so a count still at 1
    // means the disabled button sent none.
    tap(u"social-wave"_s);
    EXPECT_EQ(page()->property("waves").toInt(), 1);
}

// Two pictures for each look, first with details and a usable hello button, then with details
// hidden and the hello pending. Reloading the host for the next look undoes both switches.
TEST_F(SocialDisplayViewTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        ASSERT_NE(showHost(look.size), nullptr);
        saveScreenshot(u"social_profile_display_"_s + QString::fromLatin1(look.name));
        page()->setProperty("detailsVisible", false);
        page()->setProperty("pending", true);
        saveScreenshot(u"social_profile_display_hidden_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
