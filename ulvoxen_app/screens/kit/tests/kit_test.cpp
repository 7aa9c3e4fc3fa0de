// The kit: the layout rules (rail or bar, the bar's height, the reflow of
// list rows), dialog titles that wrap between words only, dialogs and sheets
// mirrored right to left, the nickname formatter and direction rule, the navigator's
// removal of a route from under others with its covered signal, the reset
// dialog's state, and the Bluetooth explanation on the notice dialog.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest-spi.h>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQuickItem>
#include <QSignalSpy>
#include <QtGlobal>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/interface_font.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/kit_layout.h"
#include <QSizeF>
#include "ulvoxen_app/screens/kit/nickname_format.h"
#include "ulvoxen_app/screens/kit/quick_loading_overlay.h"
#include "ulvoxen_app/screens/kit/user_avatar.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/screens/kit/reset_dialog_controller.h"
#include "ulvoxen_app/screens/kit/social_profile_photo.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/portable_qr_view.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"
#include <QProcess>
#include <QAccessible>
#include <QDir>
#include <QPainter>
#include <QBuffer>
#include <QColor>
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include <QImage>
#include <QTextLayout>
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"

namespace ulvox {
namespace {

// Urdu and Shahmukhi Punjabi join letters DejaVu Sans draws unjoined: the
// Arabic-script locales name Noto Sans Arabic first, installed with the
// Noto fonts; every other locale, Hebrew included, keeps DejaVu Sans.
TEST(InterfaceFontTest, ArabicScriptLocalesNameNotoSansArabicFirst) {
    // Two expected lists, compared whole: the order counts as much as the names, since Qt takes
    // the first family that can draw a letter and falls back to the next.
    const QStringList dejaVu{QStringLiteral("DejaVu Sans")};
    const QStringList arabic{QStringLiteral("Noto Sans Arabic"), QStringLiteral("DejaVu Sans")};
    // The script decides, not the language: "pa" keeps DejaVu Sans while "pa_Arab", the same
    // language in Arabic letters, gets the Arabic list. Hebrew is written right to left too and
    // still keeps DejaVu Sans, so a test for right-to-left locales would fail here.
    const std::vector<std::pair<const char16_t*, QStringList>> cases{
        {u"en", dejaVu}, {u"he", dejaVu}, {u"hi", dejaVu},  {u"pa", dejaVu},
        {u"ar", arabic}, {u"fa", arabic}, {u"ur", arabic}, {u"pa_Arab", arabic}};
    for (const auto& [locale, families] : cases) {
        EXPECT_EQ(interfaceFontFamilies(QStringView(locale)), families) << QString::fromUtf16(locale).toStdString();
    }
    // The loop above compares names only and would pass on a machine without the font; this asks
    // the font database whether the family can really be found.
    EXPECT_TRUE(QFontDatabase::hasFamily(QStringLiteral("Noto Sans Arabic")))
        << "fonts-noto-core is not installed (scripts/install-deps.sh installs it)";
}

// The width is a real number compared with 600 as it is: 599.5 still gets the bar, so rounding the
// width before the comparison would break the last check.
TEST(KitLayoutTest, AWindowOf600GetsTheRailAndOf599TheBar) {
    EXPECT_TRUE(kit::usesRail(600));
    EXPECT_FALSE(kit::usesRail(599));
    EXPECT_FALSE(kit::usesRail(599.5));
}

// The height is 80 plus 20 for each doubling: scale 4 is two doublings, so 80 + 2 * 20 = 120.
// Below scale 1 it doesn't shrink: 0.8 keeps 80 rather than dropping under it.
TEST(KitLayoutTest, TheBarGrowsBy20AtEveryDoublingOfTheTextScale) {
    const std::pair<qreal, qreal> cases[] = {{1, 80}, {2, 100}, {4, 120}, {0.8, 80}};
    for (const auto& [scale, height] : cases) EXPECT_DOUBLE_EQ(kit::barHeight(scale), height) << scale;
}

TEST(KitLayoutTest, ARowStacksOnlyWhenOneWordNoLongerFits) {
    // The limit is measured with the very font handed to the rule, not written as a number, so the
    // cases hold whichever font the machine resolves.
    QFont font;
    font.setPixelSize(16);
    const qreal word = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Notifications"));
    // The text column: the width less 16 at the start, 16 at the end, 56
    // for a leading icon and the trailing part.
    const qreal exact = word + 16 + 16 + 56 + kit::kTrailingControl;
    // One row of the table: the row's texts, whether it has a leading icon, the width its trailing
    // part takes, the width of the whole row, and whether it must stack.
    struct Case {
        const char* name;
        QString title;
        QString subtitle;
        bool leading;
        qreal trailing;
        qreal width;
        bool stacks;
    };
    // "Show Notifications" passes at a width that holds only "Notifications", because the title
    // may wrap between its words; the longest word alone decides. In the case of width 100,
    // paddings and icon leave 100 - 88 = 12 before the trailing control is taken off, and an empty
    // title, whose widest word is 0, still has to stack. Without an icon the limit moves down by
    // exactly the icon's 56.
    const Case cases[] = {
        {"the longest word just fits", QStringLiteral("Show Notifications"), {}, true, kit::kTrailingControl, exact, false},
        {"one pixel less", QStringLiteral("Show Notifications"), {}, true, kit::kTrailingControl, exact - 1, true},
        {"the subtitle's word", QStringLiteral("A"), QStringLiteral("Notifications"), true, kit::kTrailingControl,
         exact - 1, true},
        {"a negative width stacks even an empty title", QString(), {}, true, kit::kTrailingControl, 100, true},
        {"no leading leaves 56 more", QStringLiteral("Notifications"), {}, false, kit::kTrailingControl, exact - 56,
         false},
    };
    for (const Case& c : cases) {
        // Title and subtitle are given the same font, so one measured word serves as the limit for
        // both; the subtitle case could not reuse it otherwise.
        ReflowInputs inputs{c.title, c.subtitle, font, font, c.leading, c.trailing, c.width, 16};
        EXPECT_EQ(kit::needsReflow(inputs), c.stacks) << c.name;
    }
}

// The same width and title at two text sizes, 16 and 48 pixels. Only the font grows; the paddings,
// the icon and the trailing control keep their widths, so the room for a word stays the same while
// the word triples.
TEST(KitLayoutTest, AtTextScaleOneAndThreeNoWordOfARowIsBroken) {
    // A row of the settings, 320 wide, with an icon and a switch: at scale 1
    // it keeps one line; at scale 3 its longest word needs the stacked layout.
    const QString title = QStringLiteral("Visible to people I have not paired with");
    for (const auto& [scale, stacks] : {std::pair{1, false}, std::pair{3, true}}) {
        QFont font;
        font.setPixelSize(16 * scale);
        ReflowInputs inputs{title, {}, font, font, true, kit::kTrailingControl, 320, 16};
        EXPECT_EQ(kit::needsReflow(inputs), stacks) << scale;
        // The per-word check below is about the stacked layout; a row on one line has less than
        // 304 for its text and is already covered by the expectation above.
        if (!stacks) continue;
        // Stacked, each word gets the full width less 16: none is cut.
        const QFontMetricsF metrics(font);
        for (const QString& piece : title.split(u' ')) EXPECT_LE(metrics.horizontalAdvance(piece), 320 - 16);
    }
}

// A page frame has its title either in the bar or as a heading in the body. The cases walk through
// what sends it to the body: width, a back button, the caller's wish, a low window, and, in the
// social frame, a tall title on a wide screen.
TEST(KitLayoutTest, TheFullPageTitleStaysInTheBarOnlyWhileItFitsOneLine) {
    QFont font;
    font.setPixelSize(22);
    const QString title = QStringLiteral("Find a contact");
    // The narrowest width at which the title stays in the bar without a back button: its own
    // length on one line and 32 beside it.
    const qreal fits = QFontMetricsF(font).horizontalAdvance(title) + 32;
    QFont huge;
    // Four times the title's usual 22 pixels, enough to make a single line taller than the 56 of
    // the ordinary bar.
    huge.setPixelSize(88);
    // The inputs are title, font, width, height, back button, title asked into the body, and, when
    // given, the social frame. The expected layout is whether the title goes to the body, then the
    // bar's height.
    struct Case {
        const char* name;
        PageFrameInputs inputs;
        PageFrameLayout layout;
    };
    // A back button needs 56, so fits + 55 is one pixel short and the title leaves the bar. A
    // title in the body leaves the bar at 56 whatever its own size, while a large title that stays
    // makes the bar its line height plus 16. The two tall social cases differ only in 1000 by 600
    // against 600 by 1000, which isolates the rule about the screen's shape.
    const Case cases[] = {
        {"one line", {title, font, fits, 600, false, false}, {false, 56}},
        {"one pixel less needs two lines", {title, font, fits - 1, 600, false, false}, {true, 56}},
        {"a back button takes 56", {title, font, fits + 55, 600, true, false}, {true, 56}},
        {"asked into the body", {title, font, 1000, 600, false, true}, {true, 56}},
        {"too little height", {title, font, 1000, 100, false, false}, {true, 56}},
        {"very large text on one line", {QStringLiteral("Find"), huge, 1000, 600, false, false},
         {false, QFontMetricsF(huge).height() + 16}},
        // The social frame: a block taller than the bar leaves it on a screen
        // wider than high, and only there.
        {"social, tall block, wide screen", {QStringLiteral("Find"), huge, 1000, 600, false, false, true}, {true, 56}},
        {"social, tall block, tall screen", {QStringLiteral("Find"), huge, 600, 1000, false, false, true},
         {false, QFontMetricsF(huge).height() + 16}},
        {"social, one line in the bar", {title, font, fits, 600, false, false, true}, {false, 56}},
    };
    for (const Case& c : cases) EXPECT_EQ(kit::pageFrameLayout(c.inputs), c.layout) << c.name;
}

// Builds the value a text field hands over after an edit. A caret of -2 means the end of the text,
// as after plain typing; the default can't be the text's size, because a default argument can't
// read another parameter. Composing offsets of -1 mean that no input method is composing.
NicknameEditValue typed(const QString& text, int caret = -2, int composingStart = -1, int composingEnd = -1) {
    // Counted in UTF-16 units, as the formatter's offsets are: an emoji outside the first plane
    // moves the caret by two. The one position is used for both ends of the selection, so nothing
    // is selected.
    const int at = caret == -2 ? static_cast<int>(text.size()) : caret;
    return {text, at, at, composingStart, composingEnd};
}

// Each row is one edit with the text, the caret and the notice that must come of it. The formatter
// may change what was typed, so the caret has to move with the letters it stood between, and the
// owner is told only when something was changed.
TEST(NicknameFormatterTest, CleansEachEditAsTyped) {
    // 41 units against a budget of 40: a plain cut at 40 would keep the first half of the emoji's
    // pair and leave an invalid string. The whole emoji has to go, which gives 39 letters.
    const QString longText = QString(39, u'a') + QString::fromUtf8("\xF0\x9F\x98\x80");  // 39 + a surrogate pair
    struct Case {
        const char* name;
        NicknameEditValue input;
        QString text;
        int caret;
        bool adjusted;
    };
    // While an input method composes, the leading space is left alone, since changing the text
    // under it would disturb the composition. In the paste, the caret stands at 6, before the "L";
    // one character in front of it is removed, so it ends at 5, still before the "L". Forty
    // letters and a space are 41 units: the space falls outside the budget and the edit counts as
    // adjusted.
    const Case cases[] = {
        {"a word and one space stay", typed(QStringLiteral("Ana ")), QStringLiteral("Ana "), 4, false},
        {"a second space goes", typed(QStringLiteral("Ana  ")), QStringLiteral("Ana "), 4, true},
        {"a leading space goes", typed(QStringLiteral(" Ana")), QStringLiteral("Ana"), 3, true},
        {"composing keeps the raw text", typed(QStringLiteral(" \u3131"), -2, 1, 2), QStringLiteral(" \u3131"), 2, false},
        {"pasted U+200B goes, the caret after the paste",
         typed(QStringLiteral("An\u200Bna Lee"), 6), QStringLiteral("Anna Lee"), 5, true},
        {"a surrogate pair is not cut at 40", typed(longText), QString(39, u'a'), 39, true},
        {"no trailing space at the budget", typed(QString(40, u'b') + u' '), QString(40, u'b'), 40, true},
    };
    for (const Case& c : cases) {
        // A fresh counter and formatter for each row, so that one row's notice can't be counted in
        // the next. The formatter calls back during the edit itself, hence the plain local
        // counter.
        int adjustments = 0;
        const NicknameInputFormatter formatter(40, [&adjustments] { ++adjustments; });
        // The previous value is empty in every row: the expected results follow from the new value
        // alone.
        const NicknameEditValue result = formatter.formatEditUpdate({}, c.input);
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.selectionExtent, c.caret) << c.name;
        EXPECT_EQ(adjustments, c.adjusted ? 1 : 0) << c.name;
        // Composing offsets point into the raw text; after a change they would mark the wrong
        // letters, so an adjusted value must come back without them.
        if (c.adjusted) {
            EXPECT_FALSE(result.composing()) << c.name;
        }
    }
}

TEST(NicknameFormatterTest, TheDirectionFollowsTheFirstStrongCharacter) {
    // Digits, spaces and brackets have no strong direction and are passed over until a letter
    // decides. The emoji does decide, as left-to-right, so the Hebrew letter after it no longer
    // counts. With no deciding character at all, as in "123", the answer is left-to-right.
    const std::pair<const char*, bool> cases[] = {
        {"\u05E9\u05E8\u05D4", true},           // Hebrew
        {"\u0639\u0644\u064A", true},           // Arabic
        {"12 \u0639\u0644\u064A", true},        // digits first, then Arabic
        {"(\u05E9\u05E8\u05D4)", true},         // punctuation first
        {"Ali \u0639\u0644\u064A", false},      // a Latin letter first
        {"\xF0\x9F\x98\x80 \u05E9", false},     // beyond the first plane counts as left-to-right
        {"123", false},
    };
    for (const auto& [text, rtl] : cases) EXPECT_EQ(nicknameIsRightToLeft(QString::fromUtf8(text)), rtl) << text;
}

// Three states of one device: no announcement gives the initial of its name, an announcement with
// an avatar gives that avatar, and an announcement without one gives the person icon.
TEST(UserAvatarTest, TheDeviceDecidesBetweenItsAvatarItsInitialAndThePersonIcon) {
    // A device that has a name and no social profile; the two others below are copies of it, so
    // they differ from it in the profile alone.
    Device plain;
    plain.username = "Ana";
    const AvatarLook initial = userAvatarOf(plain);
    EXPECT_EQ(initial.symbol.toStdString(), "A");
    EXPECT_FALSE(initial.personSymbol);
    EXPECT_EQ(initial.background, background(ProfileAvatarColor::blue));

    // The copy still has the name "Ana": the star in the result shows that an announced avatar
    // goes before the initial.
    Device announced = plain;
    auto withAvatar = std::make_shared<SocialProfileAnnouncement>();
    withAvatar->profile.avatar = ComposedProfileAvatar(ProfileAvatarColor::teal, "\u2605");
    announced.socialProfile = withAvatar;
    const AvatarLook composed = userAvatarOf(announced);
    EXPECT_EQ(composed.symbol, QStringLiteral("\u2605"));
    EXPECT_EQ(composed.background, background(ProfileAvatarColor::teal));
    EXPECT_EQ(composed.foreground, foreground(ProfileAvatarColor::teal));

    Device withoutAvatar = plain;
    // An announcement that carries no avatar is not the same as no announcement: the name is still
    // "Ana", yet the initial "A" must not appear. The symbol stays empty beside the person icon,
    // and the background is the same blue the initial has.
    withoutAvatar.socialProfile = std::make_shared<SocialProfileAnnouncement>();
    const AvatarLook person = userAvatarOf(withoutAvatar);
    EXPECT_TRUE(person.personSymbol);
    EXPECT_TRUE(person.symbol.isEmpty());
    EXPECT_EQ(person.background, background(ProfileAvatarColor::blue));
}

// Works on a navigator alone, without a window or QML: the route addresses are never loaded here,
// only the stack, its signals and the results are looked at.
TEST(NavigatorRemovalTest, ARouteGoesFromUnderOthersAndTheCurrentOneHearsOfCovering) {
    Navigator navigator;
    // No screen is there to mount the navigator, so the test does it before the first push.
    navigator.setMounted(true);
    QSignalSpy covered(&navigator, &Navigator::coveredChanged);
    const auto page = navigator.push(RouteKind::page, QUrl(QStringLiteral("qrc:/a.qml")));
    const auto dialog = navigator.push(RouteKind::dialog, QUrl(QStringLiteral("qrc:/b.qml")));
    const auto above = navigator.push(RouteKind::page, QUrl(QStringLiteral("qrc:/c.qml")));
    // Three pushes give two signals, because the first route covers nothing: the dialog covers the
    // page, then the last page covers the dialog. Each signal carries the covered route's id and
    // its new state.
    ASSERT_EQ(covered.count(), 2);
    EXPECT_EQ(covered.at(0).at(0).toULongLong(), page->id);
    EXPECT_TRUE(covered.at(0).at(1).toBool());
    EXPECT_TRUE(navigator.isCovered(dialog->id));

    // The value given here becomes the result of the removed route, so whoever awaits the dialog
    // gets "gone". The result is finished by the time the call returns; no event-loop turn is run
    // before the checks.
    EXPECT_TRUE(navigator.removeRoute(dialog->id, QStringLiteral("gone")));
    EXPECT_EQ(navigator.depth(), 2);
    EXPECT_TRUE(navigator.isCurrent(above->id));
    ASSERT_TRUE(dialog->result.isFinished());
    EXPECT_EQ(dialog->result.value().toString().toStdString(), "gone");
    // Removing from under others uncovers nothing.
    EXPECT_EQ(covered.count(), 2);
    // An id that has left the stack is refused with false and changes nothing, so a late second
    // removal does no harm to the routes that remain.
    EXPECT_FALSE(navigator.removeRoute(dialog->id));

    // With the dialog gone, the first page is the next one down, so taking away the top route
    // uncovers the page: the third signal has its id and false.
    EXPECT_TRUE(navigator.pop());
    ASSERT_EQ(covered.count(), 3);
    EXPECT_EQ(covered.at(2).at(0).toULongLong(), page->id);
    EXPECT_FALSE(covered.at(2).at(1).toBool());
}

// Pages of the tests' own, written to a temporary folder.
class KitPageTest : public test::ScreenFixture {
protected:
    // Writes a QML file with the two common imports in front, so a body may begin with further
    // imports or with its root object. A file of the same name is overwritten. The file is closed
    // when this returns, before the caller loads it. This name hides the fixture's own page(),
    // which is why tests below that want the shown page write ScreenFixture::page().
    QUrl page(const char* name, const char* body) {
        const QString path = m_folder.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("import QtQuick\nimport QtQuick.Controls\n") + body);
        return QUrl::fromLocalFile(path);
    }
    // The smallest page that passes the fixture's check for accessible names: a titled page with
    // one named heading. Tests use it as the ground to open dialogs and other pages on.
    QUrl plainPage() {
        return page("Plain.qml", R"(Page {
    objectName: "plainPage"
    title: "Plain"
    Accessible.name: title
    Label { anchors.centerIn: parent; text: "Plain"; Accessible.role: Accessible.Heading; Accessible.name: text }
})");
    }

