// The public room page over two real rooms (the page's own and a second one
// that replaces it) on encrypted histories, with a test radio between the
// devices: rows and cards, a room replaced mid-load, a full page that
// offers "Previous page" though filtered down, a message stored before its
// author's announcement, following the newest page,
// a failed load with Retry, the notice by Bluetooth status, the Bluetooth
// retry and a tap built before the page was covered; then its screenshots.
#include "ulvoxen_app/screens/bitchat/bitchat_room_page_screen.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>
#include <QSignalSpy>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/screens/bitchat/bitchat_image_state.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/room/tests/room_test_bed.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_source.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_tile_state.h"
#include "ulvoxen_app/screens/bitchat/bitchat_text_preview_screen.h"
#include "ulvoxen_app/screens/bitchat/tests/bitchat_voice_test_ports.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using bitchat::BitchatFrame;
using bitchat::BitchatPublicRoom;
using bitchat::BitchatStoredPart;
using bitchat::BitchatTextPlan;
using bitchat::room_testing::RoomDevice;

// What the runtime and the transport answer, set by the test.
struct SourceState {
    // Null stands for a runtime without a room. A room that has stopped being current is reported
    // the same way by TestRoomSource::room().
    std::shared_ptr<BitchatPublicRoom> room;
    // Also gates visibility: mayBeVisible() needs both this flag and the next one, so false here
    // turns both answers to no.
    bool mayRead = true;
    bool visible = true;
    BleStatus status = BleStatus::active;
    // Cleared by retryDiscovery(), so a second Bluetooth retry finds discovery working unless the
    // test sets it again.
    bool failed = false;
    // While set, startBluetooth() still counts the attempt and then fails with this exception.
    std::optional<std::exception_ptr> startFailure;
    int starts = 0;
    int retries = 0;
    int picks = 0;
    bool recorder = false;
    int leases = 0;
    // Held here and not in the source, so the sources built over one state, by open() or by the
    // tile test, hand out the same guards.
    std::shared_ptr<MessageHistoryGuards> guards = std::make_shared<MessageHistoryGuards>();
    // The authors the runtime names as present now, and the private
    // conversations asked for.
    std::map<std::string, bitchat::BitchatPerson> present;
    std::vector<std::string> privateOpened;
};

// A source that answers from the test's SourceState. It keeps a reference, so a change to the
// state shows at the next call without building a new source; the page itself notices when it asks
// again, which is why tests call refresh() after changing something. The state has to outlive the
// source.
class TestRoomSource final : public BitchatRoomSource {
public:
    explicit TestRoomSource(SourceState& state) : m_state(state) {}
    std::shared_ptr<BitchatPublicRoom> room() override {
        return m_state.room && m_state.room->current() ? m_state.room : nullptr;
    }
    bool mayRead() override { return m_state.mayRead; }
    bool mayBeVisible() override { return m_state.mayRead && m_state.visible; }
    BleStatus bluetoothStatus() override { return m_state.status; }
    bool discoveryFailed() override { return m_state.failed; }
    SharedResult<void> startBluetooth() override {
        // Counted before the outcome is chosen, so a failing start is counted too: the Bluetooth
        // test reaches 2 starts with its second one failing.
        ++m_state.starts;
        if (m_state.startFailure) return SharedResult<void>::failed(*m_state.startFailure);
        return SharedResult<void>::completed();
    }
    SharedResult<void> retryDiscovery() override {
        ++m_state.retries;
        // Clearing the flag is what makes the retry a success in the page's eyes; otherwise a
        // later tap would retry discovery again.
        m_state.failed = false;
        return SharedResult<void>::completed();
    }
    std::shared_ptr<MessageHistoryGuards> historyGuards() override { return m_state.guards; }
    bitchat::BitchatMediaOptimizer imagePreparer() override {
        return bitchat::history_testing::returning(bitchat::history_testing::readPicture("photo_300.jpg"));
    }
    bool recorderAvailable() override { return m_state.recorder; }
    std::shared_ptr<bitchat::BitchatVoiceInput> voiceInput(std::string) override {
        // Counts how many recording inputs were handed out, so a test can tell that the capture
        // page took exactly one.
        ++m_state.leases;
        return std::make_shared<test::FakeVoiceInput>();
    }
    std::int64_t recordingBitRate() override { return 20'000; }
    std::shared_ptr<bitchat::BitchatVoiceOutput> voiceOutput() override { return nullptr; }
    std::optional<bitchat::BitchatPerson> presentPerson(const std::string& author) override {
        const auto found = m_state.present.find(author);
        // Three cases give nobody: the author is not present, there is no room, or the room does
        // not allow the author. The room is tested before it is used, since state.room may be
        // null.
        if (found == m_state.present.end() || !m_state.room || !m_state.room->publicAuthorAllowed(author)) {
            return std::nullopt;
        }
        // As the runtime: a muted author is no one to write to.
        const auto choice = m_state.room->authorChoice(author);
        if (choice && choice->muted()) return std::nullopt;
        return found->second;
    }
    void openPrivateConversation(const bitchat::BitchatPerson& person) override {
        // Records the peer instead of opening a page, so a test can compare who was asked for and
        // how often.
        m_state.privateOpened.push_back(person.peer);
    }
    QCoro::Task<std::shared_ptr<const AttachmentSource>> pickImage(QPointer<QQuickItem>) override {
        // No dialog opens; the file is returned at once. The count is what shows that a page
        // without leave to use images did not get as far as the picker.
        ++m_state.picks;
        co_return std::make_shared<NamedMemoryFile>(bitchat::history_testing::readPicture("photo_300.jpg"),
                                                    "picked.jpg");
    }

private:
    SourceState& m_state;
};

// Builds a public message as it would come off the air: the body as raw bytes, signed with the
// sender's persona. Handing it to another device's receive() goes through that device's own
// checks, unlike store(), which writes to the history directly.
BitchatFrame messageFrom(const RoomDevice& who, const std::string& body, std::int64_t timestamp) {
    return bitchat::public_test::signedV1(who.persona, bitchat::BitchatType::message,
                                          Bytes(body.begin(), body.end()), timestamp);
}

// Alice's device is the one whose page is usually shown; Bob is a complete second device whose
// room can also take the page over. Tests change the rooms or the SourceState, then open or
// refresh the page and call settle() before looking at it.
class BitchatRoomPageTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        // The lifecycle binding is one object for the whole process. It is reset and set to
        // resumed here, so a test that ended in the background does not leave the next page
        // without a surface.
        AppLifecycleBinding::instance().reset();
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        // Both devices get the address of the same clock, so one ++nowMs moves them together.
        // Separate folders keep their histories apart.
        alice = std::make_unique<RoomDevice>(folder.path() / "a", 0x10, &nowMs, "Alice");
        bob = std::make_unique<RoomDevice>(folder.path() / "b", 0x20, &nowMs, "Bob");
        alice->start();
        bob->start();
        // Alice's room knows Bob from his announcement.
        ASSERT_TRUE(alice->receive(bob->announcement(nowMs)));
        state.room = alice->room;
    }
    // Pages are popped down to the root first, because an open page still reads through a source
    // that refers to the state and the rooms. The devices go after the screen is torn down, and
    // the shared lifecycle is reset for the next test.
    void TearDown() override {
        while (navigator().depth() > 1) navigator().pop();
        settleScreen();
        ScreenFixture::TearDown();
        bob.reset();
        alice.reset();
        AppLifecycleBinding::instance().reset();
    }

    // Runs a result to its end on the test's thread. A failure comes out as an exception, which
    // the pending-choice case relies on with EXPECT_ANY_THROW.
    template <typename T>
    T await(SharedResult<T> result) {
        return test::runTask(test::awaitResult(std::move(result)));
    }

    void bobSays(const std::string& body) {
        // The clock moves before the frame is signed, so two messages do not share a timestamp and
        // the first one is later than the announcement from SetUp.
        ++nowMs;
        ASSERT_TRUE(alice->receive(messageFrom(*bob, body, nowMs)));
    }
    // Rows stored straight into Alice's history, by Bob or by an author
    // without a peer row (whom the page does not show).
    void store(const std::string& author, int count, int from = 0) {
        // The id and the body both come from the row number, and from shifts that number so two
        // calls do not collide: store(x, 284) writes rows 0 to 283, and store(y, 16, 284) writes
        // rows 284 to 299.
        std::vector<BitchatStoredPart> parts;
        for (int i = 0; i < count; ++i) {
            parts.push_back({bitchat::history_testing::hex64(from + i), "row " + std::to_string(from + i)});
        }
        await(alice->room->history()->recordPublicParts(author, [] { return true; }, "Bob", parts));
    }

    void open(QSize size = {480, 1800}) {
        // The root page is loaded once, so size has an effect only when there is no root yet. A
        // test that needs another size must call load() itself before open(), as the composer and
        // screenshot tests do.
        if (appRoot() == nullptr) {
            load(moduleUrl("Home", "PlaceholderPage.qml"), size, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        }
        shown = SharedResult<void>::fromTask(showBitchatRoomPage(graph(), std::make_unique<TestRoomSource>(state)));
        settle();
    }

    // The history reads run on the database's own thread: the page's load
    // is awaited before the screen settles.
    void settle() {
        settleScreen();
        // Finishing a load or a choice can start another load, so the loop looks again after each
        // one. The bound of 8 passes stops it on a page that keeps reloading. It also ends as soon
        // as another page is on top, since screen() is then null.
        for (int pass = 0; pass < 8 && screen() != nullptr && (screen()->loading() || screen()->choosing()); ++pass) {
            // A running choice is awaited ahead of a load. The result is copied out of the page's
            // optional, because the page may clear or replace that optional while the event loop
            // runs.
            const SharedResult<void> running = screen()->choosing() ? *screen()->choosing() : *screen()->loading();
            test::runTask(test::awaitResult(running));
            settleScreen();
        }
    }

    // Gives the room page's controller if that page is on top. With a preview, an image page or
    // the root on top the cast yields null, and tests use this to tell whether the room page is
    // open or uncovered again.
    BitchatRoomPageScreen* screen() {
        QQuickItem* top = page();
        if (top == nullptr) return nullptr;
        return qobject_cast<BitchatRoomPageScreen*>(top->property("controller").value<QObject*>());
    }

    // Needs the room page on top, because screen() is used without a null check. The bodies come
    // in the order of the page's rows, oldest first.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const QVariant& row : screen()->rows()) out.push_back(row.toMap().value(QStringLiteral("body")).toString().toStdString());
        return out;
    }

    test::TemporaryFolder folder;
    // The devices keep a pointer to this value, so it is declared before them and outlives them.
    std::int64_t nowMs = bitchat::public_test::kNow;
    std::unique_ptr<RoomDevice> alice;
    std::unique_ptr<RoomDevice> bob;
    SourceState state;
    std::optional<SharedResult<void>> shown;
};

