// The private room screens on an in-memory room service: paging back, new
// lines over older pages, sends whose composer changed, what the owner and
// a waiting member see, erasures, the members page and the invitation page
// with its QR code read back by ZXing.
#include "ulvoxen_app/screens/rooms/private_room_page_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QImage>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QTest>

#include "test_support/async_test.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/transport_service/testing/memory_private_room_service.h"
#include "ulvoxen_app/utils/qr/qr_reader.h"

namespace ulvox {
namespace {

using test::MemoryPrivateRoomService;

// What the screens asked beyond the service.
struct PortLog {
    // Beside the records it holds two answers a test may change: `gesture`, which makes captured
    // checks fail, and `confirm`, the reply to the removal question. Both start as true, so a test
    // that does not touch them meets no refusal.
    int haptics = 0;
    std::vector<std::string> openedMembers;
    std::vector<std::string> openedInvites;
    std::vector<QString> copied;
    std::vector<QString> shortMessages;
    bool gesture = true;
    bool confirm = true;
    std::vector<QString> asked;
};

// The ports keep a reference to the log, so it has to outlive the controllers. A test may still
// reset it by assignment, since the object stays the same.
PrivateRoomScreenPorts portsFor(PortLog& log) {
    PrivateRoomScreenPorts ports;
    ports.capture = [&log](bool) {
        // Latches false as the real gesture check does.
        auto failed = std::make_shared<bool>(false);
        // The latch is shared, so copies of one check fail together and stay failed even if
        // `gesture` turns true again.
        return std::function<bool()>([&log, failed] {
            if (!log.gesture) *failed = true;
            return !*failed;
        });
    };
    ports.haptic = [&log] { ++log.haptics; };
    ports.copy = [&log](QString text) -> QCoro::Task<void> {
        log.copied.push_back(text);
        co_return;
    };
    ports.showShort = [&log](QString text) { log.shortMessages.push_back(text); };
    // The name is logged before the reply, so a refused question is recorded as well.
    ports.confirmRemoval = [&log](QString name) -> QCoro::Task<bool> {
        log.asked.push_back(name);
        co_return log.confirm;
    };
    ports.openMembers = [&log](std::string id) { log.openedMembers.push_back(id); };
    ports.openInvite = [&log](PrivateRoomRecord record) { log.openedInvites.push_back(record.invitation.link); };
    return ports;
}

// Reads through the model's rows and the id role, the way a view does. That tests the order on the
// screen, where newestFirst() runs the other way.
std::vector<std::string> shownIds(const PrivateRoomPageController& page) {
    // Top to bottom, as the list lays them out.
    std::vector<std::string> ids;
    const auto& model = page.lineModel();
    for (int row = 0; row < model.rowCount(); ++row) {
        ids.push_back(model.data(model.index(row), PrivateRoomLinesModel::IdRole).toString().toStdString());
    }
    return ids;
}

class PrivateRoomPageTest : public test::AsyncTest {
protected:
    // The controller starts its first load by itself; settling lets it finish before the test
    // looks at the page.
    std::unique_ptr<PrivateRoomPageController> open(const std::string& id) {
        auto page = std::make_unique<PrivateRoomPageController>(service, id, portsFor(log), test::englishTexts());
        settle();
        return page;
    }