private:
    // Lives as long as the test, since pages may be loaded from it at a later step, and takes its
    // files with it when it goes.
    QTemporaryDir m_folder;
};

// Tests the fixture rather than the kit: the check for accessible names made by load() has to fail
// here, otherwise it would guard nothing in the other page tests.
TEST_F(KitPageTest, AVisibleControlWithoutAnAccessibleNameFailsThePageTest) {
    const QUrl unnamed = page("Unnamed.qml", R"(Page {
    Button { objectName: "unnamed"; Accessible.name: "" }
    Button { objectName: "hidden"; visible: false }
    Button { objectName: "named"; y: 60; text: "Named" }
})");
    // The macro demands exactly one non-fatal failure with this text in it and swallows it, so the
    // test itself passes. No failure, or two, would fail it.
    EXPECT_NONFATAL_FAILURE(load(unnamed), "controls without an accessible name");
    // The "this->" is needed: the new variable has the method's name and already hides it within
    // its own initializer.
    const std::vector<std::string> unnamedControls = this->unnamedControls();
    // One of three: the hidden button is left out because nobody can reach it, and the last one
    // has its text for a name.
    ASSERT_EQ(unnamedControls.size(), 1u);
    EXPECT_NE(unnamedControls.front().find("(unnamed)"), std::string::npos) << unnamedControls.front();
}

