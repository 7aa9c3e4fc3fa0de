// The talkie room controller on virtual time, over scripted parts: the
// floor of each room kind, the playback queue's bounds and exclusions, the
// screen context, history erasures and closing.
#include "ulvoxen_app/talkie/talkie_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/history/talkie_scopes.h"
#include "ulvoxen_app/talkie/talkie_room_controllers.h"
#include "ulvoxen_app/talkie/testing/talkie_test_support.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;
using Kind = TalkieController::Kind;
using State = TalkieCaptureState;

constexpr const char* kLocal = "me";
constexpr const char* kPeer = "peer";
constexpr const char* kGroup = "g1";

// The raw pointers refer to parts that the controller owns, so they are valid while it lives;
// `input` stays null in a room without a microphone. The floor belongs to this struct and is
// declared first, so it outlasts the struct's own hold on the controller.
struct Room {
    std::unique_ptr<test::ScriptedFloor> floor = std::make_unique<test::ScriptedFloor>();
    test::ScriptedTalkieRoom* room = nullptr;
    test::ScriptedTalkieOutput* output = nullptr;
    test::ScriptedTalkieInput* input = nullptr;
    std::shared_ptr<TalkieController> controller;
};

class TalkieControllerTest : public test::AsyncTest {
protected:
    // Closes the rooms while the fixture's timers, guards and claimed set still exist. Errors are
    // swallowed because a test may leave a part scripted to fail, and an exception escaping a
    // destructor would end the whole test program.
    ~TalkieControllerTest() override {
        for (auto& room : rooms) {
            try {
                run(room->controller->onClose());
            } catch (const std::exception&) {
            }
        }
    }

    // The private room breaks out to the final return, so the function has a value on each path
    // while the switch still names all three kinds.
    static std::int64_t boundOf(Kind kind) {
        switch (kind) {
        case Kind::publicRoom:
            return transport::TalkieFloorPort::kPublicObservationBound;
        case Kind::group:
            return transport::TalkieFloorPort::kGroupObservationBound;
        case Kind::privateRoom:
            break;
        }
        return transport::TalkieFloorPort::kPrivateObservationBound;
    }

    static std::shared_ptr<const TalkieScope> scopeOf(Kind kind) {
        switch (kind) {
        case Kind::publicRoom:
            return std::make_shared<PublicTalkieScope>(kLocal);
        case Kind::group:
            return std::make_shared<GroupTalkieScope>(kLocal, kGroup);
        case Kind::privateRoom:
            break;
        }
        return std::make_shared<PrivateTalkieScope>(kLocal, kPeer);
    }

    // An open room in front of the user; the public one listening as well.
    Room& open(Kind kind, bool withInput = true) {
        auto made = std::make_unique<Room>();
        TalkieControllerParts parts;
        auto room = std::make_unique<test::ScriptedTalkieRoom>(timers, claimed);
        auto output = std::make_unique<test::ScriptedTalkieOutput>();
        // Taken before the parts are moved into the controller; afterwards the local owners are
        // empty.
        made->room = room.get();
        made->output = output.get();
        if (withInput) {
            auto input = std::make_unique<test::ScriptedTalkieInput>();
            made->input = input.get();
            parts.input = std::move(input);
        }
        parts.room = std::move(room);
        parts.output = std::move(output);
        parts.port = made->floor->port(boundOf(kind));
        parts.guards = guards;
        parts.scope = scopeOf(kind);
        parts.timers = &timers;
        // The public room starts with listening off and is switched on below, once the room is
        // initialised and has its context.
        parts.initiallyListening = kind != Kind::publicRoom;
        made->controller = std::make_shared<TalkieController>(std::move(parts));
        made->controller->onInit();
        made->controller->context(true, true);
        if (kind == Kind::publicRoom) made->controller->setListening(true);
        // Rooms are held by pointer, so a reference returned earlier stays valid when a later
        // open() grows the vector.
        rooms.push_back(std::move(made));
        return *rooms.back();
    }

