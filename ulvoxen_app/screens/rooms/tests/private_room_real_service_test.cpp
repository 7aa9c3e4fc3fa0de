// The room page and the members page on the real room service over a real
// history: the owner's line written from the composer shows on its page, a
// member's line arrives through the change notice, and removing the member
// from the members page rotates the room and leaves the list empty.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <QCoroTask>
#include <QCoroTimer>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/rooms/private_room_runtime.h"
#include "ulvoxen_app/screens/rooms/private_room_page_controller.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::rooms {
namespace {

// The condition passed to the store and runtime calls that take one; it holds each time it is
// asked.
const std::function<bool()> yes = [] { return true; };

using ulvox::test::runTask;

// Turns of the event loop until the condition holds (the store works on
// its own thread); the run's own limit ends a hang.
QCoro::Task<void> untilShown(std::function<bool()> condition) {
    while (!condition()) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

// The answer to the removal question is read through the reference when the question is asked, so
// the flag must outlive the controllers that get these ports.
PrivateRoomScreenPorts realServicePorts(bool& confirm) {
    PrivateRoomScreenPorts ports;
    ports.confirmRemoval = [&confirm](QString) -> QCoro::Task<bool> { co_return confirm; };
    ports.copy = [](QString) -> QCoro::Task<void> { co_return; };
    return ports;
}

// Two devices in one process: accounts "A" and "B" share one database and one clock, and each
// runtime's frames pile up in a list until the test carries them over.
class PrivateRoomRealServiceTest : public ulvox::test::StorageTest {
protected:
    void SetUp() override {
        database = openService();
        startDevice(ownerStore, owner, "A", fromOwner);
        startDevice(memberStore, member, "B", fromMember);
    }
    // The send hook holds a reference to the frame list, so the runtime has to be gone before the
    // list is; TearDown resets both runtimes while the fixture still stands.
    void startDevice(std::shared_ptr<PrivateRoomStore>& store, std::shared_ptr<PrivateRoomRuntime>& runtime,
                     const char* account, std::vector<std::pair<PrivateRoomMeshKind, Bytes>>& sent) {
        store = std::make_shared<PrivateRoomStore>(*database, account, m_clock.function());
        runTask(store->readInitialPresence(yes));
        PrivateRoomHooks hooks;
        hooks.hasLinks = [] { return true; };
        hooks.send = [&sent](PrivateRoomMeshKind kind, Bytes data, std::chrono::microseconds,
                             std::function<bool()>) -> QCoro::Task<void> {
            sent.emplace_back(kind, std::move(data));
            co_return;
        };
        runtime = std::make_shared<PrivateRoomRuntime>(store, std::move(hooks));
    }
    // Both runtimes close while the database is still open, since their stores work on it; the
    // base class comes last.
    void TearDown() override {
        runTask(owner->close());
        runTask(member->close());
        owner.reset();
        member.reset();
        runTask(database->closeAndWait());
        StorageTest::TearDown();
    }
    // The list is emptied before the loop starts, so a frame added to it during a receive waits
    // for the next carry and does not disturb the iteration.
    void carry(std::vector<std::pair<PrivateRoomMeshKind, Bytes>>& frames, PrivateRoomRuntime& to) {
        for (const auto& [kind, bytes] : std::exchange(frames, {}))
            runTask(to.receive(kind, bytes, m_clock.time + std::chrono::hours(1), yes));
    }
    // Moves the clock of both devices on by 61 seconds, then flushes one of them. The frames only
    // reach the sender's list, so a carry must follow.
    void pass(PrivateRoomRuntime& from) {
        m_clock.time += std::chrono::seconds(61);
        runTask(from.flush());
    }

    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<PrivateRoomStore> ownerStore, memberStore;
    std::shared_ptr<PrivateRoomRuntime> owner, member;
    std::vector<std::pair<PrivateRoomMeshKind, Bytes>> fromOwner, fromMember;
    bool confirm = true;
};

TEST_F(PrivateRoomRealServiceTest, TheOwnerWritesReadsAndRemovesAMemberThroughThePages) {
    const auto room = runTask(owner->create("Garden", "Ana", yes));
    const std::string id = room.invitation.roomId;
    runTask(member->join(room.invitation, "Bea", yes));
    // Joining takes a round trip: the member's frames go to the owner, then the owner's go back,
    // and only then is the membership expected to be certified.
    pass(*member);
    carry(fromMember, *owner);
    pass(*owner);
    carry(fromOwner, *member);
    ASSERT_TRUE(runTask(member->room(id))->membership.certified);

    PrivateRoomPageController page(owner, id, realServicePorts(confirm), texts);
    runTask(untilShown([&] { return page.loaded() && !page.loading(); }));
    EXPECT_TRUE(page.showsOwnerActions());
    EXPECT_TRUE(page.showsComposer());
    // The spaces around the text are there to show that the line is stored trimmed.
    page.setComposer(QStringLiteral("  Hello garden  "));
    ASSERT_TRUE(page.canSend());
    page.send();
    runTask(untilShown([&] { return !page.sending() && page.lineModel().newestFirst().size() == 1; }));
    EXPECT_FALSE(page.sendFailed());
    EXPECT_EQ(page.composer(), QString());
    EXPECT_EQ(page.lineModel().newestFirst().front().text, "Hello garden");
    EXPECT_TRUE(page.lineModel().newestFirst().front().own);

    // Nothing on the page is called here: the runtime's receive alone has to bring the line in. It
    // is the newest, so it stands in front of the owner's own.
    runTask(member->write(id, "Hi Ana", yes));
    pass(*member);
    carry(fromMember, *owner);
    runTask(untilShown([&] { return page.lineModel().newestFirst().size() == 2; }));
    EXPECT_EQ(page.lineModel().newestFirst().front().authorName, "Bea");
    EXPECT_FALSE(page.lineModel().newestFirst().front().own);

    PrivateRoomMembersController members(owner, id, realServicePorts(confirm), texts);
    // The room has two people but the list is awaited with one row, as the owner is not listed.
    runTask(untilShown([&] { return !members.busy() && members.shown().size() == 1; }));
    EXPECT_EQ(members.shown().front().name, "Bea");
    members.remove(QString::fromStdString(members.shown().front().signingKey));
    runTask(untilShown([&] { return !members.busy() && members.shown().empty(); }));
    // The removal went through the confirm port, which answered true, and left the room at
    // revision 2.
    EXPECT_EQ(runTask(owner->room(id))->invitation.revision, 2);
    EXPECT_FALSE(members.failed());
}

}  // namespace
}  // namespace ulvox::rooms