// A screen reader hears a control's state from its accessible object (the
// AT-SPI bridge reports "enabled" and "sensitive" unless it is disabled): a
// kit button that rests must say so, and say it again when it wakes, with
// its name, role, place and press action as before.
TEST_F(KitPageTest, ARestingKitButtonIsDisabledForScreenReaders) {
    // Three buttons hang on "ready", which starts false, and the last is enabled from the start.
    // The page counts the presses of "filled", so the test can tell whether an accessible press
    // reached the button's click handler.
    const QUrl buttons = page("Buttons.qml", R"(import Ulvoxen.Kit
Page {
    id: root
    property bool ready: false
    property int presses: 0
    title: "Buttons"
    Accessible.name: title
    Column {
        KitButton { objectName: "filled"; text: "Join"; enabled: root.ready; onClicked: root.presses++ }
        KitButton { objectName: "text"; variant: "text"; text: "Ignore"; enabled: root.ready }
        KitButton { objectName: "busy"; text: "Wait"; busy: true; enabled: root.ready }
        KitButton { objectName: "always"; text: "Open"; Accessible.description: "Opens it" }
    }
})");
    QQuickItem* shown = load(buttons, {360, 640});
    // Asks Qt for the interface at each use instead of keeping it, so each check sees what a
    // screen reader asking at that moment would get. It is null for an item without one.
    const auto accessible = [this](const char* name) {
        return QAccessible::queryAccessibleInterface(item(QString::fromLatin1(name)));
    };
    // The fourth button is left out: it is not tied to "ready" and serves below as the enabled one
    // to compare with.
    for (const char* name : {"filled", "text", "busy"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(accessible(name), nullptr);
        EXPECT_TRUE(accessible(name)->state().disabled);
        EXPECT_FALSE(accessible(name)->state().focusable);
    }
    // The enabled button's interface must still offer what a screen reader relies on: state, role,
    // name, description, place and parent. Reporting the disabled state must not cost the button
    // these.
    QAccessibleInterface* open = accessible("always");
    ASSERT_NE(open, nullptr);
    EXPECT_FALSE(open->state().disabled);
    EXPECT_EQ(open->role(), QAccessible::Button);
    EXPECT_EQ(open->text(QAccessible::Name), QStringLiteral("Open"));
    EXPECT_EQ(open->text(QAccessible::Description), QStringLiteral("Opens it"));
    // Its place on the screen and its parent are those of the item.
    QQuickItem* openItem = item(QStringLiteral("always"));
    const QPointF corner = openItem->mapToScene(QPointF(0, 0));
    // Accessible rectangles are in screen coordinates, so the item's corner goes from the item to
    // the scene and from the scene through the window to the screen.
    EXPECT_EQ(open->rect(), QRect(window().mapToGlobal(corner.toPoint()), openItem->size().toSize()));
    ASSERT_NE(open->parent(), nullptr);
    // The link has to hold in both directions: a parent that doesn't list the button among its
    // children would leave it unreachable for a reader walking down the tree.
    EXPECT_GE(open->parent()->indexOfChild(open), 0);
    // A press through the accessible action presses only a wakeful button.
    QAccessibleInterface* join = accessible("filled");
    // The button still rests here, and the action must do nothing. A press that went straight to
    // the click handler without looking at "enabled" would raise the count to 1.
    join->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(shown->property("presses").toInt(), 0);
    // Wakes the three buttons through the page's one property; the turns of the event loop that
    // follow let the change reach their accessible objects.
    shown->setProperty("ready", true);
    settleScreen();
    // The busy button is among them: it is still busy but enabled, and being busy alone doesn't
    // make it disabled for a screen reader.
    for (const char* name : {"filled", "text", "busy", "always"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(accessible(name)->state().disabled);
    }
    accessible("filled")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(shown->property("presses").toInt(), 1);
}

// Tests the fixture's own guard: both pages load, and their faults appear only as warnings of the
// QML engine, which expectNoBindingFaults() must turn into a test failure.
TEST_F(KitPageTest, ABindingLoopOrAValueOfTheWrongTypeFailsThePageTest) {
    struct Case {
        const char* file;
        const char* body;
        const char* message;
    };
    // The second is a theme colour read from the wrong singleton: the dot
    // keeps its old colour.
    const Case cases[] = {
        {"Looping.qml", R"(Page {
    Accessible.name: "Looping"
    Rectangle { objectName: "square"; width: height + 1; height: width + 1 }
})",
         "Binding loop detected"},
        {"Mistyped.qml", R"(import Ulvoxen.Kit
Page {
    Accessible.name: "Mistyped"
    Rectangle { objectName: "dot"; width: 10; height: 10; color: AppTheme.noSuchColour }
})",
         "Unable to assign [undefined] to QColor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        load(page(c.file, c.body));
        // The page is loaded before, outside the macro, because loading it is not what should
        // fail; only the check for faults has to, once and with this message.
        EXPECT_NONFATAL_FAILURE(expectNoBindingFaults(), c.message);
    }
}

// Items inside the frame can ask KitLayout for the size of the body they are in, without being
// given it by their page. An item outside the frame gets an invalid value, not a size of zero.
TEST_F(KitPageTest, TheFullPageFramePublishesItsBodySizeToItsParts) {
    const QUrl framed = page("Framed.qml", R"(import Ulvoxen.Kit
FindingPageScaffold {
    title: "Find a contact"
    Label { objectName: "inside"; text: "inside" }
})");
    load(framed, {400, 700});
    QQuickItem* inside = item(QStringLiteral("inside"));
    ASSERT_NE(inside, nullptr);
    KitLayout layout;
    const QVariant size = layout.viewportOf(inside);
    ASSERT_TRUE(size.isValid());
    EXPECT_EQ(size.toSizeF().width(), 400);
    // The short title fits the bar at this width, so the body has no heading of its own.
    EXPECT_FALSE(shows(QStringLiteral("findingPageTitle")));
    // The page's parent is above the frame that publishes the size, so the search from there finds
    // nothing. The qualified name reaches the fixture's page(), hidden here by the helper that
    // writes files.
    EXPECT_FALSE(layout.viewportOf(ScreenFixture::page()->parentItem()).isValid());
}

