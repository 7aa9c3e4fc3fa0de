// Posting to a group: the request checks in their order with their exact
// messages, repeats of a request token, the queue bound, the priority of a
// post's parcels, the stored entry and the sequence, on a group of the
// bed's owner with up to 13 other members.
#include "ulvox_transport/groups/group_posting.h"

#include <gtest/gtest.h>

#include <chrono>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"

namespace ulvox::group_posting_cases {
namespace {

using namespace std::chrono_literals;
using test::GroupEngineBed;
using test::runTask;

// Names the group itself because it is meant for direct calls of engine->post, which bypass the
// fixture's post() and its defaults.
GroupPostRequest plain(const std::string& groupId) {
    GroupPostRequest request;
    request.groupId = groupId;
    request.text = "hello";
    return request;
}

// The same instant that build() gives the bed's clock, 1,000,000,000 ms, so both halves of the
// file work from one time.
const ProtocolTime kNow = ProtocolTime(std::chrono::milliseconds(1'000'000'000));

// Acceptable on its own, so a case that uses it is refused for what it is combined with.
GroupAttachment attachment() { return GroupAttachment(std::string(64, 'a'), "image/png", "a.png", false, 10); }

AuthorUpdate update() { return AuthorUpdate{std::string(GroupEngineBed::messageId("t")), AuthorUpdateStatus::resolved}; }

// One row of the table: `arrange` spoils a request that is otherwise acceptable, and `message` is
// the exact text the refusal must carry.
struct CheckCase {
    const char* name;
    std::function<void(GroupPostRequest&)> arrange;
    const char* message;
};

class PostRequestChecks : public ::testing::TestWithParam<CheckCase> {};

// The check is a free function that takes the time as an argument, so these cases need neither an
// engine nor a group. Where a row touches two rules, as a poll with a quote does, the expected
// message also fixes which of them answers.
TEST_P(PostRequestChecks, RefuseWithTheFirstBrokenRule) {
    GroupPostRequest request;
    request.groupId = "g";
    request.text = "hello";
    GetParam().arrange(request);
    test::expectError<ArgumentError>([&] { checkGroupPostRequest(request, kNow); }, GetParam().message);
}

// A well-formed token shared by the whole run. Cases that use it cannot be refused for the token's
// shape, which is left to ActionTokenMalformed.
const std::string kToken = newToken();

INSTANTIATE_TEST_SUITE_P(
    Table, PostRequestChecks,
    ::testing::Values(
        CheckCase{"AttachmentWithExpress", [](auto& r) { r.attachment = attachment(); r.express = 1; },
                  "Attachment requires an ordinary group post"},
        CheckCase{"AttachmentWithSos", [](auto& r) { r.attachment = attachment(); r.sos = true; },
                  "Attachment requires an ordinary group post"},
        CheckCase{"QuoteNotAMessageId", [](auto& r) { r.replyTo = "abc"; }, "Quote requires an ordinary group post"},
        CheckCase{"QuoteOfMeetingPoint", [](auto& r) { r.replyTo = GroupEngineBed::messageId(kToken); r.meetingPoint = true; },
                  "Quote requires an ordinary group post"},
        CheckCase{"MentionsWithExpress", [](auto& r) { r.mentions.push_back(GroupMention{0, 1, "x"}); r.express = 1; },
                  "Mentions require an ordinary group post"},
        CheckCase{"MentionsWithActionToken",
                  [](auto& r) { r.mentions.push_back(GroupMention{0, 1, "x"}); r.actionToken = kToken; },
                  "Mentions require an ordinary group post"},
        CheckCase{"PollWithQuote",
                  [](auto& r) { r.poll = GroupPoll::create({"a", "b"}, false); r.replyTo = GroupEngineBed::messageId(kToken); },
                  "A poll requires its own ordinary group post"},
        CheckCase{"PollWithMentions",
                  [](auto& r) { r.poll = GroupPoll::create({"a", "b"}, false); r.mentions.push_back(GroupMention{0, 1, "x"}); },
                  "A poll requires its own ordinary group post"},
        CheckCase{"PollQuestionOf256Clusters",
                  [](auto& r) { r.poll = GroupPoll::create({"a", "b"}, false); r.text = std::string(256, 'q'); },
                  "A poll requires its own ordinary group post"},
        CheckCase{"PollQuestionOverTwoKilobytes",
                  [](auto& r) {
                      r.poll = GroupPoll::create({"a", "b"}, false);
                      // 205 clusters of ten bytes each: under 256 clusters, over 2048 bytes.
                      r.text.clear();
                      // Each round adds 4 + 4 + 3 = 11 bytes, so 205 rounds give 2255 bytes and
                      // the byte limit is passed while the cluster count stays low.
                      for (int i = 0; i < 205; ++i) r.text += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xE2\x80\x8D";
                      // The letters put an ordinary character at both ends, so the question does
                      // not finish on a joiner.
                      r.text = "q" + r.text + "q";
                  },
                  "A poll requires its own ordinary group post"},
        CheckCase{"ActionTimeWithoutToken", [](auto& r) { r.actionTime = kNow; }, "Expired action time"},
        CheckCase{"ActionTimeADayOld", [](auto& r) { r.actionToken = kToken; r.actionTime = kNow - 24h; },
                  "Expired action time"},
        CheckCase{"ActionTimeInTheFuture", [](auto& r) { r.actionToken = kToken; r.actionTime = kNow + 1s; },
                  "Expired action time"},
        CheckCase{"ActionTokenMalformed", [](auto& r) { r.actionToken = "short"; }, "Invalid ordinary action token"},
        CheckCase{"ActionTokenWithSos", [](auto& r) { r.actionToken = kToken; r.sos = true; },
                  "Invalid ordinary action token"},
        CheckCase{"SosWithMeetingPoint", [](auto& r) { r.sos = true; r.meetingPoint = true; }, "Invalid SOS"},
        CheckCase{"SosTokenWithoutSos", [](auto& r) { r.sosToken = kToken; }, "Invalid SOS"},
        CheckCase{"SosUpdateWithSos", [](auto& r) { r.sosUpdate = update(); r.sos = true; }, "Invalid SOS update"},
        CheckCase{"SosUpdateTokenWithoutUpdate", [](auto& r) { r.sosUpdateToken = kToken; }, "Invalid SOS update"},
        CheckCase{"SafetyWithMeetingPoint", [](auto& r) { r.safetyStatus = true; r.meetingPoint = true; },
                  "Invalid safety status"},
        CheckCase{"SafetyTokenWithoutSafety", [](auto& r) { r.safetyToken = kToken; }, "Invalid safety status"},
        CheckCase{"ArrivalWithMeetingPoint",
                  [](auto& r) { r.arrival = ArrivalCheckIn(kToken, 0, ArrivalState::active, 60); r.meetingPoint = true; },
                  "Invalid arrival check-in"},
        CheckCase{"ArrivalTokenWithoutArrival", [](auto& r) { r.arrivalToken = kToken; }, "Invalid arrival check-in"},
        CheckCase{"LocationOnAPlainPost", [](auto& r) { r.location = SharedLocation::tryParse(Value(ValueMap{{"latitudeE7", 1}, {"longitudeE7", 2}})); },
                  "Location requires an explicit meeting point or SOS"},
        CheckCase{"SpacesOnly", [](auto& r) { r.text = "   "; }, "Invalid group text"},
        CheckCase{"TextOf2049Bytes", [](auto& r) { r.text = std::string(2049, 'x'); }, "Invalid group text"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted side of the limits in the table. The group id is left empty throughout, which shows
// that this check does not look at it.
TEST(PostRequestChecksAccept, EdgesThatPass) {
    GroupPostRequest request;
    // The largest text that passes; the table refuses 2049 bytes.
    request.text = std::string(2048, 'x');
    EXPECT_NO_THROW(checkGroupPostRequest(request, kNow));
    request.text = "SOS";
    request.sos = true;
    // The same location is refused on a plain post. Here it passes, first because of the SOS and
    // then because of the meeting point.
    request.location = SharedLocation::tryParse(Value(ValueMap{{"latitudeE7", 1}, {"longitudeE7", 2}}));
    EXPECT_NO_THROW(checkGroupPostRequest(request, kNow));
    // The SOS has to be cleared first, since an SOS that is also a meeting point is refused as an
    // invalid SOS.
    request.sos = false;
    request.meetingPoint = true;
    EXPECT_NO_THROW(checkGroupPostRequest(request, kNow));
    GroupPostRequest late;
    late.text = "late";
    late.actionToken = kToken;
    // One millisecond short of a day old, 86,399,999 ms, and still accepted. At exactly 24 hours
    // the table expects a refusal.
    late.actionTime = kNow - 24h + 1ms;
    EXPECT_NO_THROW(checkGroupPostRequest(late, kNow));
}

// Alice owns a group with the given number of other joined members.
class PostingTest : public ::testing::Test {
protected:
    // The engine is null if a test never called build(). Otherwise it is closed here, while the
    // bed it works on still exists.
    void TearDown() override {
        if (engine) runTask(engine->close());
    }

    // Fixed seeds let a test rebuild a member's private keys at will, as the first posting test
    // does to open a parcel. The two seeds start 0x40 apart, so with indexes up to 12 no member's
    // first seed equals another's second.
    static MeshIdentity memberIdentity(int index) {
        return MeshIdentity::fromPrivateSeeds(Bytes(32, static_cast<std::uint8_t>(0x20 + index)),
                                              Bytes(32, static_cast<std::uint8_t>(0x60 + index)));
    }
    static PeerProfile memberProfile(int index) {
        PeerProfile profile;
        profile.id = "m" + std::to_string(index);
        profile.name = "Member " + std::to_string(index);
        profile.identity = memberIdentity(index).publicKeys();
        return profile;
    }

    // Members, roster and joined list are filled in the same order, alice first and then m0, m1
    // and so on. The roster holds one commitment for each profile, so a member added to one list
    // must be added to the others too.
    void build(int others) {
        ValueList members{Value(GroupEngineBed::aliceProfile().toJson())};
        ValueList roster{Value(PrivateGroup::memberCommitment("g", GroupEngineBed::aliceProfile()))};
        std::vector<std::string> joined{"alice"};
        for (int i = 0; i < others; ++i) {
            members.emplace_back(memberProfile(i).toJson());
            roster.emplace_back(PrivateGroup::memberCommitment("g", memberProfile(i)));
            joined.push_back(memberProfile(i).id);
            // Every other member is also a contact of alice.
            bed.contacts.push_back(memberProfile(i));
        }
        PrivateGroup group = GroupEngineBed::group("g", [&](ValueMap& manifest) {
            manifest.set("members", Value(members));
            manifest.set("roster", Value(roster));
        });
        // The joined list is a field of the group and not of the manifest, so it is set after the
        // manifest has been edited.
        group.joined = joined;
        // The group and the clock are put in place before the engine is built and started, so it
        // begins with both.
        bed.seedGroup(group);
        bed.nowMs = 1'000'000'000;
        engine = bed.build();
        runTask(engine->start());
    }

    // Takes the request by value, so the defaults filled in here do not show in the caller's copy.
    // Tests that later hand the same request to engine->post must set the group, and where needed
    // the text, themselves.
    std::string post(GroupPostRequest request) {
        request.groupId = "g";
        if (request.text.empty()) request.text = "hello";
        return runTask(engine->post(std::move(request)));
    }

    // Fills the queue with entries of no group up to the count.
    void fillQueue(std::size_t count) {
        std::function<QCoro::Task<void>()> filling = [this, count]() -> QCoro::Task<void> {
            // Starts from the present size, so `count` is the total afterwards and not the number
            // added. Writing to the table directly skips the checks a post would go through.
            for (std::size_t i = engine->state().tables.queue.size(); i < count; ++i) {
                ValueMap entry = GroupEngineBed::work("other", "filler" + std::to_string(i), "join", true);
                engine->state().tables.queue.assign("filler" + std::to_string(i),
                                                    std::make_shared<const ValueMap>(std::move(entry)));
            }
            // Needed to make the lambda a coroutine, as nothing in it is awaited.
            co_return;
        };
        runTask(engine->change(std::move(filling)));
    }

    GroupRecord group() { return *engine->state().tables.groups.find("g"); }
    TransmissionPriority priorityOf(const std::string& messageId) {
        for (const auto& [id, entry] : engine->state().tables.queue) {
            // A parcel's key holds the message id between the group and the recipient, so a
            // substring search finds it. The first match is enough in a group with one other
            // member.
            if (id.find(messageId) != std::string::npos) return *transmissionPriorityFromName(entry->get("_localPriority").asText());
        }
        // Records a failure instead of throwing, then returns a priority that none of the tests
        // expects.
        ADD_FAILURE() << "no parcel of " << messageId;
        return TransmissionPriority::media;
    }

    // Declared before the engine and so destroyed after it. The engine goes on reading the bed
    // while it runs: tests change `blocked` and `permitted` after build() and see the effect in
    // the next post.
    GroupEngineBed bed;
    std::unique_ptr<PrivateGroupEngine> engine;
};

// Follows one post to its three results: a sealed parcel for each recipient, the author's stored
// entry and the sequence counter. The spaces around the text must be gone from both the sealed and
// the stored copy.
TEST_F(PostingTest, APostSealsOneParcelPerJoinedMemberAndKeepsThePendingEntry) {
    build(2);
    GroupPostRequest request;
    request.text = "  hello there  ";
    const std::string id = post(request);
    // The author's id takes 64 characters, and the colon after it is the 65th.
    EXPECT_EQ(id.substr(0, 65), GroupEngineBed::alice().id() + ":");
    const auto& queue = engine->state().tables.queue;
    ASSERT_EQ(queue.size(), 2U);
    const ValueMap body = parseJson((*queue.find("g:" + id + ":m0"))->get("packet").asMap().get("body").asText()).asMap();
    EXPECT_EQ(body.get("sequence"), Value(1));
    EXPECT_EQ(body.get("target"), Value("m0"));
    // 86,400,000 ms is 24 hours, the full lifetime of a post without an action time.
    EXPECT_EQ(body.get("lifetimeMs"), Value(86'400'000));
    // The sealing context is the group, the epoch and the parcel id joined by colons, here "g", 1
    // and "g:<message>:m0". It must be rebuilt exactly for the parcel to open.
    const std::string opened = SealedPayload::open(memberIdentity(0), body.get("sealed").asMap(),
                                                   "g:1:g:" + id + ":m0");
    EXPECT_EQ(parseJson(opened).asMap().get("text"), Value("hello there"));
    const GroupEntryMap entry = group()->messages.back();
    EXPECT_EQ(entry->get("text"), Value("hello there"));
    // Delivery is tracked for each recipient, and the author has no state of her own.
    EXPECT_EQ(entry->get("status"), Value(ValueMap{{"m0", "pending"}, {"m1", "pending"}}));
    // The counter holds the number last used, not the next free one: the first post carried
    // sequence 1, and the counter stands at 1 afterwards.
    EXPECT_EQ(group()->nextSequence, 1);
}

TEST_F(PostingTest, ARepeatedTokenGivesTheFirstPostAndAnotherTextIsRefused) {
    build(1);
    GroupPostRequest request;
    request.actionToken = kToken;
    const std::string first = post(request);
    const auto queued = engine->state().tables.queue.size();
    // The second call has the same token and the same default text, so it gives back the first id
    // and neither queues a parcel nor uses up a sequence number. A caller may therefore repeat a
    // post whose outcome it did not learn.
    EXPECT_EQ(post(request), first);
    EXPECT_EQ(engine->state().tables.queue.size(), queued);
    EXPECT_EQ(group()->nextSequence, 1);
    // The token is bound to the content of its first use. Under the same token a changed text is
    // an error and not a second post.
    request.text = "other";
    request.groupId = "g";
    test::expectTaskError<StateError>(engine->post(request), "Request already has different content");
}

TEST_F(PostingTest, TheQueueTakesOneParcelPerRecipientUpTo512) {
    build(13);
    // With 13 recipients the post would need 500 + 13 = 513 places, one more than the queue has.
    // The fillers are not dropped to make room.
    fillQueue(500);
    GroupRecord before = group();
    test::expectTaskError<StateError>(engine->post(plain("g")), "Group queue full");
    // The refusal is whole: the group is unchanged, and not even the 12 parcels that would have
    // fitted are queued.
    EXPECT_EQ(group(), before);
    EXPECT_EQ(engine->state().tables.queue.size(), 500U);

    // A blocked member gets no parcel, so 12 recipients remain and 500 + 12 fills the queue
    // exactly to 512.
    bed.blocked.insert("m12");
    post({});
    EXPECT_EQ(engine->state().tables.queue.size(), 512U);
}

// Unlike the fillers above, these entries belong to other authors in the same group, so they may
// be dropped when the device needs room for its own post.
TEST_F(PostingTest, WorkCarriedForOtherMembersMakesWayForTheDevicesOwnPost) {
    build(13);
    // A full queue of parcels other members gave the device to carry: 400
    // of one author, 112 of another.
    std::function<QCoro::Task<void>()> filling = [this]() -> QCoro::Task<void> {
        for (std::size_t i = 0; i < 512; ++i) {
            // Neither author is alice, which is what makes these parcels carried work and not her
            // own. The uneven shares decide who gives way.
            const std::string author = i < 400 ? "mallory" : "bob";
            ValueMap body{{"id", "carried" + std::to_string(i)}, {"kind", "post"}, {"group", "g"}, {"author", author}};
            ValueMap entry{{"group", "g"},
                           {"packet", Value(ValueMap{{"body", toJsonText(Value(body))}, {"signature", "s"}})},
                           {"expires", GroupEngineBed::kFar},
                           {"sent", Value(ValueMap{})}};
            engine->state().tables.queue.assign("carried" + std::to_string(i),
                                                std::make_shared<const ValueMap>(std::move(entry)));
        }
        co_return;
    };
    runTask(engine->change(std::move(filling)));
    post({});
    const auto& queue = engine->state().tables.queue;
    // The 13 new parcels take the places of 13 old ones. Even after losing them mallory has 387
    // entries against bob's 112, so mallory stays the busiest author through every removal.
    EXPECT_EQ(queue.size(), 512U);
    // The busiest author's oldest 13 went; the other author's stay.
    EXPECT_FALSE(queue.contains("carried0"));
    EXPECT_FALSE(queue.contains("carried12"));
    EXPECT_TRUE(queue.contains("carried13"));
    EXPECT_TRUE(queue.contains("carried400"));
    EXPECT_TRUE(queue.contains("carried511"));
    EXPECT_EQ(group()->nextSequence, 1);
}

// Membership alone is not enough. With the one other member blocked no recipient is left, and the
// post fails instead of being stored with nobody to receive it.
TEST_F(PostingTest, ABlockedOnlyMemberLeavesNoJoinedMembers) {
    build(1);
    bed.blocked.insert("m0");
    test::expectTaskError<StateError>(engine->post(plain("g")), "No joined members");
}

// An SOS goes out as an emergency. A safety status, an arrival check-in and an express post count
// as control, and plain text is a message. The queue keeps the earlier parcels, so each lookup
// goes by the id of the post just made.
TEST_F(PostingTest, PrioritiesFollowTheContent) {
    build(1);
    GroupPostRequest sos;
    sos.sos = true;
    EXPECT_EQ(priorityOf(post(sos)), TransmissionPriority::emergency);
    GroupPostRequest safety;
    safety.safetyStatus = true;
    EXPECT_EQ(priorityOf(post(safety)), TransmissionPriority::control);
    GroupPostRequest arrival;
    arrival.arrival = ArrivalCheckIn(newToken(), 0, ArrivalState::active, 60);
    EXPECT_EQ(priorityOf(post(arrival)), TransmissionPriority::control);
    GroupPostRequest express;
    express.express = 1;
    EXPECT_EQ(priorityOf(post(express)), TransmissionPriority::control);
    EXPECT_EQ(priorityOf(post({})), TransmissionPriority::message);
}

TEST_F(PostingTest, AnUnacceptedOrUnpermittedGroupRefuses) {
    build(1);
    bed.permitted = false;
    test::expectTaskError<StateError>(engine->post(plain("g")), "Group not accepted");
    // Permission is given back first, so the second refusal comes from the unknown group alone.
    // Both cases share one message.
    bed.permitted = true;
    test::expectTaskError<StateError>(engine->post(plain("nope")), "Group not accepted");
}

TEST_F(PostingTest, AnExpectedEpochThatMovedRefusesAndAnSosUpdateNeedsItsOpenSos) {
    build(1);
    GroupPostRequest meeting = plain("g");
    // The group stands at epoch 1, so a request made for the recipients of epoch 2 must not go out
    // to these.
    meeting.expectedEpoch = 2;
    test::expectTaskError<StateError>(engine->post(meeting), "Meeting recipients changed");
    GroupPostRequest updating;
    updating.groupId = "g";
    updating.text = "resolved";
    // The id is well formed, so the request checks let it through. The engine then refuses it
    // because no SOS with that id is held.
    updating.sosUpdate = AuthorUpdate{GroupEngineBed::messageId(newToken()), AuthorUpdateStatus::resolved};
    test::expectTaskError<StateError>(engine->post(updating), "Original group SOS unavailable");
    GroupPostRequest sos;
    sos.sos = true;
    const std::string sosId = post(sos);
    updating.sosUpdate = AuthorUpdate{sosId, AuthorUpdateStatus::resolved};
    post(updating);
    for (const auto& entry : group()->messages) {
        // The update is a post of its own, but its outcome is also written into the entry of the
        // SOS it names.
        if (entry->get("id") == Value(sosId)) EXPECT_EQ(entry->get("sosFinalStatus"), Value("resolved"));
    }
}

TEST_F(PostingTest, AnActionTimeShortensTheLifetimeAndDatesThePost) {
    build(1);
    GroupPostRequest request;
    request.actionToken = kToken;
    // The action lies one hour, 3,600,000 ms, before the bed's present time.
    request.actionTime = ProtocolTime(std::chrono::milliseconds(bed.nowMs - 3'600'000));
    const std::string id = post(request);
    const GroupEntryMap entry = group()->messages.back();
    EXPECT_EQ(entry->get("time"), Value(bed.nowMs - 3'600'000));
    // The day is counted from the action and not from the posting: 86,400,000 - 3,600,000 =
    // 82,800,000 ms remain. The stored expiry and the lifetime sent to the recipients must agree
    // on this.
    EXPECT_EQ(entry->get("expires"), Value(bed.nowMs + 82'800'000));
    const ValueMap body =
        parseJson((*engine->state().tables.queue.find("g:" + id + ":m0"))->get("packet").asMap().get("body").asText()).asMap();
    EXPECT_EQ(body.get("lifetimeMs"), Value(82'800'000));
}

// The id of a meeting point is a valid message id, so the request checks cannot catch this. The
// engine has to look at the quoted entry, and it answers with a cancellation rather than a
// StateError.
TEST_F(PostingTest, AQuoteOfAMeetingPointIsCancelled) {
    build(1);
    GroupPostRequest meeting;
    meeting.meetingPoint = true;
    const std::string meetingId = post(meeting);
    GroupPostRequest quoting;
    quoting.groupId = "g";
    quoting.text = "re";
    quoting.replyTo = meetingId;
    test::expectTaskError<GroupAdmissionCancelled>(engine->post(quoting), "GroupAdmissionCancelled");
    // This local name hides the plain() helper for the rest of the test.
    GroupPostRequest plain;
    const std::string plainId = post(plain);
    // The same request with just the quoted id changed now succeeds, which shows that the kind of
    // the quoted post caused the cancellation.
    quoting.replyTo = plainId;
    post(quoting);
    EXPECT_EQ(group()->messages.back()->get("replyTo"), Value(plainId));
}

}  // namespace
}  // namespace ulvox::group_posting_cases
