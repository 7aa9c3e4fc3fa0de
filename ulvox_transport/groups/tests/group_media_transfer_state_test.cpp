// The group media transfer's works and journal: restoring rows, the serial
// save with its overall, per-owner and per-source budgets, eviction of
// receipt caches, saves outrun by a close, notices and creation stamps, the
// reload after a failed commit, and the replay of this device's own stops.
#include "ulvox_transport/groups/media/group_media_transfer_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"
#include "ulvox_transport/groups/tests/group_media_fixture.h"

namespace ulvox::group_media_state_cases {
namespace {

using namespace group_media_fixture;
using test::expectError;
using test::expectTaskError;
using Changes = GroupMediaTransferState::Changes;

// A parcel from any sender id, signed with zeros: the journal and its
// budgets never verify, so a row can name members of no group.
GroupMediaParcel rawParcel(const std::string& sender, const std::string& kind, std::size_t sealed = 28,
                           std::int64_t routeRevision = 1, const std::string& route = std::string(64, 'a'),
                           const std::string& postId = "post") {
    std::optional<std::string> acknowledged;
    if (kind == "ack") acknowledged = std::string(64, 'e');
    // An empty route argument means a header with no route at all, which the restore cases use
    // together with revision 0 to build an unbound row.
    std::optional<std::string> routed;
    if (!route.empty()) routed = route;
    ValueMap body = GroupMediaHeader(GroupMediaHeader::Fields{1, kGroup, 1, sender, sender + "-to", postId, kind,
                                                              acknowledged, routed, routeRevision})
                        .toMap();
    body.set(Value(std::int64_t{8}), Value(Bytes(32, 8)));
    body.set(Value(std::int64_t{9}), Value(Bytes(sealed, 9)));
    // The body is encoded on its own and carried as a byte string beside 64 zero bytes for the
    // signature. Parsing takes this, so such a parcel fits tests that check no signature; the
    // tests of local stops seal real ones.
    return GroupMediaParcel::parse(
        CanonicalCbor::encode(Value(ValueList{Value(CanonicalCbor::encode(Value(body))), Value(Bytes(64, 0))})));
}

GroupMediaWork workOf(GroupMediaParcel packet, GroupMediaWorkMode mode) {
    // The 0 is the creation time: a work leaves here unstamped, and save fills in the clock's
    // time. The empty set is for the members it was forwarded to.
    return GroupMediaWork{std::move(packet), kExpires, mode, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt,      std::nullopt, 0, {}};
}

// Distinct parcels of one sender: the post id tells them apart.
GroupMediaWork numbered(const std::string& sender, const std::string& kind, GroupMediaWorkMode mode, int n,
                        std::size_t sealed = 28) {
    // Equal arguments give the same parcel and so the same id, which makes a save a replacement.
    // Tests therefore keep their numbers apart, such as 0 to 509 for one set of rows and 1000 to
    // 1004 for another.
    return workOf(rawParcel(sender, kind, sealed, 1, std::string(64, 'a'), "post-" + std::to_string(n)), mode);
}

// Works on the state inside a GroupMediaTransfer whose own start is never called: started runs
// just the state's start, so the link, kick and report callbacks can stay empty. The usual order
// is to seed rows, call started, then save and compare memory with the journal through inMemory
// and inJournal.
class GroupMediaStateTest : public GroupMediaEngineTest {
protected:
    void SetUp() override {
        GroupMediaEngineTest::SetUp();
        journal = std::make_shared<test::InMemoryGroupMediaJournal>();
        files = std::make_shared<test::InMemoryGroupMediaFiles>();
    }

    GroupMediaTransferState& rebuild() {
        transfer.reset();
        transfer = std::make_unique<GroupMediaTransfer>(GroupMediaTransferInputs{
            std::shared_ptr<PrivateGroupEngine>(engine.get(), [](PrivateGroupEngine*) {}), files, journal, {},
            [](const GroupMediaHeader&) { return true; }, {}, {}, {}, {}});
        return transfer->state();
    }

