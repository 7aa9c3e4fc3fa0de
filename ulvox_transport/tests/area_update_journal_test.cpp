// The journal of author updates: which update frames are kept, how they are
// linked to their original posts within the room each original has, the
// orphans' room, restoring in the order first kept, and the closed journal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/area_update_journal.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"
#include "ulvox_transport/tests/area_post_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Runs an AreaUpdateJournal over an in-memory store, with a clock and a lookup of originals that
// read the fixture's `now` and `originals`, so a test moves time or adds and removes an original
// by changing those members. Frames are built and signed by `update`, handed in through `retain`,
// which waits for the journal's task to finish, and then checked in the journal, in the store or
// in both. Building a new journal over the same store plays a restart; there `start` must run
// before the kept updates are looked at.
std::shared_ptr<const MeshIdentity> updateJournalTestIdentity(std::uint8_t seed) {
    // The seeds are plain fills: 3 gives 32 bytes of 3 and 32 bytes of 4. The same number
    // therefore gives the same private seeds on each call, and tests tell authors apart by number
    // alone.
    return std::make_shared<MeshIdentity>(
        MeshIdentity::fromPrivateSeeds(Bytes(32, seed), Bytes(32, static_cast<std::uint8_t>(seed + 1))));
}

class AreaUpdateJournalTest : public test::AsyncTest {
protected:
    ValueMap body(const MeshIdentity& writer, const std::string& id, ValueMap extra = {}) {
        return test::areaPublicPostBody(writer, id, std::move(extra));
    }
    // Keeps an original post live for an hour.
    AreaPost original(const std::string& id, ValueMap extra = {}) {
        // The deadline of one hour matches the lifetimeMs of 3600000 that the shared body carries.
        // It counts from the test clock at the time of the call, so a test that moves `now` first
        // gets a later deadline.
        auto post = AreaPost::parse(body(*author, id, std::move(extra)), now, now + 1h);
        // Keeping by id replaces an earlier original of that id. The caller gets a copy, so a
        // later change to the entry in `originals` reaches the journal's lookup but not the
        // returned post.
        originals.insert_or_assign(id, post);
        return post;
    }
    // Builds a signed update frame of the post `ref`. A null signer means the fixture's author.
    // Keys in `extra` replace those of the shared body, except "update", which is set here last
    // and so wins over one the caller passed.
    ValueMap update(const std::string& id, const std::string& ref, AuthorUpdateStatus status = AuthorUpdateStatus::info,
                    ValueMap extra = {}, const MeshIdentity* signer = nullptr) {
        extra.set("update", AuthorUpdate{ref, status}.toJson());
        // The profile in the body and the signing keys come from the same identity. A frame by
        // another signer is thus consistent in itself and differs from the original only in who
        // wrote it.
        return MeshWire::sign(body(signer == nullptr ? *author : *signer, id, std::move(extra)),
                              signer == nullptr ? *author : *signer);
    }
    // Without a deadline the frame gets 30 minutes from the present test time, inside the hour's
    // lifetime of the shared body. A test that sets a shorter lifetimeMs has to pass its own
    // deadline, or the frame is refused for that reason. An empty ingress means an arrival without
    // a guard.
    AreaUpdateAdmission retain(ValueMap frame, std::optional<ProtocolTime> deadline = std::nullopt,
                               AreaUpdateJournal::Ingress ingress = {}) {
        return run(journal->retain(std::move(frame), deadline.value_or(now + 30min), std::move(ingress)));
    }
    // Both callbacks capture the fixture, so the journal must not outlive it. They read `now` and
    // `originals` when called, which is why changes made after construction still take effect.
    std::unique_ptr<AreaUpdateJournal> makeJournal() {
        return std::make_unique<AreaUpdateJournal>(
            [this] { return now; },
            [this](const std::string& id) -> std::optional<AreaPost> {
                const auto found = originals.find(id);
                if (found == originals.end()) return std::nullopt;
                return found->second;
            },
            store);
    }

    ProtocolTime now = ProtocolTime{} + std::chrono::hours(24 * 365 * 50);
    std::shared_ptr<const MeshIdentity> author = updateJournalTestIdentity(3);
    std::map<std::string, AreaPost> originals;
    std::shared_ptr<test::InMemoryMeshStore> store = std::make_shared<test::InMemoryMeshStore>();
    // Declared last because makeJournal hands over `store`, which must already be set by then;
    // members are initialised in the order they are declared. It is also destroyed first, while
    // the clock and the map its callbacks read still exist.
    std::unique_ptr<AreaUpdateJournal> journal = makeJournal();
};