    // A clip received in the room's scope, from `author`.
    static Message clip(Kind kind, const std::string& id, const std::string& author = kPeer) {
        // The addressing has to match what scopeOf() gives for the same kind. In a group, id "a"
        // becomes uniqueId "group:g1:a" sent to "group:g1"; in the other kinds the id is used as
        // it is.
        Message message;
        message.sent = false;
        message.messageType = MessageType::file;
        message.ptt = true;
        message.isDelivered = true;
        message.fromDeviceId = author;
        switch (kind) {
        case Kind::publicRoom:
            message.toDeviceId = "public:voice";
            message.uniqueId = id;
            break;
        case Kind::group:
            message.toDeviceId = std::string("group:") + kGroup;
            message.uniqueId = std::string("group:") + kGroup + ":" + id;
            break;
        case Kind::privateRoom:
            message.toDeviceId = kLocal;
            message.uniqueId = id;
            break;
        }
        return message;
    }

    // Returns with the capture running, after the start has completed, so callers can check the
    // floor claim straight away.
    void record(Room& room, bool locked = false) {
        ASSERT_TRUE(run(test::awaitResult(room.controller->capture().start(locked))));
        ASSERT_EQ(room.controller->capture().state(), State::recording);
    }

    // Shared by all rooms of a test. A clip id played in one room counts as used in the others, so
    // tests that open several rooms need distinct ids unless the clash is the point.
    test::ClaimedClips claimed = std::make_shared<std::set<std::string>>();
    std::shared_ptr<MessageHistoryGuards> guards = std::make_shared<MessageHistoryGuards>();
    std::vector<std::unique_ptr<Room>> rooms;
};

