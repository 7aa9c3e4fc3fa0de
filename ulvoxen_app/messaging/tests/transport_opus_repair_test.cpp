// The talkie Opus repair of the transport over fake hooks and a real pair of
// datagram sessions: when a lease is lent and when it latches unusable, how
// an offer and packets leave (a control request carried by a repair send,
// packets as bulk repair frames), how the listener's answer is read, and how
// received repair traffic reaches the message side or is refused.
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"

#include <memory>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/ports/talkie_opus_repair.h"
#include "ulvoxen_app/messaging/talkie/transport_opus_repair.h"

namespace ulvox {
namespace {

using test::expectError;
using test::runTask;
using transport::TransportOpusRepair;

// Exercises a TransportOpusRepair whose surroundings are all hooks that read the fixture's fields,
// so a test changes a condition by assigning a field. On the sending side a borrowed lease passes
// its offer to the request hook and its packets straight to sendFrame. On the receiving side
// receiveRepair runs through the serve hook to receiveOffer, and receivePackets goes to the hook
// of the same name. The hooks log into sends, requests and handed, and the tests compare those
// logs. Tasks are run to their end by runTask, so the logs are complete when the next line checks
// them.
const std::string kRepairContact = "device-contact";
const std::string kRepairClip = "repair-clip-aaaaaaaaaaaa";
// The offers, ranges and packets below share this digest, so an answer fails to match only where a
// case changes something on purpose.
const Bytes kRepairDigest = crypto::sha256(Bytes{4, 2});

// 51 is the number of packets in the clip, so valid indices run from 0 to 50. The range cases
// further down depend on it: {50, 1} ends exactly at 51, and {50, 2} ends at 52.
TalkieOpusOffer repairOffer() { return TalkieOpusOffer(kRepairClip, kRepairDigest, 4000, 51, 16000, 312); }

class TransportOpusRepairTest : public test::AsyncTest {
protected:
    // The hooks capture the fixture and read its fields at each call, not at construction. A field
    // changed after a lease was lent therefore shows up at the repair's next check.
    void SetUp() override {
        pair = std::make_unique<test::DatagramSessionPair>(timers, [] { return ProtocolClock::systemWallClock(); });
        // A second owner of the pair's local end. Resetting it makes the contact look as if it had
        // no session, while the pair itself stays up.
        session = pair->local;
        TransportOpusRepair::Hooks hooks;
        hooks.closed = [this] { return closed; };
        hooks.talkieProfile = [this] { return profile; };
        hooks.filePeerPermitted = [this](const std::string& contact) { return permitted && contact == kRepairContact; };
        hooks.canCommunicate = [] { return true; };
        // Any contact other than the fixture's has no session here, and neither has the fixture's
        // own once session is reset.
        hooks.meshSession = [this](const std::string& contact) -> std::optional<TransportOpusRepair::MeshSession> {
            if (!session || contact != kRepairContact) return std::nullopt;
            return TransportOpusRepair::MeshSession{session, "token"};
        };
        // Compares addresses, so live talkie holds only for the very session object the fixture
        // keeps.
        hooks.negotiatedLiveTalkie = [this](const void* asked) { return liveTalkie && asked == session.get(); };
        hooks.publicProfileId = [this](const std::string&) { return profileId; };
        hooks.discoveryIdentity = [this] { return identity; };
        // Having a lifetime object at all counts as time left; delivery(false) is how a test
        // presents an expired one.
        hooks.lifetimeLeft = [](const std::shared_ptr<const MeshReceivedLifetime>& lifetime) {
            return lifetime != nullptr;
        };
        // Records the send and finishes at once. Nothing reaches the datagram pair, so
        // sends.size() counts exactly what the repair tried to transmit.
        hooks.sendFrame = [this](TransportOpusRepair::RepairSend send) -> QCoro::Task<void> {
            sends.push_back(std::move(send));
            co_return;
        };
        // Plays the control channel in a fixed order: log the request, send its envelope through
        // the callback the repair supplied, run onRequest, then return response. Because of the
        // envelope, a request through a lease also leaves one entry in sends.
        hooks.request = [this](std::string peer, std::string method, ValueMap body,
                               TransportOpusRepair::ControlSend send) -> QCoro::Task<std::optional<ValueMap>> {
            requests.push_back({peer, method, body});
            // The control channel's envelope goes out through the scoped send.
            auto sending = send(peer, ValueMap{{"fastLane", ValueMap{{"method", method}}}});
            co_await std::move(sending);
            // Runs after the request has left and before its answer is returned, the window in
            // which a test changes or closes something under a waiting lease.
            if (onRequest) onRequest();
            // A copy: QCoro's co_return moves out of a non-const lvalue.
            co_return std::optional<ValueMap>(response);
        };
        // Ignores the incoming frame and calls the handler with servedMethod and servedBody, so a
        // test sets those fields and can pass an empty map to receiveRepair.
        hooks.serve = [this](std::string peer, ValueMap, TransportOpusRepair::Current current,
                             TransportOpusRepair::ControlHandler handler,
                             TransportOpusRepair::ControlSend send) -> QCoro::Task<bool> {
            auto answering = handler(peer, servedMethod, servedBody, current);
            served = co_await std::move(answering);
            // An empty result sends no answer, yet the hook still reports the frame as taken.
            if (served) {
                auto sending = send(peer, *served);
                co_await std::move(sending);
            }
            co_return true;
        };
        // Stands in for the message side. The entry ends in " same" only if the session handed
        // along is the one the delivery came on.
        hooks.receiveOffer = [this](std::string peer, TalkieOpusOffer offer, TransportOpusRepair::Current,
                                    QPointer<SecureSession> on,
                                    std::string) -> QCoro::Task<std::optional<TalkieOpusMissing>> {
            handed.push_back("offer " + peer + " " + offer.transferId() + (on.data() == session.get() ? " same" : ""));
            // Thrown after the entry is logged, so a refused offer still appears in handed.
            if (busy) throw FileReceiverBusy();
            // No missing ranges is reported as an empty optional, not as a TalkieOpusMissing with
            // an empty list.
            if (missing.empty()) co_return std::nullopt;
            co_return TalkieOpusMissing(offer.transferId(), offer.digest(), missing);
        };
        hooks.receivePackets = [this](std::string peer, TalkieOpusPackets packets, TransportOpusRepair::Current,
                                      QPointer<SecureSession>) -> QCoro::Task<void> {
            handed.push_back("packets " + peer + " " + std::to_string(packets.first()));
            co_return;
        };
        // Copied before the move below empties the local, so a test can build further repairs on
        // the same hooks.
        madeWith = hooks;
        repair = std::make_unique<TransportOpusRepair>(std::move(hooks));
    }
    // The repair goes first, while the session its hooks look up still exists. The pair was built
    // on the base class's timers, so it has to be gone before the base tears down.
    void TearDown() override {
        repair.reset();
        session.reset();
        pair.reset();
        AsyncTest::TearDown();
    }

