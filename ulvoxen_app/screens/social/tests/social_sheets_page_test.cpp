// The social profile's editing sheets on screen: each opens over a page,
// closes with what was chosen (dismissed, with nothing), runs its input
// rule as the user types and shows the adjusted notice; and their
// screenshots in every look.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QInputMethodEvent>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QVariant>

#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// A page holding every sheet; `show(kind)` opens one, and what it closes
// with lands in `result` (`results` counts the closings with a value).
constexpr const char* kHost = R"(
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Social

Page {
    id: host
    objectName: "socialSheetHost"
    title: "Sheets"
    Accessible.name: title
    property var result
    property int results: 0
    property int visibilityField: 4
    property int visibilityCurrent: 2
    property int age: 30
    property bool restricted: false
    property var interests: [1, 7]
    property string about: "Walks by the river"
    function take(value) { host.result = value; host.results += 1 }
    function show(kind) {
        ({visibility: visibility, interests: interestsSheet, about: aboutSheet, avatar: avatarSheet,
          status: statusSheet})[kind].open()
    }
    function dismiss() {
        for (const sheet of [visibility, interestsSheet, aboutSheet, avatarSheet, statusSheet]) sheet.close()
    }
    SocialVisibilitySheet {
        id: visibility
        field: host.visibilityField
        current: host.visibilityCurrent
        age: host.age
        restricted: host.restricted
        onChosen: (value) => host.take(value)
    }
    SocialInterestsSheet { id: interestsSheet; current: host.interests; onChosen: (value) => host.take(value) }
    SocialAboutSheet { id: aboutSheet; current: host.about; onChosen: (value) => host.take(value) }
    SocialAvatarSheet {
        id: avatarSheet
        nickname: "Mira"
        currentSymbol: "M"
        currentColour: 1
        onChosen: (value) => host.take(value)
    }
    SocialStatusSheet { id: statusSheet; current: 1; onChosen: (value) => host.take(value) }
}
)";

