// Receiving group packets: the refusals in their order with exact errors,
// nothing applied and the sender's receive stamp kept; duplicates answered
// again; relays carried unchanged; replay windows; statuses that never go
// down; SOS updates before their post; marking read.
#include "ulvox_transport/groups/group_receiver.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/tests/group_network_fixture.h"

namespace ulvox::group_receive_cases {
namespace {

using test::runTask;

// Mostly hands device 0 packets built by hand in the name of device 1, straight into its engine
// and past the network. This lets a test choose sequence, ids and order freely and break one field
// at a time.
class GroupReceiveTest : public test::GroupNetworkFixture {
public:
    void SetUp() override { form(3); }

    // A post body by device 1 for device 0 (sealed for it), before signing.
    ValueMap postBody(std::int64_t sequence, const std::string& token, const std::string& text = "hi",
                      const std::string& target = "d0") {
        // Ids nest: a message is the author's public id and a token, and a parcel is the group,
        // the message and the target. Receipts name the parcel in this same form, so both builders
        // and the tests must keep to it.
        const std::string message = publicId(1) + ":" + token;
        const std::string parcel = groupId + ":" + message + ":" + target;
        // The message id stands in the sealed content as well as in the outer body; a test that
        // seals other content has to repeat it.
        const ValueMap content{{"message", message}, {"text", text}, {"contentType", "text"}};
        const std::int64_t epoch = group(0)->epoch();
        // The author is fixed to d1, so signing the body as another device gives a packet whose
        // author and signer disagree.
        ValueMap body{{"id", parcel},        {"kind", "post"},         {"group", groupId}, {"epoch", epoch},
                      {"author", "d1"},      {"target", target},       {"sequence", sequence},
                      {"message", message}};
        // Sealed for device 0 even when the target is another member, which suffices for carrying,
        // as device 0 does not open such a parcel. The context holds group, epoch and parcel id,
        // so changing one of them later leaves a seal that no longer fits.
        body.append("sealed", Value(SealedPayload::seal(*profile(0).identity, toJsonText(Value(content)),
                                                        groupPostContext(groupId, epoch, parcel))));
        body.append("lifetimeMs", 86'400'000);
        return body;
    }

    // A receipt body by device 1 for device 0's message.
    ValueMap receiptBody(const std::string& message, const std::string& parcel, const std::string& status = "delivered") {
        // The receipt has an id of its own, a fresh token, so two receipts for one parcel are
        // different packets. Message and parcel are passed separately to let a test make them
        // disagree.
        return ValueMap{{"id", newToken()},   {"kind", "receipt"},  {"group", groupId},
                        {"epoch", group(0)->epoch()}, {"author", "d1"}, {"target", "d0"},
                        {"parcel", parcel}, {"message", message}, {"status", status}};
    }

    // Bytes and route are taken by value, so the coroutine owns them until the engine is done and
    // a caller may reuse its own copies for a second call.
    QCoro::Task<void> receive(std::size_t at, std::size_t from, Bytes bytes, GroupReceiveRoute route = {}) {
        auto receiving = network.engine(at).receive(profile(from), std::move(bytes), std::move(route));
        co_await receiving;
    }
};

// One refused packet: how to build it, the class of the error (format or state), its exact text,
// and whether the attempt still counts among the sender's receive stamps.
struct Refusal {
    const char* name;
    std::function<Bytes(GroupReceiveTest&)> make;
    const char* type;
    const char* message;
    bool stamped;
};

// The table's lambdas are not members of the fixture, so the helpers they call are named again in
// a public section.
class GroupReceiveRefusals : public GroupReceiveTest, public ::testing::WithParamInterface<Refusal> {
public:
    using GroupReceiveTest::packet;
    using GroupReceiveTest::postBody;
};

// Group, queue length and stamp count are taken before the packet arrives and compared after it,
// so a refusal that had already changed something would show.
TEST_P(GroupReceiveRefusals, RefuseWithTheExactErrorAndApplyNothing) {
    const Refusal& refusal = GetParam();
    const Bytes bytes = refusal.make(*this);
    auto& state = network.engine(0).state();
    const GroupRecord before = group(0);
    const auto queued = state.tables.queue.size();
    const auto stamps = state.authorRateTimes["d1"].size();
    try {
        runTask(receive(0, 1, bytes));
        // Marks the test as failed without leaving it, so the comparisons below still run and show
        // what an accepted packet changed.
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), refusal.message);
        // Only two classes are told apart: an error that is not a FormatError counts as state.
        EXPECT_EQ(std::string(refusal.type), dynamic_cast<const FormatError*>(&error) ? "format" : "state");
    }
    EXPECT_EQ(group(0), before);
    EXPECT_EQ(state.tables.queue.size(), queued);
    // Exactly one stamp more, or none: a refused packet must not be counted twice either.
    EXPECT_EQ(state.authorRateTimes["d1"].size(), stamps + (refusal.stamped ? 1 : 0));
}