    GroupMediaTransferState& started() {
        GroupMediaTransferState& state = rebuild();
        runTask(state.start());
        return state;
    }

    // Writes straight into the journal, past save and its budgets, so a test can begin with more
    // rows than save would accept. The state sees such a row when it next starts or reloads.
    void seed(const GroupMediaWork& work) { journal->seed(work.packet.id(), work.toJson()); }

    static Changes one(const GroupMediaWork& work) {
        Changes changes;
        changes.assign(work.packet.id(), work);
        return changes;
    }

    // The works in memory as the journal would write them.
    std::vector<std::pair<std::string, std::string>> inMemory(const GroupMediaTransferState& state) const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [id, work] : state.works()) out.emplace_back(id, work->toJson());
        return out;
    }
    std::vector<std::pair<std::string, std::string>> inJournal() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& id : journal->ids()) {
            if (!transfer->state().unreadableWorks().contains(id)) out.emplace_back(id, *journal->row(id));
        }
        return out;
    }

    std::shared_ptr<test::InMemoryGroupMediaJournal> journal;
    std::shared_ptr<test::InMemoryGroupMediaFiles> files;
    std::unique_ptr<GroupMediaTransfer> transfer;
};

TEST_F(GroupMediaStateTest, RestoresOnlyTheRowsThisVersionWrote) {
    const GroupMediaWork base = workOf(rawParcel("bob", "block"), GroupMediaWorkMode::relay);
    const std::string id = base.packet.id();
    // Each change starts from a fresh copy of a valid row, so what a case alters is what decides
    // it. The id belongs to the packet and still matches when other keys change.
    const ValueMap written = parseJson(base.toJson()).asMap();
    const auto with = [&](const std::function<void(ValueMap&)>& change) {
        ValueMap row = written;
        change(row);
        return toJsonText(Value(row));
    };
    const ValueList sixteen(16, Value(std::string(128, 'm')));
    // Seventeen copies of one id would collapse to a single member in a set. That the row is
    // refused shows the limit is counted on the list as written.
    const ValueList seventeen(17, Value("m"));
    // A null error means the row must restore; otherwise restore must throw FormatError with that
    // text. Some cases sit on both sides of a limit: 16 and 17 entries, 128 and 129 characters,
    // packet pairs 0 and 24 against 0 and 25.
    const struct {
        const char* name;
        std::string id;
        std::string text;
        const char* error;
    } cases[] = {
        {"as written", id, base.toJson(), nullptr},
        {"(a) not JSON", id, "{", "Invalid group media work"},
        {"(a) version 2", id, with([](ValueMap& r) { r.set("v", 2); }), "Invalid group media work"},
        {"(b) packet as text", id, with([](ValueMap& r) { r.set("packet", "p"); }), "Invalid group media work"},
        {"(b) expiry as text", id, with([](ValueMap& r) { r.set("expiry", "1"); }), "Invalid group media work"},
        {"(b) no created", id, with([](ValueMap& r) { r.erase("created"); }), "Invalid group media work"},
        {"(c) mode sent", id, with([](ValueMap& r) { r.set("mode", "sent"); }), "Invalid group media work"},
        {"(c) mode noticeDone", id, with([](ValueMap& r) { r.set("mode", "noticeDone"); }), nullptr},
        {"(d) via as a number", id, with([](ValueMap& r) { r.set("via", 3); }), "Invalid group media work"},
        {"(d) child null", id, with([](ValueMap& r) { r.set("child", Value()); }), nullptr},
        {"(d) offset as text", id, with([](ValueMap& r) { r.set("offset", "0"); }), "Invalid group media work"},
        {"(e) reply as a list", id, with([](ValueMap& r) { r.set("reply", Value(ValueList{})); }), "Invalid group media work"},
        {"(f) 16 of 128", id, with([&](ValueMap& r) { r.set("forwarded", Value(sixteen)); }), nullptr},
        {"(f) 17 entries", id, with([&](ValueMap& r) { r.set("forwarded", Value(seventeen)); }), "Invalid group media work"},
        {"(f) 129 characters", id,
         with([](ValueMap& r) { r.set("forwarded", Value(ValueList{Value(std::string(129, 'm'))})); }),
         "Invalid group media work"},
        {"(g) other format", id, with([](ValueMap& r) { r.set("packet", Value(ValueMap{{"format", "x"}})); }),
         "Invalid saved group media parcel"},
        {"(h) not the row's digest", std::string(64, '0'), base.toJson(), "Unbound group media work"},
        {"(h) no route", rawParcel("bob", "block", 28, 0, std::string()).id(),
         workOf(rawParcel("bob", "block", 28, 0, std::string()), GroupMediaWorkMode::relay).toJson(),
         "Unbound group media work"},
        {"(i) 0 and 24", id, with([](ValueMap& r) { r.set("opusPackets", Value(ValueList{Value(0), Value(24)})); }), nullptr},
        {"(i) 0 and 25", id, with([](ValueMap& r) { r.set("opusPackets", Value(ValueList{Value(0), Value(25)})); }),
         "Invalid saved group Opus packets"},
        {"(i) 0 and 0", id, with([](ValueMap& r) { r.set("opusPackets", Value(ValueList{Value(0), Value(0)})); }),
         "Invalid saved group Opus packets"},
        {"(i) -1 and 3", id, with([](ValueMap& r) { r.set("opusPackets", Value(ValueList{Value(-1), Value(3)})); }),
         "Invalid saved group Opus packets"},
        {"(i) past the last packet", id,
         with([](ValueMap& r) { r.set("opusPackets", Value(ValueList{Value(520), Value(10)})); }),
         "Invalid saved group Opus packets"},
        {"(i) three numbers", id,
         with([](ValueMap& r) { r.set("opusPackets", Value(ValueList{Value(0), Value(1), Value(2)})); }),
         "Invalid saved group Opus packets"},
        {"(i) beside an offset", id,
         with([](ValueMap& r) {
             // An offset of 0 still counts as an offset. The pair 0 and 2 would be in range by
             // itself, so having both is what gets the row refused.
             r.set("offset", 0);
             r.set("opusPackets", Value(ValueList{Value(0), Value(2)}));
         }),
         "Invalid saved group Opus packets"},
        {"(j) reply that does not read", id,
         with([](ValueMap& r) { r.set("reply", Value(ValueMap{{"format", "groupMedia"}, {"packet", "*"}})); }),
         "Invalid saved group media parcel"},
        {"(j) reply that reads", id,
         with([&](ValueMap& r) { r.set("reply", Value(rawParcel("alice", "inventory").toRecord())); }), nullptr},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        if (entry.error == nullptr) {
            EXPECT_NO_THROW(GroupMediaWork::restore(entry.id, entry.text));
        } else {
            expectError<FormatError>([&] { GroupMediaWork::restore(entry.id, entry.text); }, entry.error);
        }
    }
    // What restores writes the same row again.
    EXPECT_EQ(GroupMediaWork::restore(id, base.toJson()).toJson(), base.toJson());
    // A query with Opus packets.
    const GroupMediaWork query = workOf(rawParcel("bob", "query"), GroupMediaWorkMode::query);
    // The same pair 0 and 2 is put on a query. As it is in range, the refusal comes from the work
    // being a query.
    ValueMap queryRow = parseJson(query.toJson()).asMap();
    queryRow.set("opusPackets", Value(ValueList{Value(0), Value(2)}));
    expectError<FormatError>([&] { GroupMediaWork::restore(query.packet.id(), toJsonText(Value(queryRow))); },
                             "Invalid saved group Opus packets");
}

