// History guards and scopes: what each erasure scope reaches (private
// conversations, one message, all history, public history, the talkie rooms),
// the order in which guards wrap an erasure, what erasingWhere() and the
// change signal tell while it runs, failures, and closing.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/history/talkie_scopes.h"

namespace ulvox {
namespace {

constexpr const char* kA = "device-a";
constexpr const char* kB = "device-b";
constexpr const char* kC = "device-c";

// A messageId alone stands for one clip, while first and second without an id stand for a
// conversation, such as device-a with group:team. The groups flag is set in both cases.
MessageHistoryScope groupScope(std::optional<std::string> messageId, std::optional<std::string> first = std::nullopt,
                               std::optional<std::string> second = std::nullopt) {
    MessageHistoryScope scope;
    scope.groups = true;
    scope.messageId = std::move(messageId);
    scope.firstDeviceId = std::move(first);
    scope.secondDeviceId = std::move(second);
    return scope;
}

// One erasure scope with the answer expected from each predicate. The case list fills the fields
// by position, and swapped bools still compile, so a new field needs its value at the same place
// in every row.
struct ScopeCase {
    const char* name;
    MessageHistoryScope scope;
    // What the queue of the private talkie room of A and B holds.
    std::set<std::string> tracked;
    bool privateAB;
    // Narrower than privateAB: a single message from B to A touches the pair's history, but does
    // not count as erasing their conversation.
    bool conversationAB;
    bool privateAC;
    bool privateTalkie;
    bool groupTalkie;
    // The talkie of a group whose id merely begins with the first one's.
    bool longerGroupTalkie;
    bool publicTalkie;
};

TEST(MessageHistoryScopeTest, WhatEachErasureReaches) {
    // The rows come in near-identical pairs that differ in one respect. For a scope holding only
    // the id m2, the private room goes by its queue: true when the queue tracks m2, false when it
    // tracks only m3. The clip group:team:clip-1 reaches team and not team2, and
    // group:team2:clip-1 the reverse, so a plain prefix match on group:team would fail here. The
    // last row carries the ids of A and B, yet its groups flag keeps it away from their private
    // history.
    const std::vector<ScopeCase> cases = {
        {"all history", MessageHistoryScope::allHistory(), {}, true, true, true, true, true, true, true},
        {"public history", MessageHistoryScope::publicHistoryOnly(), {}, false, false, false, false, false, false,
         true},
        {"conversation of A and B", MessageHistoryScope::privateConversation(kB, kA), {}, true, true, false, true,
         false, false, false},
        {"conversation of A and C", MessageHistoryScope::privateConversation(kA, kC), {}, false, false, true, false,
         false, false, false},
        {"one message from B to A", MessageHistoryScope::message("m1", kB, kA), {}, true, false, false, true, false,
         false, false},
        {"a message not found, tracked by the room", MessageHistoryScope::message("m2"), {"m2"}, false, false,
         false, true, false, false, false},
        {"a message not found, not tracked", MessageHistoryScope::message("m2"), {"m3"}, false, false, false, false,
         false, false, false},
        {"one clip of the group", groupScope("group:team:clip-1"), {}, false, false, false, false, true, false,
         false},
        {"one clip of the longer group", groupScope("group:team2:clip-1"), {}, false, false, false, false, false,
         true, false},
        {"the group's conversation", groupScope(std::nullopt, kA, "group:team"), {}, false, false, false, false, true,
         false, false},
        {"a group scope naming the devices of A and B", groupScope(std::nullopt, kA, kB), {}, false, false, false,
         false, false, false, false},
    };
    const PrivateTalkieScope privateRoom(kA, kB);
    const GroupTalkieScope groupRoom(kA, "team");
    const GroupTalkieScope longerGroupRoom(kA, "team2");
    const PublicTalkieScope publicRoom(kA);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Stands in for the room's queue. The id is turned into a std::string because this set can
        // only be searched with its own key type.
        const TalkieTracks tracks = [&entry](std::string_view id) { return entry.tracked.count(std::string(id)) > 0; };
        EXPECT_EQ(entry.scope.affectsPrivate(kA, kB), entry.privateAB);
        // Asked with the devices swapped as well, since a pair has no direction; the conversation
        // rows likewise build some scopes as B, A.
        EXPECT_EQ(entry.scope.affectsPrivate(kB, kA), entry.privateAB);
        EXPECT_EQ(entry.scope.affectsPrivateConversation(kA, kB), entry.conversationAB);
        EXPECT_EQ(entry.scope.affectsPrivate(kA, kC), entry.privateAC);
        EXPECT_EQ(privateRoom.affectsHistory(entry.scope, tracks), entry.privateTalkie);
        // The group and public rooms get the same callback as the private one, but in the m2 row
        // they must answer false although it reports the message as tracked.
        EXPECT_EQ(groupRoom.affectsHistory(entry.scope, tracks), entry.groupTalkie);
        EXPECT_EQ(longerGroupRoom.affectsHistory(entry.scope, tracks), entry.longerGroupTalkie);
        EXPECT_EQ(publicRoom.affectsHistory(entry.scope, tracks), entry.publicTalkie);
    }
}

TEST(MessageHistoryScopeTest, AnUntrackedQueueIsNeverAskedWithoutAMessage) {
    const PrivateTalkieScope room(kA, kB);
    int asked = 0;
    // Answers true on purpose: a room that consulted it would wrongly report itself affected, and
    // the counter would show the call.
    const TalkieTracks tracks = [&asked](std::string_view) {
        ++asked;
        return true;
    };
    // The scope names another pair and no message id, so the devices alone settle the answer.
    EXPECT_FALSE(room.affectsHistory(MessageHistoryScope::privateConversation(kA, kC), tracks));
    // Here only the id is known, the case in which the queue would be asked. An empty callback has
    // to count as not tracked instead of being called.
    EXPECT_FALSE(room.affectsHistory(MessageHistoryScope::message("m1"), {}));
    EXPECT_EQ(asked, 0);
}

// Every row shares this shape, a file message with ptt set, so the rows differ only in id, sender
// and recipient.
Message clip(const std::string& uniqueId, const std::string& from, const std::string& to) {
    Message message;
    message.uniqueId = uniqueId;
    message.fromDeviceId = from;
    message.toDeviceId = to;
    message.messageType = MessageType::file;
    message.ptt = true;
    return message;
}

TEST(MessageHistoryScopeTest, WhichClipsEachRoomHolds) {
    struct Case {
        const char* name;
        Message message;
        bool privateRoom;
        bool groupRoom;
        bool publicRoom;
    };
    // The rooms belong to device A and hold what others sent to them: p1 from B is in, p2 from A
    // itself is out. A group clip has to match twice, by recipient and by id prefix. The ids
    // group:team2:c3 and c4 are both addressed to group:team and still refused, because neither
    // begins with group:team followed by a colon.
    const std::vector<Case> cases = {
        {"received from the peer", clip("p1", kB, kA), true, false, false},
        {"sent to the peer", clip("p2", kA, kB), false, false, false},
        {"from a third device", clip("p3", kC, kA), false, false, false},
        {"a member's group clip", clip("group:team:c1", kB, "group:team"), false, true, false},
        {"an own group clip", clip("group:team:c2", kA, "group:team"), false, false, false},
        {"a clip id of the longer group", clip("group:team2:c3", kB, "group:team"), false, false, false},
        {"a clip id without its group", clip("c4", kB, "group:team"), false, false, false},
        {"a public clip", clip("v1", kB, "public:voice"), false, false, true},
    };
    const PrivateTalkieScope privateRoom(kA, kB);
    const GroupTalkieScope groupRoom(kA, "team");
    const PublicTalkieScope publicRoom(kA);
    EXPECT_EQ(groupRoom.conversation(), "group:team");
    // The prefix that contains() expects is the one messageId() builds, so both have to change
    // together.
    EXPECT_EQ(groupRoom.messageId("c1"), "group:team:c1");
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(privateRoom.contains(entry.message), entry.privateRoom);
        EXPECT_EQ(groupRoom.contains(entry.message), entry.groupRoom);
        EXPECT_EQ(publicRoom.contains(entry.message), entry.publicRoom);
    }
}

