// The pinned gathering announcement between the owner (Bob) and a member
// (Alice) who joined at his gathering: proposals from an organizer who is
// not the owner, grants and their carrier arithmetic on virtual time, the
// revision a member keeps, and read marks.
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_announcements.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/tests/gathering_engine_fixture.h"

namespace ulvox::gathering_announcement_cases {
namespace {

using namespace std::chrono_literals;

// Every case starts with Alice as a joined member of Bob's gathering in groupId and with no
// announcement published. The helpers act on that one group: some go through the engines as a
// device would, while edit and grant set up states that the normal path would not produce.
class GatheringAnnouncementsTest : public test::GatheringEngineTest {
protected:
    // The base comes first, because bobsGathering and join already use the engines and sessions it
    // prepares.
    void SetUp() override {
        GatheringEngineTest::SetUp();
        groupId = bobsGathering();
        join();
    }

    // Brings Alice to Bob's current epoch and can be repeated. A failed ASSERT leaves only this
    // helper, not the calling test, so the test would go on and fail further down.
    void join() {
        ASSERT_TRUE(arrive(groupId, true));
        admitAndSend();
        install();
    }

    void makeAliceOrganizer() {
        run(bobSide.engine->routes().setGatheringOrganizer(groupId, alice.device->id(), [] { return true; }, true));
        // The appointment starts a new epoch on Bob's side only. Until Alice has installed its
        // grant, her engine does not know that she is an organizer.
        join();
    }

    // Changes the stored group directly, without any message between the devices. The mutation is
    // a named local, since its coroutine reads the captures from it until run returns.
    void edit(Side& side, std::function<void(PrivateGroup&)> change) {
        std::function<QCoro::Task<void>()> mutation = [this, &side, change]() -> QCoro::Task<void> {
            change(*side.engine->state().editGroup(groupId));
            co_return;
        };
        run(side.engine->change(mutation));
    }

    PrivateGroupAnnouncements& bobs() { return bobSide.engine->announcements(); }
    PrivateGroupAnnouncements& alices() { return aliceSide.engine->announcements(); }

    GatheringAnnouncement publish(PrivateGroupAnnouncements& by, std::string text,
                                  std::optional<std::string> replaces = std::nullopt,
                                  std::chrono::milliseconds lifetime = GatheringAnnouncement::kOneDay) {
        return run(by.publishGatheringAnnouncement(groupId, std::move(text), [] { return true; }, lifetime,
                                                   std::move(replaces)));
    }

    // Time of the fixture's clock, the one the engines' times are compared with, not of the
    // system.
    std::int64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    }

    // Alice's queued proposal, handed to Bob as over a gathering route.
    void deliverProposal() {
        Bytes bytes;
        // Searches the whole queue, and the last proposal found wins. An entry is still there
        // after a flush has sent it, which the first case below relies on.
        for (const auto& [id, entry] : aliceSide.engine->state().tables.queue) {
            const auto body = aliceSide.engine->state().packetBody(entry);
            if (body && body->get("kind") == Value("gatheringAnnouncementProposal")) {
                bytes = groupPacketBytes(entry->get("packet").asMap());
            }
        }
        // Without a proposal the helper stops here and Bob receives nothing.
        ASSERT_FALSE(bytes.empty());
        GroupReceiveRoute route;
        // Marks the packet as one that came in over a route of this same gathering, with a check
        // that agrees.
        route.gatheringIngress = GatheringIngress{[] { return true; }, false, groupId};
        run(bobSide.engine->receive(alice.privateProfile, bytes, route));
    }

    // Signs whatever it is given as Bob, so a case can build grants with an impossible revision or
    // remaining time. Bytes as the payload carry an announcement; a string is the reference of a
    // withdrawn one.
    Bytes grant(std::int64_t revision, std::variant<Bytes, std::string> payload,
                std::int64_t remaining = GatheringAnnouncement::kOneDay.count()) {
        AnnouncementGrant made;
        made.group = groupId;
        made.revision = revision;
        made.remainingMs = remaining;
        made.payload = std::move(payload);
        return made.sign(*bob.device);
    }