    // Builds what the receive path passes along with a frame. Without a lifetime the pointer stays
    // null, which the lifetimeLeft hook reads as nothing left.
    transport::PrivateDelivery delivery(bool lifetime = true) {
        transport::PrivateDelivery made;
        made.socialSession = session.get();
        if (lifetime) made.lifetime = std::make_shared<const MeshReceivedLifetime>(router, MeshPeer{});
        return made;
    }
    // The id has to be kRepairContact, because the session and permission hooks accept no other.
    PeerProfile contact() const {
        PeerProfile sender;
        sender.id = kRepairContact;
        sender.name = "Contact";
        return sender;
    }

    struct Request {
        std::string peer;
        std::string method;
        ValueMap body;
    };

    std::unique_ptr<test::DatagramSessionPair> pair;
    std::shared_ptr<SecureSession> session;
    std::shared_ptr<const void> identity = std::make_shared<int>(1);
    std::optional<std::string> profileId = std::string("public-contact");
    // Left empty; it is only needed to construct a MeshReceivedLifetime.
    std::weak_ptr<const MeshRouterContext> router;
    bool closed = false;
    bool profile = true;
    bool permitted = true;
    bool liveTalkie = true;
    bool busy = false;
    std::vector<TalkieOpusRange> missing;
    // What the request hook returns. Left unset, it stands for an answer that carries no map.
    std::optional<ValueMap> response;
    std::function<void()> onRequest;
    std::string servedMethod = transport::kOpusRepairMethod;
    ValueMap servedBody;
    std::optional<ValueMap> served;
    std::vector<TransportOpusRepair::RepairSend> sends;
    std::vector<Request> requests;
    std::vector<std::string> handed;
    TransportOpusRepair::Hooks madeWith;
    std::unique_ptr<TransportOpusRepair> repair;
};

// Each row breaks one condition of a contact that otherwise qualifies, so a refusal can be put
// down to that condition alone.
TEST_F(TransportOpusRepairTest, LendsALeaseOnlyForAQualifyingContact) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool lent;
    };
    const Case cases[] = {
        {"a qualifying contact", [] {}, true},
        {"no mesh private session", [this] { session.reset(); }, false},
        {"no Bluetooth talkie profile", [this] { profile = false; }, false},
        {"a contact that may not exchange files", [this] { permitted = false; }, false},
        {"a session without live talkie", [this] { liveTalkie = false; }, false},
        {"no public profile", [this] { profileId.reset(); }, false},
        {"a caller no longer current", [] {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the session through the row that resets it, so the same object can be put back
        // afterwards.
        const auto kept = session;
        c.change();
        // Whether the caller is current comes from the callback given to borrowTalkieOpusRepair,
        // not from a hook, so this row is picked by its name instead of by a change.
        const bool current = std::string(c.name) != "a caller no longer current";
        EXPECT_EQ(repair->borrowTalkieOpusRepair(kRepairContact, [current] { return current; }) != nullptr, c.lent);
        session = kept;
        // Undoes every change a row can make. A flag left false would make the later rows refuse
        // for the wrong reason.
        profile = permitted = liveTalkie = true;
        profileId = std::string("public-contact");
    }
}

TEST_F(TransportOpusRepairTest, OffersThroughTheControlAndSendsPacketsAsBulkFrames) {
    // An empty callback is accepted and does not prevent lending.
    const auto lease = repair->borrowTalkieOpusRepair(kRepairContact, {});
    ASSERT_TRUE(lease);
    // The listener's answer: the digest in hex and, in base64, the range {3, 4}, which starts at
    // packet 3 and covers four packets, 3 to 6.
    response = ValueMap{{"fileHash", hexEncode(kRepairDigest)},
                        {"data", base64Encode(TalkieOpusMissing(kRepairClip, kRepairDigest, {{3, 4}}).encode())}};
    const auto answer = runTask(lease->request(repairOffer()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ranges(), (std::vector<TalkieOpusRange>{{3, 4}}));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front().method, "talkieOpusTransfer");
    // Decodes the body as a listener would. std::get throws if the command is not an offer, so
    // this checks the kind as well as the content.
    EXPECT_EQ(
        std::get<TalkieOpusOffer>(TalkieOpusTransfer::decode(base64Decode(*requests.front().body.get("data").text())))
            .sameOffer(repairOffer()),
        true);
    // This single send is the control envelope passed on by the request hook. It goes out as a
    // control send, tied to the borrowed session and the contact's public profile.
    ASSERT_EQ(sends.size(), 1U);
    EXPECT_FALSE(sends.front().bulk);
    EXPECT_EQ(sends.front().profileId, "public-contact");
    EXPECT_EQ(sends.front().session.session, session);

    const TalkieOpusPackets packets(kRepairClip, kRepairDigest, 3, {Bytes{1}, Bytes{2}});
    // Packets skip the request hook, so sends grows by one bulk frame while requests stays as it
    // was.
    runTask(lease->send(packets));
    ASSERT_EQ(sends.size(), 2U);
    EXPECT_TRUE(sends.back().bulk);
    EXPECT_EQ(*sends.back().frame.get("type").text(), "talkieOpusTransfer");
    // The frame carries the encoded packets as raw bytes, whereas the control body above carries
    // its command as base64 text.
    EXPECT_EQ(*sends.back().frame.get("payload").bytes(), packets.encode());
    // Each send takes a check along that can be asked again later; nothing has changed here, so it
    // still holds.
    EXPECT_TRUE(sends.back().current());
}

// The request is refused while the change is in force. The send then comes after the change was
// undone and must still fail, which shows that the lease remembers. Nothing is shown about a
// change that is undone before the lease is used.
TEST_F(TransportOpusRepairTest, ALeaseStaysUnusableOnceItsContactChanged) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> restore;
    };
    // The identity row has nothing to restore: the next lease is borrowed under the new identity
    // and works with it.
    const Case cases[] = {
        {"another public profile", [this] { profileId = "public-other"; }, [this] { profileId = "public-contact"; }},
        {"another discovery identity", [this] { identity = std::make_shared<int>(2); }, [] {}},
        {"the transport closing", [this] { closed = true; }, [this] { closed = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lease = repair->borrowTalkieOpusRepair(kRepairContact, {});
        ASSERT_TRUE(lease);
        c.change();
        expectError<FilePeerUnavailable>([&] { runTask(lease->request(repairOffer())); }, "FilePeerUnavailable");
        c.restore();
        expectError<FilePeerUnavailable>(
            [&] { runTask(lease->send(TalkieOpusPackets(kRepairClip, kRepairDigest, 0, {Bytes{1}}))); },
            "FilePeerUnavailable");
    }
    // A change while the answer is awaited fails the request after it.
    const auto lease = repair->borrowTalkieOpusRepair(kRepairContact, {});
    ASSERT_TRUE(lease);
    // Taken alone this answer means the listener lacks nothing and the request would succeed, so
    // the failure can only come from live talkie ending in between.
    response = ValueMap{{"fileHash", hexEncode(kRepairDigest)}};
    onRequest = [this] { liveTalkie = false; };
    expectError<FilePeerUnavailable>([&] { runTask(lease->request(repairOffer())); }, "FilePeerUnavailable");
}

// The transport closes its repair when it shuts down: leases lent before
// fail from then on, one whose answer was awaited as well, and nothing
// more is lent or received.
TEST_F(TransportOpusRepairTest, AClosedRepairFailsItsLeasesAndLendsNoMore) {
    response = ValueMap{{"fileHash", hexEncode(kRepairDigest)}};
    // Two leases on one repair: the first is waiting for its answer when the repair closes, the
    // second has not been used yet.
    const auto awaiting = repair->borrowTalkieOpusRepair(kRepairContact, {});
    const auto idle = repair->borrowTalkieOpusRepair(kRepairContact, {});
    ASSERT_TRUE(awaiting && idle);
    // Closes the repair from inside the awaited request. The repair object lives on, so it is the
    // lease's check after the answer that fails the call.
    onRequest = [this] { repair->close(); };
    expectError<FilePeerUnavailable>([&] { runTask(awaiting->request(repairOffer())); }, "FilePeerUnavailable");
    // Taken after the first request, whose envelope had already left. The later calls must not add
    // to it.
    const std::size_t sent = sends.size();

    expectError<FilePeerUnavailable>([&] { runTask(idle->request(repairOffer())); }, "FilePeerUnavailable");
    expectError<FilePeerUnavailable>(
        [&] { runTask(idle->send(TalkieOpusPackets(kRepairClip, kRepairDigest, 0, {Bytes{1}}))); },
        "FilePeerUnavailable");
    EXPECT_EQ(sends.size(), sent);
    // Still only the first lease's request: the idle lease was refused before it reached the
    // control channel.
    EXPECT_EQ(requests.size(), 1U);
    EXPECT_EQ(repair->borrowTalkieOpusRepair(kRepairContact, {}), nullptr);
    EXPECT_FALSE(repair->opusRepairAllowed(kRepairContact, session.get()));
    // The packets and the delivery are valid in themselves, so the refusal comes from the closed
    // repair.
    const TalkieOpusPackets packets(kRepairClip, kRepairDigest, 0, {Bytes{1}});
    expectError<MessageAdmissionCancelled>(
        [&] {
            runTask(repair->receivePackets(
                contact(), ValueMap{{"type", "talkieOpusTransfer"}, {"payload", packets.encode()}}, delivery()));
        },
        "MessageAdmissionCancelled");
    EXPECT_TRUE(handed.empty());
}

TEST_F(TransportOpusRepairTest, ReadsTheListenersAnswer) {
    const std::string hash = hexEncode(kRepairDigest);
    const auto data = [](const TalkieOpusTransfer& command) { return Value(base64Encode(command.encode())); };
    // A matching digest without data means that no packet is missing, and reads as an empty
    // optional.
    EXPECT_FALSE(TransportOpusRepair::readAnswer(repairOffer(), ValueMap{{"fileHash", hash}}));
    // The last range that fits: it starts at index 50 and covers one packet, ending at 50 + 1 =
    // 51, the clip's packet count.
    const auto last = TransportOpusRepair::readAnswer(
        repairOffer(),
        ValueMap{{"fileHash", hash}, {"data", data(TalkieOpusMissing(kRepairClip, kRepairDigest, {{50, 1}}))}});
    ASSERT_TRUE(last);
    EXPECT_EQ(last->ranges(), (std::vector<TalkieOpusRange>{{50, 1}}));

    struct Case {
        const char* name;
        std::optional<ValueMap> response;
        std::function<void(std::function<void()>)> expect;
    };
    const auto differs = [](std::function<void()> read) {
        expectError<FormatError>(read, "Opus repair response differs from offer");
    };
    const auto unavailable = [](std::function<void()> read) {
        expectError<FilePeerUnavailable>(read, "FilePeerUnavailable");
    };
    // The digest ties an answer to its offer. If it is absent or different, the peer counts as
    // unavailable, even when the data itself would fit, as in the row without a digest. Once the
    // digest matches, data that is unreadable, of another kind, for another clip or out of range
    // is a format error; {50, 2} would end at 52 of 51 packets. The 64 letters f have the length
    // of a SHA-256 digest in hex, so that row is wrong by value and not by form.
    const Case cases[] = {
        {"a plain answer", std::nullopt, unavailable},
        {"a busy listener", ValueMap{{"fileHash", hash}, {"fileBusy", true}},
         [](std::function<void()> read) { expectError<FileReceiverBusy>(read, "FileReceiverBusy"); }},
        {"another digest", ValueMap{{"fileHash", std::string(64, 'f')}}, unavailable},
        {"no digest", ValueMap{{"data", data(TalkieOpusMissing(kRepairClip, kRepairDigest, {{0, 1}}))}}, unavailable},
        {"a range one packet past the clip",
         ValueMap{{"fileHash", hash}, {"data", data(TalkieOpusMissing(kRepairClip, kRepairDigest, {{50, 2}}))}},
         differs},
        {"another clip",
         ValueMap{{"fileHash", hash},
                  {"data", data(TalkieOpusMissing("other-clip-aaaaaaaaaaaaa", kRepairDigest, {{0, 1}}))}},
         differs},
        {"packets instead of ranges",
         ValueMap{{"fileHash", hash}, {"data", data(TalkieOpusPackets(kRepairClip, kRepairDigest, 0, {Bytes{1}}))}},
         differs},
        {"data that is not a command", ValueMap{{"fileHash", hash}, {"data", std::string("AAAA")}}, differs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is dropped because every row has to throw; the row's own function checks the
        // type and the message.
        c.expect([&] { TransportOpusRepair::readAnswer(repairOffer(), c.response); });
    }
}

TEST_F(TransportOpusRepairTest, AnswersAReceivedOfferFromTheMessageSide) {
    // The serve hook hands this body to the repair's handler, as if the contact had sent the offer
    // in a control request.
    servedBody = ValueMap{{"data", base64Encode(repairOffer().encode())}};
    struct Case {
        const char* name;
        std::vector<TalkieOpusRange> missing;
        bool busy;
        ValueMap answer;
    };
    const std::string hash = hexEncode(kRepairDigest);
    // The three outcomes of an offer. Missing ranges travel as data, here packets 0 to 4; a clip
    // already held gives the digest alone; FileReceiverBusy becomes a fileBusy flag instead of an
    // error to the sender.
    const Case cases[] = {
        {"ranges still missing",
         {{0, 5}},
         false,
         ValueMap{{"fileHash", hash},
                  {"data", base64Encode(TalkieOpusMissing(kRepairClip, kRepairDigest, {{0, 5}}).encode())}}},
        {"the whole clip held", {}, false, ValueMap{{"fileHash", hash}}},
        {"no room for the clip", {}, true, ValueMap{{"fileHash", hash}, {"fileBusy", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        missing = c.missing;
        busy = c.busy;
        // Cleared for each row so that exactly one answer can be expected. The handed log is left
        // to grow, which is why only its first entry is checked after the loop.
        sends.clear();
        EXPECT_TRUE(runTask(repair->receiveRepair(contact(), ValueMap{}, delivery())));
        ASSERT_TRUE(served);
        EXPECT_EQ(Value(*served), Value(c.answer));
        // The answer goes back as a control repair send.
        ASSERT_EQ(sends.size(), 1U);
        EXPECT_FALSE(sends.front().bulk);
    }
    EXPECT_EQ(handed.front(), "offer " + kRepairContact + " " + kRepairClip + " same");
}

TEST_F(TransportOpusRepairTest, HandsReceivedPacketsOnAndRefusesWhatDoesNotQualify) {
    // One packet of two bytes at index 8; the hook logs that first index.
    const TalkieOpusPackets packets(kRepairClip, kRepairDigest, 8, {Bytes{1, 2}});
    const ValueMap frame{{"type", "talkieOpusTransfer"}, {"payload", packets.encode()}};
    EXPECT_TRUE(runTask(repair->receivePackets(contact(), frame, delivery())));
    EXPECT_EQ(handed, std::vector<std::string>{"packets " + kRepairContact + " 8"});

    // An offer decodes as a valid command, but this path takes packets only. Offers come in
    // through receiveRepair.
    expectError<FormatError>(
        [&] {
            runTask(repair->receivePackets(
                contact(), ValueMap{{"type", "talkieOpusTransfer"}, {"payload", repairOffer().encode()}}, delivery()));
        },
        "Opus repair expects original packets");
    // Here the payload is text of 21849 characters instead of bytes, and it fails with a different
    // message from the readable command of the wrong kind above.
    expectError<FormatError>(
        [&] {
            runTask(repair->receivePackets(
                contact(), ValueMap{{"type", "talkieOpusTransfer"}, {"payload", std::string(21849, 'A')}}, delivery()));
        },
        "Invalid Opus transfer payload");

    struct Case {
        const char* name;
        std::function<void()> change;
        bool lifetime;
    };
    const Case cases[] = {
        {"a session that is not the contact's", [this] { liveTalkie = false; }, true},
        {"a contact that may not exchange files", [this] { permitted = false; }, true},
        {"no mesh lifetime left", [] {}, false},
    };
    // Both ways in, packets and control requests, have to refuse under the same condition, so each
    // row tries the two before the flags are restored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        expectError<MessageAdmissionCancelled>(
            [&] { runTask(repair->receivePackets(contact(), frame, delivery(c.lifetime))); },
            "MessageAdmissionCancelled");
        expectError<MessageAdmissionCancelled>(
            [&] { runTask(repair->receiveRepair(contact(), ValueMap{}, delivery(c.lifetime))); },
            "MessageAdmissionCancelled");
        liveTalkie = permitted = true;
    }
    // Only the frame accepted at the start was handed on; none of the refused ones reached the
    // message side.
    EXPECT_EQ(handed.size(), 1U);
}

// The receive path's registrations are what keep a repair (the message side
// holds it only weakly): it lives while registered, its rows reach it
// through the registry, a repair registered over it lets it go, and the
// registry's end ends the last one.
TEST_F(TransportOpusRepairTest, ItsRegistrationsKeepTheRepairUntilAnotherTakesOver) {
    const TalkieOpusPackets packets(kRepairClip, kRepairDigest, 8, {Bytes{1, 2}});
    const ValueMap frame{{"type", "talkieOpusTransfer"}, {"payload", packets.encode()}};
    auto admissions = std::make_unique<transport::PrivateFeatureAdmissions>();
    // Built apart from the fixture's own repair, which is never registered, so the weak pointers
    // below follow only owners this test controls.
    auto registered = std::make_shared<TransportOpusRepair>(madeWith);
    const std::weak_ptr<TransportOpusRepair> first = registered;
    TransportOpusRepair::receiveOn(registered, *admissions);
    // Drops the test's own reference; from here on only the registry can keep the repair alive.
    registered.reset();
    ASSERT_FALSE(first.expired()) << "the registrations hold the repair";
    EXPECT_TRUE(admissions->find(transport::kOpusRepairRequest));
    // The receiver found here shares ownership of the repair, so this local alone can keep it
    // alive after its rows are replaced.
    transport::PrivateFeatureAdmission take = admissions->find(transport::kOpusRepairMethod);
    ASSERT_TRUE(take);
    EXPECT_TRUE(runTask(take(contact(), frame, delivery())));
    EXPECT_EQ(handed, std::vector<std::string>{"packets " + kRepairContact + " 8"});

    auto later = std::make_shared<TransportOpusRepair>(madeWith);
    const std::weak_ptr<TransportOpusRepair> second = later;
    // Takes over both rows from the first repair, which now lives only through take.
    TransportOpusRepair::receiveOn(later, *admissions);
    later.reset();
    EXPECT_FALSE(first.expired()) << "a receiver taken while it was registered still holds it";
    // Releases the last owner of the first repair. Its end must not remove rows that by now belong
    // to the second one.
    take = nullptr;
    EXPECT_TRUE(first.expired()) << "the repair registered over it let it go";
    EXPECT_TRUE(admissions->find(transport::kOpusRepairRequest)) << "its going left the later rows in place";
    EXPECT_TRUE(admissions->find(transport::kOpusRepairMethod));
    // Checked just before the registry goes, so that the expiry afterwards can be put down to the
    // registry's end.
    ASSERT_FALSE(second.expired());
    admissions.reset();
    EXPECT_TRUE(second.expired());
}

}  // namespace
}  // namespace ulvox
