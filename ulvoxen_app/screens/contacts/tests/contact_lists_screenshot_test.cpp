// Screenshots of the contact lists (written under Xvfb only, asserting
// nothing): the trusted devices with a verified, an unverified and a
// refused contact, the blocked users with and without a discovered device,
// and both empty; narrow and wide, dark and at text scale 2.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/contacts/blocked_users_controller.h"
#include "ulvoxen_app/screens/contacts/trusted_devices_controller.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

// Renders the two contact list pages and saves each as a PNG for a person to look at. Each variant
// sets theme and text scale, then shows the filled and the empty state, with controllers over
// ports that return literal data, so no service or store is involved. A file name joins page,
// state and variant: the empty trusted list at scale 2 becomes contacts_trusted_empty_scale2.png.
// Four variants, two states and two pages give 16 images.
class ContactListsScreenshotTest : public test::ScreenFixture {
protected:
    // Frames settle before the grab, so the image shows the finished layout of the page just
    // loaded.
    void shoot(const QString& name) {
        settleFrames();
        window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + QStringLiteral("/contacts_") + name +
                                   QStringLiteral(".png"));
    }
};

TEST_F(ContactListsScreenshotTest, ScreenshotContactLists) {
    // Saving an image does not create directories, so the path is made first; an existing one is
    // fine.
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        qreal scale;
    };
    // The later variants each differ from the first in one respect, size, theme or scale, so a
    // difference between two images has one cause.
    const Variant variants[] = {{"narrow", {360, 720}, false, 1},
                                {"wide", {1280, 800}, false, 1},
                                {"dark", {360, 720}, true, 1},
                                {"scale2", {360, 720}, false, 2}};
    for (const Variant& variant : variants) {
        // Both values are set for each variant, as otherwise the dark theme would carry over into
        // scale2.
        theme().setSystemDark(variant.dark);
        theme().setTextScale(variant.scale);
        const QString suffix = u'_' + QString::fromLatin1(variant.name);

        for (const bool empty : {false, true}) {
            TrustedDevicesPorts trusted;
            trusted.read = [empty] {
                if (empty) return std::vector<TrustedContactFacts>();
                // Vera has no recorded choice, so the identity's permission turns her switch on;
                // Ugo is unverified; Rui's recorded false turns his off.
                return std::vector<TrustedContactFacts>{{"v", "Vera Lindqvist", true, true, std::nullopt, true},
                                                        {"u", "Ugo", false, true, std::nullopt, true},
                                                        {"r", "Rui", true, true, false, true}};
            };
            TrustedDevicesController trustedList(trusted, test::englishTexts());
            load(moduleUrl("Contacts", "TrustedDevicesPage.qml"), variant.size,
                 {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&trustedList)}});
            shoot(QStringLiteral("trusted") + (empty ? QStringLiteral("_empty") : QString()) + suffix);

            BlockedUsersPorts blocked;
            blocked.blockedIds = [empty] {
                // The id b7e0 matches neither device below, so the filled list also shows a
                // bare-id row.
                return empty ? std::vector<std::string>() : std::vector<std::string>{"f3a9c1d2", "b7e0", "c4d5"};
            };
            blocked.devices = [] {
                Device first;
                first.id = "f3a9c1d2";
                first.username = "Maren";
                first.gender = Gender::female;
                first.age = 29;
                Device second;
                second.id = "c4d5";
                second.username = "Tomás";
                second.gender = Gender::male;
                return std::vector<Device>{first, second};
            };
            BlockedUsersController blockedList(blocked, test::englishTexts());
            load(moduleUrl("Contacts", "BlockedUsersPage.qml"), variant.size,
                 {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&blockedList)}});
            shoot(QStringLiteral("blocked") + (empty ? QStringLiteral("_empty") : QString()) + suffix);
        }
    }
}

}  // namespace
}  // namespace ulvox