// Every QML warning of the engine while the body runs, in order.
std::vector<QString> qmlWarningsDuring(const std::function<void()>& body) {
    // Qt takes a plain function as its message handler, so the lambda can't capture the list; it
    // finds it through this static pointer. It follows that calls must not be nested: the inner
    // one would take over the pointer and clear it at its end.
    static std::vector<QString>* seen = nullptr;
    std::vector<QString> warnings;
    seen = &warnings;
    // Replaces the handler in place while the body runs: nothing is passed on to the previous one,
    // so what is warned of meanwhile ends up in this list alone. Messages of other kinds are
    // dropped.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && seen != nullptr) seen->push_back(text);
    });
    body();
    // The old handler goes back first and the pointer is cleared after it, before the list it
    // points to leaves the function.
    qInstallMessageHandler(previous);
    seen = nullptr;
    return warnings;
}

TEST_F(KitPageTest, ARowMadeInsideAnotherComponentReflowsWithoutABindingLoop) {
    // Rows whose title and trailing width are their users' own bindings
    // (a page's row, an expansion's header), inside a column: the row's
    // reflow once read them while they were still unevaluated, which the
    // engine reports as a loop and drops.
    const QUrl rows = page("Rows.qml", R"(import QtQuick.Layouts
import Ulvoxen.Kit
Page {
    id: rowsPage
    Accessible.name: "Rows"
    property string shortTitle: "Sound"
    property string longTitle: "Notifications"
    ColumnLayout {
        objectName: "rows"
        width: parent.width
        ListTile {
            objectName: "shortRow"
            Layout.fillWidth: true
            title: rowsPage.shortTitle
            trailingWidth: KitLayout.trailingControl
            trailing: Switch { Accessible.name: "Sound" }
        }
        ExpansionTile {
            objectName: "longRow"
            Layout.fillWidth: true
            title: rowsPage.longTitle
            leadingIcon: "notifications"
        }
    }
})");
    // Loading has to happen inside the catcher, because the bindings are first evaluated while the
    // rows are being created, and that is when a loop would be reported.
    const std::vector<QString> warnings = qmlWarningsDuring([&] { load(rows, {480, 800}); });
    for (const QString& warning : warnings) EXPECT_FALSE(warning.contains(QStringLiteral("Binding loop"))) << warning.toStdString();
    EXPECT_FALSE(item(QStringLiteral("shortRow"))->property("stacked").toBool());
    // The expansion's header is a row of its own, named after the tile with "-header" added; that
    // row, not the tile, has the stacked state.
    EXPECT_FALSE(item(QStringLiteral("longRow-header"))->property("stacked").toBool());
    // Narrower than the long row's word needs with its icon and switch: it
    // stacks, the short one keeps its line.
    item(QStringLiteral("rows"))->setWidth(200);
    settleScreen();
    EXPECT_TRUE(item(QStringLiteral("longRow-header"))->property("stacked").toBool());
    EXPECT_FALSE(item(QStringLiteral("shortRow"))->property("stacked").toBool());
}

// The same limits as in the layout tests above, now through the real navigation: the rule must
// reach the screen, and only one of rail and bar may show at a time.
TEST_F(KitPageTest, AWindowOf600ShowsTheRailAnd599TheBarWhoseHeightFollowsTheTextScale) {
    const QUrl shell = page("Shell.qml", R"(import Ulvoxen.Kit
Page {
    title: "Home"
    Accessible.name: title
    AdaptiveNavigation {
        objectName: "navigation"
        anchors.fill: parent
        destinations: [{label: "Chats", icon: "people", badge: 3}, {label: "Around me", icon: "wifi_tethering", badge: 0}]
    }
})");
    load(shell, {600, 700});
    EXPECT_TRUE(shows(QStringLiteral("navigationRail")));
    EXPECT_FALSE(shows(QStringLiteral("navigationBar")));
    load(shell, {599, 700});
    EXPECT_FALSE(shows(QStringLiteral("navigationRail")));
    EXPECT_TRUE(shows(QStringLiteral("navigationBar")));
    for (const auto& [scale, height] : {std::pair{1.0, 80.0}, std::pair{2.0, 100.0}, std::pair{4.0, 120.0}}) {
        // The scale changes while the bar is on the screen, so its height must be bound to the
        // theme and not computed once at creation. The numbers are those of the bar's rule: 80,
        // then 20 more for each doubling.
        theme().setTextScale(scale);
        settleScreen();
        EXPECT_DOUBLE_EQ(item(QStringLiteral("navigationBar"))->height(), height) << scale;
    }
    theme().setTextScale(1);
}

// The overlay is a route of its own, hence the depth of 2 while it shows. It belongs to the code
// that showed it: the user can't dismiss it, only hide() takes it away.
TEST_F(KitPageTest, TheLoadingOverlayCoversThePageUntilItsOwnerHidesIt) {
    load(plainPage());
    QuickLoadingOverlay overlay(graph().read<AppUi>());
    overlay.show();
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("loadingOverlay")));
    EXPECT_EQ(navigator().depth(), 2);
    // A tap outside and Escape leave it.
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    QTest::keyClick(&window(), Qt::Key_Escape);
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("loadingOverlay")));
    overlay.hide();
    settleScreen();
    // Looks for the object itself and not for its visibility: after hide() it must be gone from
    // the tree, and its route from the stack.
    EXPECT_EQ(find(QStringLiteral("loadingOverlay")), nullptr);
    EXPECT_EQ(navigator().depth(), 1);
}

// The owner of an action message must hear of its end exactly once, with true for the action and
// false for every other way it ends. The seven messages "a" to "g" go through these ways one after
// another, and the list at the end checks them all together.
TEST_F(KitPageTest, AnActionMessageStaysUntilItsActionOrCloseButtonAndTellsItsOwnerWhichOnce) {
    load(plainPage());
    UiMessenger& messenger = screensRootOf(ui()).messenger();
    std::vector<std::string> told;
    // Makes the callback for one message. It writes into the shared list by reference and marks
    // how the message ended, so the list shows a missing call, a double one or a wrong order
    // alike.
    const auto owner = [&told](const char* name) {
        return [&told, name](bool byAction) { told.push_back(std::string(name) + (byAction ? ":action" : ":closed")); };
    };
    // A timed message's timer does not hide the action message shown after it.
    messenger.show(QString(), QStringLiteral("Saved"), {}, {});
    // Shown right after the timed message and replacing it while its timer may still be running.
    // The minute that follows would let a leftover timer hide this message, which has no time
    // limit of its own.
    messenger.showWithAction(QStringLiteral("Content hidden on this device."), QStringLiteral("Show again"),
                             owner("a"));
    advance(std::chrono::seconds(60));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("snackAction")));
    EXPECT_EQ(textOf(QStringLiteral("snackText")), QStringLiteral("Content hidden on this device."));
    tap(QStringLiteral("snackAction"));
    EXPECT_FALSE(shows(QStringLiteral("snackBar")));
    // The close button, and a timed message replacing it, close it without its action.
    messenger.showWithAction(QStringLiteral("b"), QStringLiteral("Undo"), owner("b"));
    settleScreen();
    tap(QStringLiteral("snackDismiss"));
    // The next timed message closes "c" before anybody touched it; its owner hears "closed" just
    // as with the close button.
    messenger.showWithAction(QStringLiteral("c"), QStringLiteral("Undo"), owner("c"));
    messenger.show(QString(), QStringLiteral("Saved"), {}, {});
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("snackBar")));
    EXPECT_FALSE(shows(QStringLiteral("snackAction"))) << "a timed message carries no action";
    // A second action message replaces the first; the buttons after a close do nothing.
    messenger.showWithAction(QStringLiteral("d"), QStringLiteral("Undo"), owner("d"));
    // "d" is told "closed" when "e" takes its place. The first press then ends "e" by its action;
    // the second press and the dismissal find no open message and must not call the owner again.
    messenger.showWithAction(QStringLiteral("e"), QStringLiteral("Undo"), owner("e"));
    messenger.pressAction();
    messenger.pressAction();
    messenger.dismissAction();
    // Unmounted, it closes; while unmounted none is shown.
    messenger.showWithAction(QStringLiteral("f"), QStringLiteral("Undo"), owner("f"));
    // Unmounting closes "f" at once. "g" comes while nothing can be shown, and its owner is still
    // told "closed" instead of waiting for an answer that can't come.
    messenger.setMounted(false);
    messenger.showWithAction(QStringLiteral("g"), QStringLiteral("Undo"), owner("g"));
    EXPECT_EQ(told, (std::vector<std::string>{"a:action", "b:closed", "c:closed", "d:closed", "e:action", "f:closed",
                                              "g:closed"}));
    messenger.setMounted(true);
}

