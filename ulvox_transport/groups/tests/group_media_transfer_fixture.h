// What the tests of the group media transfer's sending, pumping and
// receiving build on: Alice's transfer over the media engine fixture, with
// a link per member the test can take down, slow down or make fail, a log
// of every parcel each link sent, kicks counted instead of run, and
// parcels as Bob or Carol would answer them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_ack.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"
#include "ulvox_transport/groups/tests/group_media_fixture.h"

namespace ulvox::group_media_transfer_fixture {

using namespace group_media_fixture;

// Runs a GroupMediaTransfer over in-memory stores and fake links, so a test can drive it step by
// step and read what it did. SetUp makes the links, journal and files before build hands them over
// and starts the transfer. From there prepare and flush push Alice's side, sends land in a link's
// log through fakeSend, and the answer helpers turn a request's header into a member's reply that
// receive feeds back. The FakeLink is shared between test and transfer and read during a send, so
// a changed field also affects links handed out earlier.
struct FakeLink {
    bool highBandwidth = true;
    bool up = true;
    // Sends fail with StateError "link lost" while this many remain.
    int failures = 0;
    // Each send waits for this before it completes.
    std::optional<SharedResult<void>> gate;
    // The link's session ends during the next send: the link goes and the
    // send fails as a committed channel fails the sends it was carrying.
    bool closesInSend = false;
    std::vector<std::pair<GroupMediaParcel, TransmissionPriority>> sent;
};

// The link and bytes are taken by value because the coroutine can pause at the gate and outlive
// its caller's arguments.
inline QCoro::Task<void> fakeSend(std::shared_ptr<FakeLink> link, Bytes bytes, TransmissionPriority priority) {
    if (link->gate) {
        // The copy lives in the coroutine frame, so a test may replace or clear link->gate while
        // this send still waits on the old one.
        const SharedResult<void> gate = *link->gate;
        co_await gate;
    }
    // Looked at after the gate, so a link taken down while sends wait refuses them too.
    if (!link->up) throw GroupAdmissionCancelled();
    if (link->closesInSend) {
        link->closesInSend = false;
        link->up = false;
        throw StateError("Link closed before commit");
    }
    if (link->failures > 0) {
        --link->failures;
        throw StateError("link lost");
    }
    // Reached only by a send that succeeds: with failures at 2, two sends throw and the third is
    // the first one logged.
    link->sent.emplace_back(GroupMediaParcel::parse(bytes), priority);
}

// Encodes the list [1], which is the two bytes 0x81 0x01.
inline Bytes controlList() { return CanonicalCbor::encode(Value(ValueList{Value(std::int64_t{1})})); }

class GroupMediaTransferFixture : public GroupMediaEngineTest {
protected:
    void SetUp() override {
        GroupMediaEngineTest::SetUp();
        // Only the small post still needs its source, unless a test says so.
        for (const char* token : {"OwnLimitOwnLimitOwnLimit", "OwnLargeOwnLargeOwnLarge", "FailedOwnFailedOwnFailed"}) {
            editPost(ownPost(token), [](ValueMap& entry) {
                entry.set("attachmentStatus", Value(ValueMap{{"bob", "failed"}, {"carol", "failed"}}));
            });
        }
        links["bob"] = std::make_shared<FakeLink>();
        links["carol"] = std::make_shared<FakeLink>();
        journal = std::make_shared<test::InMemoryGroupMediaJournal>();
        files = std::make_shared<test::InMemoryGroupMediaFiles>();
        build();
    }

    void TearDown() override {
        for (auto& [member, link] : links) {
            // Opens gates a test left shut, so that waiting sends can end before close is run. The
            // isFinished check keeps a gate the test has already completed from being completed
            // twice.
            if (link->gate && !link->gate->isFinished()) link->gate->complete();
        }
        // Closed before the base tears down, because the transfer holds the engine by a pointer
        // that does not own it.
        runTask(transfer->close());
        GroupMediaEngineTest::TearDown();
    }