    std::shared_ptr<MemoryPrivateRoomService> service = std::make_shared<MemoryPrivateRoomService>("account-a");
    PortLog log;
};

// A page holds 24 lines, and a full page is the sign that more may follow. With 24 lines the
// button is offered although nothing is left, and the next page comes back empty and removes it.
// With 25 the second page brings one line. With 48 the second page is full too, so the offer
// stays. With 60 there are 48 shown and 12 still to fetch.
TEST_F(PrivateRoomPageTest, AFullFirstPageOffersOlderLinesUntilAPageComesBackShort) {
    struct Case {
        int lines;
        bool olderAtFirst;
        std::size_t shownAfterOlder;
        bool olderAfter;
    };
    for (const Case row : {Case{0, false, 0, false}, Case{23, false, 23, false}, Case{24, true, 24, false},
                           Case{25, true, 25, false}, Case{48, true, 48, true}, Case{60, true, 48, true}}) {
        SCOPED_TRACE(row.lines);
        // Drops the room of the previous row, since each row uses the same id.
        service->table.clear();
        service->addRoom("r", "Garden", true, true, row.lines);
        auto page = open("r");
        EXPECT_FALSE(page->loading());
        EXPECT_EQ(page->hasOlder(), row.olderAtFirst);
        if (row.olderAtFirst) {
            page->older();
            settle();
            EXPECT_EQ(page->lineModel().newestFirst().size(), row.shownAfterOlder);
            EXPECT_EQ(page->hasOlder(), row.olderAfter);
            EXPECT_FALSE(page->loadingOlder());
        }
    }
}

TEST_F(PrivateRoomPageTest, ALineThatArrivesOverOlderPagesGoesAtTheBottomAndKeepsThem) {
    service->addRoom("r", "Garden", true, true, 30);
    auto page = open("r");
    // 30 lines come as a page of 24 and one of 6, so all are loaded before the new line arrives.
    page->older();
    settle();
    ASSERT_EQ(page->lineModel().newestFirst().size(), 30u);
    // The service announces the line by itself; the test calls no refresh.
    service->arrive("r", "Ben", "Anyone there?");
    settle();
    const auto ids = shownIds(*page);
    // 30 and the new one. A reload that kept just the newest page would leave 24.
    ASSERT_EQ(ids.size(), 31u) << "the older pages stay";
    EXPECT_EQ(ids.front(), "line-0001") << "the oldest at the top";
    EXPECT_EQ(ids.back(), "line-0031") << "the new line at the bottom";
}

TEST_F(PrivateRoomPageTest, AnEditDuringASendStoresNothingAndKeepsTheEditedText) {
    service->addRoom("r", "Garden", true, true);
    auto page = open("r");
    // Holds the write open, so the composer can change between the press and the storing.
    service->writeGate = SharedResult<void>();
    page->setComposer(QStringLiteral("Hello all"));
    EXPECT_TRUE(page->canSend());
    page->send();
    EXPECT_TRUE(page->sending());
    EXPECT_FALSE(page->canSend()) << "one send at a time";
    // A single added character is enough: the send ends as failed instead of storing a text the
    // composer no longer shows.
    page->setComposer(QStringLiteral("Hello all!"));
    service->writeGate->complete();
    settle();
    EXPECT_TRUE(service->writes.empty());
    EXPECT_TRUE(page->sendFailed());
    EXPECT_EQ(page->composer(), QStringLiteral("Hello all!"));
    EXPECT_FALSE(page->sending());
    // The click belongs to a send that went through, so a dropped one gives none.
    EXPECT_EQ(log.haptics, 0);
}

TEST_F(PrivateRoomPageTest, ASentLineClearsTheComposerAndShowsThroughTheChangeNotice) {
    service->addRoom("r", "Garden", true, true);
    auto page = open("r");
    // The outer spaces are not sent: the service receives "Hello all".
    page->setComposer(QStringLiteral("  Hello all  "));
    page->send();
    settle();
    EXPECT_EQ(service->writes, std::vector<std::string>{"Hello all"});
    EXPECT_EQ(page->composer(), QString());
    EXPECT_FALSE(page->sendFailed());
    EXPECT_EQ(log.haptics, 1);
    // The page was not refreshed by hand. The line is there because the service's notice made the
    // page read again.
    EXPECT_EQ(shownIds(*page), std::vector<std::string>{"line-0001"});

    // Empty text and text of spaces count the same, so neither can be sent.
    for (const char* blank : {"", "   "}) {
        page->setComposer(QString::fromLatin1(blank));
        EXPECT_FALSE(page->canSend());
    }
    // The text itself could be sent; it is the missing service that turns the button off.
    page->setComposer(QStringLiteral("Later"));
    service->setAvailable(false);
    EXPECT_FALSE(page->canSend()) << "rooms unavailable";
}

TEST_F(PrivateRoomPageTest, OnlyTheOwnerSeesInviteAndMembersAndAWaitingMemberNoComposer) {
    // `owner` and `certified` are what the room is set up with, the other three what the page
    // should then show. A member who is not yet certified waits and gets no composer.
    struct Case {
        const char* name;
        bool owner;
        bool certified;
        bool ownerActions;
        bool waiting;
        bool composer;
    };
    for (const Case row :
         {Case{"owner", true, true, true, false, true}, Case{"accepted member", false, true, false, false, true},
          Case{"waiting member", false, false, false, true, false}}) {
        SCOPED_TRACE(row.name);
        service->table.clear();
        // Assigned in place, so the counts below belong to this row alone.
        log = PortLog{};
        service->addRoom("r", "Garden", row.owner, row.certified);
        auto page = open("r");
        EXPECT_EQ(page->showsOwnerActions(), row.ownerActions);
        EXPECT_EQ(page->showsWaiting(), row.waiting);
        EXPECT_EQ(page->showsComposer(), row.composer);
        // Called directly, as if the buttons were there. For a member nothing is logged, so the
        // refusal is in the controller and not just in the hidden buttons.
        page->openMembers();
        page->openInvite();
        EXPECT_EQ(log.openedMembers.size(), row.ownerActions ? 1u : 0u);
        EXPECT_EQ(log.openedInvites.size(), row.ownerActions ? 1u : 0u);
    }
}

TEST_F(PrivateRoomPageTest, AcceptanceByTheOwnerBringsTheComposer) {
    service->addRoom("r", "Garden", false, false);
    auto page = open("r");
    EXPECT_TRUE(page->showsWaiting());
    // The change comes from the service while the page is open, and the page has to notice it
    // without a refresh.
    service->setCertified("r", true);
    settle();
    EXPECT_FALSE(page->showsWaiting());
    EXPECT_TRUE(page->showsComposer());
}

TEST_F(PrivateRoomPageTest, AnErasureClearsTheScreenAtOnceAndReloadsWhenItEnds) {
    service->addRoom("r", "Garden", true, true, 30);
    auto page = open("r");
    // Kept as a baseline, so the check below counts just the reads made during the erasure.
    const int reads = service->messageReads;
    service->beginErasure();
    // There is no settle before this: the lines have to be gone by the time beginErasure returns.
    EXPECT_TRUE(shownIds(*page).empty());
    EXPECT_FALSE(page->hasOlder());
    // A refresh asked for during the erasure must not read, or lines about to be erased could come
    // back on the screen.
    page->refresh();
    settle();
    EXPECT_EQ(service->messageReads, reads) << "nothing is read while the erasure runs";
    // Cuts the stored lines from 30 to 2, so the final list can only come from a new read after
    // the end.
    service->table.at("r").lines.resize(2);
    service->endErasure();
    settle();
    EXPECT_EQ(shownIds(*page), (std::vector<std::string>{"line-0001", "line-0002"}));
}

TEST_F(PrivateRoomPageTest, AnUnreadableOrMissingRoomOffersTheRetry) {
    // Two causes lead to the same state: first the read itself fails, then the read works but
    // finds no room "r". The retry is the same refresh in both cases, and it succeeds once the
    // room exists.
    service->failReads = true;
    auto page = open("r");
    EXPECT_TRUE(page->unavailable());
    EXPECT_FALSE(page->loading());
    service->failReads = false;
    page->refresh();
    settle();
    EXPECT_TRUE(page->unavailable()) << "the room does not exist here";
    service->addRoom("r", "Garden", true, true, 1);
    page->refresh();
    settle();
    EXPECT_FALSE(page->unavailable());
    EXPECT_EQ(page->roomName(), QStringLiteral("Garden"));
}

// During a rotation the list cannot be read, so the controller stays busy and waits for the
// service's next notice.
TEST_F(PrivateRoomPageTest, AMemberListInAKeyRotationWaitsForTheNextChange) {
    auto& room = service->addRoom("r", "Garden", true, true);
    for (int index = 0; index < 30; ++index) {
        // The numbers start at 100 so that the keys have the same length, key-100 to key-129, and
        // sort the same as text and as numbers.
        room.members.push_back(PrivateRoomMembership{"r", 1, "Member " + std::to_string(index),
                                                     "key-" + std::to_string(100 + index), "recipient", true});
    }
    room.rotationPending = true;
    PrivateRoomMembersController members(service, "r", portsFor(log), test::englishTexts());
    settle();
    EXPECT_TRUE(members.unreadable());
    EXPECT_TRUE(members.busy());
    // Names a member who exists, so the missing question comes from the unreadable list and not
    // from an unknown key.
    members.remove(QStringLiteral("key-100"));
    settle();
    EXPECT_TRUE(log.asked.empty()) << "no removal while unreadable";

    room.rotationPending = false;
    // Changing the flag tells nobody; this notice is what makes the controller read again.
    service->announce("r");
    settle();
    EXPECT_FALSE(members.unreadable());
    // There are 31 members, the 30 added here and the owner that addRoom put in. The first page
    // shows 24 of them, and load(true) adds the other 7.
    EXPECT_EQ(members.shown().size(), 24u);
    EXPECT_TRUE(members.showsMore());
    members.load(true);
    settle();
    EXPECT_EQ(members.shown().size(), 31u);
    EXPECT_FALSE(members.showsMore());
}

TEST_F(PrivateRoomPageTest, ARemovalAsksFirstAndReloadsTheList) {
    auto& room = service->addRoom("r", "Garden", true, true);
    room.members.push_back(PrivateRoomMembership{"r", 1, "Ben", "key-ben", "recipient", true});
    PrivateRoomMembersController members(service, "r", portsFor(log), test::englishTexts());
    settle();
    // Ben and the owner.
    ASSERT_EQ(members.shown().size(), 2u);

    log.confirm = false;
    members.remove(QStringLiteral("key-ben"));
    settle();
    // The question carries the name, although the removal was asked for by key.
    EXPECT_EQ(log.asked, std::vector<QString>{QStringLiteral("Ben")});
    EXPECT_TRUE(service->removed.empty());

    log.confirm = true;
    members.remove(QStringLiteral("key-ben"));
    settle();
    // The first attempt was declined and left this list empty, so the single entry comes from the
    // confirmed one.
    EXPECT_EQ(service->removed, std::vector<std::string>{"key-ben"});
    EXPECT_EQ(members.shown().size(), 1u);
    EXPECT_FALSE(members.busy());
    // Two attempts, one click: the one that was declined gave none.
    EXPECT_EQ(log.haptics, 1);

    // The question is still answered with yes, so the refusal comes from the service. The
    // controller does not filter out the owner's key beforehand; it reports the failure.
    members.remove(QStringLiteral("owner-key"));
    settle();
    EXPECT_TRUE(members.failed()) << "the owner's own entry is refused by the service";
}

TEST_F(PrivateRoomPageTest, TheInvitationShowsOnlyWhileItIsTheRoomsLink) {
    service->addRoom("r", "Garden", true, true)
        .members.push_back(PrivateRoomMembership{"r", 1, "Ben", "key-ben", "recipient", true});
    // A copy, so it keeps the old link when the room in the table moves on to a new revision.
    const PrivateRoomRecord record = service->table.at("r").record;
    PrivateRoomInviteController invite(service, record, portsFor(log), test::englishTexts());
    settle();
    EXPECT_TRUE(invite.showsCode());
    invite.copyLink();
    settle();
    EXPECT_EQ(log.copied, std::vector<QString>{QStringLiteral("ulvoxen:room/r")});
    EXPECT_EQ(log.shortMessages, std::vector<QString>{QStringLiteral("Invitation copied")});

    // Removes the member behind the controller's back, with a check that lets it through. The open
    // invitation learns of it through the service's notice.
    run(service->removeMember("r", "key-ben", [] { return true; }));
    settle();
    EXPECT_FALSE(invite.showsCode()) << "a new revision has a new link";
    invite.copyLink();
    settle();
    // Still the one copy from before: once the code is hidden, the outdated link can no longer be
    // copied.
    EXPECT_EQ(log.copied.size(), 1u);
}

// --- pages

class PrivateRoomPagesTest : public test::ScreenFixture {
protected:
    // Shows the page on a controller that outlives it.
    template <typename Controller>
    Controller& show(std::unique_ptr<Controller> controller, const char* file, QSize size) {
        // Taken before the pointer is moved into the list. Moving a unique_ptr leaves the object
        // where it is, so the reference stays valid.
        Controller& shown = *controller;
        load(moduleUrl("Rooms", file), size, {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&shown)}});
        settleScreen();
        // Earlier controllers are kept as well, so a test may show several pages in turn without a
        // controller going away under its page.
        controllers.push_back(std::move(controller));
        return shown;
    }