TEST(MessageHistoryScopeTest, GroupIdsAreOneTo64CharactersWithoutAColon) {
    // 64 characters of two bytes each, 128 bytes in all. Being accepted shows that the limit does
    // not count UTF-8 bytes.
    const std::string sixtyFourAccents = [] {
        std::string text;
        for (int index = 0; index < 64; ++index) text += "\xC3\xA9";
        return text;
    }();
    // Only 33 code points, but each takes two UTF-16 units, which makes 66 and exceeds 64.
    // Together with the accents this pins the limit to UTF-16 units, neither bytes nor code
    // points.
    const std::string thirtyThreeEmoji = [] {
        std::string text;
        for (int index = 0; index < 33; ++index) text += "\xF0\x9F\x98\x80";
        return text;
    }();
    for (const auto& accepted : {std::string(64, 'g'), std::string("g"), sixtyFourAccents}) {
        EXPECT_EQ(GroupTalkieScope(kA, accepted).groupId(), accepted);
    }
    for (const auto& refused : {std::string(), std::string(65, 'g'), std::string("team:one"), thirtyThreeEmoji}) {
        SCOPED_TRACE(refused);
        // The constructor itself refuses the id, so no scope with an invalid group ever exists.
        test::expectError<ArgumentError>([&] { GroupTalkieScope(kA, refused); }, "groupId");
    }
}