// A PNG of one colour in the given size. The photo tests tell their pictures apart by size alone,
// so the content doesn't matter.
QByteArray pngOf(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Waits for the decoding on its worker to come back to the item (an event,
// not a sleep).
bool decoded(SocialProfilePhotoImage* image) {
    for (int turn = 0; turn < 50 && image->status() == SocialProfilePhotoImage::Loading; ++turn) {
        // The spy is set up before the status is read again: a change between the two is then seen
        // either by the check or by the spy, and the wait can't sleep past it.
        QSignalSpy changed(image, &SocialProfilePhotoImage::statusChanged);
        if (image->status() != SocialProfilePhotoImage::Loading) break;
        changed.wait(100);
    }
    return image->status() != SocialProfilePhotoImage::Loading;
}

// Goes through the states of the photo view: loading, failed, ready, and replaced. The page counts
// how often the view reports a photo as presented, and the count must rise only for a photo that
// was really shown.
TEST_F(KitPageTest, TheProfilePhotoShowsItsLoadingItsFailureOrThePhotoFittedWhole) {
    const QUrl photoPage = page("Photo.qml", R"(import Ulvoxen.Kit
Page {
    id: root
    objectName: "photoPage"
    title: "Photo"
    Accessible.name: title
    property alias photo: view.photo
    property var lastRect: null
    property int presentations: 0
    SocialProfilePhoto {
        id: view
        objectName: "photoView"
        width: 200
        height: 100
        reportsPresented: true
        onPresented: (rect) => { root.presentations += 1; root.lastRect = rect }
    }
})");
    QQuickItem* shown = load(photoPage, {360, 640});
    ASSERT_NE(shown, nullptr);
    auto* image = qobject_cast<SocialProfilePhotoImage*>(item(QStringLiteral("socialProfilePhotoImage")));
    ASSERT_NE(image, nullptr);

    // Bytes that are no image: the failure text in place of the photo.
    shown->setProperty("photo", QByteArray("not an image"));
    EXPECT_TRUE(shows(QStringLiteral("socialProfilePhotoLoading")));
    ASSERT_TRUE(decoded(image));
    settleScreen();
    EXPECT_EQ(image->status(), SocialProfilePhotoImage::Failed);
    EXPECT_EQ(textOf(QStringLiteral("socialProfilePhotoFailed")).toStdString(), "Unable to open this file.");
    EXPECT_FALSE(shows(QStringLiteral("socialProfilePhotoImage")));

    // A second buffer given while the first still decodes: only the second
    // is shown, and its place reported once, after the frame.
    shown->setProperty("photo", pngOf({40, 40}));
    shown->setProperty("photo", pngOf({100, 50}));
    ASSERT_TRUE(decoded(image));
    settleScreen();
    EXPECT_EQ(image->status(), SocialProfilePhotoImage::Ready);
    EXPECT_EQ(image->imageSize(), QSize(100, 50));
    EXPECT_TRUE(shows(QStringLiteral("socialProfilePhotoImage")));
    EXPECT_EQ(shown->property("presentations").toInt(), 1);
    // 100 by 50 fitted whole into 200 by 100 fills it.
    const QVariant rect = image->presentedRect(image->generation());
    ASSERT_TRUE(rect.isValid());
    EXPECT_EQ(rect.toRectF().size(), QSizeF(200, 100));

    // Once the photo was replaced, the old place is none.
    const int before = image->generation();
    shown->setProperty("photo", pngOf({10, 10}));
    EXPECT_FALSE(image->presentedRect(before).isValid());
    ASSERT_TRUE(decoded(image));
    settleScreen();
    EXPECT_EQ(shown->property("presentations").toInt(), 2);
}

// The removal test of the navigator again, now with real screens: the QML of the removed route
// must go too, and the page above it must not notice.
TEST_F(KitPageTest, ADialogRemovedFromUnderAPageGoesAndThePageStays) {
    load(plainPage());
    const auto dialog = ui().openDialog(moduleUrl("Kit", "NoticeDialog.qml"),
                                        {{QStringLiteral("title"), QStringLiteral("Notice")},
                                         {QStringLiteral("text"), QStringLiteral("Something to know")}});
    ASSERT_TRUE(dialog.has_value());
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("noticeDialog")));
    const auto above = ui().open(plainPage());
    ASSERT_TRUE(above.has_value());
    settleScreen();
    // The dialog's route is the one under the page just pushed.
    std::optional<Navigator::RouteId> under;
    // The dialog was opened through the app's interface, which gives its result but not its route
    // id. The ids count up from 1, so the few routes of this test are all among the first nine,
    // and the dialog is the one of its kind.
    for (Navigator::RouteId id = 1; id < 10; ++id) {
        if (navigator().kindOf(id) == RouteKind::dialog) under = id;
    }
    ASSERT_TRUE(under.has_value());
    EXPECT_TRUE(navigator().isCovered(*under));
    EXPECT_TRUE(navigator().removeRoute(*under));
    settleScreen();
    EXPECT_EQ(find(QStringLiteral("noticeDialog")), nullptr);
    // The first page and the one on top remain. The dialog's result has finished with its removal,
    // and the result of the page above is still open.
    EXPECT_EQ(navigator().depth(), 2);
    EXPECT_TRUE(dialog->isFinished());
    EXPECT_FALSE(above->isFinished());
}

// A page taken out from the middle must not come back into view when the page above it closes; the
// page below it has to be the one that appears.
TEST_F(KitPageTest, APageRemovedFromUnderAnotherNeverShowsAgain) {
    load(plainPage());
    const auto middle = ui().open(page("Middle.qml", R"(Page { objectName: "middlePage"; title: "Middle"; Accessible.name: title })"));
    const auto top = ui().open(page("Top.qml", R"(Page { objectName: "topPage"; title: "Top"; Accessible.name: title })"));
    settleScreen();
    std::optional<Navigator::RouteId> middleId;
    for (Navigator::RouteId id = 1; id < 10; ++id) {
        // Two routes are covered, the first page and the middle one. Leaving out id 1, the first
        // page, leaves the middle one; the top page isn't covered.
        if (navigator().contains(id) && navigator().isCovered(id) && id != 1) middleId = id;
    }
    ASSERT_TRUE(middleId.has_value());
    EXPECT_TRUE(navigator().removeRoute(*middleId));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("topPage")));
    EXPECT_TRUE(middle->isFinished());
    // Takes away the top page. With the middle one gone from the stack the first page is next, and
    // the depth falls from 2 to 1.
    EXPECT_TRUE(navigator().pop());
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("middlePage")));
    EXPECT_TRUE(shows(QStringLiteral("plainPage")));
    EXPECT_EQ(navigator().depth(), 1);
    (void)top;
}

// The explanation is awaited by code that may go on to Bluetooth only when the user has closed it.
// The test follows that wait from outside, while the dialog is on the screen and after the tap.
TEST_F(KitPageTest, TheBluetoothExplanationClosesWithItsButtonAndThenBluetoothMayStart) {
    load(plainPage());
    const auto prompt = transport::appUiBluetoothPrompt(graph().read<AppUi>());
    // With a page on the screen there is something to show the explanation on; without a context
    // the rest of the test would have no dialog to look for.
    ASSERT_TRUE(prompt->currentContext().has_value());
    bool explained = false;
    transport::BluetoothExplanationTexts texts;
    texts.title = "Bluetooth";
    texts.body = "Ulvoxen uses Bluetooth to find people near you.";
    texts.button = "Close";
    // Named, so that its captures outlive the coroutine, which reads them
    // when it resumes after the tap.
    const auto explain = [&]() -> QCoro::Task<void> {
        // The task is kept in a local variable of the coroutine and awaited from there, so it
        // lives in the coroutine's frame for as long as the wait lasts.
        auto explanation = prompt->explain(texts);
        explained = co_await std::move(explanation);
    };
    // A QCoro task starts at the call and runs up to its first real wait, so the dialog is already
    // asked for here. The returned task has to be kept, because it owns the result of that run.
    auto explaining = explain();
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("noticeDialog")));
    EXPECT_EQ(textOf(QStringLiteral("noticeText")).toStdString(), texts.body);
    EXPECT_EQ(textOf(QStringLiteral("noticeClose")).toStdString(), "Close");
    EXPECT_FALSE(explained);
    tap(QStringLiteral("noticeClose"));
    // True comes from explain() itself, not merely from the wait being over: the variable takes
    // the value the prompt returned.
    EXPECT_TRUE(explained);
    EXPECT_EQ(navigator().depth(), 1);
    // Awaits the coroutine to its end, so an exception thrown inside it surfaces in this test and
    // isn't lost with the task.
    run(std::move(explaining));
}