    std::shared_ptr<MemoryPrivateRoomService> service = std::make_shared<MemoryPrivateRoomService>("account-a");
    PortLog log;
    // Destroyed after the fixture dropped the window.
    std::vector<std::unique_ptr<QObject>> controllers;
};

TEST_F(PrivateRoomPagesTest, TheRoomPageShowsTheOlderButtonAndTheOwnersActions) {
    // Exactly one full page: the button for older lines is offered, and pressing it brings an
    // empty page, after which it disappears.
    service->addRoom("r", "Garden", true, true, 24);
    // Tall enough that the older lines' button above the 24 lines is in view.
    auto& controller =
        show(std::make_unique<PrivateRoomPageController>(service, "r", portsFor(log), test::englishTexts()),
             "PrivateRoomPage.qml", {420, 2400});
    EXPECT_TRUE(shows(QStringLiteral("roomOlder")));
    EXPECT_TRUE(shows(QStringLiteral("privateRoomInvite")));
    EXPECT_TRUE(shows(QStringLiteral("privateRoomMembers")));
    EXPECT_TRUE(shows(QStringLiteral("privateRoomComposer")));
    EXPECT_FALSE(shows(QStringLiteral("privateRoomWaiting")));
    tap(QStringLiteral("roomOlder"));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("roomOlder")));
    typeInto(QStringLiteral("privateRoomComposer"), QStringLiteral("Hi"));
    settleScreen();
    // The typed text has reached the controller before the send button is tapped.
    EXPECT_EQ(controller.composer(), QStringLiteral("Hi"));
    tap(QStringLiteral("privateRoomSend"));
    settleScreen();
    EXPECT_EQ(service->writes, std::vector<std::string>{"Hi"});
}