TEST_F(BitchatRoomPageTest, ShowsTheRoomOldestFirstWithEveryControlNamed) {
    bobSays("hello from Bob");
    // Sent through Alice's room and not delivered as a frame, which is what makes the row her own.
    await(alice->room->send(BitchatTextPlan::publicMessage("hello from Alice"), bitchat::room_testing::action()));
    open();
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(textOf(QStringLiteral("bitchatRoomHeading")).toStdString(), "Bitchat \u00b7 #mesh");
    EXPECT_EQ(bodies(), (std::vector<std::string>{"hello from Bob", "hello from Alice"}));
    const QVariantList rows = screen()->rows();
    EXPECT_FALSE(rows[0].toMap().value(QStringLiteral("own")).toBool());
    EXPECT_TRUE(rows[1].toMap().value(QStringLiteral("own")).toBool());
    // The key is the stem of the item names within a row: "-body", "-photo", "-voice", "-author"
    // and "-more" are appended to it to find the parts on screen.
    const QString key = rows[0].toMap().value(QStringLiteral("key")).toString();
    EXPECT_TRUE(key.startsWith(QStringLiteral("bitchat-public-message:")));
    EXPECT_TRUE(shows(key));
    EXPECT_EQ(textOf(key + QStringLiteral("-body")).toStdString(), "hello from Bob");
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomEmpty")));
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomPaging")));
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomNotice"))) << "the room can write";
    EXPECT_TRUE(screen()->hasDisplayedRow(screen()->publicRows()[0]));
    // The second argument asks for a row shown as a certain kind. In these tests 1 is a voice note
    // and 2 an image, so a text row does not match.
    EXPECT_FALSE(screen()->hasDisplayedRow(screen()->publicRows()[0], 2)) << "not as an image";
    EXPECT_TRUE(unnamedControls().empty());
}

TEST_F(BitchatRoomPageTest, ARoomReplacedMidLoadIsDroppedAndTheNewRoomLoads) {
    bobSays("in Alice's room");
    // Bob's room gets a row of its own, so the body on screen tells which of the two histories was
    // read.
    await(bob->room->send(BitchatTextPlan::publicMessage("in Bob's room"), bitchat::room_testing::action()));
    open();
    ASSERT_EQ(bodies(), std::vector<std::string>{"in Alice's room"});
    // A refresh starts a load; the room is replaced before it lands.
    screen()->refresh();
    ASSERT_TRUE(screen()->loading().has_value());
    const std::uint64_t before = screen()->generation();
    state.room = bob->room;
    screen()->refresh();
    // Checked before settling: the second refresh sees that the source offers a different room and
    // clears the page without waiting for a read. Otherwise Alice's rows would stand under Bob's
    // room for a while.
    EXPECT_TRUE(screen()->publicRows().empty()) << "the rows are emptied at once";
    EXPECT_GT(screen()->generation(), before);
    // Both loads have had their chance to land by the end of this. The one row from Bob's room
    // shows that the late answer from Alice's room was dropped.
    settle();
    EXPECT_EQ(bodies(), std::vector<std::string>{"in Bob's room"});
    EXPECT_EQ(screen()->shownRoom(), bob->room);
}