// The first two rows are refused before the sender's stamp, all others after it. The oversized one
// is 16,385 spaces, one byte over 16 KiB; as blanks are no valid packet, its error shows that the
// size is checked before parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupReceiveRefusals,
    ::testing::Values(
        Refusal{"TooLarge", [](auto&) { return Bytes(16385, ' '); }, "format", "Group packet too large", false},
        Refusal{"PacketIdWithBar",
                [](auto& t) {
                    ValueMap body = t.postBody(1, newToken());
                    body.set("id", "a|b");
                    return t.packet(1, body);
                },
                "format", "Invalid packet ID", false},
        Refusal{"UnknownGroup",
                [](auto& t) {
                    // The field is changed after sealing, so the seal does not fit any more. The
                    // error is still the one about the group, which is therefore looked up before
                    // any seal is opened.
                    ValueMap body = t.postBody(1, newToken());
                    body.set("group", "nope");
                    return t.packet(1, body);
                },
                "format", "Unknown group", true},
        Refusal{"WrongEpoch",
                [](auto& t) {
                    ValueMap body = t.postBody(1, newToken());
                    body.set("epoch", 1);
                    return t.packet(1, body);
                },
                "format", "Unauthorized group frame", true},
        Refusal{"SignedByAnother", [](auto& t) { return t.packet(2, t.postBody(1, newToken())); }, "format",
                "Unauthorized group frame", true},
        Refusal{"UnknownKind",
                [](auto& t) {
                    ValueMap body = t.postBody(1, newToken());
                    body.set("kind", "bogus");
                    return t.packet(1, body);
                },
                "format", "Unknown group frame", true},
        Refusal{"MessageOfAnotherAuthor",
                [](auto& t) {
                    ValueMap body = t.postBody(1, newToken());
                    // The body says d1 is the author, but the message id begins with another
                    // public id. The two must agree, or a member could post under an id belonging
                    // to someone else.
                    body.set("message", std::string(64, 'f') + ":" + newToken());
                    return t.packet(1, body);
                },
                "format", "Unbound group message", true},
        Refusal{"TargetOutsideTheRoster", [](auto& t) { return t.packet(1, t.postBody(1, newToken(), "hi", "zz")); },
                "format", "Member has not joined", true},
        Refusal{"SequenceZero", [](auto& t) { return t.packet(1, t.postBody(0, newToken())); }, "format",
                "Invalid group sequence", true},
        Refusal{"TextOf2049Bytes", [](auto& t) { return t.packet(1, t.postBody(1, newToken(), std::string(2049, 'x'))); },
                "format", "Invalid group content", true},
        Refusal{"ReceiptWithUnknownStatus",
                [](auto& t) {
                    // Message and parcel fit each other here, so the unknown status is the only
                    // thing wrong with this receipt.
                    const std::string message = t.publicId(0) + ":" + newToken();
                    return t.packet(1, t.receiptBody(message, t.groupId + ":" + message + ":d1", "seen"));
                },
                "format", "Invalid group receipt", true},
        // A receipt's parcel names its own group, message and author: else
        // one member's receipt would take another's parcel off the queue.
        Refusal{"ReceiptForAnotherAuthorsParcel",
                [](auto& t) {
                    const std::string message = t.publicId(0) + ":" + newToken();
                    return t.packet(1, t.receiptBody(message, t.groupId + ":" + message + ":d2"));
                },
                "format", "Invalid group receipt", true},
        Refusal{"ReceiptForAnotherMessagesParcel",
                [](auto& t) {
                    const std::string message = t.publicId(0) + ":" + newToken();
                    // The second token differs from the first, so the parcel belongs to another
                    // message than the one named, though group and author are right.
                    return t.packet(1, t.receiptBody(message, t.groupId + ":" + t.publicId(0) + ":" + newToken() + ":d1"));
                },
                "format", "Invalid group receipt", true},
        Refusal{"ReceiptForAnotherGroupsParcel",
                [](auto& t) {
                    const std::string message = t.publicId(0) + ":" + newToken();
                    return t.packet(1, t.receiptBody(message, "other:" + message + ":d1"));
                },
                "format", "Invalid group receipt", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The block is checked ahead of the rate bookkeeping, so a blocked member's packets take up no
// stamps, unlike most refusals in the table above.
TEST_F(GroupReceiveTest, ABlockedSenderIsRefusedBeforeItsStamp) {
    network.device(0).blocked.insert("d1");
    test::expectTaskError<StateError>(receive(0, 1, packet(1, postBody(1, newToken()))), "Blocked group member");
    EXPECT_TRUE(network.engine(0).state().authorRateTimes["d1"].empty());
}

TEST_F(GroupReceiveTest, TheTunnelTakesOnlyTextFromItsSenderToThisDevice) {
    GroupReceiveRoute route;
    route.tunnelAdmission = [] { return true; };
    ValueMap body = postBody(1, newToken());
    // The admission still says yes here, so the refusal comes from the kind alone.
    body.set("kind", "membership");
    test::expectTaskError<FormatError>(receive(0, 1, packet(1, body), route), "Non-text scoped group parcel");
    // Now the packet is an ordinary post and only the admission says no. That gives a
    // cancellation, a different error class from the one for a wrong kind.
    route.tunnelAdmission = [] { return false; };
    test::expectTaskError<GroupAdmissionCancelled>(receive(0, 1, packet(1, postBody(1, newToken())), route),
                                                   "GroupAdmissionCancelled");
}

TEST_F(GroupReceiveTest, TheSameParcelTwiceIsStoredAndToldOnce) {
    const Bytes bytes = packet(1, postBody(1, newToken()));
    runTask(receive(0, 1, bytes));
    // Taken after the first reception, so the test asks only that the repeat adds no further
    // notice.
    const int told = network.device(0).messagesTold;
    runTask(receive(0, 1, bytes));
    EXPECT_EQ(network.device(0).messagesTold, told);
    std::size_t stored = 0;
    // Counts by author, because the group may already hold messages that do not come from d1.
    for (const auto& entry : group(0)->messages) stored += entry->get("author") == Value("d1") ? 1 : 0;
    EXPECT_EQ(stored, 1U);
    EXPECT_EQ(network.engine(0).state().tables.receipts.size(), 1U);
}

// The author sends a post again when its receipt got lost: the repeat is
// answered with the very receipt remembered for the parcel, queued again
// after its first copy had left the queue. The first copy's commit is synced
// (its receipt tells the author the post is kept); the repeat's, which only
// queues what is kept again, leaves its sync to the next.
TEST_F(GroupReceiveTest, ARepeatedParcelIsAnsweredWithItsRememberedReceipt) {
    const Bytes bytes = packet(1, postBody(1, newToken()));
    auto& store = *network.device(0).store;
    runTask(receive(0, 1, bytes));
    EXPECT_FALSE(store.lastCommitLeftSync());
    auto& tables = network.engine(0).state().tables;
    ASSERT_EQ(tables.receipts.size(), 1U);
    // Copied before the repeat, so the later comparisons show that the same packet is queued
    // again. A newly made receipt would differ.
    const Value remembered = tables.receipts.begin()->second->get("packet");
    // Looks at the table through a reference, so each call counts the queue as it is at that
    // moment.
    const auto queued = [&tables, &remembered] {
        std::size_t count = 0;
        for (const auto& [id, entry] : tables.queue) count += entry->get("packet") == remembered ? 1 : 0;
        return count;
    };
    ASSERT_EQ(queued(), 1U);
    // Emptying the queue stands in for the first receipt having left. Otherwise the count of one
    // at the end could be the first copy still waiting.
    std::function<QCoro::Task<void>()> sent = [&tables]() -> QCoro::Task<void> {
        tables.queue.clear();
        co_return;
    };
    runTask(network.engine(0).change(std::move(sent)));
    ASSERT_EQ(queued(), 0U);
    // The commit count has to rise, or the sync answer below would still describe an earlier
    // commit.
    const std::size_t commits = store.commits();
    runTask(receive(0, 1, bytes));
    EXPECT_EQ(queued(), 1U);
    ASSERT_GT(store.commits(), commits);
    EXPECT_TRUE(store.lastCommitLeftSync());
    EXPECT_EQ(tables.receipts.size(), 1U);
    EXPECT_EQ(tables.receipts.begin()->second->get("packet"), remembered);
}

// Which first receptions sync their commit: what this device keeps as its
// own (a post for it, a receipt that moves an own post's status) is synced;
// what it only carries on (a parcel for another member, a receipt of
// another author's post) leaves its sync to the next commit, since the
// author keeps every parcel until its target's receipt.
struct ReceptionSync {
    // One kind of first reception, with the packet that causes it and whether its commit is
    // expected to leave the sync to a later one.
    const char* name;
    std::function<Bytes(GroupReceiveTest&)> make;
    bool leavesSync;
};

class GroupReceptionSync : public GroupReceiveTest, public ::testing::WithParamInterface<ReceptionSync> {
public:
    using GroupReceiveTest::packet;
    using GroupReceiveTest::post;
    using GroupReceiveTest::postBody;
    using GroupReceiveTest::receiptBody;
};

TEST_P(GroupReceptionSync, OnlyWhatTheDeviceKeepsAsItsOwnIsSynced) {
    const Bytes bytes = GetParam().make(*this);
    auto& store = *network.device(0).store;
    // Read after the packet is built, since building may itself post and commit. The check that it
    // rises ties the sync answer to this reception.
    const std::size_t commits = store.commits();
    runTask(receive(0, 1, bytes));
    ASSERT_GT(store.commits(), commits);
    EXPECT_EQ(store.lastCommitLeftSync(), GetParam().leavesSync);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GroupReceptionSync,
    ::testing::Values(
        ReceptionSync{"APostForThisDevice", [](auto& t) { return t.packet(1, t.postBody(1, newToken())); }, false},
        ReceptionSync{"AParcelCarriedForAnotherMember",
                      [](auto& t) { return t.packet(1, t.postBody(1, newToken(), "for two", "d2")); }, true},
        ReceptionSync{"AReceiptOfAnOwnPost",
                      [](auto& t) {
                          // A real post of device 0 must exist first: only then does the receipt
                          // move the status of something the device keeps. Its token alone would
                          // not do.
                          const std::string message = runTask(t.post(0, "hello"), test::GroupNetworkFixture::kLimit);
                          return t.packet(1, t.receiptBody(message, t.groupId + ":" + message + ":d1"));
                      },
                      false},
        ReceptionSync{"AReceiptCarriedForAnotherAuthor",
                      [](auto& t) {
                          const std::string message = t.publicId(2) + ":" + newToken();
                          ValueMap body = t.receiptBody(message, t.groupId + ":" + message + ":d1");
                          // The receipt builder addresses device 0, so the target is set to the
                          // post's author d2. Device 0 then merely passes the receipt on.
                          body.set("target", "d2");
                          return t.packet(1, body);
                      },
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sequences that are used up or too old are passed over without an error; runTask would throw on a
// refusal. Of the four packets only those with 5 and 2000 are stored.
TEST_F(GroupReceiveTest, AnUsedSequenceIsNotStoredAgainButAnsweredForAHeldPost) {
    const std::string token = newToken();
    runTask(receive(0, 1, packet(1, postBody(5, token))));
    const auto messages = group(0)->messages.size();
    // A new token makes this a different message, so it is the repeated sequence that keeps it out
    // and not the message id.
    runTask(receive(0, 1, packet(1, postBody(5, newToken()))));
    EXPECT_EQ(group(0)->messages.size(), messages);
    // 1024 below the highest falls out of the window.
    runTask(receive(0, 1, packet(1, postBody(2000, newToken()))));
    // With 2000 as the highest, 2000 - 1024 = 976 is just outside the window. It was not used
    // before, but that can no longer be told, so it is treated like a used one.
    runTask(receive(0, 1, packet(1, postBody(976, newToken()))));
    EXPECT_EQ(group(0)->messages.size(), messages + 1);
}

TEST_F(GroupReceiveTest, AParcelForAnotherMemberIsCarriedUnchanged) {
    const Bytes bytes = packet(1, postBody(1, newToken(), "for two", "d2"));
    runTask(receive(0, 1, bytes));
    bool carried = false;
    for (const auto& [id, entry] : network.engine(0).state().tables.queue) {
        // Entries whose packet is not held as a map cannot be the carried parcel and are passed
        // over.
        const auto* packetMap = entry->get("packet").map();
        if (packetMap == nullptr) continue;
        // The queue holds the packet parsed, so it is written out again for the comparison. Equal
        // bytes mean that order and form of the fields survived, which the target needs to check
        // the author's signature.
        const std::string outer = toJsonText(Value(*packetMap));
        if (Bytes(outer.begin(), outer.end()) == bytes) carried = true;
    }
    EXPECT_TRUE(carried);
    // Carrying is not receiving: the text must not turn up among device 0's own messages.
    for (const auto& entry : group(0)->messages) EXPECT_NE(entry->get("text"), Value("for two"));
}

TEST_F(GroupReceiveTest, OneMembersParcelsToCarryKeepToItsShareNewestKept) {
    // A member sends parcels for another who is away, more than its share
    // of what this device carries: its oldest make way for its newest, and
    // the device's own post still goes.
    std::vector<std::string> parcels;
    for (int i = 0; i < 100; ++i) {
        const ValueMap body = postBody(i + 1, newToken(), "flood", "d2");
        // The queue is keyed by packet id, which for a post is the parcel id, so these ids can be
        // looked up there directly.
        parcels.push_back(*body.get("id").text());
        runTask(receive(0, 1, packet(1, body)));
        // Within the author's 30 posts a minute.
        if (i % 25 == 24) network.nowMs += 61'000;
    }
    auto& queue = network.engine(0).state().tables.queue;
    std::size_t carried = 0;
    // Counts only this group's parcels addressed to d2; receipts and other entries in the queue do
    // not belong to the share.
    for (const auto& [id, entry] : queue) carried += entry->get("group") == Value(groupId) && id.find(":d2") != std::string::npos;
    EXPECT_EQ(carried, GroupEngineState::kMaxCarriedPerAuthor);
    EXPECT_FALSE(queue.contains(parcels.front()));
    EXPECT_TRUE(queue.contains(parcels.back()));
    // This is the oldest parcel that must still be there. Were the share 40, it would be index 60,
    // the first of the newest 40.
    EXPECT_TRUE(queue.contains(parcels[100 - GroupEngineState::kMaxCarriedPerAuthor]));
    // The share limits what is carried for one author. If it blocked the device's own posts too,
    // this would throw.
    runTask(post(0, "mine"), kLimit);
}

TEST_F(GroupReceiveTest, ReceiptsRaiseStatusesAndNeverLowerThem) {
    // Settling brings delivered receipts from both peers, and device 1's read mark then raises its
    // status to read while d2 stays at delivered. This gives one status at each level.
    const std::string id = runTask(post(0, "hello"), kLimit);
    runTask(network.settle(), kLimit);
    runTask(network.engine(1).markRead(groupId, {}), kLimit);
    runTask(network.settle(), kLimit);
    GroupEntryMap own;
    for (const auto& entry : group(0)->messages) {
        if (entry->get("id") == Value(id)) own = entry;
    }
    ASSERT_TRUE(own);
    EXPECT_EQ(own->get("status").asMap().get("d1"), Value("read"));
    EXPECT_EQ(own->get("status").asMap().get("d2"), Value("delivered"));
    // A late delivered receipt with a fresh id, so it is not passed over as a repeat. It is valid
    // and accepted, but must not take d1 back from read to delivered.
    const ValueMap delivered{{"id", newToken()},  {"kind", "receipt"},  {"group", groupId},
                             {"epoch", group(0)->epoch()}, {"author", "d1"}, {"target", "d0"},
                             {"parcel", groupId + ":" + id + ":d1"}, {"message", id}, {"status", "delivered"}};
    runTask(receive(0, 1, packet(1, delivered)));
    // The messages are read from the group again, since the entry found earlier may be the state
    // before the receipt.
    for (const auto& entry : group(0)->messages) {
        if (entry->get("id") == Value(id)) EXPECT_EQ(entry->get("status").asMap().get("d1"), Value("read"));
    }
}

TEST_F(GroupReceiveTest, AnSosUpdateBeforeItsPostClosesThePostWhenItArrives) {
    const std::string sosToken = newToken();
    // The id is put together from a token chosen in advance, so the updates can refer to the post
    // before it exists. The post sent last uses the same token and so gets this id.
    const std::string sosId = publicId(1) + ":" + sosToken;
    // Builds a post body and replaces its seal with one over other content. The message id is
    // copied into that content and the context is the same as in postBody, so only the content
    // differs.
    const auto sealedBody = [this](std::int64_t sequence, const std::string& token, ValueMap content) {
        ValueMap body = postBody(sequence, token);
        const std::int64_t epoch = group(0)->epoch();
        content.set("message", body.get("message"));
        body.set("sealed", Value(SealedPayload::seal(*profile(0).identity, toJsonText(Value(content)),
                                                     groupPostContext(groupId, epoch, body.get("id").asText()))));
        return body;
    };
    // The updates carry sequences 2 and 3 and arrive before the post with 1. All three lie within
    // the replay window, so arriving out of order does not make the post too old.
    ValueMap first = sealedBody(2, newToken(),
                                ValueMap{{"text", "ok now"}, {"contentType", "text"},
                                         {"sosUpdate", Value(ValueMap{{"ref", sosId}, {"status", "resolved"}})}});
    ValueMap second = sealedBody(3, newToken(),
                                 ValueMap{{"text", "false"}, {"contentType", "text"},
                                          {"sosUpdate", Value(ValueMap{{"ref", sosId}, {"status", "falseAlarm"}})}});
    runTask(receive(0, 1, packet(1, first)));
    // Makes the second update later by the clock as well as by sequence, so there is no doubt
    // which came first.
    network.nowMs += 1000;
    runTask(receive(0, 1, packet(1, second)));
    runTask(receive(0, 1, packet(1, sealedBody(1, sosToken, ValueMap{{"text", "help"}, {"contentType", "text"}, {"sos", true}}))));
    for (const auto& entry : group(0)->messages) {
        // The first final status holds: resolved came before falseAlarm and must be the one the
        // post takes on when it arrives.
        if (entry->get("id") == Value(sosId)) EXPECT_EQ(entry->get("sosFinalStatus"), Value("resolved"));
    }
}

TEST_F(GroupReceiveTest, MarkReadAnswersOthersPostsOnly) {
    runTask(post(0, "mine"), kLimit);
    runTask(receive(0, 1, packet(1, postBody(1, newToken()))));
    auto& queue = network.engine(0).state().tables.queue;
    // Taken after both posts, so the parcels of the own post and the receipt of the received one
    // are already counted.
    const auto before = queue.size();
    runTask(network.engine(0).markRead(groupId, {}), kLimit);
    std::size_t read = 0;
    for (const auto& entry : group(0)->messages) read += entry->get("read").isTrue() ? 1 : 0;
    // The own post is not marked, so just one message is read, and the queue grows by one answer
    // to its author.
    EXPECT_EQ(read, 1U);
    EXPECT_EQ(queue.size(), before + 1);
    // An empty function above meant no condition; one that answers no cancels the marking.
    test::expectTaskError<GroupAdmissionCancelled>(network.engine(0).markRead(groupId, [] { return false; }),
                                                   "GroupAdmissionCancelled");
}

TEST_F(GroupReceiveTest, TheThirtyFirstPostOfAnAuthorInAMinuteIsRefused) {
    // All thirty arrive at the same clock time, with distinct sequences and tokens, so nothing but
    // their number can refuse the next one.
    for (int i = 1; i <= 30; ++i) runTask(receive(0, 1, packet(1, postBody(i, newToken()))));
    test::expectTaskError<StateError>(receive(0, 1, packet(1, postBody(31, newToken()))), "Group author rate exceeded");
    // Exactly 60,000 ms suffices to open the author's minute again.
    network.nowMs += 60'000;
    runTask(receive(0, 1, packet(1, postBody(32, newToken()))));
}

TEST_F(GroupReceiveTest, TheAuthorClaimsOfPastMinutesAreForgotten) {
    // A post a minute for an hour: only the claims of the last minute stay,
    // with their order.
    for (int i = 1; i <= 60; ++i) {
        runTask(receive(0, 1, packet(1, postBody(i, newToken()))));
        network.nowMs += 60'000;
    }
    runTask(receive(0, 1, packet(1, postBody(61, newToken()))));
    const auto& state = network.engine(0).state();
    // The last of the sixty came exactly 60,000 ms before this post and is already forgotten,
    // which leaves only the newest claim. The claims and their order must shrink together, or one
    // of them would grow without end.
    EXPECT_EQ(state.authorRateClaims.size(), 1U);
    EXPECT_EQ(state.authorRateClaimOrder.size(), 1U);
}

// The member record's keys, not the id a link claims, tell who delivered a
// packet: a peer calling itself "d1" with other keys is refused even with a
// genuine packet of "d1".
TEST_F(GroupReceiveTest, APacketDeliveredUnderAMembersIdWithOtherKeysIsRefused) {
    // Keeps the id d1 but takes the keys of device 2, who is a member too. Belonging to the group
    // is thus not enough; the keys must be those recorded for the claimed id.
    PeerProfile impostor = profile(1);
    impostor.identity = profile(2).identity;
    const auto before = group(0)->messages.size();
    test::expectTaskError<FormatError>(network.engine(0).receive(impostor, packet(1, postBody(1, newToken())), {}),
                                       "Unauthorized group frame");
    EXPECT_EQ(group(0)->messages.size(), before);
    // The same sequence 1 is accepted now, so the refused delivery did not use it up for the real
    // d1.
    runTask(receive(0, 1, packet(1, postBody(1, newToken()))));
    EXPECT_EQ(group(0)->messages.size(), before + 1);
}

// Every packet a sender delivers counts, refused ones too: the 121st in a
// minute is refused before anything reads it, and the next minute is open.
TEST_F(GroupReceiveTest, TheHundredAndTwentyFirstPacketOfASenderInAMinuteIsRefused) {
    for (int i = 0; i < 120; ++i) {
        ValueMap body = postBody(1, newToken());
        // The unknown group refuses each packet early, so the count of packets is reached without
        // touching the limit of 30 posts a minute.
        body.set("group", "nope");
        test::expectTaskError<FormatError>(receive(0, 1, packet(1, body)), "Unknown group");
    }
    const auto before = group(0)->messages.size();
    // This one would be a valid post. The error names the receive rate, which shows that the limit
    // comes before any look at the content.
    test::expectTaskError<StateError>(receive(0, 1, packet(1, postBody(1, newToken()))), "Member receive rate exceeded");
    EXPECT_EQ(group(0)->messages.size(), before);
    // Another sender keeps its own count.
    ValueMap other = postBody(1, newToken());
    other.set("group", "nope");
    test::expectTaskError<FormatError>(receive(0, 2, packet(2, other)), "Unknown group");
    network.nowMs += 60'000;
    runTask(receive(0, 1, packet(1, postBody(1, newToken()))));
    EXPECT_EQ(group(0)->messages.size(), before + 1);
}

// A member on the roster who has not joined (or has left) posts nothing.
TEST_F(GroupReceiveTest, APostOfAMemberWhoHasNotJoinedIsRefused) {
    // Edits the live group directly: d1 stays on the roster and only leaves the joined list, which
    // separates this case from a stranger's packet.
    PrivateGroup* live = network.engine(0).state().editGroup(groupId);
    ASSERT_NE(live, nullptr);
    std::erase(live->joined, std::string("d1"));
    const auto before = group(0)->messages.size();
    test::expectTaskError<FormatError>(receive(0, 1, packet(1, postBody(1, newToken()))), "Member has not joined");
    EXPECT_EQ(group(0)->messages.size(), before);
}

}  // namespace
}  // namespace ulvox::group_receive_cases