// --- Guards ------------------------------------------------------------------

class MessageHistoryGuardsTest : public ::testing::Test {
protected:
    // A guard that logs its name before and after the rest of the erasure
    // and what erasingWhere() answered at both points.
    MessageHistoryGuard loggingGuard(std::string name) {
        // The parameters are taken by value so that the coroutine frame owns them across the wait.
        // The captures, however, live in the lambda object and not in the frame, so whoever runs
        // the guard must keep that object alive until the coroutine ends.
        return [this, name](MessageHistoryScope, MessageHistoryContinuation next) -> QCoro::Task<void> {
            m_log.push_back(name + " before");
            m_erasingInside.push_back(erasingAnything());
            auto rest = next();
            co_await rest;
            m_erasingInside.push_back(erasingAnything());
            m_log.push_back(name + " after");
        };
    }

    bool erasingAnything() const {
        // True while a running scope touches the history of A and B, which holds for all history
        // as well as for their own conversation.
        return m_guards.erasingWhere([](const MessageHistoryScope& scope) { return scope.affectsPrivate(kA, kB); });
    }

    // GoogleTest builds a new fixture for each test, so every test starts with no guards
    // registered and nothing closed.
    MessageHistoryGuards m_guards;
    std::vector<std::string> m_log;
    std::vector<bool> m_erasingInside;
};

TEST_F(MessageHistoryGuardsTest, MessageGuardsWrapStorageGuardsWhichWrapTheErasure) {
    // Registered first but expected innermost: the true flag marks a storage guard, and the kind
    // outranks the order of registration. Within the message guards that order decides, so A wraps
    // B.
    m_guards.registerGuard(loggingGuard("S"), true);
    m_guards.registerGuard(loggingGuard("A"));
    m_guards.registerGuard(loggingGuard("B"));
    auto erase = [this]() -> QCoro::Task<int> {
        m_log.push_back("erase");
        m_erasingInside.push_back(erasingAnything());
        // The guards return nothing, so the value has to travel past them to the caller of run().
        co_return 42;
    };
    EXPECT_EQ(test::runTask(m_guards.run(MessageHistoryScope::privateConversation(kA, kB), erase)), 42);
    EXPECT_EQ(m_log, (std::vector<std::string>{"A before", "B before", "S before", "erase", "S after", "B after",
                                               "A after"}));
    // Two entries from each of the three guards and one from the erasure make seven, and the scope
    // must count as running at all of them.
    EXPECT_EQ(m_erasingInside, std::vector<bool>(7, true));
    EXPECT_FALSE(erasingAnything());
    EXPECT_EQ(m_guards.runningErasures(), 0u);
}