TEST_F(BitchatRoomPageTest, AFullPageOffersPreviousPageEvenWhenFilteredDown) {
    // 300 rows: the newest 256 hold 16 of an author the room does not show.
    store(bob->author(), 284);
    // Rows 284 to 299 belong to an author without a peer row. The newest 256 rows are 44 to 299,
    // of which 256 - 16 = 240 are Bob's and can be shown; rows 0 to 43 are left for the previous
    // page.
    store(bitchat::history_testing::kAuthor, 16, 284);
    open();
    EXPECT_EQ(screen()->publicRows().size(), 240u);
    // Whether older rows exist is judged by the page as read, which is full at 256, and not by the
    // 240 rows left after filtering. Judged by the visible rows, the 44 oldest would be out of
    // reach.
    EXPECT_TRUE(screen()->olderShown());
    EXPECT_FALSE(screen()->newestShown());
    EXPECT_TRUE(shows(QStringLiteral("bitchatRoomPreviousPage")));
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomLastPage")));
    tap(QStringLiteral("bitchatRoomPreviousPage"));
    settle();
    // A set sequence means the page looks at older history; no value means it is the newest page.
    // "Last page" clears it again, as checked at the end.
    ASSERT_TRUE(screen()->beforeSequence().has_value());
    EXPECT_EQ(screen()->publicRows().size(), 44u) << "the 44 oldest";
    EXPECT_EQ(bodies().front(), "row 0");
    EXPECT_FALSE(screen()->olderShown());
    EXPECT_TRUE(shows(QStringLiteral("bitchatRoomLastPage")));
    tap(QStringLiteral("bitchatRoomLastPage"));
    settle();
    EXPECT_FALSE(screen()->beforeSequence().has_value());
    EXPECT_EQ(screen()->publicRows().size(), 240u);
}

TEST_F(BitchatRoomPageTest, AMessageStoredBeforeItsAuthorsAnnouncementShowsOnceTheAuthorIsKnown) {
    // Carol's message is in Alice's history before Alice has a peer row
    // for her (it arrived first, or over another path).
    RoomDevice carol(folder.path() / "c", 0x30, &nowMs, "Carol");
    // Carol is a full device, so she has a real author id to store under now and can sign a real
    // announcement later.
    carol.start();
    bobSays("from Bob");
    store(carol.author(), 1);
    open();
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(bodies(), std::vector<std::string>{"from Bob"}) << "no peer row for Carol yet";

    ++nowMs;
    ASSERT_TRUE(alice->receive(carol.announcement(nowMs)));
    // The announcement only adds the peer row; the stored message is left as it was. Reading the
    // same history again is enough for it to pass the filter, with the body "row 0" that store()
    // gave it.
    screen()->refresh();
    settle();
    EXPECT_EQ(bodies(), (std::vector<std::string>{"from Bob", "row 0"}));
}

TEST_F(BitchatRoomPageTest, TheNewestPageFollowsOnlyAReaderWhoHadNotScrolled) {
    bobSays("first");
    open();
    BitchatRoomPageScreen* room = screen();
    // Attached once the page is open, so only jumps caused by the refreshes below are counted.
    QSignalSpy follows(room, &BitchatRoomPageScreen::followRequested);

    // A reader further up: the new page keeps the position.
    room->setHistoryPosition(true, false, 120);
    bobSays("second");
    room->refresh();
    settle();
    EXPECT_EQ(bodies().back(), "second");
    EXPECT_EQ(follows.count(), 0);

    // A reader at the end follows, unless they scrolled before the frame.
    room->setHistoryPosition(true, true, 300);
    bobSays("third");
    room->refresh();
    settle();
    ASSERT_EQ(follows.count(), 1);
    // The signal carries a ticket for this one jump. mayFollow() agrees only when the ticket is
    // the latest and the offset is still the 300 that was reported, so a jump cannot pull back a
    // reader who has moved in the meantime.
    const int ticket = follows.last().at(0).toInt();
    EXPECT_TRUE(room->mayFollow(ticket, 300));
    EXPECT_FALSE(room->mayFollow(ticket, 250)) << "the reader scrolled in between";
    EXPECT_FALSE(room->mayFollow(ticket - 1, 300)) << "an older jump";
}

TEST_F(BitchatRoomPageTest, AFailedLoadOffersRetryAndALaterLoadClearsIt) {
    bobSays("kept");
    await(bob->room->send(BitchatTextPlan::publicMessage("in Bob's room"), bitchat::room_testing::action()));
    // The page starts on Bob's room so that his history can be closed under it while Alice's stays
    // usable for the recovery at the end.
    state.room = bob->room;
    open();
    ASSERT_EQ(bodies(), std::vector<std::string>{"in Bob's room"});
    // The room's history store goes away under the page.
    await(bob->room->history()->close());
    // A failed read leaves the old rows in place and sets both the status text and the Retry
    // button; the checks below take these one by one.
    screen()->refresh();
    settle();
    EXPECT_TRUE(screen()->retryOffered());
    EXPECT_EQ(textOf(QStringLiteral("bitchatRoomStatus")).toStdString(), "Unable to save data. Please try again.");
    EXPECT_TRUE(shows(QStringLiteral("bitchatRoomRetry")));
    EXPECT_EQ(bodies(), std::vector<std::string>{"in Bob's room"}) << "the rows on screen stay";
    tap(QStringLiteral("bitchatRoomRetry"));
    settle();
    EXPECT_TRUE(screen()->retryOffered()) << "the store is still gone";
    // The runtime offers another room: its page clears both.
    state.room = alice->room;
    tap(QStringLiteral("bitchatRoomRetry"));
    settle();
    // Retry asks the source for its room again instead of repeating the old read. That is why
    // replacing state.room was enough to recover.
    EXPECT_FALSE(screen()->retryOffered());
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomStatus")));
    EXPECT_EQ(bodies(), std::vector<std::string>{"kept"});
}

TEST_F(BitchatRoomPageTest, TheNoticeFollowsTheBluetoothStatus) {
    struct Case {
        const char* name;
        bool room;
        bool visible;
        BleStatus status;
        bool failed;
        const char* notice;
        bool retry;
    };
    // The cases also fix which reason wins. "invisible" has Bluetooth off but gets the reading
    // notice, so visibility is judged before the radio. "active, discovery failed" and "central
    // only" share a text, yet the first alone offers a retry, since there is a failed runtime to
    // restart.
    const Case cases[] = {
        {"no room", false, true, BleStatus::active, false,
         "Connection unavailable. Check the local network and try again.", false},
        {"invisible", true, false, BleStatus::off, false, "You can read the room without being visible.", false},
        {"off", true, true, BleStatus::off, false, "Turn on Bluetooth to find nearby people.", true},
        {"denied", true, true, BleStatus::denied, false,
         "Bluetooth permission is needed for nearby connections. Local Wi-Fi still works.", true},
        {"unavailable", true, true, BleStatus::unavailable, false, "Bluetooth is unavailable on this device.", true},
        {"starting", true, true, BleStatus::starting, false, "Starting Bluetooth\u2026", false},
        {"active, discovery failed", true, true, BleStatus::active, true,
         "Connection unavailable. Check the local network and try again.", true},
        {"central only", true, true, BleStatus::centralOnly, false,
         "Connection unavailable. Check the local network and try again.", false},
    };
    // The notice stands in for the composer, so the room must be unable to write or none of the
    // cases would show a text.
    alice->writable = false;
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each field is set anew for each case, so no case depends on what the one before it left
        // behind.
        state.room = c.room ? alice->room : nullptr;
        state.visible = c.visible;
        state.status = c.status;
        state.failed = c.failed;
        screen()->refresh();
        settle();
        EXPECT_FALSE(screen()->canWrite());
        EXPECT_EQ(textOf(QStringLiteral("bitchatRoomNotice")).toStdString(), c.notice);
        EXPECT_EQ(shows(QStringLiteral("bitchatRoomBleRetry")), c.retry);
    }
    // A room that can write shows no notice.
    alice->writable = true;
    state.room = alice->room;
    screen()->refresh();
    settle();
    EXPECT_TRUE(screen()->canWrite());
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomNotice")));
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomBleRetry")));
}