    void build() {
        // A test may call build again to imitate a restart: the old transfer is closed first, then
        // a new one starts over the same journal and files, with links and counters kept.
        if (transfer) runTask(transfer->close());
        // The engine is passed with a deleter that does nothing, since the fixture keeps
        // ownership; a plain shared_ptr would delete it a second time.
        transfer = std::make_unique<GroupMediaTransfer>(GroupMediaTransferInputs{
            std::shared_ptr<PrivateGroupEngine>(engine.get(), [](PrivateGroupEngine*) {}), files, journal,
            [this] { return currentLinks(); }, [this](const GroupMediaHeader&) { return accepting; },
            [this](std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& caught) {
                    reports.emplace_back(caught.what());
                }
            },
            [this] { ++changes; },
            [this]() -> QCoro::Task<void> {
                ++kicks;
                co_return;
            },
            [this](std::size_t count) {
                // Draws are predictable yet differ: the first gives bytes of 1, the second bytes
                // of 2. The value is cut to one byte, so draw 257 repeats draw 1. The count runs
                // on across build.
                ++draws;
                return Bytes(count, static_cast<std::uint8_t>(draws));
            }});
        runTask(transfer->start());
    }

    std::vector<GroupMediaLink> currentLinks() {
        std::vector<GroupMediaLink> result;
        for (const auto& [member, fake] : links) {
            // The lambdas share ownership of the FakeLink, so they stay valid if the test erases
            // or replaces the map entry. highBandwidth is copied here instead, so a change shows
            // in links from the next call.
            std::shared_ptr<FakeLink> held = fake;
            result.push_back(GroupMediaLink{
                profileOf(member), fake->highBandwidth, [held] { return held->up; },
                [held](Bytes bytes, TransmissionPriority priority) { return fakeSend(held, std::move(bytes), priority); }});
        }
        return result;
    }

    GroupMediaLink linkOf(const std::string& member) {
        for (auto& link : currentLinks()) {
            if (link.peer.id == member) return link;
        }
        throw StateError("no such link");
    }

    void prepare() { runTask(transfer->preparation().prepare()); }
    void flush() { runTask(transfer->flush()); }
    void receive(const std::string& through, const GroupMediaParcel& parcel) {
        // Passes the encoded bytes, as a link would carry them. The member named by through is the
        // neighbour delivering, who need not be the parcel's sender.
        runTask(transfer->receive(linkOf(through), Bytes(parcel.bytes().begin(), parcel.bytes().end())));
    }

    // Sets the post's own delivery status for the member.
    void postReached(const std::string& postId, const std::string& member, const char* status = "delivered") {
        editPost(postId, [&](ValueMap& entry) {
            ValueMap statuses = entry.get("status").isMap() ? entry.get("status").asMap() : ValueMap{};
            statuses.set(member, status);
            entry.set("status", Value(std::move(statuses)));
        });
    }

