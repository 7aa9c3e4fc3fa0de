// The own profile's editor view on screen: its rows with their keys, the
// signals of its controls, everything disabled while busy, the save
// button's text while saving; and its screenshots in every look.
#include <gtest/gtest.h>

#include <QFile>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVariant>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/social_profile_editor_rows.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// Loads the editor view inside a small QML page and drives it as a user would, by object name. The
// page's properties pass rows, busy, saving and status down to the view, and each signal of the
// view appends a line to the page's actions list. The tests set those properties from C++, let the
// screen settle, tap, and then read actions back in the order the signals came. The rows come from
// the real row builder, so its rules show through here as well.
constexpr const char* kEditorHost = R"(
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Social

Page {
    id: host
    objectName: "socialEditorHost"
    title: "Profile"
    Accessible.name: title
    property var rows: []
    property bool busy: false
    property bool saving: false
    property string status
    property var actions: []
    Flickable {
        anchors.fill: parent
        contentHeight: editor.implicitHeight + 32
        SocialProfileEditorView {
            id: editor
            x: 16
            y: 16
            width: parent.width - 32
            nickname: "Mira"
            avatarSymbol: "M"
            avatarColour: 2
            rows: host.rows
            busy: host.busy
            saving: host.saving
            statusMessage: host.status
            onEdit: (field) => host.actions = host.actions.concat(["edit " + field])
            onVisibility: (field) => host.actions = host.actions.concat(["visibility " + field])
            onPreview: host.actions = host.actions.concat(["preview"])
            onSave: host.actions = host.actions.concat(["save"])
        }
    }
}
)";

// Builds the rows through the same function chain for each language. Age 17 with an everyone
// visibility is chosen by the limits: 17 is enough for the age row to be listed, but too low for
// everyone, so the label falls back to contacts.
QVariantList rowsFor(const AppLocalizations& texts) {
    SocialProfileFields fields;
    fields.avatar = ComposedProfileAvatar(ProfileAvatarColor::green, "M");
    fields.about = "Walks by the river, photographs birds and plays chess on Sundays in the park";
    fields.availability = ProfileAvailability::available;
    fields.interests = std::vector{ProfileInterest::photography, ProfileInterest::hiking};
    fields.ageVisibility = ProfileVisibility::everyone;
    const SocialEditorInput input{u"Mira"_s, SocialProfile(fields), 17, false, false, false};
    return socialEditorRowsForView(socialProfileLabels(texts), input);
}

class SocialEditorViewTest : public test::ScreenFixture {
protected:
    // Returns null when the folder, the file or the page fails, which callers must check first.
    // Repeated calls in one test are fine, since opening for writing empties the earlier file.
    QQuickItem* showHost(const AppLocalizations& texts, QSize size = {480, 1400}) {
        if (!m_dir.isValid()) return nullptr;
        const QString path = m_dir.filePath(u"SocialEditorHost.qml"_s);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return nullptr;
        file.write(kEditorHost);
        // QFile buffers its writes, so the file has to be closed before the QML engine reads it
        // from disk.
        file.close();
        QQuickItem* shown = load(QUrl::fromLocalFile(path), size);
        if (shown == nullptr) return nullptr;
        // The page starts with an empty row list, so the row controls exist only after this
        // assignment and the settling that follows.
        shown->setProperty("rows", rowsFor(texts));
        settleScreen();
        return shown;
    }
    QStringList actions() const { return page()->property("actions").toStringList(); }

    // Deletes the folder with the QML file when the test's fixture is destroyed.
    QTemporaryDir m_dir;
};

TEST_F(SocialEditorViewTest, EachControlSaysWhichFieldItIsFor) {
    ASSERT_NE(showHost(AppLocalizations::forLocaleName(u"en")), nullptr);
    for (const char* name : {"avatar", "photo", "about", "availability", "interests", "age"}) {
        EXPECT_TRUE(shows(u"social-field-"_s + QLatin1String(name))) << name;
        EXPECT_TRUE(shows(u"social-visibility-"_s + QLatin1String(name))) << name;
    }
    // A 17-year-old's "Everyone" age reads "My contacts".
    EXPECT_EQ(item(u"social-visibility-age"_s)->property("text").toString(), u"My contacts"_s);
    tap(u"social-field-about"_s);
    tap(u"social-visibility-photo"_s);
    tap(u"social-preview"_s);
    tap(u"social-save"_s);
    // Edit and visibility carry the field as a number counted from avatar at 0, so photo is 1 and
    // about is 2. Preview and save carry nothing.
    EXPECT_EQ(actions(), (QStringList{u"edit 2"_s, u"visibility 1"_s, u"preview"_s, u"save"_s}));
    EXPECT_EQ(item(u"social-save"_s)->property("text").toString(), u"Save"_s);
    // Only saving changes here while busy stays false, so the new button text depends on saving
    // alone.
    page()->setProperty("saving", true);
    settleScreen();
    EXPECT_EQ(item(u"social-save"_s)->property("text").toString(), QString::fromUtf8("Saving…"));
}

TEST_F(SocialEditorViewTest, WhileBusyNothingCanBeUsed) {
    ASSERT_NE(showHost(AppLocalizations::forLocaleName(u"en")), nullptr);
    page()->setProperty("busy", true);
    // The status is set while busy is on, which shows that the message does not wait for the
    // controls to be enabled again.
    page()->setProperty("status", u"Saved"_s);
    settleScreen();
    EXPECT_TRUE(shows(u"socialEditorStatus"_s));
    for (const QString& name : {u"social-preview"_s, u"social-save"_s, u"social-field-avatar"_s,
                                u"social-visibility-avatar"_s, u"social-field-age"_s, u"social-visibility-age"_s})
        EXPECT_FALSE(item(name)->isEnabled()) << name.toStdString();
    // Taps on disabled controls must leave actions empty. The about row is not in the list above,
    // so this tap is what covers it.
    tap(u"social-save"_s);
    tap(u"social-field-about"_s);
    EXPECT_TRUE(actions().isEmpty());
}

TEST_F(SocialEditorViewTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        // The look is applied before the page is loaded, so the page is built with it from the
        // start.
        applyLook(look);
        const AppLocalizations texts = [&look] {
            // Parsing the locale or looking it up can throw. English then takes over, so the look
            // still gets its picture.
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        ASSERT_NE(showHost(texts, look.size), nullptr);
        saveScreenshot(u"social_profile_editor_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