TEST_F(MessageHistoryGuardsTest, TheChangeSignalComesBeforeTheFirstGuardAndBeforeRunReturns) {
    std::vector<bool> seen;
    QObject::connect(&m_guards, &MessageHistoryGuards::changed, [&] {
        m_log.push_back("changed");
        // Asks from inside the signal, as a listener would. The scope has to be recorded before
        // the first signal and gone before the second, hence true and then false.
        seen.push_back(erasingAnything());
    });
    m_guards.registerGuard(loggingGuard("A"));
    auto erase = []() -> QCoro::Task<void> { co_return; };
    auto running = m_guards.run(MessageHistoryScope::allHistory(), erase);
    // The erasure ran to its end synchronously: nothing is left for the loop.
    EXPECT_EQ(m_log, (std::vector<std::string>{"changed", "A before", "A after", "changed"}));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    // Collects the finished task, so that a failure stored in it would still fail the test.
    test::runTask(std::move(running));
}

TEST_F(MessageHistoryGuardsTest, RegistrationsDuringAnErasureChangeOnlyLaterOnes) {
    auto removeA = m_guards.registerGuard(loggingGuard("A"));
    std::function<void()> removeLate;
    SharedResult<void> gate;
    auto erase = [&]() -> QCoro::Task<void> {
        // Guard A is already waiting in its next() when it is removed. Its closing part must still
        // run and read its captured name, so the running erasure needs its own hold on the guard.
        removeA();
        removeLate = m_guards.registerGuard(loggingGuard("late"));
        m_log.push_back("erase");
        // Keeps the erasure suspended until both registration changes have been made, so that A
        // resumes only after its removal.
        co_await gate;
    };
    auto running = m_guards.run(MessageHistoryScope::allHistory(), erase);
    gate.complete();
    test::runTask(std::move(running));
    EXPECT_EQ(m_log, (std::vector<std::string>{"A before", "erase", "A after"}));

    m_log.clear();
    auto plain = []() -> QCoro::Task<void> { co_return; };
    // The second run starts from the list as it now stands, without A and with the late guard.
    test::runTask(m_guards.run(MessageHistoryScope::allHistory(), plain));
    EXPECT_EQ(m_log, (std::vector<std::string>{"late before", "late after"}));
}

TEST_F(MessageHistoryGuardsTest, OverlappingErasuresAreEachSeenUntilTheyEnd) {
    SharedResult<void> firstGate;
    SharedResult<void> secondGate;
    auto waitFor = [](SharedResult<void> gate) {
        // Copies of a SharedResult share one completion, so completing the gate in the test body
        // releases the copy captured here.
        return [gate]() -> QCoro::Task<void> { co_await gate; };
    };
    // Neither run waits for the other. Both are suspended at their gates, and their scopes must be
    // kept side by side.
    auto first = m_guards.run(MessageHistoryScope::privateConversation(kA, kB), waitFor(firstGate));
    auto second = m_guards.run(MessageHistoryScope::privateConversation(kA, kC), waitFor(secondGate));
    const auto erasing = [this](const char* peer) {
        return m_guards.erasingWhere([peer](const MessageHistoryScope& scope) { return scope.affectsPrivate(kA, peer); });
    };
    EXPECT_TRUE(erasing(kB));
    EXPECT_TRUE(erasing(kC));
    firstGate.complete();
    test::runTask(std::move(first));
    // Ending the first erasure may take away only its own scope; the one for A and C is still
    // running.
    EXPECT_FALSE(erasing(kB));
    EXPECT_TRUE(erasing(kC));
    secondGate.complete();
    test::runTask(std::move(second));
    EXPECT_FALSE(erasing(kC));
}