TEST_F(GroupMediaStateTest, AnUnreadableRowStaysAndBlocksItsId) {
    const GroupMediaWork work = workOf(rawParcel("bob", "block"), GroupMediaWorkMode::relay);
    journal->seed(work.packet.id(), "{\"v\":2}");
    GroupMediaTransferState& state = started();
    EXPECT_TRUE(state.works().empty());
    ASSERT_EQ(state.unreadableWorks().size(), 1U);
    // Saving would overwrite a row this code cannot read, so the id is refused and the text stays
    // as it was.
    expectTaskError<StateError>(state.save(one(work)), "Stored group media needs an update");
    EXPECT_EQ(*journal->row(work.packet.id()), "{\"v\":2}");
}

// The counts in the table are the first refused. One more is seeded, so removing one row leaves
// 513, still refused, and removing two leaves 512, which passes; for blocks the steps are 386, 385
// and 384. The block case stays below 512, so it can only meet the limit for blocks.
TEST_F(GroupMediaStateTest, QueuedWorkIsBoundedOverall) {
    const struct {
        const char* name;
        const char* kind;
        int count;
    } cases[] = {{"513 queued", "query", 513}, {"385 queued blocks", "block", 385}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        journal = std::make_shared<test::InMemoryGroupMediaJournal>();
        // Each from a source of its own, so no source is over its share.
        for (int i = 0; i < entry.count + 1; ++i) {
            seed(numbered("m" + std::to_string(i), entry.kind, GroupMediaWorkMode::query, i));
        }
        GroupMediaTransferState& state = started();
        ASSERT_EQ(state.pending(), static_cast<std::size_t>(entry.count + 1));
        // Even a save that only removes is refused while too many stay queued.
        const std::string first = state.works().begin()->first;
        expectTaskError<StateError>(state.save({}, {first}), "Group media storage busy");
        const std::string second = std::next(state.works().begin())->first;
        runTask(state.save({}, {first, second}));
        EXPECT_EQ(state.pending(), static_cast<std::size_t>(entry.count - 1));
    }
}