// The QR code drawn on the page, read back from its pixels.
std::optional<std::string> readCode(QQuickItem& code) {
    // The grabbed image is in device pixels, while the item's position and size are in logical
    // units, so both are multiplied by the ratio. At a ratio of 2, a code 320 wide at x = 50 is
    // cut out from pixel 100 with a width of 640.
    QImage image = code.window()->grabWindow();
    const QPointF origin = code.mapToScene(QPointF(0, 0));
    const qreal ratio = image.devicePixelRatio();
    image = image
                .copy(QRect(QPoint(int(origin.x() * ratio), int(origin.y() * ratio)),
                            QSize(int(code.width() * ratio), int(code.height() * ratio))))
                .convertToFormat(QImage::Format_RGBA8888);
    // An item without a size, or an image that could not be grabbed, leaves nothing to decode.
    if (image.width() <= 0 || image.height() <= 0) return std::nullopt;
    // At four bytes a pixel the rows need no padding, so the buffer is exactly width times height
    // times four: 409,600 bytes for 320 by 320.
    Bytes pixels(image.constBits(), image.constBits() + image.sizeInBytes());
    return decodeQrRgba(image.width(), image.height(), false, pixels);
}

TEST_F(PrivateRoomPagesTest, TheInvitationCodeReadsBackAsTheLinkAndFitsTheWindow) {
    service->addRoom("r", "Garden", true, true);
    const PrivateRoomRecord record = service->table.at("r").record;
    struct Case {
        QSize window;
        bool tall;
    };
    // The width stays the same and the height alone changes, so any shrinking comes from the lack
    // of height.
    for (const Case row : {Case{{420, 900}, true}, Case{{420, 330}, false}}) {
        SCOPED_TRACE(row.window.height());
        show(std::make_unique<PrivateRoomInviteController>(service, record, portsFor(log), test::englishTexts()),
             "PrivateRoomInvitePage.qml", row.window);
        QQuickItem* code = item(QStringLiteral("privateRoomCode"));
        ASSERT_NE(code, nullptr);
        // With enough height the code has its full 320 and is read back from the screen. In the
        // short window its size is checked, but it is not decoded.
        if (row.tall) {
            EXPECT_EQ(code->height(), 320);
            EXPECT_EQ(readCode(*code), std::optional<std::string>("ulvoxen:room/r"));
        } else {
            EXPECT_LT(code->height(), 320) << "a short window shrinks the code";
            EXPECT_GT(code->height(), 0);
        }
        // Holds for both windows: the shrunken code leaves room for the copy button.
        EXPECT_TRUE(shows(QStringLiteral("privateRoomCopyLink")));
    }
}

}  // namespace
}  // namespace ulvox