TEST_F(MessageHistoryGuardsTest, AFailureReachesTheOuterGuardsAndTheCaller) {
    std::vector<std::string> seen;
    m_guards.registerGuard([&seen](MessageHistoryScope, MessageHistoryContinuation next) -> QCoro::Task<void> {
        try {
            auto rest = next();
            co_await rest;
        } catch (const std::runtime_error& error) {
            seen.push_back(error.what());
            // Passed on after being noted, because the caller of run() is expected to receive the
            // same error.
            throw;
        }
    });
    m_guards.registerGuard(loggingGuard("inner"));
    auto erase = []() -> QCoro::Task<void> {
        throw std::runtime_error("disk unavailable");
        // Never reached, but its presence makes the lambda a coroutine. Without it the exception
        // would leave at the call instead of being stored in the task and surfacing at the await.
        co_return;
    };
    test::expectTaskError<std::runtime_error>(m_guards.run(MessageHistoryScope::allHistory(), erase),
                                              "disk unavailable");
    EXPECT_EQ(seen, std::vector<std::string>{"disk unavailable"});
    // The inner guard's "after" part never ran: the failure passed through it.
    EXPECT_EQ(m_log, std::vector<std::string>{"inner before"});
    EXPECT_EQ(m_guards.runningErasures(), 0u);
}

TEST_F(MessageHistoryGuardsTest, AGuardMustContinueExactlyOnce) {
    struct Case {
        const char* name;
        int continuations;
        const char* error;
    };
    for (const Case& entry : {Case{"skipped", 0, MessageHistoryGuards::kGuardSkipped},
                              Case{"twice", 2, MessageHistoryGuards::kGuardRepeated}}) {
        SCOPED_TRACE(entry.name);
        // Each case needs its own registry, since a guard from the previous case would otherwise
        // take part in this one.
        MessageHistoryGuards guards;
        guards.registerGuard(
            [count = entry.continuations](MessageHistoryScope, MessageHistoryContinuation next) -> QCoro::Task<void> {
                for (int index = 0; index < count; ++index) {
                    auto rest = next();
                    co_await rest;
                }
            });
        int erasures = 0;
        auto erase = [&erasures]() -> QCoro::Task<void> {
            ++erasures;
            co_return;
        };
        test::expectTaskError<StateError>(guards.run(MessageHistoryScope::allHistory(), erase), entry.error);
        // With two continuations the erasure still runs only once: the second next() has to fail
        // before it reaches the erasure. The first pass is not undone, so the error comes after
        // data was erased.
        EXPECT_EQ(erasures, entry.continuations == 0 ? 0 : 1);
        EXPECT_EQ(guards.runningErasures(), 0u);
    }
}

TEST_F(MessageHistoryGuardsTest, CloseWaitsForTheRunningErasureAndRefusesNewWork) {
    m_guards.registerGuard(loggingGuard("A"));
    int changes = 0;
    QObject::connect(&m_guards, &MessageHistoryGuards::changed, [&changes] { ++changes; });
    SharedResult<void> gate;
    auto erase = [gate]() -> QCoro::Task<void> { co_await gate; };
    auto running = m_guards.run(MessageHistoryScope::allHistory(), erase);
    // Turned into a SharedResult so that the test can poll whether closing has finished without
    // waiting for it.
    auto closing = SharedResult<void>::fromTask(m_guards.close());
    auto closingAgain = SharedResult<void>::fromTask(m_guards.close());
    // Gives a close() that fails to wait the chance to finish, which the next check would reveal.
    QCoreApplication::processEvents();
    EXPECT_FALSE(closing.isFinished());

    auto plain = []() -> QCoro::Task<void> { co_return; };
    // Refused while the first erasure is still draining, so the refusal begins with the call to
    // close() and not with its completion.
    test::expectTaskError<StateError>(m_guards.run(MessageHistoryScope::allHistory(), plain),
                                      MessageHistoryGuards::kClosed);
    test::expectError<StateError>([&] { m_guards.registerGuard(loggingGuard("late")); },
                                  MessageHistoryGuards::kClosed);

    gate.complete();
    test::runTask(std::move(running));
    test::runTask(test::awaitResult(closing));
    test::runTask(test::awaitResult(closingAgain));
    EXPECT_EQ(m_log, (std::vector<std::string>{"A before", "A after"}));
    // The start was announced; the end, after closing began, was not.
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace ulvox
