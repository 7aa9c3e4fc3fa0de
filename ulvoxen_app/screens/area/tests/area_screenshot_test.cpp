// Screenshots of the area screens (written under Xvfb only, asserting
// nothing): the public area with an alert, a flagged post, a mutual-aid
// need and an own post, and the notice board, in each of the fixture's
// looks.
#include <gtest/gtest.h>

#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/tests/area_fakes.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

// Fills one fake area with the posts and notices to be pictured, then loads each page over it once
// per look and saves an image. The stored terms and birth date, the area and the services are all
// in place before the first page loads. The data is shared by all looks, so nothing in the loop
// may change it, or later images would differ in more than their look.
class AreaScreenshotTest : public test::ScreenFixture {};

TEST_F(AreaScreenshotTest, ThePublicAreaAndTheBoardInEveryLook) {
    test::FirstRunServices services;
    services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
    services.storedBirthDate() = "2000-01-01";
    run(services.preferences.reload());
    auto area = std::make_shared<test::FakeAreaTransport>();
    area->audience = 4;
    area->add("a1", "alias-b", "Ben Okafor", "Flood on the north bridge, use the east road").alert = true;
    area->add("p1", "alias-c", "Spammer", "Buy now");
    area->flagged.insert("p1");
    // The reference is used before the next add, which may move the posts and leave it dangling.
    AreaPost& need = area->add("n1", "alias-d", "Rosa Díaz", "Two litres of water for a child");
    need.aid = MutualAid{AidType::need, AidCategory::water};
    area->reachable.insert("n1");
    area->add("o1", "alias-me", "Ana Lee", "Free bread at the bakery until six");
    area->own.insert("o1");
    area->addNotice("u1", "Ben Okafor", "Road closed").content.urgent = true;
    area->addNotice("m1", "Rosa Díaz", "Choir practice on Friday");
    area->addNotice("f1", "Spammer", "Buy now");
    // The flagged set holds notice ids as well as post ids, so this marks the notice.
    area->flagged.insert("f1");
    graph().registerService<AreaScreensTransport>(area);
    services.registerOn(graph(), timers);
    settle();
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString name = QString::fromLatin1(look.name);
        load(moduleUrl("Area", "PublicAreaPage.qml"), look.size);
        saveScreenshot(QStringLiteral("area_public_") + name);
        load(moduleUrl("Area", "AroundMePage.qml"), look.size, {{QStringLiteral("section"), 1}});
        saveScreenshot(QStringLiteral("area_around_me_") + name);
        // People, with its filters beside the switcher (or below it).
        load(moduleUrl("Area", "AroundMePage.qml"), look.size);
        saveScreenshot(QStringLiteral("area_around_me_people_") + name);
        load(moduleUrl("Area", "NoticeBoardPage.qml"), look.size, {{QStringLiteral("active"), true}});
        saveScreenshot(QStringLiteral("area_board_") + name);
        // The editor opens from the board that was just loaded, so the tap has to follow the
        // board's own image.
        tap(QStringLiteral("notice-new"));
        settleScreen();
        saveScreenshot(QStringLiteral("area_notice_editor_") + name);
    }
}

}  // namespace
}  // namespace ulvox