TEST_F(BitchatRoomPageTest, TryingBluetoothAgainStartsItRetriesAFailedRuntimeAndReportsAFailure) {
    // A room that cannot write together with Bluetooth off is what puts the retry button on
    // screen; the failed flag makes the tap do both jobs, starting the radio and retrying
    // discovery.
    alice->writable = false;
    state.status = BleStatus::off;
    state.failed = true;
    open();
    tap(QStringLiteral("bitchatRoomBleRetry"));
    settle();
    EXPECT_EQ(state.starts, 1);
    EXPECT_EQ(state.retries, 1) << "discovery had failed";
    EXPECT_FALSE(screen()->busy());
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomStatus")));

    state.startFailure = std::make_exception_ptr(StateError("Bluetooth did not start"));
    tap(QStringLiteral("bitchatRoomBleRetry"));
    settle();
    EXPECT_EQ(state.starts, 2);
    // Still 1: the first tap cleared the failed flag, so there was nothing left to retry when the
    // second start failed.
    EXPECT_EQ(state.retries, 1);
    EXPECT_EQ(textOf(QStringLiteral("bitchatRoomStatus")).toStdString(),
              "Connection unavailable. Check the local network and try again.");
    // The status text is shared by several failures, but this button repeats a history load. Here
    // the radio failed and the rows were read properly, so it must stay away.
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomRetry"))) << "no load failed";
}

TEST_F(BitchatRoomPageTest, AControlBuiltBeforeThePageWasCoveredDoesNothing) {
    bobSays("guarded");
    open();
    BitchatRoomPageScreen* room = screen();
    // These three numbers are what a control remembers from the moment it is built: the page's
    // surface, the room and the radio. gesture() compares them with the present values, and its
    // last argument tells whether the action writes to the room.
    const int surface = room->surfaceGeneration();
    const int serial = room->roomSerial();
    const int radio = room->radioSerial();
    EXPECT_TRUE(room->gesture(surface, serial, radio, true));
    auto over = navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                                 {{QStringLiteral("pageName"), QStringLiteral("Over")}});
    settle();
    EXPECT_FALSE(room->gesture(surface, serial, radio, false)) << "covered";
    navigator().pop();
    settle();
    EXPECT_FALSE(room->gesture(surface, serial, radio, false)) << "built before it was covered";
    // The same tap passes once it carries fresh numbers, so the refusal above came from the old
    // surface number and not from the page itself.
    EXPECT_TRUE(room->gesture(room->surfaceGeneration(), room->roomSerial(), room->radioSerial(), true));
    // A writing tap needs the radio it was built with.
    alice->written.clear();
    const auto token = alice->room->radioToken();
    // Retiring the radio leaves the room as it is. With the same old radio number a writing tap is
    // refused and a reading tap is still accepted.
    alice->room->retireRadio(token);
    EXPECT_FALSE(room->gesture(room->surfaceGeneration(), room->roomSerial(), radio, true));
    EXPECT_TRUE(room->gesture(room->surfaceGeneration(), room->roomSerial(), radio, false));
    // Going to the background raises the page generation.
    const std::uint64_t generation = room->generation();
    setLifecycle(AppLifecycleState::paused);
    EXPECT_GT(room->generation(), generation);
    // In the background the page has no surface, even though it is still the top page.
    EXPECT_FALSE(room->surface());
}

// --- sending -------------------------------------------------------------------------

std::string words(std::size_t length) {
    // Makes plain ASCII text of an exact size, so characters and UTF-8 bytes are the same number.
    // For 150, ten words of 6 bytes and thirteen of 7 give 151, and the cut drops the final space,
    // leaving the text ending in "word22".
    std::string text;
    for (int i = 0; text.size() < length; ++i) text += "word" + std::to_string(i) + " ";
    text.resize(length);
    return text;
}

// The preview's counterpart of screen(): null when there is no page or the top page has another
// controller, so a test can check that no preview opened.
BitchatTextPreviewScreen* previewOn(QQuickItem* top) {
    if (top == nullptr) return nullptr;
    return qobject_cast<BitchatTextPreviewScreen*>(top->property("controller").value<QObject*>());
}