TEST_F(GroupMediaStateTest, EachSourceHasEightBlocksAndThirtyTwoOtherWorks) {
    const struct {
        const char* name;
        const char* kind;
        int allowed;
    } cases[] = {{"blocks", "block", 8}, {"other works", "query", 32}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        journal = std::make_shared<test::InMemoryGroupMediaJournal>();
        GroupMediaTransferState& state = started();
        for (int i = 0; i < entry.allowed; ++i) {
            runTask(state.save(one(numbered("dave", entry.kind, GroupMediaWorkMode::send, i))));
        }
        // Number 99 is a new parcel: the ninth block or the thirty-third other work from dave. The
        // earlier saves went in one by one, so the limit itself is still accepted.
        expectTaskError<StateError>(state.save(one(numbered("dave", entry.kind, GroupMediaWorkMode::send, 99))),
                                    "Group media sender busy");
        // Through another neighbour it is another source.
        GroupMediaWork relayed = numbered("dave", entry.kind, GroupMediaWorkMode::relay, 98);
        // The sender stays dave, who is already at his limit, but via names another neighbour, so
        // the save passes: the share is counted by the two together.
        relayed.via = "erin";
        runTask(state.save(one(relayed)));
    }
}

TEST_F(GroupMediaStateTest, AnOwnerOverItsBudgetMayShrinkButNotGrow) {
    // 600 rows are over the 512 an owner may keep. Works in noticeDone are not counted as queued;
    // otherwise 600 would also trip the overall limit and even the removal below would fail.
    for (int i = 0; i < 600; ++i) seed(numbered("frank", "stop", GroupMediaWorkMode::noticeDone, i));
    GroupMediaTransferState& state = started();
    ASSERT_EQ(state.works().size(), 600U);
    const std::string first = state.works().begin()->first;
    runTask(state.save({}, {first}));
    // Replacing one keeps the count.
    GroupMediaWork replaced = *std::next(state.works().begin())->second;
    replaced.expiry += 1;
    runTask(state.save(one(replaced)));
    // One more work would raise the owner from 599 to 600, so it is refused, though 600 were there
    // at the start. What counts is the change against the present total.
    expectTaskError<StateError>(state.save(one(numbered("frank", "stop", GroupMediaWorkMode::noticeDone, 700))),
                                "Group media sender storage busy");
    EXPECT_EQ(state.works().size(), 599U);
    EXPECT_EQ(inMemory(state), inJournal());
}