    void resize(const std::string& postId, std::int64_t size) {
        editPost(postId, [size](ValueMap& entry) { entry.set("attachment", Value(attachmentOf(size).toJson())); });
        Bytes bytes(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        files->sentFiles[std::string(kGroup) + "|" + postId] = std::move(bytes);
    }

    // Turns the small post into a push-to-talk clip of 31 Opus packets.
    TalkieOpusOffer makeVoicePost() {
        const Bytes digest(32, 0x5a);
        const TalkieOpusOffer offer("OwnSmallOwnSmallOwnSmall", digest, 4000, 31, 31 * 320 - 104, 312);
        editPost(small, [&](ValueMap& entry) {
            entry.set("attachment", Value(GroupAttachment(hexEncode(digest), std::string("audio/ogg"), "talkie.opus",
                                                          true, 4000, offer)
                                              .toJson()));
        });
        std::vector<Bytes> packets;
        // Packet i is twenty bytes of value i, so its contents tell which packet was sent. The
        // loop's 31 matches the count in the offer.
        for (int i = 0; i < 31; ++i) packets.push_back(Bytes(20, static_cast<std::uint8_t>(i)));
        files->sentOpusPackets[std::string(kGroup) + "|" + small] = packets;
        return offer;
    }

    std::vector<GroupMediaTransferState::WorkPtr> worksOf(const std::string& kind,
                                                          std::optional<std::string> sender = std::nullopt) const {
        std::vector<GroupMediaTransferState::WorkPtr> result;
        for (const auto& [id, work] : transfer->state().works()) {
            const auto& f = work->packet.header().fields();
            if (f.kind == kind && (!sender || f.sender == *sender)) result.push_back(work);
        }
        return result;
    }

    GroupMediaTransferState::WorkPtr newestProbe(const std::string& postId, const std::string& member) const {
        GroupMediaTransferState::WorkPtr newest;
        for (const auto& work : worksOf("query", "alice")) {
            const auto& f = work->packet.header().fields();
            // On equal revisions >= lets the later one in iteration win; revisions 1, 3, 2 give 3.
            // Without a match the result stays null, which callers must check.
            if (f.postId == postId && f.recipient == member &&
                (!newest || f.routeRevision >= newest->packet.header().fields().routeRevision)) {
                newest = work;
            }
        }
        return newest;
    }

    // A parcel from `sender` on the route of `on`, sealed as that member would.
    static GroupMediaParcel answer(const GroupMediaHeader& on, const std::string& sender, const std::string& recipient,
                                   const std::string& kind, ByteView payload,
                                   std::optional<std::string> acknowledged = std::nullopt) {
        // Epoch, post, route and route revision are copied from the header being answered, so the
        // reply belongs to that very exchange.
        const auto& f = on.fields();
        return parcel(GroupMediaHeader(GroupMediaHeader::Fields{1, f.groupId, f.epoch, sender, recipient, f.postId, kind,
                                                                std::move(acknowledged), f.route, f.routeRevision}),
                      payload);
    }

    // The member's inventory answer to Alice's newest probe of the post.
    GroupMediaParcel inventoryFor(const std::string& postId, const std::string& member,
                                  const std::vector<std::int64_t>& held, std::optional<Bytes> opus = std::nullopt) {
        const auto probe = newestProbe(postId, member);
        if (!probe) throw StateError("no probe");
        const GroupAttachment attachment = GroupAttachment::fromJson(post(postId).get("attachment").asMap());
        ValueList items{Value(std::int64_t{1}),
                        Value(FileChunkInventory::fromOffsets(attachment.fileHash(), held, attachment.fileSize()).encode())};
        if (opus) items.emplace_back(*opus);
        return answer(probe->packet.header(), member, "alice", "inventory", CanonicalCbor::encode(Value(std::move(items))));
    }

    GroupMediaParcel ackOf(const GroupMediaParcel& request, GroupMediaAckState state) {
        // The request's recipient becomes the sender and the other way round, and the request's id
        // goes in as the acknowledged one.
        const auto& f = request.header().fields();
        return answer(request.header(), f.recipient, f.sender, "ack", GroupMediaAck(state).encode(), request.id());
    }

    // Alice's view of a parcel sealed for `member`: the plaintext.
    static Bytes openAs(const std::string& member, const GroupMediaParcel& sealed) {
        return sealed.open(profileOf(sealed.header().fields().sender), [] { return true; }, identityOf(member),
                           profileOf(member));
    }

    std::map<std::string, std::shared_ptr<FakeLink>> links;
    std::shared_ptr<test::InMemoryGroupMediaJournal> journal;
    std::shared_ptr<test::InMemoryGroupMediaFiles> files;
    std::unique_ptr<GroupMediaTransfer> transfer;
    std::vector<std::string> reports;
    // Read through the callback at each call, so flipping it takes effect without another build.
    bool accepting = true;
    int changes = 0;
    int kicks = 0;
    int draws = 0;
};

}  // namespace ulvox::group_media_transfer_fixture