// The application quitting with the explanation open: the navigator
// unmounts and no event-loop turn follows. The wait once stayed for a turn
// that never came.
TEST_F(KitPageTest, TheBluetoothExplanationEndsAtOnceWhenTheNavigatorGoesAndIsNotGiven) {
    load(plainPage());
    const auto prompt = transport::appUiBluetoothPrompt(graph().read<AppUi>());
    transport::BluetoothExplanationTexts texts;
    texts.title = "Bluetooth";
    texts.body = "Ulvoxen uses Bluetooth to find people near you.";
    texts.button = "Close";
    // Turned into a shared result, whose state can be read without awaiting it. The checks below
    // need that, since they must not let the event loop turn.
    const auto explaining = SharedResult<bool>::fromTask(prompt->explain(texts));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("noticeDialog")));
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the explanation's wait is one the navigator ends";
    // No settleScreen() after this line, on purpose: the result has to be finished when
    // setMounted() returns. An added turn of the loop would hide a wait that ends too late.
    navigator().setMounted(false);
    ASSERT_TRUE(explaining.isFinished());
    EXPECT_FALSE(explaining.value()) << "the user never closed it";
    EXPECT_EQ(navigator().waitingRoutes(), 0u);
}

// The application quitting with an alert open: the navigator unmounts and
// no event-loop turn follows. The alert's wait once stayed for a turn that
// never came, and would then have answered "closed otherwise".
TEST_F(KitPageTest, AnAlertEndsAtOnceWhenTheNavigatorGoes) {
    load(plainPage());
    // Kept as a shared result, so the test can read its state and its error right after the
    // unmounting, without a turn of the event loop.
    const auto asking = SharedResult<std::optional<QString>>::fromTask(
        showAlertDialogBox(ui(), QStringLiteral("Block Rosa?"), QStringLiteral("Rosa can no longer reach you."),
                           {{QStringLiteral("cancel"), QStringLiteral("Cancel")}}));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the alert's wait is one the navigator ends";
    navigator().setMounted(false);
    ASSERT_TRUE(asking.isFinished());
    // Unlike the Bluetooth explanation, which answers false, a cancelled alert ends with an error.
    // An empty answer would be taken by the caller for an alert that the user closed without
    // choosing.
    EXPECT_THROW(std::rethrow_exception(asking.error()), OperationCancelled);
    EXPECT_EQ(navigator().waitingRoutes(), 0u);
}

TEST_F(KitPageTest, AnAlertStaysUntilOneOfItsActionsClosesItAndGivesThatAction) {
    load(plainPage());
    // The outer optional tells whether the alert has answered at all, the inner one is the answer.
    // A single optional couldn't tell an alert still open from one closed without an action.
    std::optional<std::optional<QString>> chosen;
    // Named, so that its captures outlive the coroutine, which reads them
    // when it resumes after the tap.
    const auto ask = [&]() -> QCoro::Task<void> {
        auto alert = showAlertDialogBox(ui(), QStringLiteral("Block Rosa?"), QStringLiteral("Rosa can no longer reach you."),
                                        {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                                         {QStringLiteral("block"), QStringLiteral("Block"), QStringLiteral("error")}});
        chosen = co_await std::move(alert);
    };
    auto asking = ask();
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("alertDialog")));
    EXPECT_EQ(textOf(QStringLiteral("alertText")).toStdString(), "Rosa can no longer reach you.");
    EXPECT_EQ(routes.back(), "push AlertDialog.qml");
    // The actions in their order, at the end edge.
    EXPECT_LT(item(QStringLiteral("alertAction-cancel"))->mapToScene(QPointF()).x(),
              item(QStringLiteral("alertAction-block"))->mapToScene(QPointF()).x());
    // A tap outside and Escape leave it open.
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    QTest::keyClick(&window(), Qt::Key_Escape);
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("alertDialog")));
    EXPECT_FALSE(chosen.has_value());
    tap(QStringLiteral("alertAction-block"));
    // Asserted before the value is read, because reading an empty outer optional would be
    // undefined. The answer is the action's id "block", not its label "Block".
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->value_or(QString()).toStdString(), "block");
    EXPECT_EQ(navigator().depth(), 1);
    run(std::move(asking));
}

// A dialog's title wraps between words only. Text.Wrap broke a word that
// alone was wider than the line ("announce-ment" at text scale 2 on a
// phone); now the title shrinks until its widest word fits, never below the
// body's size, and a word still too wide there is elided, not broken.
TEST_F(KitPageTest, ADialogTitleWrapsOnlyBetweenWordsAndShrinksOnlyForAWordTooWide) {
    struct Case {
        qreal scale;
        const char* title;
        // The size the title keeps: its own, or shrunk between it and the body's.
        bool shrinks;
        bool elided;
    };
    // "announcement" at scale 2 is too wide for the line at the title's own size but fits at a
    // smaller one, so the title shrinks and stays whole. The next title is longer in all but has
    // shorter words, and just wraps. The last is one word that doesn't fit even at the body's
    // size, so it shrinks and is cut with an ellipsis.
    const Case cases[] = {
        {1, "Publish an announcement", false, false},
        {2, "Publish an announcement", true, false},
        {2, "Leave the group and its chat", false, false},
        {2, "Versammlungsbekanntmachungsveröffentlichung", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title) + " at " + std::to_string(c.scale));
        // Set before the page and the dialog are created, so the title is laid out at this scale
        // from the start. The window of 360 by 640 gives the narrow line the cases depend on.
        theme().setTextScale(c.scale);
        load(plainPage(), {360, 640});
        const auto dialog = ui().openDialog(moduleUrl("Kit", "NoticeDialog.qml"),
                                            {{QStringLiteral("title"), QString::fromUtf8(c.title)},
                                             {QStringLiteral("text"), QStringLiteral("Something to know")}});
        ASSERT_TRUE(dialog.has_value());
        settleScreen();
        QObject* notice = find(QStringLiteral("noticeDialog"));
        ASSERT_NE(notice, nullptr);
        // The dialog's title is the item in its "header" property; text, font, paddings and wrap
        // mode are read from that label itself.
        auto* title = notice->property("header").value<QQuickItem*>();
        ASSERT_NE(title, nullptr);
        const QString full = QString::fromUtf8(c.title);
        const QString shown = title->property("text").toString();
        const QFont font = title->property("font").value<QFont>();
        // The room for a line is the label's width without its paddings, which is what the widths
        // of the lines are compared with below.
        const qreal width =
            title->width() - title->property("leftPadding").toReal() - title->property("rightPadding").toReal();
        // A screen reader gets the whole title even where the screen shows it shortened: the name
        // comes from the given title and not from the text displayed.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(title)->text(QAccessible::Name), full);
        EXPECT_EQ(shown.endsWith(QChar(0x2026)), c.elided) << shown.toStdString();
        // At scale 2 the title's own size is 44 and the body's 32, so a shrunk title has to be
        // from 32 up to 43 pixels. One that isn't meant to shrink has exactly 44, or 22 at scale
        // 1.
        const int own = qRound(22 * c.scale);
        const int body = qRound(16 * c.scale);
        if (c.shrinks) {
            EXPECT_LT(font.pixelSize(), own);
            EXPECT_GE(font.pixelSize(), body);
        } else {
            EXPECT_EQ(font.pixelSize(), own);
        }
        // The title's lines, laid out as the label lays them out: each ends
        // at a space or at the text's end, and none is wider than the label.
        QTextLayout layout(shown, font);
        QTextOption option;
        // The wrap modes of Qt Quick's text have the same numbers as those of QTextOption, so the
        // label's own mode can be taken over by a cast.
        option.setWrapMode(static_cast<QTextOption::WrapMode>(title->property("wrapMode").toInt()));
        layout.setTextOption(option);
        layout.beginLayout();
        // createLine() gives an invalid line when the text is used up, which ends the loop. Each
        // line needs its width before the next is created, since the width decides where the next
        // one starts.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) line.setLineWidth(width);
        layout.endLayout();
        // Shows that this layout breaks the text as the label did; with another number of lines
        // the checks below would speak of lines that aren't on the screen.
        EXPECT_EQ(layout.lineCount(), title->property("lineCount").toInt());
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            const int end = line.textStart() + line.textLength();
            // The order of the conditions matters: at the end of the text the first one is true
            // and shown.at(end), which would be past the last character, is not read. A space may
            // count as the end of this line or the start of the next, so both sides are looked at.
            EXPECT_TRUE(end == shown.size() || shown.at(end - 1).isSpace() || shown.at(end).isSpace())
                << "line " << i << " ends inside a word: " << shown.mid(line.textStart(), line.textLength()).toStdString();
            // Half a pixel of tolerance, because the widths are fractions and the label's own
            // rounding may differ slightly.
            EXPECT_LE(line.naturalTextWidth(), width + 0.5) << "line " << i;
        }
    }
}