// The budgets a save keeps for the next are read again once a roster
// changed: a member's works count under its signing key only while the
// group holds it, and then as the member's own id.
TEST_F(GroupMediaStateTest, BudgetsKeptBetweenSavesFollowTheRoster) {
    // Bob's signing key as text also serves as a sender id below. While he is in the group his
    // works count under that key, so 300 and 300 make one owner with 600.
    const std::string key = GroupEngineBed::bobProfile().identity->get("signing").asText();
    for (int i = 0; i < 300; ++i) seed(numbered("bob", "stop", GroupMediaWorkMode::noticeDone, i));
    for (int i = 0; i < 300; ++i) seed(numbered(key, "stop", GroupMediaWorkMode::noticeDone, 1000 + i));
    GroupMediaTransferState& state = started();
    ASSERT_EQ(state.works().size(), 600U);
    // Down to 599 and still over 512, so the next work from bob is refused; counted apart, neither
    // half would be near the limit.
    runTask(state.save({}, {state.works().begin()->first}));
    expectTaskError<StateError>(state.save(one(numbered("bob", "stop", GroupMediaWorkMode::noticeDone, 700))),
                                "Group media sender storage busy");

    std::function<QCoro::Task<void>()> removing = [this]() -> QCoro::Task<void> {
        PrivateGroup* group = engine->state().editGroup(kGroup);
        // The new roster names Alice and Carol, which takes Bob out. With his key no longer held
        // by the group, the two halves become two owners of about 300.
        engine->membership().membership(*group, {GroupEngineBed::aliceProfile(), carolProfile()}, {});
        co_return;
    };
    runTask(engine->change(std::move(removing)));
    std::string bobs;
    for (const auto& [id, work] : state.works()) {
        if (work->packet.header().fields().sender == "bob") bobs = id;
    }
    // Taken off the member's own id now, and the key's 300 stay apart.
    runTask(state.save({}, {bobs}));
    // The id bob now has about 299 works of its own, so two more pass. The total goes from 598 to
    // 600, which no single owner holds.
    runTask(state.save(one(numbered("bob", "stop", GroupMediaWorkMode::noticeDone, 700))));
    runTask(state.save(one(numbered("bob", "stop", GroupMediaWorkMode::noticeDone, 701))));
    EXPECT_EQ(state.works().size(), 600U);
    EXPECT_EQ(inMemory(state), inJournal());
}

TEST_F(GroupMediaStateTest, ReceiptCachesOfAFullOwnerAreEvictedInOrder) {
    std::vector<std::string> caches;
    for (int i = 0; i < 5; ++i) {
        // A receipt cache is an ack in mode inbound. The five are seeded with 510 stops, 515 in
        // all, so three must go to reach 512.
        const GroupMediaWork cache = numbered("gina", "ack", GroupMediaWorkMode::inbound, 1000 + i);
        caches.push_back(cache.packet.id());
        seed(cache);
    }
    for (int i = 0; i < 510; ++i) seed(numbered("gina", "stop", GroupMediaWorkMode::noticeDone, i));
    GroupMediaTransferState& state = started();
    ASSERT_EQ(state.works().size(), 515U);
    // A save naming one cache keeps it and evicts the others first, in order.
    GroupMediaWork named = **state.works().find(caches[0]);
    // Changing the expiry alone keeps the id, so the save adds no work yet still has to bring the
    // owner down to 512. Cache 0 is passed over because the save names it; caches 1, 2 and 3 go,
    // and cache 4 stays because the budget is met by then.
    named.expiry += 1;
    runTask(state.save(one(named)));
    EXPECT_TRUE(state.works().contains(caches[0]));
    EXPECT_FALSE(state.works().contains(caches[1]));
    EXPECT_FALSE(state.works().contains(caches[2]));
    EXPECT_FALSE(state.works().contains(caches[3]));
    EXPECT_TRUE(state.works().contains(caches[4]));
    EXPECT_EQ(state.works().size(), 512U);
    EXPECT_EQ(inMemory(state), inJournal());
}