// Three kinds with two endings each make six cases. In the public room the speaker is shown but
// does not block recording; in the other two a turn by someone else blocks it until the turn is
// released or runs out.
TEST_F(TalkieControllerTest, OnlyGroupAndPrivateRoomsWaitForTheFloor) {
    for (const auto& [kind, waits] : std::vector<std::tuple<Kind, bool>>{
             {Kind::publicRoom, false}, {Kind::group, true}, {Kind::privateRoom, true}}) {
        for (const bool released : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " released " << released);
            Room& room = open(kind);
            auto& controller = *room.controller;
            const std::string token = newToken();
            // The signal that starts the turn and the one that releases it carry the same token,
            // which ties them together.
            room.floor->observe(kPeer, TalkieFloorSignal(token, true));
            EXPECT_EQ(controller.floorSpeakerName(), "Bea");
            EXPECT_EQ(controller.waitingForSpeaker(), waits);
            EXPECT_EQ(controller.canRecord(), !waits);
            EXPECT_EQ(controller.capture().canStart(), !waits);
            EXPECT_GT(controller.floorRemaining().count(), 0);
            if (released) {
                room.floor->observe(kPeer, TalkieFloorSignal(token, false));
            } else {
                // 10,400 ms is still inside the 10.5 s turn; 200 ms more makes 10,600 ms, past its
                // end. The released case needs no time to pass at all.
                advance(milliseconds(10'400));
                EXPECT_EQ(controller.waitingForSpeaker(), waits) << "the turn lasts 10.5 s";
                advance(milliseconds(200));
            }
            EXPECT_FALSE(controller.waitingForSpeaker());
            EXPECT_FALSE(controller.floorSpeakerName());
            EXPECT_TRUE(controller.canRecord());
            EXPECT_TRUE(controller.capture().canStart());
        }
    }
}

TEST_F(TalkieControllerTest, ThePublicRoomHearsTheFloorOnlyWhileListening) {
    Room& room = open(Kind::publicRoom);
    room.controller->setListening(false);
    // Seen while listening is off, so it must leave no speaker behind.
    room.floor->observe("neighbour", TalkieFloorSignal(newToken(), true));
    EXPECT_FALSE(room.controller->floorSpeakerName());
    room.controller->setListening(true);
    room.floor->observe("neighbour", TalkieFloorSignal(newToken(), true), "Nia");
    EXPECT_EQ(room.controller->floorSpeakerName(), "Nia");
    room.controller->setListening(false);
    EXPECT_FALSE(room.controller->floorSpeakerName()) << "switching listening off drops the speakers";
}

// The clip in play does not count as waiting. With one playing and c0 to c19 queued, pending() is
// 20 and the authors number 1 + 20 = 21. The next clip changes neither count, so a refused clip
// leaves no stale author entry.
TEST_F(TalkieControllerTest, TheTwentyFirstWaitingClipIsRefusedAndItsAuthorDropped) {
    Room& room = open(Kind::privateRoom);
    auto& controller = *room.controller;
    room.room->arrive(clip(Kind::privateRoom, "playing"));
    settle();
    ASSERT_TRUE(room.output->isPlaying());
    for (int index = 0; index < 20; ++index) room.room->arrive(clip(Kind::privateRoom, "c" + std::to_string(index)));
    EXPECT_EQ(controller.playback().pending(), 20u);
    room.room->arrive(clip(Kind::privateRoom, "overflow"));
    EXPECT_EQ(controller.playback().pending(), 20u);
    EXPECT_FALSE(controller.clipAuthors().contains("overflow"));
    EXPECT_EQ(controller.clipAuthors().size(), 21u);
    EXPECT_EQ(controller.speakerId(), kPeer);
}

// Clip "a" plays and "b" waits. Switching off stops the first and drops the second, and "c"
// arriving afterwards is not kept for later, so the play count stays at 1.
TEST_F(TalkieControllerTest, ListeningOffQueuesNothingAndClearsTheQueue) {
    Room& room = open(Kind::group);
    auto& controller = *room.controller;
    room.room->arrive(clip(Kind::group, "a", "ann"));
    room.room->arrive(clip(Kind::group, "b", "ann"));
    settle();
    ASSERT_TRUE(room.output->isPlaying());
    ASSERT_EQ(controller.playback().pending(), 1u);
    controller.setListening(false);
    settle();
    EXPECT_EQ(controller.playback().pending(), 0u);
    EXPECT_FALSE(room.output->isPlaying());
    room.room->arrive(clip(Kind::group, "c", "ann"));
    settle();
    EXPECT_EQ(controller.playback().pending(), 0u);
    EXPECT_EQ(room.output->plays, 1);
}

// The first three refusals are in force before the clip arrives, so it is not queued. The last two
// come while it waits, so it must be removed from the queue. Either way it is neither played nor
// claimed.
TEST_F(TalkieControllerTest, AnExcludedOrMutedAuthorNeverPlays) {
    enum class Refusal { excludedClip, outsideAuthors, notAllowed, excludedWhileWaiting, removedWhileWaiting };
    for (const Refusal refusal : {Refusal::excludedClip, Refusal::outsideAuthors, Refusal::notAllowed,
                                  Refusal::excludedWhileWaiting, Refusal::removedWhileWaiting}) {
        SCOPED_TRACE(static_cast<int>(refusal));
        Room& room = open(Kind::group);
        auto& controller = *room.controller;
        room.room->authors = std::set<std::string>{"ann", "bob"};
        // Makes the controller take up the new author set before the first clip arrives.
        room.room->inputsChanged();
        // Rooms from earlier rounds stay open and share `claimed`, so the ids differ by round:
        // "first0", "first1" and so on. A repeated id would be refused as already played.
        const std::string round = std::to_string(static_cast<int>(refusal));
        room.room->arrive(clip(Kind::group, "first" + round, "ann"));
        settle();
        ASSERT_TRUE(room.output->isPlaying());
        const Message second = clip(Kind::group, "second" + round, "bob");
        switch (refusal) {
        case Refusal::excludedClip:
            // Set without inputsChanged(), so the refusal shows that the room's exclusions are
            // consulted when a clip arrives.
            room.room->excluded = {second.uniqueId};
            break;
        case Refusal::outsideAuthors:
            room.room->authors = std::set<std::string>{"ann"};
            break;
        case Refusal::notAllowed:
            room.room->allowPlayback = false;
            break;
        // The two remaining cases need the clip in the queue first; their change follows below.
        default:
            break;
        }
        room.room->arrive(second);
        if (refusal == Refusal::excludedWhileWaiting || refusal == Refusal::removedWhileWaiting) {
            ASSERT_EQ(controller.playback().pending(), 1u);
            if (refusal == Refusal::excludedWhileWaiting) {
                room.room->excluded = {second.uniqueId};
            } else {
                room.room->authors = std::set<std::string>{"ann"};
            }
            // The waiting clip is reconsidered on this notice, not when the playback ends.
            room.room->inputsChanged();
        }
        EXPECT_EQ(controller.playback().pending(), 0u);
        // Frees the output, so a clip wrongly left in the queue would start now and raise the play
        // count to 2.
        room.output->endPlayback();
        settle();
        EXPECT_EQ(room.output->plays, 1);
        EXPECT_FALSE(claimed->contains(second.uniqueId));
    }
}

// Recording outranks playback. Clip "a" is stopped, "b" arrives and waits, and after the recording
// is sent the queue moves on: plays goes from 1 to 2, and "b" was the one waiting.
TEST_F(TalkieControllerTest, RecordingStopsTheClipInPlayAndHoldsTheQueue) {
    Room& room = open(Kind::privateRoom);
    auto& controller = *room.controller;
    room.room->arrive(clip(Kind::privateRoom, "a"));
    settle();
    ASSERT_TRUE(room.output->isPlaying());
    record(room);
    // The clip in play is already stopped by the time start() has completed.
    EXPECT_FALSE(room.output->isPlaying());
    EXPECT_EQ(room.floor->claims(), 1);
    room.room->arrive(clip(Kind::privateRoom, "b"));
    settle();
    EXPECT_EQ(room.output->plays, 1) << "nothing plays into the microphone";
    EXPECT_EQ(controller.playback().pending(), 1u);
    run(test::awaitResult(controller.capture().finish()));
    settle();
    EXPECT_EQ(room.room->sends, std::vector<bool>{true});
    EXPECT_EQ(controller.capture().sentCount(), 1u);
    // One claim, one release: finishing gives the floor back, and the token is gone with it.
    EXPECT_EQ(room.floor->releases(), 1);
    EXPECT_FALSE(controller.floorToken());
    EXPECT_EQ(room.output->plays, 2);
}

// Losing the context ends the recording, releases the floor, empties the queue and forgets the
// speakers. Getting it back restores none of these.
TEST_F(TalkieControllerTest, LosingTheContextSilencesTheRoom) {
    Room& room = open(Kind::publicRoom);
    auto& controller = *room.controller;
    record(room);
    ASSERT_EQ(room.floor->claims(), 1);
    room.floor->observe("neighbour", TalkieFloorSignal(newToken(), true));
    room.room->arrive(clip(Kind::publicRoom, "waiting", "neighbour"));
    // The clip waits instead of playing because the recording holds the queue, which is why the
    // play count is still 0 at the end.
    ASSERT_EQ(controller.playback().pending(), 1u);
    ASSERT_TRUE(controller.floorSpeakerName());

    controller.context(false, true);
    settle();
    EXPECT_EQ(controller.capture().state(), State::idle);
    EXPECT_EQ(room.floor->releases(), 1);
    EXPECT_EQ(controller.playback().pending(), 0u);
    EXPECT_TRUE(controller.floor().speakers().empty());
    // Floor signals and clips that come while the context is gone are dropped, not stored for its
    // return.
    room.floor->observe("other", TalkieFloorSignal(newToken(), true));
    room.room->arrive(clip(Kind::publicRoom, "late", "neighbour"));
    EXPECT_TRUE(controller.floor().speakers().empty());
    EXPECT_EQ(controller.playback().pending(), 0u);

    controller.context(true, true);
    settle();
    EXPECT_EQ(controller.capture().state(), State::idle) << "nothing resumes";
    // The count stays at 1 after the context has gone and come back, so the release made on losing
    // it is not repeated.
    EXPECT_EQ(room.floor->releases(), 1) << "the claim is released once";
    EXPECT_EQ(room.output->plays, 0);
}

// The claim outlasts the playback: ending it in the first room does not free the clip for the
// second.
TEST_F(TalkieControllerTest, AClipPlayedOnceCannotBeClaimedByASecondRoom) {
    Room& first = open(Kind::privateRoom);
    Room& second = open(Kind::privateRoom);
    first.room->arrive(clip(Kind::privateRoom, "once"));
    settle();
    ASSERT_EQ(first.output->plays, 1);
    first.output->endPlayback();
    second.room->arrive(clip(Kind::privateRoom, "once"));
    settle();
    EXPECT_EQ(second.output->plays, 0);
    // The refusal comes before any loading, so the second room does not even fetch the clip.
    EXPECT_TRUE(second.room->loads.empty());
}

// The guards run the erasure body after the room has been silenced and let the room go once the
// body is done. A scope that does not cover this room leaves its recording alone.
TEST_F(TalkieControllerTest, AnErasureOfTheRoomsHistorySilencesItWhileItRuns) {
    Room& room = open(Kind::privateRoom);
    auto& controller = *room.controller;
    room.room->arrive(clip(Kind::privateRoom, "a"));
    settle();
    record(room);

    // Another conversation's erasure passes the room by.
    bool erased = false;
    run(guards->run(MessageHistoryScope::privateConversation(kLocal, "someone"), [&]() -> QCoro::Task<void> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased);
    EXPECT_EQ(controller.capture().state(), State::recording);

    // State is copied inside the erasure body because it differs afterwards: the erasure count is
    // 1 during the run and back to 0 after it.
    struct Seen {
        State capture;
        bool playing;
        bool canRecord;
        std::size_t erasures;
    };
    std::optional<Seen> seen;
    // The two devices are given in the opposite order from the room's own scope, and the erasure
    // still applies: a private conversation is the same from either end.
    run(guards->run(MessageHistoryScope::privateConversation(kPeer, kLocal), [&]() -> QCoro::Task<void> {
        seen = Seen{controller.capture().state(), room.output->isPlaying(), controller.canRecord(),
                    controller.erasures()};
        co_return;
    }));
    ASSERT_TRUE(seen);
    // Already idle when the body starts, so no recording is running while the history is erased.
    EXPECT_EQ(seen->capture, State::idle);
    EXPECT_FALSE(seen->playing);
    EXPECT_FALSE(seen->canRecord);
    EXPECT_EQ(seen->erasures, 1u);
    EXPECT_EQ(room.floor->releases(), 1);
    EXPECT_EQ(controller.erasures(), 0u);
    EXPECT_TRUE(controller.canRecord()) << "the room comes back";
    room.room->arrive(clip(Kind::privateRoom, "after"));
    settle();
    EXPECT_TRUE(room.output->isPlaying());
}

// Silencing the room comes first and its error is passed on, so the body does not run while the
// microphone is still held. The erasure count returns to 0 even on this path.
TEST_F(TalkieControllerTest, AMicrophoneThatCannotLetGoFailsTheErasureBeforeItRuns) {
    Room& room = open(Kind::privateRoom);
    record(room);
    // A high count makes repeated attempts to cancel fail as well, not just the first.
    room.input->failCancels = 100;
    bool erased = false;
    test::expectTaskError<StateError>(
        guards->run(MessageHistoryScope::privateConversation(kLocal, kPeer), [&]() -> QCoro::Task<void> {
            erased = true;
            co_return;
        }),
        "microphone stuck");
    EXPECT_FALSE(erased);
    EXPECT_EQ(room.controller->erasures(), 0u);
}

// Closing can be retried. After the failed attempt the room is closing but not closed, and the
// second call carries the work through to the end.
TEST_F(TalkieControllerTest, AFailedCloseStaysClosingAndRunsAgain) {
    Room& room = open(Kind::group);
    record(room);
    // Fails one close, so the second attempt succeeds.
    room.output->failClose = 1;
    test::expectTaskError<StateError>(room.controller->onClose(), "output close failed");
    EXPECT_TRUE(room.controller->closing());
    EXPECT_FALSE(room.controller->closed());
    // The floor claim is still held after the failure; the attempt that succeeds gives it back,
    // once.
    EXPECT_EQ(room.floor->releases(), 0);
    run(room.controller->onClose());
    EXPECT_TRUE(room.controller->closed());
    EXPECT_EQ(room.floor->releases(), 1);
    EXPECT_TRUE(room.input->closed);
    EXPECT_FALSE(room.room->watching());
}

// The values sit just outside the range: 0 and -1 below 1, and 513 above 512. The check runs in
// the constructor, so no controller exists after a bad bound.
TEST_F(TalkieControllerTest, AFloorBoundOutsideOneTo512IsRefused) {
    for (const std::int64_t bound : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{513}}) {
        test::ScriptedFloor floor;
        // Built anew for each bound, because the constructor call moves the parts away.
        TalkieControllerParts parts;
        parts.room = std::make_unique<test::ScriptedTalkieRoom>(timers, claimed);
        parts.output = std::make_unique<test::ScriptedTalkieOutput>();
        parts.port = floor.port(bound);
        parts.guards = guards;
        parts.scope = scopeOf(Kind::publicRoom);
        parts.timers = &timers;
        test::expectError<ArgumentError>([&] { TalkieController controller(std::move(parts)); },
                                         TalkieFloor::kInvalidBounds);
    }
}

TEST_F(TalkieControllerTest, EachRoomKindTakesOnlyItsOwnScope) {
    const auto parts = [this](std::shared_ptr<const TalkieScope> scope, test::ScriptedFloor& floor) {
        TalkieControllerParts made;
        made.room = std::make_unique<test::ScriptedTalkieRoom>(timers, claimed);
        made.output = std::make_unique<test::ScriptedTalkieOutput>();
        // 16 is within the 1 to 512 range, so a refusal below can come from the scope alone.
        made.port = floor.port(16);
        made.guards = guards;
        made.scope = std::move(scope);
        made.timers = &timers;
        return made;
    };
    // Declared before the rooms that use its port, so it is destroyed after them.
    test::ScriptedFloor floor;
    test::expectError<ArgumentError>(
        [&] { GroupTalkieController room(parts(scopeOf(Kind::privateRoom), floor)); },
        GroupTalkieController::kNotAGroupRoom);
    test::expectError<ArgumentError>(
        [&] { PrivateTalkieController room(parts(scopeOf(Kind::group), floor)); },
        PrivateTalkieController::kNotAPrivateRoom);
    // An empty id, one with a colon, and one of 65 characters. The colon matters because clip()
    // shows ids of the form group:g1:a, where a colon inside the group id would blur where it
    // ends.
    for (const char* groupId : {"", "a:b", "0123456789012345678901234567890123456789012345678901234567890123x"}) {
        test::expectError<ArgumentError>([&] { GroupTalkieScope scope(kLocal, groupId); }, "groupId");
    }
    PublicTalkieController publicRoom(parts(scopeOf(Kind::publicRoom), floor), nullptr);
    EXPECT_FALSE(publicRoom.listeningSwitch()) << "the public room is heard by choice";
    GroupTalkieController groupRoom(parts(scopeOf(Kind::group), floor));
    EXPECT_EQ(groupRoom.kind(), Kind::group);
}

// Checks the mapping from an area post to a message. The author becomes the sender, the post id
// becomes the unique id and the receive time is kept. There is no text, since the content is the
// voice file.
TEST_F(TalkieControllerTest, APublicVoicePostIsAReceivedPushToTalkClip) {
    AreaPost post;
    post.id = "post-7";
    post.author.id = "author-id";
    post.author.name = "Nia";
    post.receivedAt = ProtocolTime(std::chrono::microseconds(1'700'000'000'000'000));
    const Message message = publicTalkieMessage(post);
    EXPECT_FALSE(message.sent);
    EXPECT_EQ(message.fromDeviceId, "author-id");
    EXPECT_EQ(message.fromDisplayName, "Nia");
    EXPECT_EQ(message.toDeviceId, "public:voice");
    EXPECT_EQ(message.toDisplayName, "");
    EXPECT_FALSE(message.message);
    EXPECT_EQ(message.uniqueId, "post-7");
    EXPECT_EQ(message.messageType, MessageType::file);
    EXPECT_TRUE(message.ptt);
    EXPECT_EQ(message.dateTime, post.receivedAt);
    // Ties the mapping to the room: the message has to fall within the public scope, the one that
    // scopeOf() gives public rooms.
    EXPECT_TRUE(PublicTalkieScope(kLocal).contains(message));
}

}  // namespace
}  // namespace ulvox