// Each test gets its own fixture, so the result count starts at zero and the host starts from the
// values in kHost. showHost() has to come first in a test: show(), result() and results() all go
// through page(), which is the host it loads.
class SocialSheetsPageTest : public test::ScreenFixture {
protected:
    // Writes kHost to a file and loads it by URL. It gives nullptr when the directory or the file
    // cannot be made, so callers assert on the result before they touch the page. A second call in
    // the same test overwrites the file and loads a new host, which the screenshot test relies on
    // for each look.
    QQuickItem* showHost(QSize size = {480, 800}) {
        if (!m_dir.isValid()) return nullptr;
        const QString path = m_dir.filePath(QStringLiteral("SocialSheetHost.qml"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return nullptr;
        file.write(kHost);
        // Closing flushes the buffered text to disk; without it the loader could read an empty or
        // partial file.
        file.close();
        return load(QUrl::fromLocalFile(path), size);
    }
    void show(const QString& kind) {
        // An untyped parameter of a QML function is a QVariant to the meta-object system, so the
        // string is wrapped in one; a plain QString argument would not match the function.
        QMetaObject::invokeMethod(page(), "show", Q_ARG(QVariant, QVariant(kind)));
        settleScreen();
    }
    // A dismissal leaves both the value and the count as they were, so the count is what tells a
    // closing with a value from a closing without one.
    QVariant result() const { return page()->property("result"); }
    int results() const { return page()->property("results").toInt(); }

    // Held by the fixture so that the QML file outlasts the load; the directory is removed with
    // the fixture.
    QTemporaryDir m_dir;
};

// Follows the text from 18 characters to 22: the host's "Walks by the river" is 18 long, and what
// is typed adds one space and "and".
TEST_F(SocialSheetsPageTest, TheAboutSheetAdjustsWhatIsTypedAndAppliesTheKeptText) {
    ASSERT_NE(showHost(), nullptr);
    show(u"about"_s);
    ASSERT_TRUE(shows(u"socialAboutSheet"_s));
    EXPECT_EQ(textOf(u"socialAboutCounter"_s), u"18/140"_s);
    EXPECT_FALSE(shows(u"socialAboutAdjusted"_s));
    // A space at the end stays without the notice; a second one goes.
    typeInto(u"socialAboutField"_s, u" "_s);
    // One trailing space must survive, or nobody could type the gap before the next word.
    EXPECT_EQ(item(u"socialAboutField"_s)->property("text").toString(), u"Walks by the river "_s);
    EXPECT_FALSE(shows(u"socialAboutAdjusted"_s));
    typeInto(u"socialAboutField"_s, u" and"_s);
    // Typing " and" after the kept space puts two spaces in a row. The rule drops one, so the
    // length is 18 + 1 + 3 = 22 and not 23, which the counter below confirms.
    EXPECT_EQ(item(u"socialAboutField"_s)->property("text").toString(), u"Walks by the river and"_s);
    EXPECT_TRUE(shows(u"socialAboutAdjusted"_s));
    EXPECT_EQ(textOf(u"socialAboutAdjusted"_s), u"Text adjusted. Check it before saving."_s);
    EXPECT_EQ(textOf(u"socialAboutCounter"_s), u"22/140"_s);
    tap(u"socialAboutApply"_s);
    EXPECT_EQ(results(), 1);
    // The value is the adjusted text, not the keys as typed.
    EXPECT_EQ(result().toString(), u"Walks by the river and"_s);
    EXPECT_FALSE(shows(u"socialAboutSheet"_s));
}

// Sends the input method events straight to the field, so the test can stop between composing and
// committing, which plain typing does not allow.
TEST_F(SocialSheetsPageTest, NothingIsAdjustedWhileAnInputMethodComposes) {
    ASSERT_NE(showHost(), nullptr);
    show(u"about"_s);
    QQuickItem* field = item(u"socialAboutField"_s);
    ASSERT_NE(field, nullptr);
    field->forceActiveFocus();
    // A composition of two spaces after a committed one: left as it is.
    QInputMethodEvent space(QString(), {});
    // With an empty preedit the commit string goes directly into the text, which now ends in one
    // committed space.
    space.setCommitString(u" "_s);
    QCoreApplication::sendEvent(field, &space);
    QInputMethodEvent composing(u"  "_s, {});
    QCoreApplication::sendEvent(field, &composing);
    settleScreen();
    // The preedit is kept apart from the text property. Together with the committed space there
    // are three spaces in a row on screen, yet neither the composition nor the notice may change
    // until the commit.
    EXPECT_EQ(field->property("preeditText").toString(), u"  "_s);
    EXPECT_FALSE(shows(u"socialAboutAdjusted"_s));
    // Once committed, the rule runs: one space is left.
    QInputMethodEvent committed(QString(), {});
    // The commit replaces the composition, so the text briefly ends in three spaces and an "x";
    // the rule reduces them to the single space expected below.
    committed.setCommitString(u"  x"_s);
    QCoreApplication::sendEvent(field, &committed);
    settleScreen();
    EXPECT_EQ(field->property("text").toString(), u"Walks by the river x"_s);
    EXPECT_TRUE(shows(u"socialAboutAdjusted"_s));
}

// The host opens this sheet with symbol "M" and colour 1. Typing "b" would make two symbols, so
// the first is kept and the notice appears, while colour 3 replaces colour 1.
TEST_F(SocialSheetsPageTest, TheAvatarSheetKeepsOneSymbolAndGivesTheChosenColour) {
    ASSERT_NE(showHost(), nullptr);
    show(u"avatar"_s);
    ASSERT_TRUE(shows(u"socialAvatarSheet"_s));
    EXPECT_FALSE(shows(u"socialAvatarAdjusted"_s));
    typeInto(u"socialAvatarSymbol"_s, u"b"_s);
    EXPECT_TRUE(shows(u"socialAvatarAdjusted"_s));
    tap(u"colour-3"_s);
    tap(u"socialAvatarApply"_s);
    // An assertion, because without a closing there is no map to read below.
    ASSERT_EQ(results(), 1);
    const QVariantMap avatar = result().toMap();
    EXPECT_EQ(avatar.value(u"symbol"_s).toString(), u"M"_s);
    EXPECT_EQ(avatar.value(u"colour"_s).toInt(), 3);
}

// Here the tap on an option is itself the choice, with no "Apply" step: "nobody" closes the sheet
// with 0.
TEST_F(SocialSheetsPageTest, TheVisibilitySheetClosesWithATapAndADismissalChangesNothing) {
    ASSERT_NE(showHost(), nullptr);
    show(u"visibility"_s);
    ASSERT_TRUE(shows(u"visibility-everyone"_s));
    // The title follows the field being edited; the host starts with field 4, which is
    // "Interests".
    EXPECT_EQ(textOf(u"socialSheetTitle"_s), u"Interests"_s);
    tap(u"visibility-nobody"_s);
    EXPECT_EQ(results(), 1);
    EXPECT_EQ(result().toInt(), 0);

    // The age of a 16-year-old: the notice, and no "Everyone".
    page()->setProperty("visibilityField", 5);
    // The sheet's age is bound to the host's property, so setting it here reaches the sheet before
    // it opens again.
    page()->setProperty("age", 16);
    show(u"visibility"_s);
    EXPECT_TRUE(shows(u"socialAgeNotice"_s));
    EXPECT_FALSE(shows(u"visibility-everyone"_s));
    EXPECT_TRUE(shows(u"visibility-contacts"_s));
    QMetaObject::invokeMethod(page(), "dismiss");
    settleScreen();
    // Still the 1 from the tap on "nobody": the dismissal added no result.
    EXPECT_EQ(results(), 1);
}

// The host starts with 1 and 7 ticked. Tapping 1 unticks it and leaves 7, then 0 and 10 are added
// behind it, giving 7, 0, 10. A list sorted by number would be 0, 7, 10 and fail.
TEST_F(SocialSheetsPageTest, TheInterestsSheetAppliesInTheOrderOfTheTicks) {
    // Tall enough for all eleven rows and "Apply" without scrolling.
    ASSERT_NE(showHost({480, 1300}), nullptr);
    show(u"interests"_s);
    tap(u"interest-1"_s);
    tap(u"interest-0"_s);
    tap(u"interest-10"_s);
    tap(u"socialInterestsApply"_s);
    ASSERT_EQ(results(), 1);
    EXPECT_EQ(result().toList(), (QVariantList{7, 0, 10}));
}

// A duration is picked before the availability changes to 0, so the test also shows that a choice
// made earlier does not leak into the result once the durations are hidden.
TEST_F(SocialSheetsPageTest, TheStatusSheetHidesTheDurationsForNotSpecified) {
    ASSERT_NE(showHost(), nullptr);
    show(u"status"_s);
    EXPECT_TRUE(shows(u"duration-0"_s));
    EXPECT_TRUE(shows(u"duration-2"_s));
    tap(u"duration-2"_s);
    tap(u"availability-0"_s);
    EXPECT_FALSE(shows(u"duration-0"_s));
    tap(u"socialStatusApply"_s);
    ASSERT_EQ(results(), 1);
    EXPECT_EQ(result().toMap().value(u"availability"_s).toInt(), 0);
    EXPECT_FALSE(result().toMap().value(u"hasDeadline"_s).toBool());

    // The second opening starts from availability 1 again, since the host only stores the result
    // and does not feed it back into the sheet.
    show(u"status"_s);
    tap(u"availability-2"_s);
    tap(u"duration-0"_s);
    tap(u"socialStatusApply"_s);
    ASSERT_EQ(results(), 2);
    EXPECT_EQ(result().toMap().value(u"availability"_s).toInt(), 2);
    EXPECT_TRUE(result().toMap().value(u"hasDeadline"_s).toBool());
    // Read as a 64-bit number, because 3600000000 is above the 32-bit limit of 2147483647.
    EXPECT_EQ(result().toMap().value(u"duration"_s).toLongLong(), 3600000000LL);
}

// Only the loading of the host is asserted. The look is applied before the load, and each sheet is
// dismissed before the next opens so that no picture shows two of them.
TEST_F(SocialSheetsPageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString suffix = u'_' + QString::fromLatin1(look.name);
        ASSERT_NE(showHost(look.size), nullptr);
        // Set again in each round, because the newly loaded host starts from field 4.
        page()->setProperty("visibilityField", 1);
        show(u"visibility"_s);
        saveScreenshot(QStringLiteral("social_sheet_visibility") + suffix);
        QMetaObject::invokeMethod(page(), "dismiss");
        show(u"about"_s);
        // The two spaces break the text rule, so the picture includes the adjusted notice.
        typeInto(u"socialAboutField"_s, u"  !"_s);
        saveScreenshot(QStringLiteral("social_sheet_about") + suffix);
        QMetaObject::invokeMethod(page(), "dismiss");
        show(u"avatar"_s);
        saveScreenshot(QStringLiteral("social_sheet_avatar") + suffix);
        QMetaObject::invokeMethod(page(), "dismiss");
        show(u"status"_s);
        saveScreenshot(QStringLiteral("social_sheet_status") + suffix);
        QMetaObject::invokeMethod(page(), "dismiss");
        show(u"interests"_s);
        saveScreenshot(QStringLiteral("social_sheet_interests") + suffix);
        QMetaObject::invokeMethod(page(), "dismiss");
    }
}

}  // namespace
}  // namespace ulvox