TEST_F(GroupMediaStateTest, ATotalOverNineMebibytesMayOnlyShrink) {
    // 20 owners of 58 works of about 8.3 KB: over 9 MiB in all, each owner within its budget.
    for (int owner = 0; owner < 20; ++owner) {
        // 20 times 58 is 1160 works, and at 8192 sealed bytes that is 9502720, just above 9 MiB or
        // 9437184. Mode inbound keeps them from counting as queued; 1160 queued blocks would be
        // refused for another reason with the same error text.
        for (int i = 0; i < 58; ++i) {
            seed(numbered("o" + std::to_string(owner), "block", GroupMediaWorkMode::inbound, i, 8192));
        }
    }
    GroupMediaTransferState& state = started();
    std::size_t total = 0;
    for (const auto& [id, work] : state.works()) total += work->bytes();
    ASSERT_GT(total, std::size_t{9} << 20);
    // One work fewer is still over 9 MiB, so this shows that a save which lowers the total passes.
    runTask(state.save({}, {state.works().begin()->first}));
    expectTaskError<StateError>(state.save(one(numbered("newcomer", "stop", GroupMediaWorkMode::noticeDone, 1))),
                                "Group media storage busy");
}

TEST_F(GroupMediaStateTest, ASaveCalledBeforeACloseIsCancelled) {
    GroupMediaTransferState& state = started();
    // Both tasks are held and awaited only after beginClose, so the close comes between the calls
    // and their commits. The first has no save ahead of it, the second comes behind it, and both
    // must end the same way.
    auto first = state.save(one(numbered("hugo", "stop", GroupMediaWorkMode::noticeDone, 1)));
    auto second = state.save(one(numbered("hugo", "stop", GroupMediaWorkMode::noticeDone, 2)));
    state.beginClose();
    expectTaskError<GroupAdmissionCancelled>(std::move(first), "GroupAdmissionCancelled");
    expectTaskError<GroupAdmissionCancelled>(std::move(second), "GroupAdmissionCancelled");
    EXPECT_EQ(journal->size(), 0U);
    expectTaskError<GroupAdmissionCancelled>(state.save(one(numbered("hugo", "stop", GroupMediaWorkMode::noticeDone, 3))),
                                             "GroupAdmissionCancelled");
}

TEST_F(GroupMediaStateTest, NoticesKeepEveryForwardedMemberAndCreatedIsStampedOnce) {
    GroupMediaTransferState& state = started();
    GroupMediaWork notice = numbered("ivan", "stop", GroupMediaWorkMode::notice, 1);
    // The two saves name one member each. The record ends with both, because save adds to the
    // forwarded members already stored instead of replacing them.
    notice.forwarded = {"bob"};
    const std::string id = notice.packet.id();
    bed.nowMs = 1'100'000;
    runTask(state.save(one(notice)));
    notice.forwarded = {"carol"};
    notice.mode = GroupMediaWorkMode::noticeDone;
    bed.nowMs = 1'200'000;
    runTask(state.save(one(notice)));
    const auto& saved = **state.works().find(id);
    EXPECT_EQ(saved.forwarded, (std::set<std::string>{"bob", "carol"}));
    // The second save came with created 0 again: it takes the new time, as
    // a record with no time does; one saved with its time keeps it.
    EXPECT_EQ(saved.created, 1'200'000);
    GroupMediaWork kept = saved;
    bed.nowMs = 1'300'000;
    runTask(state.save(one(kept)));
    EXPECT_EQ((*state.works().find(id))->created, 1'200'000);
    EXPECT_EQ(GroupMediaWork::restore(id, *journal->row(id)).created, 1'200'000);
}