TEST_F(AreaUpdateJournalTest, AnOrphanWaitsAndIsLinkedWhenItsOriginalArrives) {
    const auto admission = retain(update("u1", "p1"), now + 50min);
    EXPECT_TRUE(admission.admitted);
    // The update is admitted but no post comes back, since the lookup finds no "p1" yet.
    EXPECT_FALSE(admission.post);
    EXPECT_TRUE(store->contains("u1"));

    // Entered directly, as `original` would give it a full hour. With 20 minutes it ends before
    // the update's 50, which the relay deadline below depends on.
    originals.insert_or_assign("p1", AreaPost::parse(body(*author, "p1"), now, now + 20min));
    const auto linked = run(journal->link(originals.at("p1")));
    ASSERT_EQ(linked.updates().size(), 1u);
    EXPECT_EQ(linked.updates().front().id, "u1");
    // Linking cuts the relay deadline to the earlier of the two: 50 minutes asked for, 20 left to
    // the original, so 20 remain.
    EXPECT_EQ(journal->relayDeadline("u1"), now + 20min);
    EXPECT_TRUE(journal->frames().find("u1")->get("_localAssociated").isTrue());

    // A linked update of a known original comes back with the original.
    const auto second = retain(update("u2", "p1"));
    // The default deadline of 30 minutes runs past the original's 20, yet the update is admitted.
    ASSERT_TRUE(second.post);
    EXPECT_EQ(second.post->updates().size(), 2u);
}