TEST_F(BitchatRoomPageTest, TheDraftIsBoundedAndALongTextIsPreviewedBeforeItLeaves) {
    open();
    BitchatRoomPageScreen* room = screen();
    struct Case {
        const char* name;
        std::size_t bytes;
        bool previewed;
        const char* status;
    };
    // The first two sizes sit on both sides of the limit: 2,049 bytes is refused with a status and
    // no preview, 2,048 still passes. 150 bytes is far below it but does not fit one message, and
    // that alone brings up the preview.
    const Case cases[] = {
        {"2,049 bytes", 2049, false, "Keep it short: maximum 2,048 UTF-8 bytes."},
        {"2,048 bytes", 2048, true, ""},
        {"two parts", 150, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        room->setDraft(QString::fromStdString(words(c.bytes)));
        room->sendDraft();
        settle();
        BitchatTextPreviewScreen* preview = previewOn(page());
        EXPECT_EQ(preview != nullptr, c.previewed);
        EXPECT_EQ(room->statusText().toStdString(), c.status);
        if (preview != nullptr) {
            // The send is still waiting for an answer while the preview is open, so the page stays
            // busy until Cancel ends it.
            EXPECT_TRUE(room->busy());
            preview->cancel(preview->generation());
            settle();
        }
        EXPECT_EQ(screen(), room);
        EXPECT_FALSE(room->busy());
        // Measured as UTF-8 because the limit is counted in bytes, not in QString characters.
        EXPECT_EQ(room->draft().toUtf8().size(), static_cast<qsizetype>(c.bytes)) << "Cancel keeps the draft";
    }
    EXPECT_TRUE(alice->written.empty()) << "nothing was sent";
}

TEST_F(BitchatRoomPageTest, AConfirmedPreviewSendsEveryPartAndFollowsTheNewestPage) {
    open();
    BitchatRoomPageScreen* room = screen();
    QSignalSpy follows(room, &BitchatRoomPageScreen::followRequested);
    // Puts the reader away from the end. An ordinary refresh would not jump from here, so the
    // single follow counted below must come from the send.
    room->setHistoryPosition(true, false, 40);
    const std::string text = words(150);
    room->setDraft(QString::fromStdString(text));
    // Held and not awaited here: the send finishes after the preview is answered, so awaiting it
    // now would wait for a tap that comes later in this same test.
    const SharedResult<void> sending = room->send();
    settle();
    BitchatTextPreviewScreen* preview = previewOn(page());
    ASSERT_NE(preview, nullptr);
    preview->send(preview->generation());
    await(sending);
    settle();
    ASSERT_EQ(screen(), room);
    // 150 bytes leave as two frames, and the stored bodies carry the part number at the end, such
    // as " (1/2)".
    ASSERT_EQ(alice->written.size(), 2u);
    EXPECT_TRUE(room->draft().isEmpty());
    EXPECT_EQ(bodies().size(), 2u);
    EXPECT_TRUE(bodies()[0].ends_with(" (1/2)"));
    EXPECT_EQ(follows.count(), 1) << "after the user's own send the page jumps to the end";
}

TEST_F(BitchatRoomPageTest, ASendEndsWithTheRightStatusAndKeepsAnEditedDraft) {
    open();
    BitchatRoomPageScreen* room = screen();
    // The draft changes while the send runs: the new draft stays.
    room->setDraft(QStringLiteral("short note"));
    // The send has taken "short note" by the time the draft changes. On success the page clears a
    // draft that is still the one it sent; this one differs, so the user's further typing is kept.
    const SharedResult<void> sending = room->send();
    room->setDraft(QStringLiteral("short note, and more"));
    await(sending);
    settle();
    EXPECT_EQ(alice->written.size(), 1u);
    EXPECT_EQ(room->draft().toStdString(), "short note, and more");
    EXPECT_EQ(bodies(), std::vector<std::string>{"short note"});

    // The mesh's public rate limit.
    alice->transport->refusePublication = true;
    // A refused post ends normally with a status instead of throwing, and the draft stays so it
    // can be sent again.
    await(room->send());
    settle();
    EXPECT_EQ(textOf(QStringLiteral("bitchatRoomStatus")).toStdString(), "Please wait before posting again.");
    EXPECT_EQ(room->draft().toStdString(), "short note, and more");
    alice->transport->refusePublication = false;

    // A radio that stops writing: no composer, nothing sent.
    alice->writable = false;
    room->refresh();
    settle();
    EXPECT_FALSE(shows(QStringLiteral("bitchat-public-composer")));
    // Called directly, since the composer is gone from the screen. The count staying at 1 shows
    // that send() itself refuses and does not depend on the button being hidden.
    await(room->send());
    EXPECT_EQ(alice->written.size(), 1u);
}

TEST_F(BitchatRoomPageTest, ConfirmingAfterATripToTheBackgroundSendsNothing) {
    open();
    BitchatRoomPageScreen* room = screen();
    room->setDraft(QString::fromStdString(words(150)));
    const SharedResult<void> sending = room->send();
    settle();
    BitchatTextPreviewScreen* preview = previewOn(page());
    ASSERT_NE(preview, nullptr);
    // Going to the background raises the page's generation, and coming back does not restore the
    // old one. The send that opened the preview therefore no longer matches the page.
    setLifecycle(AppLifecycleState::paused);
    setLifecycle(AppLifecycleState::resumed);
    settle();
    // The preview's buttons act again, but the page's check refuses.
    preview->send(preview->generation());
    settle();
    // The refused confirmation neither sends nor closes anything: the preview stays and the send
    // remains unfinished. Cancel is then the way out, and it must leave the draft alone and free
    // the page.
    EXPECT_EQ(previewOn(page()), preview);
    EXPECT_FALSE(sending.isFinished());
    preview->cancel(preview->generation());
    settle();
    ASSERT_TRUE(sending.isFinished());
    EXPECT_TRUE(alice->written.empty());
    EXPECT_FALSE(room->draft().isEmpty());
    EXPECT_FALSE(room->busy());
}

TEST_F(BitchatRoomPageTest, TheComposerMovesIntoTheHistoryOnAShortPageOrWithAPendingChoice) {
    struct Case {
        const char* name;
        QSize size;
        bool pending;
        bool inlined;
    };
    // The pending case stands last because it installs a trigger that is not dropped and leaves a
    // choice pending for the rest of the test.
    const Case cases[] = {
        {"tall", {480, 1800}, false, false},
        {"short", {480, 360}, false, true},
        {"tall with a pending choice", {480, 1800}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pending) {
            // The trigger aborts updates of the peer table, so the choice cannot be stored. The
            // room throws but keeps the choice as pending, which is the state this case needs.
            alice->database->database().execute(
                "CREATE TRIGGER refuse_choice BEFORE UPDATE ON bitchat_peers BEGIN SELECT RAISE(ABORT, 'disk full'); "
                "END");
            EXPECT_ANY_THROW(await(alice->room->choose(bob->author(), bitchat::room_testing::action(), true, std::nullopt)));
            ASSERT_FALSE(alice->room->pendingLocalChoices().empty());
        }
        // Loads a new root for each case. open() would otherwise keep the first window size, and
        // the 360-high case would be measured in a tall window.
        load(moduleUrl("Home", "PlaceholderPage.qml"), c.size, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        open(c.size);
        EXPECT_EQ(screen()->hasPendingChoices(), c.pending);
        EXPECT_EQ(page()->property("composerInline").toBool(), c.inlined);
        EXPECT_TRUE(shows(QStringLiteral("bitchat-public-composer")));
        EXPECT_TRUE(shows(QStringLiteral("bitchat-public-draft-label")));
        EXPECT_TRUE(unnamedControls().empty());
        navigator().pop();
        settle();
    }
}

// --- media -------------------------------------------------------------------------------

TEST_F(BitchatRoomPageTest, APhotoOpensForItsRowAndStopsLoadingOnceItsAuthorIsMuted) {
    ++nowMs;
    await(bob->room->sendImage(bitchat::history_testing::preparedImage(bitchat::history_testing::readPicture("photo_300.jpg")),
                               bitchat::room_testing::action()));
    ++nowMs;
    await(bob->room->sendVoice(
        bitchat::history_testing::preparedVoice(test::readAacClip("mono_44100_43_frames.m4a")),
        bitchat::room_testing::action()));
    // exchange takes the frames Bob has written and leaves his list empty. Alice gets them as
    // bytes, so the photo and the voice note arrive the way they would from the air.
    for (const BitchatFrame& frame : std::exchange(bob->written, {})) {
        alice->receive(bitchat::public_test::received(frame.bytes()));
    }
    open();
    BitchatRoomPageScreen* room = screen();
    ASSERT_EQ(room->publicRows().size(), 2u);
    const QString photoKey = room->rows()[0].toMap().value(QStringLiteral("key")).toString();
    const QString voiceKey = room->rows()[1].toMap().value(QStringLiteral("key")).toString();
    EXPECT_TRUE(shows(photoKey + QStringLiteral("-photo")));
    EXPECT_EQ(textOf(photoKey + QStringLiteral("-photo")).toStdString(), "Show photo");
    EXPECT_FALSE(shows(photoKey + QStringLiteral("-body")));
    EXPECT_TRUE(shows(voiceKey + QStringLiteral("-voice")));
    EXPECT_EQ(textOf(voiceKey + QStringLiteral("-voice")).toStdString(), "Open voice message");
    EXPECT_FALSE(room->hasDisplayedRow(room->publicRows()[0], 1)) << "not as a voice note";

    tap(photoKey + QStringLiteral("-photo"));
    settle();
    ASSERT_NE(page(), nullptr);
    EXPECT_EQ(page()->objectName().toStdString(), "bitchatImagePage");
    // The room page counts as busy for as long as the page it opened is there, so no second action
    // can start under it.
    EXPECT_TRUE(room->busy());
    EXPECT_EQ(textOf(QStringLiteral("bitchatImageTitle")).toStdString(), "Bob");
    // For the rest of this test, state means the image page's controller and hides the fixture's
    // member of the same name.
    auto* state = qobject_cast<BitchatImageState*>(page()->property("controller").value<QObject*>());
    ASSERT_NE(state, nullptr);
    // The photo is not read when the page opens; this tap asks for it.
    tap(QStringLiteral("bitchat-image-reveal"));
    settle();
    // The history runs its reads in order: once a later one is answered,
    // the photo's read has been too.
    await(alice->room->page(std::nullopt));
    settle();
    EXPECT_TRUE(state->hasPhoto()) << "read from Alice's history";
    // Bob muted while his photo is open: the page no longer holds it.
    await(alice->room->choose(bob->author(), bitchat::room_testing::action(), std::nullopt, true));
    settle();
    EXPECT_FALSE(state->hasPhoto());
    while (navigator().depth() > 2) navigator().pop();
    // The image page may have closed by itself or may still be open, and both are accepted.
    // Checking the name keeps this pop from taking the room page away.
    if (page() != nullptr && page()->objectName() == QStringLiteral("bitchatImagePage")) navigator().pop();
    settle();
    EXPECT_EQ(screen(), room);
    EXPECT_FALSE(room->busy());
    EXPECT_TRUE(room->publicRows().empty()) << "a muted author's rows are not shown";
}

TEST_F(BitchatRoomPageTest, APhotoNeedsLeaveToUseImages) {
    ++nowMs;
    await(bob->room->sendImage(bitchat::history_testing::preparedImage(bitchat::history_testing::readPicture("photo_300.jpg")),
                               bitchat::room_testing::action()));
    for (const BitchatFrame& frame : std::exchange(bob->written, {})) {
        alice->receive(bitchat::public_test::received(frame.bytes()));
    }
    // Set before the page opens, so the row is built without leave: it is still listed, but its
    // photo button is disabled.
    alice->imagesAllowed = false;
    open();
    BitchatRoomPageScreen* room = screen();
    ASSERT_EQ(room->publicRows().size(), 1u);
    const QString photoKey = room->rows()[0].toMap().value(QStringLiteral("key")).toString();
    EXPECT_FALSE(item(photoKey + QStringLiteral("-photo"))->isEnabled());
    // Skips the disabled button and calls the action directly, to show that the page refuses by
    // itself and opens nothing.
    await(room->openImage(room->publicRows()[0]));
    settle();
    EXPECT_EQ(screen(), room);
}

TEST_F(BitchatRoomPageTest, ThePhotoButtonSendsAPickedPhotoIntoTheRoom) {
    open();
    BitchatRoomPageScreen* room = screen();
    ASSERT_TRUE(shows(QStringLiteral("bitchat-public-photo")));
    tap(QStringLiteral("bitchat-public-photo"));
    settle();
    ASSERT_NE(page(), nullptr);
    ASSERT_EQ(page()->objectName().toStdString(), "bitchatImagePage");
    EXPECT_TRUE(room->busy());
    EXPECT_TRUE(unnamedControls().empty());
    tap(QStringLiteral("bitchat-image-reveal"));
    settle();
    // Used as a barrier: the history answers in order, so once this read is back, the work queued
    // before it is done.
    await(alice->room->page(std::nullopt));
    settle();
    EXPECT_EQ(state.picks, 1);
    tap(QStringLiteral("bitchat-image-send"));
    settle();
    await(alice->room->page(std::nullopt));
    settle();
    // A second barrier, for work that was queued while the first one was being answered, so that
    // the sent photo is stored and its row is on the page before the checks.
    await(alice->room->page(std::nullopt));
    settle();
    ASSERT_EQ(screen(), room) << "a sent photo closes its page";
    EXPECT_FALSE(room->busy());
    EXPECT_FALSE(alice->written.empty());
    ASSERT_EQ(room->publicRows().size(), 1u);
    EXPECT_EQ(room->rows()[0].toMap().value(QStringLiteral("kind")).toInt(), 2);
    EXPECT_TRUE(room->rows()[0].toMap().value(QStringLiteral("own")).toBool());
}

TEST_F(BitchatRoomPageTest, NoPhotoButtonWithoutLeaveToUseImages) {
    alice->imagesAllowed = false;
    open();
    EXPECT_TRUE(shows(QStringLiteral("bitchat-public-composer")));
    EXPECT_FALSE(shows(QStringLiteral("bitchat-public-photo")));
    // There is no button to tap, so the action is called directly. A pick count of 0 shows that it
    // stopped before the picker.
    await(screen()->chooseImage());
    EXPECT_EQ(state.picks, 0);
}

TEST_F(BitchatRoomPageTest, TheVoiceActionNeedsARecorderAndOpensTheCapturePage) {
    open();
    BitchatRoomPageScreen* room = screen();
    EXPECT_FALSE(room->voiceOffered()) << "without the recording service only sending is offered";
    state.recorder = true;
    // The page does not watch the recorder by itself in this test; the refresh makes it ask the
    // source again.
    room->refresh();
    settle();
    EXPECT_TRUE(room->voiceOffered());
    // Kept unfinished on purpose: it covers the whole visit to the capture page and completes
    // after that page is left.
    const SharedResult<void> recording = room->recordVoice();
    settle();
    EXPECT_EQ(room->statusText().toStdString(), "");
    ASSERT_NE(page(), nullptr);
    ASSERT_EQ(page()->objectName().toStdString(), "bitchatVoiceCapturePage");
    EXPECT_TRUE(room->busy());
    EXPECT_EQ(state.leases, 1);
    EXPECT_TRUE(unnamedControls().empty());
    // Leaving the capture sends nothing and ends the flow.
    navigator().pop();
    settle();
    // Completes because leaving the page ended the flow; if it had not, the page would stay busy
    // and offer no further action.
    await(recording);
    settle();
    EXPECT_EQ(screen(), room);
    EXPECT_FALSE(room->busy());
    EXPECT_TRUE(alice->written.empty());
    EXPECT_FALSE(shows(QStringLiteral("bitchatRoomStatus")));
}

// --- the room tile -------------------------------------------------------------------------

TEST_F(BitchatRoomPageTest, TheRoomTileShowsWhileBitchatMayBeReadAndOpensTheRoomWhenActive) {
    load(moduleUrl("Home", "PlaceholderPage.qml"), {480, 900}, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
    BitchatRoomTileState tile;
    // The tile gets a source of its own over the same state, so the flags set in the loop reach it
    // without attaching again.
    tile.attach(graph(), std::make_unique<TestRoomSource>(state));
    EXPECT_TRUE(tile.shown());
    EXPECT_EQ(tile.title().toStdString(), "Bitchat room");
    EXPECT_EQ(tile.subtitle().toStdString(), "Bitchat \u00b7 #mesh");
    struct Case {
        const char* name;
        bool mayRead;
        bool active;
        AppLifecycleState lifecycle;
        bool opens;
    };
    // In the first three cases exactly one condition fails, so each is shown to be enough to stop
    // the tile. The last case meets them all and must stay last, because the room page it opens
    // remains on top for the check after the loop.
    const Case cases[] = {
        {"Bitchat may not be read", false, true, AppLifecycleState::resumed, false},
        {"another tab", true, false, AppLifecycleState::resumed, false},
        {"in the background", true, true, AppLifecycleState::paused, false},
        {"on the surface", true, true, AppLifecycleState::resumed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.mayRead = c.mayRead;
        tile.setActive(c.active);
        setLifecycle(c.lifecycle);
        // Showing the tile depends on leave to read alone; an inactive tab or the background stops
        // the tap but does not hide the tile.
        EXPECT_EQ(tile.shown(), c.mayRead);
        tile.open();
        settle();
        EXPECT_EQ(screen() != nullptr, c.opens);
    }
    // A tile whose route is covered does nothing.
    ASSERT_NE(screen(), nullptr);
    tile.open();
    settle();
    // The root and one room page. A tile that ignored being covered would have pushed a third.
    EXPECT_EQ(navigator().depth(), 2);
}

// --- author actions and local choices ------------------------------------------------------

TEST_F(BitchatRoomPageTest, HideAndReportHideTheMessageOnThisDeviceUntilCancel) {
    bobSays("hidden then shown");
    open();
    BitchatRoomPageScreen* room = screen();
    // Both choices have the same effect here, so one body serves both. Undoing at the end of the
    // first pass gives the second pass its row back.
    for (const char* choice : {"hide", "report"}) {
        SCOPED_TRACE(choice);
        ASSERT_EQ(room->publicRows().size(), 1u);
        const QString key = room->rows()[0].toMap().value(QStringLiteral("key")).toString();
        ASSERT_TRUE(shows(key + QStringLiteral("-more")));
        EXPECT_EQ(find(key + QStringLiteral("-more"))->property("label").toString().toStdString(), "More");
        await(room->choose(room->publicRows()[0], choice));
        settle();
        EXPECT_TRUE(room->publicRows().empty()) << "hidden on this device";
        EXPECT_TRUE(shows(QStringLiteral("bitchatRoomHidden")));
        EXPECT_EQ(textOf(QStringLiteral("bitchatRoomHiddenText")).toStdString(), "Content hidden on this device.");
        EXPECT_TRUE(bob->written.empty() && alice->written.empty()) << "no report leaves the device";
        EXPECT_TRUE(unnamedControls().empty());
        await(room->undoHide());
        settle();
        EXPECT_EQ(room->publicRows().size(), 1u) << "Cancel shows it again";
        EXPECT_FALSE(shows(QStringLiteral("bitchatRoomHidden")));
        EXPECT_TRUE(room->statusText().isEmpty());
    }
}

TEST_F(BitchatRoomPageTest, MuteBlockAndRestoreChangeWhatTheRoomShows) {
    struct Case {
        const char* name;
        std::vector<const char*> choices;
        // After the choices: Bob's rows shown, and Bob's line under "Hidden
        // or blocked people" (none when absent).
        bool shown;
        const char* line;
    };
    // "restore" lifts one thing at a time, the block before the mute. After mute, block and
    // restore the mute is what remains, so the line offers "Show this author again" and Bob stays
    // hidden.
    const Case cases[] = {
        {"mute", {"mute"}, false, "Show this author again"},
        {"block", {"block"}, false, "Unblock"},
        {"mute then restore", {"mute", "restore"}, true, nullptr},
        {"block then restore", {"block", "restore"}, true, nullptr},
        {"muted, blocked, then unblocked stays muted", {"mute", "block", "restore"}, false, "Show this author again"},
    };
    bobSays("from Bob");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        BitchatRoomPageScreen* room = screen();
        ASSERT_EQ(room->publicRows().size(), 1u);
        // A copy, because the first choice empties the page's rows while later choices in the same
        // case still need the row they act on.
        const SqlRow bobRow = room->publicRows()[0];
        // The lines are filled only while the section is open, so it is opened before the choices
        // are made.
        room->setChoicesOpen(true);
        settle();
        for (const char* choice : c.choices) {
            await(room->choose(bobRow, choice));
            settle();
        }
        EXPECT_EQ(!room->publicRows().empty(), c.shown);
        EXPECT_TRUE(room->statusText().isEmpty());
        const QVariantList lines = room->choiceLines();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1);
            const QString fingerprint = lines[0].toMap().value(QStringLiteral("fingerprint")).toString();
            EXPECT_EQ(fingerprint.toStdString(), bob->fingerprint());
            EXPECT_EQ(textOf(QStringLiteral("bitchat-choice-restore-") + fingerprint).toStdString(), c.line);
            EXPECT_TRUE(unnamedControls().empty());
            // The line's button lifts the choice: a block first, then a mute.
            await(room->restoreChoice(fingerprint.toStdString()));
            settle();
            EXPECT_EQ(room->publicRows().size(), 1u) << "Bob is shown again";
            EXPECT_TRUE(room->choiceLines().empty());
        }
        // Back to a room that shows Bob for the next case.
        await(alice->room->choose(bob->author(), bitchat::room_testing::action(), false, false));
        // open() pushes a new page in each case; without this pop they would pile up on the
        // navigator.
        navigator().pop();
        settle();
    }
}

TEST_F(BitchatRoomPageTest, AnUnsavedBlockShowsTheNoticeWithRetryAndNoStatusLine) {
    bobSays("from Bob");
    open();
    BitchatRoomPageScreen* room = screen();
    ASSERT_EQ(room->publicRows().size(), 1u);
    // Makes saving fail while reading still works, so the page can show the effect of the block
    // and the trouble with storing it at once.
    alice->database->database().execute(
        "CREATE TRIGGER refuse_choice BEFORE UPDATE ON bitchat_peers BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // Unlike the room's own choose(), which throws on the same trigger in the composer test, the
    // page's version completes and turns the failure into the notice.
    await(room->choose(room->publicRows()[0], "block"));
    settle();
    EXPECT_TRUE(room->statusText().isEmpty()) << "the notice speaks";
    EXPECT_TRUE(room->publicRows().empty()) << "the block applies before it is stored";
    ASSERT_EQ(room->pendingLines().size(), 1);
    EXPECT_TRUE(shows(QStringLiteral("bitchatPendingChoicesNotice")));
    EXPECT_EQ(textOf(QStringLiteral("bitchatPendingChoicesNotice")).toStdString(),
              "Your choice could not be saved. It may be lost after restarting. Try again.");
    // The retry button is named after the fingerprint, so several pending people would have
    // separate buttons.
    const QString retry = QStringLiteral("bitchat-pending-retry-") + QString::fromStdString(bob->fingerprint());
    EXPECT_EQ(textOf(retry).toStdString(), "Retry");
    EXPECT_TRUE(page()->property("composerInline").toBool());
    EXPECT_TRUE(unnamedControls().empty());

    // Retrying while the disk still refuses keeps the notice and no status.
    tap(retry);
    settle();
    EXPECT_TRUE(room->statusText().isEmpty());
    EXPECT_EQ(room->pendingLines().size(), 1);

    alice->database->database().execute("DROP TRIGGER refuse_choice");
    tap(retry);
    settle();
    EXPECT_TRUE(room->pendingLines().empty());
    EXPECT_FALSE(shows(QStringLiteral("bitchatPendingChoicesNotice")));
    EXPECT_TRUE(room->statusText().isEmpty());
    EXPECT_TRUE(room->publicRows().empty()) << "still blocked, now stored";
}

TEST_F(BitchatRoomPageTest, AFailedChoiceWithNothingPendingSaysTheDataWasNotSaved) {
    bobSays("from Bob");
    open();
    BitchatRoomPageScreen* room = screen();
    // A fingerprint neither listed nor pending.
    await(room->restoreChoice(bitchat::history_testing::hex64(7)));
    settle();
    EXPECT_EQ(room->statusText().toStdString(), "Unable to save data. Please try again.");
    EXPECT_FALSE(room->hasPendingChoices());
    // The next choice clears it.
    await(room->choose(room->publicRows()[0], "hide"));
    settle();
    EXPECT_TRUE(room->statusText().isEmpty());
}

TEST_F(BitchatRoomPageTest, TheAuthorLinksOnlyToAPresentUnmutedOtherPerson) {
    bobSays("from Bob");
    await(alice->room->send(BitchatTextPlan::publicMessage("from Alice"), bitchat::room_testing::action()));
    state.present[bob->author()] = bitchat::BitchatPerson{bob->author(), "Bob", {}};
    // Alice is listed as present too. Her row having no link is then due to it being her own and
    // not to her being absent.
    state.present[alice->author()] = bitchat::BitchatPerson{alice->author(), "Alice", {}};
    open();
    BitchatRoomPageScreen* room = screen();
    ASSERT_EQ(room->publicRows().size(), 2u);
    const QVariantMap bobRow = room->rows()[0].toMap();
    const QVariantMap ownRow = room->rows()[1].toMap();
    const QString bobKey = bobRow.value(QStringLiteral("key")).toString();
    const QString ownKey = ownRow.value(QStringLiteral("key")).toString();
    EXPECT_TRUE(shows(bobKey + QStringLiteral("-author-link")));
    EXPECT_FALSE(shows(bobKey + QStringLiteral("-author")));
    EXPECT_EQ(bobRow.value(QStringLiteral("authorLabel")).toString().toStdString(), "Write to Bob privately");
    EXPECT_FALSE(shows(ownKey + QStringLiteral("-author-link"))) << "an own row is never a button";
    EXPECT_TRUE(shows(ownKey + QStringLiteral("-author")));
    EXPECT_FALSE(shows(ownKey + QStringLiteral("-more"))) << "own rows have no menu";
    EXPECT_TRUE(unnamedControls().empty());

    // A tap built before the page was covered does nothing.
    const int builtSurface = room->surfaceGeneration();
    const int builtRoom = room->roomSerial();
    const int builtRadio = room->radioSerial();
    // Leaving and returning gives the page a new surface number, so the three values taken above
    // are out of date although the page looks the same.
    setLifecycle(AppLifecycleState::paused);
    setLifecycle(AppLifecycleState::resumed);
    settle();
    room->openAuthor(0, builtSurface, builtRoom, builtRadio);
    EXPECT_TRUE(state.privateOpened.empty());
    room->openAuthor(0, room->surfaceGeneration(), room->roomSerial(), room->radioSerial());
    EXPECT_EQ(state.privateOpened, std::vector<std::string>{bob->author()});

    // A presence that ended: the tap does nothing.
    state.present.erase(bob->author());
    room->openAuthor(0, room->surfaceGeneration(), room->roomSerial(), room->radioSerial());
    EXPECT_EQ(state.privateOpened.size(), 1u);

    // A muted author is plain text even when present.
    state.present[bob->author()] = bitchat::BitchatPerson{bob->author(), "Bob", {}};
    await(alice->room->choose(bob->author(), bitchat::room_testing::action(), std::nullopt, true));
    settle();
    for (const QVariant& row : room->rows()) EXPECT_FALSE(row.toMap().value(QStringLiteral("authorLink")).toBool());
    EXPECT_FALSE(state.present.empty());
}

TEST_F(BitchatRoomPageTest, TheHiddenOrBlockedPeopleSectionPagesByFingerprint) {
    auto& database = alice->database->database();
    // One transaction around the 300 inserts, so SQLite commits once instead of after each row.
    database.execute("BEGIN");
    for (int i = 0; i < 300; ++i) {
        database
            .prepare("INSERT INTO bitchat_peers (account, persona, noise, nickname, muted, blocked) "
                     "VALUES (?1, ?2, ?3, 'Someone', 1, 0)")
            .bindAll(alice->room->account(), alice->author(), bitchat::history_testing::hex64(i))
            .run();
    }
    database.execute("COMMIT");
    open();
    BitchatRoomPageScreen* room = screen();
    EXPECT_TRUE(room->choiceLines().empty()) << "closed";
    room->setChoicesOpen(true);
    settle();
    // A page holds 256 lines, so 300 - 256 = 44 remain for the next. The first page offers just
    // "Next page" and the last one just the way back to the first.
    EXPECT_EQ(room->choiceLines().size(), 256);
    EXPECT_FALSE(shows(QStringLiteral("bitchatLocalChoicesFirstPage")));
    ASSERT_TRUE(shows(QStringLiteral("bitchatLocalChoicesNextPage")));
    EXPECT_EQ(textOf(QStringLiteral("bitchatLocalChoicesNextPage")).toStdString(), "Next page");
    // Far below the window's bottom: asked of the page as the button does.
    room->nextChoicesPage();
    settle();
    EXPECT_EQ(room->choiceLines().size(), 44);
    EXPECT_FALSE(shows(QStringLiteral("bitchatLocalChoicesNextPage")));
    ASSERT_TRUE(shows(QStringLiteral("bitchatLocalChoicesFirstPage")));
    room->firstChoicesPage();
    settle();
    EXPECT_EQ(room->choiceLines().size(), 256);
}

TEST_F(BitchatRoomPageTest, Screenshot) {
    // Right-to-left text with a Latin word inside it, so the pictures also show how a row lays out
    // mixed directions.
    const std::string arabic = "\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645 \u0641\u064a \u063a\u0631\u0641\u0629 Bitchat";
    bobSays("Is anyone at the north gate? The market closes at six.");
    bobSays(arabic);
    await(alice->room->send(BitchatTextPlan::publicMessage("On my way, ten minutes."), bitchat::room_testing::action()));
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        applyLook(look);
        // The root is loaded again for each look because open() would keep the size of the first.
        load(moduleUrl("Home", "PlaceholderPage.qml"), look.size, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        // The dark look alone has a room that cannot write. With Bluetooth off it shows the notice
        // and its retry button, while the other looks show the composer.
        alice->writable = std::string(look.name) != "dark";
        state.status = BleStatus::off;
        open(look.size);
        saveScreenshot(QStringLiteral("bitchat_room_page_%1").arg(QString::fromLatin1(look.name)));
        navigator().pop();
        settle();
    }
}

TEST_F(BitchatRoomPageTest, ScreenshotOfAuthorActions) {
    bobSays("Is anyone at the north gate? The market closes at six.");
    bobSays("Hide me");
    state.present[bob->author()] = bitchat::BitchatPerson{bob->author(), "Bob", {}};
    // Carol blocked earlier: her choice is listed under the hidden people.
    alice->database->database()
        .prepare("INSERT INTO bitchat_peers (account, persona, noise, nickname, muted, blocked) "
                 "VALUES (?1, ?2, ?3, 'Carol', 0, 1)")
        .bindAll(alice->room->account(), alice->author(), bitchat::history_testing::hex64(3))
        .run();
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        applyLook(look);
        load(moduleUrl("Home", "PlaceholderPage.qml"), look.size, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        open(look.size);
        BitchatRoomPageScreen* room = screen();
        ASSERT_EQ(room->publicRows().size(), 2u);
        // The id is taken before the row is hidden, since the page's rows no longer contain it
        // afterwards and the end of the loop needs it.
        const std::string hidden = room->publicRows()[1].get("message_id").optionalText().value_or("");
        await(room->choose(room->publicRows()[1], "hide"));
        room->setChoicesOpen(true);
        settle();
        const QString key = room->rows()[0].toMap().value(QStringLiteral("key")).toString();
        tap(key + QStringLiteral("-more"));
        settleScreen();
        saveScreenshot(QStringLiteral("bitchat_room_author_actions_%1").arg(QString::fromLatin1(look.name)));
        navigator().pop();
        settle();
        // Takes the hiding back in the history itself, as the page is already closed. The next
        // look expects two rows again.
        await(alice->room->hide(hidden, false, bitchat::room_testing::action()));
    }
}

}  // namespace
}  // namespace ulvox