TEST_F(GroupMediaStateTest, AFailedCommitReloadsSoMemoryEqualsTheJournal) {
    const GroupMediaWork first = numbered("jane", "stop", GroupMediaWorkMode::noticeDone, 1);
    const GroupMediaWork second = numbered("jane", "stop", GroupMediaWorkMode::noticeDone, 2);
    const GroupMediaWork third = numbered("jane", "stop", GroupMediaWorkMode::noticeDone, 3);
    GroupMediaTransferState& state = started();
    runTask(state.save(one(first)));
    // A row written behind the transfer's back comes in with the reload.
    journal->seed(third.packet.id(), third.toJson());
    // The batch has three writes: two works added and one removed. A failing commit refuses it as
    // a whole; refuseAfterWrites set to 1 stops it after a write has been made, so a partial batch
    // must not show afterwards.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void(QCoro::Task<void>)> expect;
    } failures[] = {
        {"commit fails", [&] { journal->commitFailure = "disk full"; },
         [](QCoro::Task<void> task) { expectTaskError<StateError>(std::move(task), "disk full"); }},
        {"refused between two writes", [&] { journal->refuseAfterWrites = 1; },
         [](QCoro::Task<void> task) {
             expectTaskError<GroupAdmissionCancelled>(std::move(task), "GroupAdmissionCancelled");
         }},
    };
    for (const auto& entry : failures) {
        SCOPED_TRACE(entry.name);
        entry.arrange();
        Changes changes = one(second);
        changes.assign(numbered("jane", "stop", GroupMediaWorkMode::noticeDone, 4).packet.id(),
                       numbered("jane", "stop", GroupMediaWorkMode::noticeDone, 4));
        entry.expect(state.save(std::move(changes), {first.packet.id()}));
        journal->commitFailure.reset();
        journal->refuseAfterWrites.reset();
        EXPECT_FALSE(state.restoring());
        EXPECT_EQ(inMemory(state), inJournal());
        EXPECT_TRUE(state.works().contains(first.packet.id()));
        // The third row was never saved through the state, so finding it in the first round shows
        // that memory is read again from the journal, not rolled back from a copy.
        EXPECT_TRUE(state.works().contains(third.packet.id()));
        EXPECT_FALSE(state.works().contains(second.packet.id()));
    }
}

TEST_F(GroupMediaStateTest, LocalStopsAreReplayedOnce) {
    // Alice stops her own delivery to Bob, and her reception of Bob's post.
    const auto ownStop = engine->mediaStopScope(header("alice", "bob", small, "stop"));
    const auto receptionStop = engine->mediaStopScope(header("alice", "bob", bobs, "stop"));
    ASSERT_TRUE(ownStop && receptionStop);
    // The payload is the CBOR list [1]. One stop is seeded as notice and the other as noticeDone,
    // and the replay has to apply both whichever mode they are in.
    seed(workOf(ownStop->seal(Bytes{0x81, 0x01}), GroupMediaWorkMode::notice));
    seed(workOf(receptionStop->seal(Bytes{0x81, 0x01}), GroupMediaWorkMode::noticeDone));
    GroupMediaTransferState& state = started();
    // The stop of Alice's delivery marks Bob's status as failed and sets attachmentStopRequested;
    // the stop of her reception reaches the files as one cancelReceiving.
    EXPECT_EQ(statusOf(small, "bob"), "failed");
    EXPECT_TRUE(post(small).get("attachmentStopRequested").isTrue());
    EXPECT_EQ(files->calls, std::vector<std::string>{std::string("cancelReceiving ") + kGroup + "|" + bobs});
    EXPECT_EQ(state.appliedLocalStops.size(), 2U);
    // Counted after the start, so running the replay again must add neither a file call nor a
    // commit; appliedLocalStops already holds both stops.
    const std::size_t commits = bed.store->commits();
    runTask(state.restoreLocalStops());
    EXPECT_EQ(files->calls.size(), 1U);
    EXPECT_EQ(bed.store->commits(), commits);
    // Stopped jobs are known from the stops whose signatures hold.
    EXPECT_EQ(state.stoppedJobs.size(), 2U);
    EXPECT_TRUE(transfer->dataCancelled(header("bob", "alice", bobs, "block")));
    EXPECT_TRUE(transfer->dataCancelled(header("alice", "bob", small, "block")));
    EXPECT_FALSE(transfer->dataCancelled(header("alice", "carol", small, "block")));
}