// Each frame would fit as an orphan and clashes only with its original, a plain post of reach 3 by
// the fixture's author. It is therefore tried from both sides: kept before the original is known,
// and offered again afterwards.
TEST_F(AreaUpdateJournalTest, UpdatesThatDoNotBelongToTheirOriginalAreRefused) {
    const auto other = updateJournalTestIdentity(9);
    struct Case {
        const char* name;
        std::function<ValueMap()> frame;
    };
    const Case cases[] = {
        {"signed with other keys", [&] { return update("u", "p1", AuthorUpdateStatus::info, {}, other.get()); }},
        {"another reach", [&] { return update("u", "p1", AuthorUpdateStatus::info, {{"reach", 1}}); }},
        {"an alert", [&] { return update("u", "p1", AuthorUpdateStatus::info, {{"alert", true}, {"reach", 7}}); }},
        {"a location",
         [&] {
             return update("u", "p1", AuthorUpdateStatus::info,
                           {{"alert", true}, {"reach", 7}, {"location", ValueMap{{"latitude", 1}, {"longitude", 2}}}});
         }},
        {"an express code", [&] { return update("u", "p1", AuthorUpdateStatus::info, {{"express", 2}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left "p1" in the map. Were it still there, the frame would be refused
        // on arrival and never wait as an orphan.
        originals.erase("p1");
        // Waiting as an orphan first, then removed once the original arrives.
        EXPECT_TRUE(retain(c.frame()).admitted);
        // `original` runs before `link` is called, so the lookup already knows the post while the
        // orphans are checked against it.
        const auto linked = run(journal->link(original("p1")));
        EXPECT_TRUE(linked.updates().empty());
        EXPECT_FALSE(journal->holds("u"));
        EXPECT_FALSE(store->contains("u"));
        // With the original now known, the same frame is turned away on arrival instead of being
        // kept first and removed later.
        EXPECT_FALSE(retain(c.frame()).admitted);
    }
}

TEST_F(AreaUpdateJournalTest, EachOriginalHasRoomForAFewUpdatesAndNoneAfterAClosingOne) {
    using S = AuthorUpdateStatus;
    struct Case {
        const char* name;
        ValueMap original;
        std::vector<S> statuses;
        std::vector<bool> admitted;
    };
    // `statuses` and `admitted` run in parallel. For an alert, info, info, info gives yes, yes,
    // no, while info, info, resolved gives three times yes: the third place is open to the closing
    // update but not to another informational one. A plain post has three places for informational
    // updates, and resolved or falseAlarm ends the row early.
    const Case cases[] = {
        {"a plain post takes three", {}, {S::info, S::info, S::info, S::info}, {true, true, true, false}},
        {"nothing after resolved", {}, {S::resolved, S::info}, {true, false}},
        {"nothing after a false alarm", {}, {S::info, S::falseAlarm, S::resolved}, {true, true, false}},
        {"an alert takes two informational", {{"alert", true}, {"reach", 7}}, {S::info, S::info, S::info},
         {true, true, false}},
        {"an alert is resolved after two", {{"alert", true}, {"reach", 7}}, {S::info, S::info, S::resolved},
         {true, true, true}},
        {"an aid post takes two informational", {{"aid", MutualAid{}.toJson()}}, {S::info, S::info, S::info},
         {true, true, false}},
    };
    // One journal serves all the cases, so each gets its own reference, "p1" to "p6". Sharing one
    // would let the updates of an earlier case use up the room of the next.
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ref = "p" + std::to_string(++serial);
        const auto post = original(ref, c.original);
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            ValueMap extra;
            // An update has to agree with its original on alert and reach. Without this, updates
            // of an alert would be refused for the mismatch and the case would say nothing about
            // room. The aid post needs no such keys.
            if (post.alert) extra = {{"alert", true}, {"reach", 7}};
            const auto admission =
                retain(update(ref + "-u" + std::to_string(i), ref, c.statuses[i], std::move(extra)));
            EXPECT_EQ(admission.admitted, c.admitted[i]) << "update " << i;
        }
    }
}

TEST_F(AreaUpdateJournalTest, ARepeatedFrameIsAdmittedOnceAndAnotherBodyUnderItsIdIsRefused) {
    original("p1");
    const auto frame = update("u1", "p1");
    EXPECT_TRUE(retain(frame).post);
    const auto writes = store->size();
    // From here a write to the store fails, so the repeat can only be admitted if it is recognised
    // without being stored again. The size alone would not show this, as writing "u1" over itself
    // leaves it unchanged.
    store->putFailure = "no write expected";
    const auto again = retain(frame);
    EXPECT_TRUE(again.admitted);
    EXPECT_FALSE(again.post);
    // Only one of the three places under "p1" is taken, so the refusal comes from the id being in
    // use with another body, not from a lack of room.
    EXPECT_FALSE(retain(update("u1", "p1", AuthorUpdateStatus::info, {{"text", "other"}})).admitted);
    EXPECT_EQ(store->size(), writes);
}

TEST_F(AreaUpdateJournalTest, OrphansHaveARoomPerReferenceAuthorAndInAll) {
    // Three orphans per author and reference.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(retain(update("r" + std::to_string(i), "same")).admitted);
    // A full reference refuses the newcomer, whereas the limits per author and in all, tested
    // below, admit it and drop the oldest.
    EXPECT_FALSE(retain(update("r3", "same")).admitted);
    // A sixth orphan of one author evicts that author's oldest.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(retain(update("a" + std::to_string(i), "ref" + std::to_string(i))).admitted);
    EXPECT_TRUE(journal->holds("r0"));
    EXPECT_EQ(journal->ids().size(), 5u);
    // The author holds r0, r1, r2, a0 and a1. Admitting a2 drops r0, the first kept, and the count
    // stays at five.
    EXPECT_TRUE(retain(update("a2", "ref2")).admitted);
    EXPECT_FALSE(journal->holds("r0"));
    EXPECT_FALSE(store->contains("r0"));
    EXPECT_EQ(journal->ids().size(), 5u);

    // The 101st orphan in all evicts the oldest, whoever wrote it (here
    // through the guarded commit of an arrival).
    for (std::uint8_t i = 0; i < 95; ++i) {
        // Seeds 40 to 134 give 95 different authors, clear of the fixture's 3 and of the 200 used
        // below. With one orphan each, they share the reference "x" without reaching the limit of
        // three, which counts per author. Together with the five already held they make 100.
        const auto other = updateJournalTestIdentity(static_cast<std::uint8_t>(40 + i));
        EXPECT_TRUE(retain(update(test::numbered("o", i), "x", AuthorUpdateStatus::info, {}, other.get())).admitted);
    }
    EXPECT_EQ(journal->ids().size(), 100u);
    // The ids come in the order first kept, so the front is the oldest: r1, since r0 is already
    // gone.
    const auto oldest = journal->ids().front();
    const auto last = updateJournalTestIdentity(200);
    EXPECT_TRUE(retain(update("last", "x", AuthorUpdateStatus::info, {}, last.get()), std::nullopt, [] { return true; })
                    .admitted);
    EXPECT_EQ(journal->ids().size(), 100u);
    EXPECT_FALSE(journal->holds(oldest));
    EXPECT_FALSE(store->contains(oldest));
}

TEST_F(AreaUpdateJournalTest, RefusesFramesOutsideTheLimits) {
    struct Case {
        const char* name;
        ValueMap frame;
        ProtocolTime deadline;
    };
    // The values sit just past a limit: 21600001 ms is one more than six hours, the id has 129
    // characters, and a deadline 60001 ms ahead exceeds a lifetime of 60000 by one. A deadline
    // equal to `now` already counts as passed.
    const Case cases[] = {
        {"lifetime 0", update("u", "p", AuthorUpdateStatus::info, {{"lifetimeMs", 0}}), now + 1min},
        {"lifetime 21600001", update("u", "p", AuthorUpdateStatus::info, {{"lifetimeMs", 21600001}}), now + 1min},
        {"id of 129", update(std::string(129, 'i'), "p"), now + 1min},
        {"deadline past the lifetime", update("u", "p", AuthorUpdateStatus::info, {{"lifetimeMs", 60000}}),
         now + 60001ms},
        {"deadline passed", update("u", "p"), now},
        {"not an update", MeshWire::sign(body(*author, "u"), *author), now + 1min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(retain(c.frame, c.deadline).admitted);
    }
    // A deadline exactly at the end of the lifetime is still admitted. The store then holds one
    // entry, which shows that none of the refused frames was written.
    EXPECT_TRUE(retain(update("u", "p", AuthorUpdateStatus::info, {{"lifetimeMs", 60000}}), now + 60000ms).admitted);
    EXPECT_EQ(store->size(), 1u);
    // An arrival whose link went is not kept.
    EXPECT_FALSE(retain(update("v", "p"), std::nullopt, [] { return false; }).admitted);
    EXPECT_FALSE(store->contains("v"));
}

TEST_F(AreaUpdateJournalTest, RestartRestoresInFirstKeptOrderWithTheFirstReceivedTime) {
    original("p1");
    const auto firstSeen = now;
    // "u-b" is kept before "u-a", against the alphabetical order, so the sequence expected after
    // the restart cannot come from sorting by id.
    EXPECT_TRUE(retain(update("u-b", "p1"), now + 10min).admitted);
    now += 1min;
    EXPECT_TRUE(retain(update("u-a", "p1"), now + 10s).admitted);
    EXPECT_TRUE(retain(update("orphan", "gone"), now + 10s).admitted);
    // Three updates were kept, numbered from 0, so 3 comes next. After the restart it is 2: the
    // orphan, which had the highest number, is dropped, and counting goes on after the last one
    // restored.
    EXPECT_EQ(journal->nextOrder(), 3);
    run(journal->close());

    // The associated update outlives its relay deadline while its original
    // lives; the orphan does not.
    now += 1min;
    journal = makeJournal();
    run(journal->start());
    EXPECT_EQ(journal->ids(), (std::vector<std::string>{"u-b", "u-a"}));
    EXPECT_FALSE(store->contains("orphan"));
    EXPECT_EQ(journal->nextOrder(), 2);
    const auto decorated = journal->decorate(originals.at("p1"));
    ASSERT_EQ(decorated.updates().size(), 2u);
    // The restart happens two minutes after "u-b" arrived, so this time must come from the store
    // and not from the clock at loading.
    EXPECT_EQ(decorated.updates().front().receivedAt, firstSeen);

    // Without its original, the expired update is gone at the next start.
    originals.erase("p1");
    journal = makeJournal();
    run(journal->start());
    // Two minutes have passed since the start. "u-b" has ten and stays as an orphan, while "u-a"
    // ran out after one minute and ten seconds and had only been held by its original.
    EXPECT_EQ(journal->ids(), (std::vector<std::string>{"u-b"}));
}

TEST_F(AreaUpdateJournalTest, CustodyPruneClearAndClose) {
    original("p1");
    EXPECT_TRUE(retain(update("u1", "p1")).admitted);
    EXPECT_FALSE(run(journal->recordCustody("unknown", ValueMap{{"x", 1}})));
    const auto recorded = run(journal->recordCustody("u1", ValueMap{{"relay", 1}}));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->get("_accepted"), Value(ValueMap{{"relay", 1}}));
    // The record must reach the stored frame as well as the returned one, or a restart would lose
    // it.
    EXPECT_NE(store->frame("u1")->find("_accepted"), std::string::npos);

    // The original expires: its update goes at the next prune.
    originals.at("p1").deadline = now;
    run(journal->prune());
    EXPECT_FALSE(journal->holds("u1"));

    EXPECT_TRUE(retain(update("o1", "elsewhere")).admitted);
    run(journal->clear());
    EXPECT_TRUE(journal->ids().empty());
    EXPECT_EQ(store->size(), 0u);

    run(journal->close());
    // The journal is called directly because the task itself has to be handed to the check; the
    // fixture's `retain` would already have run it.
    test::expectTaskError<StateError>(journal->retain(update("u2", "p1"), now + 1min), AreaUpdateJournal::kClosed);
}

}  // namespace
}  // namespace ulvox