    // Names Bob as the sender each time, so a refusal depends on the grant's own content.
    void receiveAtAlice(Bytes bytes) {
        run(alices().receiveGatheringAnnouncement(groupId, bob.privateProfile, std::move(bytes), [] { return true; },
                                                  sample()));
    }

    // Counts the receipts in the queue by status, whoever they are meant for.
    std::size_t queuedReceipts(Side& side, const std::string& status) {
        std::size_t count = 0;
        for (const auto& [id, entry] : side.engine->state().tables.queue) {
            const auto body = side.engine->state().packetBody(entry);
            if (body && body->get("kind") == Value("receipt") && body->get("status") == Value(status)) ++count;
        }
        return count;
    }

    std::string groupId;
};

TEST_F(GatheringAnnouncementsTest, AnOrganizerWhoIsNotTheOwnerProposesToTheOwner) {
    makeAliceOrganizer();
    const auto announcement = publish(alices(), "Meet at the gate");
    // Alice's own text does not become current on her device. It is only pending until the owner
    // has taken it.
    EXPECT_FALSE(record(aliceSide, groupId)->currentAnnouncement);
    EXPECT_TRUE(alices().gatheringAnnouncementPending(groupId));
    std::size_t proposals = 0;
    for (const auto& [id, entry] : aliceSide.engine->state().tables.queue) {
        const auto body = aliceSide.engine->state().packetBody(entry);
        if (!body || body->get("kind") != Value("gatheringAnnouncementProposal")) continue;
        ++proposals;
        EXPECT_EQ(entry->get("_localPriority"), Value("control"));
        EXPECT_EQ(body->get("target"), Value(bob.device->id()));
    }
    EXPECT_EQ(proposals, 1u);

    // Only a gathering edge to the owner carries it; then it is no longer pending.
    run(aliceSide.engine->flush());
    // No edge exists yet, so the proposal must stay in the queue.
    EXPECT_TRUE(aliceSide.sentTo.empty());
    aliceSide.edges.push_back({false, groupId, bob.privateProfile});
    run(aliceSide.engine->flush());
    EXPECT_NE(std::find(aliceSide.sentTo.begin(), aliceSide.sentTo.end(), bob.device->id()), aliceSide.sentTo.end());
    EXPECT_FALSE(alices().gatheringAnnouncementPending(groupId));

    deliverProposal();
    const GroupRecord owners = record(bobSide, groupId);
    // Bob's engine gives the number: the first announcement it accepts becomes revision 1, and the
    // reference stays the one Alice was given when she published.
    EXPECT_EQ(owners->announcementRevision, 1);
    ASSERT_TRUE(bobs().gatheringAnnouncementFor(groupId));
    EXPECT_EQ(bobs().gatheringAnnouncementFor(groupId)->reference(), announcement.reference());
    EXPECT_EQ(queuedReceipts(bobSide, "delivered"), 1u);
}

TEST_F(GatheringAnnouncementsTest, AProposalThatDoesNotReplaceTheActiveAnnouncementIsRefused) {
    makeAliceOrganizer();
    publish(bobs(), "Owner's note");
    // Alice does not know Bob's note yet, so hers replaces nothing.
    publish(alices(), "Organizer's note");
    // Publishing worked on Alice's side, because she could not know better. The owner refuses on
    // receipt, since his note is active and her proposal does not name it.
    EXPECT_THROW(deliverProposal(), GroupAdmissionCancelled);
    EXPECT_EQ(record(bobSide, groupId)->announcementRevision, 1);
    EXPECT_EQ(bobs().gatheringAnnouncementFor(groupId)->text(), "Owner's note");
    // No receipt may be queued, or Alice would take the refused proposal for a delivered one.
    EXPECT_EQ(queuedReceipts(bobSide, "delivered"), 0u);
}

TEST_F(GatheringAnnouncementsTest, OnlyTheOwnerOrTheAuthorMayWithdraw) {
    makeAliceOrganizer();
    const auto owners = publish(bobs(), "Owner's note");
    // Alice first receives the note, so she is refused for being neither owner nor author and not
    // for lacking the announcement. Being an organizer is not enough.
    receiveAtAlice(*run(bobs().prepareAnnouncementGrant(record(bobSide, groupId), nowMs())));
    EXPECT_FALSE(alices().mayWithdrawGatheringAnnouncement(groupId, owners.reference()));
    EXPECT_THROW(run(alices().withdrawGatheringAnnouncement(groupId, owners.reference(), [] { return true; })),
                 GroupAdmissionCancelled);
    EXPECT_TRUE(bobs().mayWithdrawGatheringAnnouncement(groupId, owners.reference()));
    run(bobs().withdrawGatheringAnnouncement(groupId, owners.reference(), [] { return true; }));
    const GroupRecord withdrawn = record(bobSide, groupId);
    // A withdrawal is a revision of its own, 2 after 1. The current announcement is not emptied
    // but replaced by a record of the withdrawn reference, so that members can be told of it.
    EXPECT_EQ(withdrawn->announcementRevision, 2);
    EXPECT_EQ(withdrawn->currentAnnouncement->get("withdrawn"), Value(owners.reference()));
    EXPECT_FALSE(bobs().gatheringAnnouncementFor(groupId));
    // Its entry stays in the list.
    EXPECT_EQ(withdrawn->messages.back()->get("id"), Value(owners.reference()));
}

TEST_F(GatheringAnnouncementsTest, PublishingMustNameTheActiveAnnouncementItReplaces) {
    // Has the form of a reference, 64 characters, a colon and a token, so it is refused because no
    // such announcement is active and not for its shape.
    const std::string someone = std::string(64, 'a') + ":" + newToken();
    EXPECT_THROW(publish(bobs(), "Note", someone), GroupAdmissionCancelled);
    const auto first = publish(bobs(), "First");
    // Naming nothing is refused as well once an announcement is active. Neither refused attempt
    // uses up a revision, which is why the count below is 2.
    EXPECT_THROW(publish(bobs(), "Second"), GroupAdmissionCancelled);
    const auto second = publish(bobs(), "Second", first.reference());
    EXPECT_EQ(record(bobSide, groupId)->announcementRevision, 2);
    EXPECT_EQ(bobs().gatheringAnnouncementFor(groupId)->reference(), second.reference());
}

TEST_F(GatheringAnnouncementsTest, AGrantCarriesTheRemainingTimeWithinTheLifetime) {
    publish(bobs(), "A week", std::nullopt, GatheringAnnouncement::kSevenDays);
    const GroupRecord owners = record(bobSide, groupId);
    const std::int64_t installed = *owners->currentAnnouncement->get("admitted").integer();
    // A signed grant is a list whose first item holds the encoded content as bytes, so it is
    // decoded twice. Index 3 of the inner list is the remaining time in milliseconds.
    const auto content = [](const Bytes& pair) {
        const Value outer = CanonicalCbor::decode(pair);
        return CanonicalCbor::decode(*(*outer.list())[0].bytes());
    };
    // Six of the seven days have passed, so one day is left: 86 400 000 ms.
    const auto later = run(bobs().prepareAnnouncementGrant(owners, installed + 6 * 86'400'000));
    ASSERT_TRUE(later);
    EXPECT_EQ((*content(*later).list())[3], Value(86'400'000));
    // Made before the announcement was installed, more than its lifetime would remain.
    EXPECT_FALSE(run(bobs().prepareAnnouncementGrant(owners, installed - 1)));
    // Exactly at the expiry nothing remains, and no grant is made; the end itself no longer counts
    // as active.
    EXPECT_FALSE(run(bobs().prepareAnnouncementGrant(owners, installed + 7 * 86'400'000)));
}

TEST_F(GatheringAnnouncementsTest, TheCarrierAgeComesOffTheExpiry) {
    publish(bobs(), "Noon");
    const Bytes bytes = *run(bobs().prepareAnnouncementGrant(record(bobSide, groupId), nowMs()));
    const GroupRecord members = record(aliceSide, groupId);
    struct Case {
        const char* name;
        std::optional<GatheringLifetimeSample> sample;
        std::optional<std::int64_t> lessThanRemaining;
    };
    const auto at = clock.now();
    // A carrier lives 20 s, so the time on the way is 20 s less what the sample has left. With
    // 14.9995 s left that is 5000.5 ms, and the half millisecond is dropped. More than 20 s,
    // nothing left or no sample at all gives no usable age, and the grant is not opened.
    const std::vector<Case> cases{
        {"15 s left: 5 s on the way", GatheringLifetimeSample{at, 15s}, 5'000},
        {"20 s left: no time on the way", GatheringLifetimeSample{at, 20s}, 0},
        {"sub-millisecond age is dropped", GatheringLifetimeSample{at, 14'999'500us}, 5'000},
        {"more than 20 s left", GatheringLifetimeSample{at, 20'000'001us}, std::nullopt},
        {"nothing left", GatheringLifetimeSample{at, 0us}, std::nullopt},
        {"no sample", std::nullopt, std::nullopt},
    };
    const std::int64_t received = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = run(alices().openAnnouncementGrant(*members, bytes, c.sample));
        ASSERT_EQ(opened.has_value(), c.lessThanRemaining.has_value());
        if (!opened) continue;
        EXPECT_EQ(opened->admitted, received);
        // For the first case this is the time of receipt plus 86 400 000 less 5 000 ms, so the
        // journey does not lengthen the announcement's life.
        EXPECT_EQ(opened->expires, received + GatheringAnnouncement::kOneDay.count() - *c.lessThanRemaining);
        EXPECT_EQ(opened->revision, 1);
    }
}

TEST_F(GatheringAnnouncementsTest, AMemberTakesOnlyANewerRevisionEvenAWithdrawal) {
    const auto note = publish(bobs(), "Noon");
    // Sets the revision by hand without an announcement, so anything that appears afterwards must
    // have come from a grant.
    edit(aliceSide, [](PrivateGroup& group) { group.announcementRevision = 4; });
    // An equal and a lower revision are passed over without an error: 4 and 3 against the stored
    // 4.
    receiveAtAlice(grant(4, note.encoded()));
    receiveAtAlice(grant(3, note.encoded()));
    EXPECT_EQ(record(aliceSide, groupId)->announcementRevision, 4);
    EXPECT_FALSE(record(aliceSide, groupId)->currentAnnouncement);
    // Revision 5 is taken although Alice never held the note it withdraws. Remembering it keeps an
    // older grant from showing that note later.
    receiveAtAlice(grant(5, note.reference()));
    const GroupRecord members = record(aliceSide, groupId);
    EXPECT_EQ(members->announcementRevision, 5);
    EXPECT_EQ(members->currentAnnouncement->get("withdrawn"), Value(note.reference()));
}

TEST_F(GatheringAnnouncementsTest, AGrantIsOpenedOnlyWithTheOwnersSignatureAndForm) {
    const auto note = publish(bobs(), "Noon");
    // Its fields are all in order and only the signing device will be wrong, so the case tests the
    // signature alone.
    AnnouncementGrant forged;
    forged.group = groupId;
    forged.revision = 1;
    forged.remainingMs = 1000;
    forged.payload = note.encoded();
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;
    };
    // Where revision 2 is used it is newer than Alice's 0, so those grants are not simply passed
    // over as old. The last case exceeds the lifetime by a single millisecond.
    const std::vector<Case> cases{
        {"not a pair", CanonicalCbor::encode(Value(ValueList{Value(1)})), "Invalid gathering announcement grant"},
        {"signed by another", forged.sign(*alice.device), "Invalid gathering announcement owner"},
        {"revision 0", grant(0, note.encoded()), "Invalid gathering announcement grant"},
        {"withdrawal of no reference", grant(2, std::string("nothing")), "Invalid gathering announcement withdrawal"},
        {"remaining beyond the lifetime", grant(2, note.encoded(), GatheringAnnouncement::kOneDay.count() + 1),
         "Invalid gathering announcement author"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { receiveAtAlice(c.bytes); }, c.error);
    }
    // None of the refused grants may have moved the revision.
    EXPECT_EQ(record(aliceSide, groupId)->announcementRevision, 0);
}

TEST_F(GatheringAnnouncementsTest, TheSameReferenceInstallsOnceAndAnotherTextConflicts) {
    // Both announcements are signed with the same token, which gives them one reference with two
    // different texts.
    const std::string token = newToken();
    const auto note = GatheringAnnouncement::sign(bob.device->id(), groupId, *bob.device,
                                                  GatheringAnnouncement::kOneDay, token, std::nullopt, "Noon");
    const auto other = GatheringAnnouncement::sign(bob.device->id(), groupId, *bob.device,
                                                   GatheringAnnouncement::kOneDay, token, std::nullopt, "Dusk");
    receiveAtAlice(grant(1, note.encoded()));
    // The newer revision is recorded, but the entry for the known reference is not added a second
    // time.
    receiveAtAlice(grant(2, note.encoded()));
    EXPECT_EQ(record(aliceSide, groupId)->announcementRevision, 2);
    EXPECT_EQ(record(aliceSide, groupId)->messages.size(), 1u);
    test::expectError<FormatError>([&] { receiveAtAlice(grant(3, other.encoded())); },
                                   "Conflicting gathering announcement");
    // The conflicting grant was newer, yet it must not leave its revision behind: a stored 3 would
    // shut out a proper grant of that number.
    EXPECT_EQ(record(aliceSide, groupId)->announcementRevision, 2);
}

TEST_F(GatheringAnnouncementsTest, AReadMarkAnswersTheAuthorOnlyWhileItIsJoined) {
    const auto note = publish(bobs(), "Noon");
    receiveAtAlice(*run(bobs().prepareAnnouncementGrant(record(bobSide, groupId), nowMs())));
    const std::size_t delivered = queuedReceipts(aliceSide, "delivered");
    // Receiving the announcement already queued one delivered receipt; the read receipt below is
    // counted apart from it.
    EXPECT_EQ(delivered, 1u);
    run(alices().markGatheringAnnouncementRead(groupId, note.reference(), [] { return true; }));
    EXPECT_TRUE(record(aliceSide, groupId)->messages.back()->get("read").isTrue());
    EXPECT_EQ(queuedReceipts(aliceSide, "read"), 1u);

    const auto second = publish(bobs(), "Dusk", note.reference());
    receiveAtAlice(*run(bobs().prepareAnnouncementGrant(record(bobSide, groupId), nowMs())));
    // Takes Bob off the joined list on Alice's device only. He is still the author, but there is
    // nobody joined to answer.
    edit(aliceSide, [this](PrivateGroup& group) { std::erase(group.joined, bob.device->id()); });
    run(alices().markGatheringAnnouncementRead(groupId, second.reference(), [] { return true; }));
    // The mark is still kept on Alice's own device; only the receipt is left out, so the count
    // stays at the one from the first note.
    EXPECT_TRUE(record(aliceSide, groupId)->messages.back()->get("read").isTrue());
    EXPECT_EQ(queuedReceipts(aliceSide, "read"), 1u);
}

}  // namespace
}  // namespace ulvox::gathering_announcement_cases