TEST_F(GroupMediaStateTest, ALocalStopSignedByAnotherKeyEndsTheStart) {
    PeerProfile impostor = GroupEngineBed::aliceProfile();
    // The profile keeps Alice's id but has Carol's public keys, and Carol's identity seals. The
    // header then claims alice under a signature that Alice's real key does not match.
    impostor.identity = carol().publicKeys();
    const GroupMediaHeader::Fields f = header("alice", "bob", small, "stop").fields();
    const GroupMediaParcel forged = GroupMediaParcel::seal(
        impostor, GroupEngineBed::bobProfile(), carol(),
        GroupMediaSealFields{f.groupId, f.epoch, f.postId, f.kind, f.acknowledged, f.route, f.routeRevision},
        Bytes{0x81, 0x01});
    seed(workOf(forged, GroupMediaWorkMode::notice));
    GroupMediaTransferState& state = rebuild();
    expectTaskError<FormatError>(state.start(), "Invalid local stop intent");
    // A failed start leaves restoring set, and while it is set a save is cancelled. The forged
    // stop also leaves Bob's status pending.
    EXPECT_TRUE(state.restoring());
    expectTaskError<GroupAdmissionCancelled>(state.save(one(numbered("kim", "stop", GroupMediaWorkMode::noticeDone, 1))),
                                             "GroupAdmissionCancelled");
    EXPECT_EQ(statusOf(small, "bob"), "pending");
}

TEST_F(GroupMediaStateTest, PruningDropsMemoryWhoseWorksAreGone) {
    GroupMediaTransferState& state = started();
    // The query's route is 64 times the letter a, the same as in job-kept below; job-gone names a
    // route that no work has.
    const GroupMediaWork query = workOf(rawParcel("alice", "query"), GroupMediaWorkMode::query);
    runTask(state.save(one(query)));
    state.sourceRoutes["job-kept"] = GroupMediaSourceRoute{std::string(64, 'a'), std::nullopt, 0, std::nullopt};
    state.sourceRoutes["job-gone"] = GroupMediaSourceRoute{std::string(64, 'b'), std::nullopt, 0, std::nullopt};
    state.stoppedJobs = {"no stop left"};
    state.appliedLocalStops = {"gone"};
    state.pruneMemory();
    EXPECT_EQ(state.sourceRoutes.size(), 1U);
    EXPECT_TRUE(state.sourceRoutes.contains("job-kept"));
    EXPECT_TRUE(state.stoppedJobs.empty());
    EXPECT_TRUE(state.appliedLocalStops.empty());
}

TEST_F(GroupMediaStateTest, ANewerProbeRetiresTheOlderOneAndItsReceiptCaches) {
    GroupMediaTransferState& state = started();
    // Both probes are for the same post and recipient; the newer has route revision 2 against 1
    // and a route of its own. Saving it removes the older from memory and from the journal.
    const GroupMediaWork older = workOf(rawParcel("alice", "query", 28, 1, std::string(64, '1')), GroupMediaWorkMode::query);
    const GroupMediaWork newer = workOf(rawParcel("alice", "query", 28, 2, std::string(64, '2')), GroupMediaWorkMode::query);
    runTask(state.save(one(older)));
    runTask(state.save(one(newer)));
    EXPECT_FALSE(state.works().contains(older.packet.id()));
    EXPECT_TRUE(state.works().contains(newer.packet.id()));
    EXPECT_EQ(journal->row(older.packet.id()), nullptr);
    // Saving the superseded probe again is refused.
    expectTaskError<GroupAdmissionCancelled>(state.save(one(older)), "GroupAdmissionCancelled");
}

}  // namespace
}  // namespace ulvox::group_media_state_cases