// Dialogs and sheets are popups in the window's overlay, beside the root
// that mirrors the pages: they stayed left to right in Arabic. Each place is
// the mirror image of its place left to right.
TEST_F(KitPageTest, DialogsAndSheetsMirrorInARightToLeftLayout) {
    const QUrl choice = page("Choice.qml", R"(import Ulvoxen.Kit
KitDialog {
    objectName: "choice"
    title: "Keep for"
    Column {
        width: parent.width
        RadioButton { objectName: "choiceDay"; width: parent.width; text: "A day"; checked: true }
        OutlinedTextField { objectName: "choiceNote"; width: parent.width; label: "Note"; leadingIcon: "edit" }
    }
    footer: DialogActions {
        KitButton { objectName: "choiceCancel"; variant: "text"; text: "Cancel" }
        KitButton { objectName: "choiceKeep"; text: "Keep" }
    }
})");
    const QUrl sheet = page("Sheet.qml", R"(import Ulvoxen.Kit
BottomSheet {
    contentItem: Row {
        spacing: 8
        Label { objectName: "sheetFirst"; text: "First" }
        Label { objectName: "sheetSecond"; text: "Second" }
    }
})");
    // What is measured in one direction. The test fills one for each direction and compares the
    // two, so no fixed coordinate has to be kept up when the dialog's design changes.
    struct Places {
        QRectF cancel, keep, radio, note, first, second;
        bool radioMirrored = false;
        // The columns of the window the title's letters are drawn in.
        int inkLeft = -1, inkRight = -1;
    };
    // An item's rectangle in the window. A missing item gives an empty rectangle, which the
    // comparison below refuses, so that two missing items don't pass as mirror images of each
    // other.
    const auto sceneRect = [this](const char* name) {
        QQuickItem* shown = item(QString::fromLatin1(name));
        if (shown == nullptr) return QRectF();
        return QRectF(shown->mapToScene(QPointF(0, 0)), shown->size());
    };
    const auto placesIn = [&](Qt::LayoutDirection direction) {
        // Set before the page is loaded and the dialog opened, so everything in this round is
        // created in the given direction.
        QGuiApplication::setLayoutDirection(direction);
        Places places;
        load(plainPage(), {360, 640});
        const auto dialog = ui().openDialog(choice);
        EXPECT_TRUE(dialog.has_value());
        settleScreen();
        places.cancel = sceneRect("choiceCancel");
        places.keep = sceneRect("choiceKeep");
        places.radio = sceneRect("choiceDay");
        places.note = sceneRect("choiceNote-label");
        if (QObject* radio = find(QStringLiteral("choiceDay"))) places.radioMirrored = radio->property("mirrored").toBool();
        QObject* shownDialog = find(QStringLiteral("choice"));
        auto* heading = shownDialog != nullptr ? shownDialog->property("header").value<QQuickItem*>() : nullptr;
        EXPECT_NE(heading, nullptr);
        // The title is measured by its pixels and not by its item: the label fills the dialog's
        // width in both directions, so its rectangle wouldn't tell at which edge the letters
        // start.
        const QRectF title = heading != nullptr ? QRectF(heading->mapToScene(QPointF(0, 0)), heading->size()) : QRectF();
        const QImage shot = window().grabWindow();
        // Below the top padding and clear of the rounded corners.
        const QRect band = title.toAlignedRect().adjusted(16, 24, -16, 0).intersected(shot.rect());
        // The background colour to compare with, taken 20 above the band, which is 4 below the
        // title's top edge and so within the padding where no letter is drawn.
        const QRgb paper = shot.pixel(band.center().x(), band.top() - 20);
        for (int x = band.left(); x <= band.right(); ++x) {
            for (int y = band.top(); y <= band.bottom(); ++y) {
                // A pixel counts as ink when its grey value is more than 64 under the
                // background's; the faint edges of smoothed letters are passed over. One such
                // pixel is enough for a column: the first column found stays as the left end, the
                // last one becomes the right end.
                if (qGray(shot.pixel(x, y)) + 64 < qGray(paper)) {
                    if (places.inkLeft < 0) places.inkLeft = x;
                    places.inkRight = x;
                    break;
                }
            }
        }
        // The dialog has to be gone before the sheet is opened, so the sheet is measured over the
        // plain page alone.
        navigator().pop();
        settleScreen();
        const auto pushed = navigator().push(RouteKind::bottomSheet, sheet);
        EXPECT_TRUE(pushed.has_value());
        settleScreen();
        places.first = sceneRect("sheetFirst");
        places.second = sceneRect("sheetSecond");
        return places;
    };
    const Places ltr = placesIn(Qt::LeftToRight);
    const Places rtl = placesIn(Qt::RightToLeft);
    const qreal width = 360;
    // Turns a rectangle over in a window 360 wide: its right edge becomes the new left one. A
    // button from 200 to 260 is expected from 100 to 160, at the same height and size.
    const auto mirrored = [width](const QRectF& rect) {
        return QRectF(width - rect.right(), rect.top(), rect.width(), rect.height());
    };
    for (const auto& [name, left, right] : {std::tuple{"cancel", ltr.cancel, rtl.cancel},
                                            std::tuple{"keep", ltr.keep, rtl.keep},
                                            std::tuple{"radio", ltr.radio, rtl.radio},
                                            std::tuple{"field's label", ltr.note, rtl.note},
                                            std::tuple{"sheet's first", ltr.first, rtl.first},
                                            std::tuple{"sheet's second", ltr.second, rtl.second}}) {
        SCOPED_TRACE(name);
        // An empty rectangle means the item was not found in the left-to-right round; the
        // comparison would then say nothing.
        ASSERT_FALSE(left.isEmpty());
        EXPECT_NEAR(right.x(), mirrored(left).x(), 1);
        EXPECT_NEAR(right.y(), left.y(), 1);
    }
    // The buttons' order turns with the layout: Keep at the end edge.
    EXPECT_LT(ltr.cancel.x(), ltr.keep.x());
    EXPECT_GT(rtl.cancel.x(), rtl.keep.x());
    EXPECT_LT(rtl.second.x(), rtl.first.x());
    EXPECT_FALSE(ltr.radioMirrored);
    EXPECT_TRUE(rtl.radioMirrored);
    // The title starts at the start edge: 24 in from the left, or from the right.
    ASSERT_GE(ltr.inkLeft, 0);
    ASSERT_GE(rtl.inkLeft, 0);
    // Pixel columns run from 0 to 359, so the mirror of column x is 359 - x: letters that start at
    // column 40 must end at column 319. The tolerance is 2 here, as letters are smoothed
    // differently at their two sides.
    EXPECT_NEAR(rtl.inkRight, width - 1 - ltr.inkLeft, 2);
    EXPECT_NEAR(rtl.inkLeft, width - 1 - ltr.inkRight, 2);
}

// A plain item stands in for the scrolled view and has only the two overshoot properties the glow
// reads, so the test can set a pull directly instead of making a gesture.
TEST_F(KitPageTest, OnlyAVerticalPullGlowsAndAtTheEdgePulled) {
    QQuickItem* shown = load(page("Glow.qml", R"(import Ulvoxen.Kit
Page {
    title: "Glow"
    Accessible.name: title
    // What a Flickable reports of a pull past its ends.
    Item { id: pulled; objectName: "pulled"; property real verticalOvershoot: 0; property real horizontalOvershoot: 0 }
    ScrollGlow { anchors.fill: parent; target: pulled }
})"));
    ASSERT_NE(shown, nullptr);
    QObject* pulled = find(QStringLiteral("pulled"));
    ASSERT_NE(pulled, nullptr);
    struct Case {
        const char* name;
        qreal vertical;
        qreal horizontal;
        bool top;
        bool bottom;
    };
    // The sign gives the edge: below zero the content is pulled past its top, above zero past its
    // bottom. The horizontal pull is larger than both and must still show nothing.
    const Case cases[] = {
        {"at rest", 0, 0, false, false},
        {"pulled down past the top", -30, 0, true, false},
        {"pulled up past the bottom", 30, 0, false, true},
        {"a horizontal pull", 0, 40, false, false},
    };
    for (const Case& row : cases) {
        pulled->setProperty("verticalOvershoot", row.vertical);
        pulled->setProperty("horizontalOvershoot", row.horizontal);
        settleScreen();
        EXPECT_EQ(shows(QStringLiteral("scrollGlowTop")), row.top) << row.name;
        EXPECT_EQ(shows(QStringLiteral("scrollGlowBottom")), row.bottom) << row.name;
    }
    // In the theme's primary colour.
    pulled->setProperty("verticalOvershoot", -30);
    settleScreen();
    // The glow's edge is a colour stop of a gradient, an object without a place on the screen, so
    // it is looked up as a QObject and not as an item.
    QObject* stop = find(QStringLiteral("scrollGlowTopEdge"));
    ASSERT_NE(stop, nullptr);
    const QColor edge = stop->property("color").value<QColor>();
    // rgb() leaves the transparency out on both sides: the glow may be as translucent as it likes,
    // only its hue has to be the theme's primary colour.
    EXPECT_EQ(edge.rgb(), QColor::fromRgba(theme().theme().scheme.primary).rgb());
}

// The window's pixels as the QR reader takes them.
ImagePixels pixelsOf(const QImage& grabbed) {
    // The reader takes red, green, blue and alpha as four bytes in this order, while a grabbed
    // window may have another format.
    const QImage rgba = grabbed.convertToFormat(QImage::Format_RGBA8888);
    ImagePixels pixels;
    pixels.width = rgba.width();
    pixels.height = rgba.height();
    for (int y = 0; y < rgba.height(); ++y) {
        const auto* line = rgba.constScanLine(y);
        // Copied line by line, 4 bytes for each pixel, so that only the pixels themselves get into
        // the buffer, whatever the image's own line length is.
        pixels.pixels.insert(pixels.pixels.end(), line, line + 4 * rgba.width());
    }
    return pixels;
}

// Reads the code back from a picture of the whole window, as a camera would see it, with two
// independent readers. That tests the painted size and contrast along with the encoding; the app's
// own reader alone could share a mistake with its writer.
TEST_F(KitPageTest, ThePaintedQrViewReadsBackWithZxingAndZbar) {
    const QUrl qrPage = page("Qr.qml", R"(import Ulvoxen.Kit
Page {
    title: "Code"
    Accessible.name: title
    property alias areaWidth: view.width
    property alias areaHeight: view.height
    PortableQrView {
        id: view
        objectName: "qrView"
        width: 300
        height: 200
        text: "ulvoxen://transfer/\u0633\u0644\u0627\u0645"
        description: "Profile transfer code"
    }
})");
    QQuickItem* shown = load(qrPage, {360, 640});
    ASSERT_NE(shown, nullptr);
    QQuickItem* painter = item(QStringLiteral("portableQrPainter"));
    ASSERT_NE(painter, nullptr);
    // In an area wider than high the side is the height, centred.
    EXPECT_DOUBLE_EQ(painter->width(), 200);
    EXPECT_DOUBLE_EQ(painter->height(), 200);
    EXPECT_DOUBLE_EQ(painter->x(), 50);
    const std::string text = "ulvoxen://transfer/\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";
    const QImage grabbed = window().grabWindow();
    EXPECT_EQ(decodeQrPixels(pixelsOf(grabbed)), std::optional<std::string>(text));
    // The process id in the name keeps test processes that run at the same time from writing over
    // each other's picture.
    const QString file = QDir::temp().filePath(QStringLiteral("ulvoxen-qr-view-%1.png").arg(QCoreApplication::applicationPid()));
    ASSERT_TRUE(grabbed.save(file));
    QProcess zbar;
    // With --raw the program prints the decoded data without the name of the code's type in front,
    // and -q silences its statistics. The line break it adds is trimmed off before the comparison.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    ASSERT_TRUE(zbar.waitForFinished(30'000)) << "zbarimg (Debian's zbar-tools) is needed";
    EXPECT_EQ(zbar.readAllStandardOutput().trimmed().toStdString(), text);
    QFile::remove(file);

    // Never more than 320, and the view is one image named by its description.
    shown->setProperty("areaWidth", 400);
    shown->setProperty("areaHeight", 500);
    settleScreen();
    EXPECT_DOUBLE_EQ(painter->width(), 320);
    // The role and the name belong to the outer view, not to the painter inside it, so a screen
    // reader meets one picture with the description as its name.
    QAccessibleInterface* image = QAccessible::queryAccessibleInterface(item(QStringLiteral("qrView")));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->role(), QAccessible::Graphic);
    EXPECT_EQ(image->text(QAccessible::Name).toStdString(), "Profile transfer code");
}

// Paints straight into an image, without a window, so single pixels can be compared with the place
// of a cell in the code.
TEST(PortableQrPainterTest, CellsFollowTheShorterSideFromTheTopLeft) {
    PortableQrPainter painter;
    painter.setText(QStringLiteral("HELLO"));
    ASSERT_TRUE(painter.valid());
    const int side = painter.qr()->side();
    // The height is three pixels for each cell and the width has 40 more, so the cell size has to
    // come from the height. With a side of 29, for example, the image would be 127 by 87 and a
    // cell 3 pixels.
    painter.setSize(QSizeF(3 * side + 40, 3 * side));
    QImage image(painter.size().toSize(), QImage::Format_RGB32);
    // Red is a colour the painter never uses: a spot it left out would show as red instead of
    // passing for white.
    image.fill(Qt::red);
    QPainter drawing(&image);
    painter.paint(&drawing);
    drawing.end();
    // White everywhere, the quiet zone included; the first dark cell at 4, 4.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
    // The quiet zone takes 4 cells of 3 pixels, so 0 to 11 are white and the first dark cell
    // begins at 12. The two checks stand on either side of this edge and catch a shift by a single
    // pixel.
    EXPECT_EQ(image.pixelColor(3 * 4 - 1, 3 * 4 - 1), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(3 * 4, 3 * 4), QColor(Qt::black));
    // Twenty pixels to the right of the square, inside the extra 40: the rest of the item is
    // painted white, too, and the code isn't centred or stretched into it.
    EXPECT_EQ(image.pixelColor(3 * side + 20, 10), QColor(Qt::white)) << "nothing beyond the square";
    // A text that cannot be a code paints white only.
    painter.setText(QString());
    EXPECT_FALSE(painter.valid());
}

TEST_F(KitPageTest, TheSocialFrameHeadsItsBodyWithALongTitleAndShowsItsBottomPart) {
    // Puts the title into the QML source as it is, between quotation marks, so a title with a
    // quotation mark or a backslash would break the page. The joined string lives until the end of
    // the statement, long enough for page() to write it to its file.
    const auto framed = [this](const char* name, const char* title) {
        return page(name, (std::string(R"(import Ulvoxen.Kit
SocialProfileScaffold {
    title: ")") + title + R"("
    Label { objectName: "socialBody"; text: "Body"; font.weight: AppTheme.hintWeight }
    bottomContent: KitButton { objectName: "socialSend"; text: "Send" }
})").c_str());
    };
    // "Waves" fits the bar at 360, so the body has no heading, and the bottom part shows all the
    // same.
    load(framed("ShortSocial.qml", "Waves"), {360, 640});
    EXPECT_FALSE(shows(QStringLiteral("socialScaffoldTitle")));
    EXPECT_TRUE(shows(QStringLiteral("socialSend")));
    EXPECT_EQ(item(QStringLiteral("socialBody"))->property("font").value<QFont>().weight(), 600)
        << "hints take the label-large weight";
    // Far too long for one line at this width: the title moves from the bar to a heading in the
    // body, which takes height from the body and could push the bottom part out of the window.
    load(framed("LongSocial.qml", "Everyone who waved at you while you were away from the screen"), {360, 640});
    EXPECT_TRUE(shows(QStringLiteral("socialScaffoldTitle")));
    // The bottom part sits under the body, inside the window.
    QQuickItem* send = item(QStringLiteral("socialSend"));
    // The button's lower edge in the window's coordinates; checking the upper edge would let the
    // button hang out at the bottom.
    const QPointF at = send->mapToScene(QPointF(0, send->height()));
    EXPECT_LE(at.y(), 640) << "page " << test::ScreenFixture::page()->height() << " available "
                           << test::ScreenFixture::page()->property("availableHeight").toDouble() << " bottom part at "
                           << item(QStringLiteral("socialScaffoldBottom"))->mapToScene(QPointF()).y() << " height "
                           << item(QStringLiteral("socialScaffoldBottom"))->height();
    EXPECT_GT(at.y(), item(QStringLiteral("socialBody"))->mapToScene(QPointF()).y());
}

TEST(ResetDialogTest, BusyWhileTheActionRunsAndItsFailureShowsInside) {
    // Stands for an erasure of unknown length: the action waits on it until the test ends it, so
    // the dialog can be looked at in the middle of its work.
    SharedResult<void> gate;
    int runs = 0;
    // The action captures the gate and the counter by reference; both are declared before the
    // dialog and so outlive it.
    ResetDialogController dialog({QStringLiteral("Correct my date"), {}, QStringLiteral("To enter another date..."),
                                  QStringLiteral("Erase and start over"), QStringLiteral("Cancel"),
                                  QStringLiteral("Your local data cannot be read or saved right now. Please try again.")},
                                 [&]() -> QCoro::Task<void> {
                                     ++runs;
                                     co_await gate;
                                 });
    EXPECT_EQ(dialog.semanticLabel().toStdString(), "Correct my date");
    // The action starts within this call and runs up to the gate, so the dialog is busy when the
    // call returns, with no event-loop turn in between.
    dialog.reset();
    EXPECT_TRUE(dialog.busy());
    // A second press while the first run is still going must not start another: the counter stays
    // at 1.
    dialog.reset();
    EXPECT_EQ(runs, 1);
    // Ends the waiting action with an exception. Its message "Reset failed" must not reach the
    // user; the dialog shows the failure text it was built with.
    gate.fail(std::make_exception_ptr(StateError("Reset failed")));
    // Gives the event loop one turn, in which the waiting action resumes with the error and the
    // dialog takes it in. Checked without this turn, the dialog could still be busy.
    test::runTask([]() -> QCoro::Task<void> {
        auto turn = yieldToEventLoop();
        co_await std::move(turn);
    }());
    // After a failure the dialog is free again, so the user can try once more, as its text asks.
    EXPECT_FALSE(dialog.busy());
    EXPECT_EQ(dialog.errorText().toStdString(),
              "Your local data cannot be read or saved right now. Please try again.");
}

}  // namespace
}  // namespace ulvox
