// Push-to-talk clips at the message service over a real history: the
// admission of outgoing clips with its limits, and the reassembly of an
// incoming Opus clip from its offer and the packets asked for: the limit of
// two clips, sessions and requested packets, late and unasked packets, a
// clip already heard live, the 60-second life of a reservation, conflicting
// offers and a rebuilt archive that is not the offered one.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

#include <QCoroTask>
#include <QObject>

#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/files/portable_file_admission.h"
#include "ulvoxen_app/messaging/talkie/talkie_clip_reception.h"

namespace ulvox {
namespace {

using test::expectError;
using test::kMe;
using test::kTextPeer;
using test::readAacClip;
using test::runTask;

// A second peer besides kTextPeer. It starts out in the allowed set too, so a refusal of it comes
// from the reception's own rules and not from the file permission.
constexpr const char* kClipOther = "device-other";
// Counted at 48 kHz, as the lookahead48k field of a live end shows, while samples() counts at a
// third of that rate. That is why it is divided by 3 there: 312 becomes 104 samples.
constexpr int kClipLookahead = 312;
// The listener id a live burst's signals carry.
const std::string kLiveListener = "ListenerListenerListener";

// Keeps the stored clips in memory.
class ClipAttachments final : public test::UnusedAttachmentStore {
public:
    QCoro::Task<std::string> store(std::string ownerKey, std::string fileName, Bytes bytes) override {
        // The path is built from the owner key and file name, so storing the same pair again
        // replaces the earlier bytes. Tests find a clip's archive by looking up the stored
        // message's filePath in files.
        auto path = "/owned/" + attachmentFileName(ownerKey, fileName);
        files[path] = std::move(bytes);
        co_return path;
    }
    QCoro::Task<void> discardPartial(std::string, std::optional<std::string>) override { co_return; }
    std::map<std::string, Bytes> files;
};

class ClipTransport final : public MessageTransportEntries {
public:
    bool usesSecureTransport(const std::string&) const override { return true; }
};

// A clip of `count` packets written as the recorder writes it.
struct TestClip {
    std::string id;
    std::vector<Bytes> packets;
    Bytes archive;
    Bytes digest;

    TalkieOpusOffer offer() const {
        // The packet count and sample count are both taken from packets, while the size comes from
        // archive and the digest from its own field. A test can therefore replace digest alone and
        // still get an offer whose other values agree with the real clip.
        return TalkieOpusOffer(id, digest, static_cast<std::int64_t>(archive.size()),
                               static_cast<std::int64_t>(packets.size()), samples(), kClipLookahead);
    }
    // Each packet adds 320 samples and the lookahead is taken off once for the whole clip. A clip
    // of 30 packets gives 30 * 320 - 104 = 9496 samples.
    std::int64_t samples() const { return static_cast<std::int64_t>(packets.size()) * 320 - kClipLookahead / 3; }
    // Copies packets first to first + count - 1 under the clip's own id and digest. The range must
    // lie inside packets, because the iterators are not checked.
    TalkieOpusPackets run(std::int64_t first, std::int64_t count) const {
        return TalkieOpusPackets(id, digest, first,
                                 std::vector<Bytes>(packets.begin() + first, packets.begin() + first + count));
    }
};

// Builds a clip whose content is fixed by its arguments. Calls with the same id and count but
// another seed give packets of the same sizes with other bytes, and so another digest, which is
// how the tests forge a clip under a known id.
TestClip makeClip(const std::string& id, std::size_t count, std::uint8_t seed = 1) {
    TestClip clip;
    clip.id = id;
    for (std::size_t i = 0; i < count; ++i) {
        // Sizes run from 20 to 26 bytes and the fill byte rises by 3 with each packet, so
        // neighbours differ in both. With seed 1, packet 0 is 20 bytes of 1 and packet 1 is 21
        // bytes of 4. A packet put in the wrong place would change the rebuilt archive.
        clip.packets.emplace_back(20 + i % 7, static_cast<std::uint8_t>(seed + i * 3));
    }
    // The packets must be complete before this call, since samples() counts them, and the digest
    // below must be taken from the finished archive.
    clip.archive = archiveTalkieOpus(std::span<const Bytes>(clip.packets), kClipLookahead, clip.samples());
    clip.digest = crypto::sha256(clip.archive);
    return clip;
}

// An answer without a value means that nothing is missing and becomes an empty list, so tests can
// compare ranges without unwrapping the optional first.
std::vector<TalkieOpusRange> rangesOf(const std::optional<TalkieOpusMissing>& missing) {
    return missing ? missing->ranges() : std::vector<TalkieOpusRange>{};
}

class TalkieClipReceptionTest : public test::PrivateTextTest {
protected:
    void SetUp() override {
        PrivateTextTest::SetUp();
        // The hook is set before start(), and the ports below are bound after it, because they
        // need the service to exist. The lambda holds its own shared pointer to the transport.
        prepareDependencies = [this](PrivateMessageCollaborators& dependencies) {
            dependencies.transport = [transport = clipTransport] { return transport; };
        };
        start();
        IncomingFilePorts files;
        files.attachments = attachments;
        service->bindIncomingFiles(std::move(files));
        TalkieClipPorts ports;
        // The clock and the allowed set are read through the fixture at each call, so a test can
        // move time or withdraw a peer's permission in the middle of a clip.
        ports.protocolNow = [this] { return now; };
        ports.filePeerAllowed = [this](const std::string& peer) { return allowed.contains(peer); };
        ports.sendPortableFile = [this](std::shared_ptr<const AttachmentSource> file, std::string peer, std::string,
                                        PortableFileOptions options) -> QCoro::Task<Message> {
            // Stands in for the portable file admission by recording what it was handed. A file
            // that is not a NamedMemoryFile is recorded with empty bytes, which the size and
            // content checks would then catch.
            const auto* memory = dynamic_cast<const NamedMemoryFile*>(file.get());
            admitted.push_back({peer, options.draft.value_or(Message{}), memory ? memory->bytes() : Bytes{},
                                options.waitForTransmission, admits(options.canAdmit)});
            // Thrown after the record is made, so a cancelled admission still leaves one entry in
            // admitted although the caller reports failure.
            if (cancelAdmission) throw MessageAdmissionCancelled();
            co_return options.draft.value_or(Message{});
        };
        service->bindTalkieClips(std::move(ports));
        QObject::connect(&service->readyTalkies(), &PrivateMessageStream::published,
                         [this](const Message& m) { readyTalkies.push_back(m.uniqueId); });
    }

    TalkieClipReception& clips() { return service->talkieClips(); }

    // Runs the offer to its end and returns what the reception still asks for, or no value when
    // nothing is missing. The session pointer is what ties later packets to this answer, so pass
    // the same one to sendPackets.
    std::optional<TalkieOpusMissing> offerClip(const TestClip& clip, QObject* session,
                                               const std::string& peer = kTextPeer) {
        return runTask(service->receiveTalkieOpusOffer(peer, clip.offer(), {}, QPointer<QObject>(session), "Peer"));
    }
    void sendPackets(const TalkieOpusPackets& packets, QObject* session, const std::string& peer = kTextPeer) {
        runTask(service->receiveTalkieOpusPackets(peer, packets, {}, QPointer<QObject>(session)));
    }
    // Every missing range, four packets at a time.
    void sendMissing(const TestClip& clip, const std::vector<TalkieOpusRange>& ranges, QObject* session) {
        for (const auto& range : ranges) {
            // The last run of a range is cut to what is left. For {0, 30} the runs start at 0, 4
            // and so on up to 28, and the one at 28 carries two packets.
            for (std::int64_t first = range.first; first < range.first + range.count; first += 4) {
                sendPackets(clip.run(first, std::min<std::int64_t>(4, range.first + range.count - first)), session);
            }
        }
    }
    void expectDelivered(const TestClip& clip) {
        const auto message = stored(clip.id);
        // A failed ASSERT leaves only this helper, not the test that called it, so later lines of
        // the test still run.
        ASSERT_TRUE(message);
        EXPECT_EQ(message->status, MessageStatus::delivered);
        EXPECT_EQ(message->fileName, std::optional<std::string>("talkie.opus"));
        EXPECT_TRUE(message->ptt);
        ASSERT_TRUE(message->filePath);
        EXPECT_EQ(attachments->files.at(*message->filePath), clip.archive);
        // Completion also has to give the reservation back, otherwise a finished clip would go on
        // taking one of the two places.
        EXPECT_FALSE(clips().holds(clip.id));
    }
    // The sequence of an audio signal is the index of its first packet. liveAudio(clip, 5, 4)
    // therefore stands for packets 5 to 8, and must stay inside the clip.
    TalkieBleSignal liveAudio(const TestClip& clip, std::int64_t first, std::int64_t count) const {
        TalkieBleSignalFields fields;
        fields.listener = kLiveListener;
        fields.burst = clip.id;
        fields.sequence = first;
        fields.packets.assign(clip.packets.begin() + first, clip.packets.begin() + first + count);
        return TalkieBleSignal(TalkieBleMethod::audio, fields);
    }
    TalkieBleSignal liveEnd(const TestClip& clip, std::optional<Bytes> digest = std::nullopt) const {
        TalkieBleSignalFields fields;
        fields.listener = kLiveListener;
        fields.burst = clip.id;
        // In the end signal the sequence is the total packet count, one past the last index: 9 for
        // a clip of packets 0 to 8.
        fields.sequence = static_cast<std::int64_t>(clip.packets.size());
        fields.samples = clip.samples();
        fields.lookahead48k = kClipLookahead;
        // Passing another digest makes an end that contradicts the clip's offer while its counts
        // still agree.
        fields.digest = digest.value_or(clip.digest);
        return TalkieBleSignal(TalkieBleMethod::finish, fields);
    }

    struct Admitted {
        std::string peer;
        Message draft;
        Bytes bytes;
        // Filled from options.waitForTransmission, while permitted below holds the answer of
        // options.canAdmit at the moment the file was handed over.
        bool waited;
        bool permitted;
    };

    std::shared_ptr<ClipAttachments> attachments = std::make_shared<ClipAttachments>();
    std::shared_ptr<ClipTransport> clipTransport = std::make_shared<ClipTransport>();
    ProtocolTime now{std::chrono::microseconds(1'714'564'800'000'000)};
    std::set<std::string> allowed{kTextPeer, kClipOther};
    std::vector<Admitted> admitted;
    bool cancelAdmission = false;
    std::vector<std::string> readyTalkies;
    // These two serve only as session identities and are compared by address. Being fixture
    // members, they stay alive for the whole test, so a refusal is not caused by a session that
    // was destroyed.
    QObject sessionA;
    QObject sessionB;
};

TEST_F(TalkieClipReceptionTest, AdmitsOutgoingClipsWithinTheirLimits) {
    const std::string id = "abcdefghijklmnopqrstuvwx";
    struct Case {
        const char* name;
        std::size_t size;
        std::string uniqueId;
        bool peerAllowed;
        bool current;
        bool cancelled;
        bool result;
    };
    // Each row that fails breaks one condition and keeps the others valid, so its result points to
    // that condition. The first two rows fix the upper bound as inclusive: 262144 bytes pass and
    // 262145 do not.
    const Case cases[] = {
        {"the largest archive", 262144, id, true, true, false, true},
        {"one byte more", 262145, id, true, true, false, false},
        {"an empty archive", 0, id, true, true, false, false},
        {"an id that is not an inventory id", 100, "short", true, true, false, false},
        {"a peer that may not take files", 100, id, false, true, false, false},
        {"a caller no longer current", 100, id, true, false, false, false},
        {"an admission cancelled while storing", 100, id, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        admitted.clear();
        allowed = c.peerAllowed ? std::set<std::string>{kTextPeer} : std::set<std::string>{};
        cancelAdmission = c.cancelled;
        const bool current = c.current;
        const bool result = runTask(service->admitTalkieOpus(
            Bytes(c.size, 7), [current] { return current; }, kTextPeer, "Peer", c.uniqueId));
        EXPECT_EQ(result, c.result);
        // Tells whether the clip should get as far as sendPortableFile. The cancelled row does,
        // with one recorded admission and a false result; the other failing rows must be turned
        // away before anything is recorded.
        const bool reached = c.size >= 1 && c.size <= 262144 && c.uniqueId == id && c.peerAllowed && c.current;
        ASSERT_EQ(admitted.size(), reached ? 1U : 0U);
        if (!reached) continue;
        const Admitted& made = admitted.front();
        EXPECT_EQ(made.bytes.size(), c.size);
        EXPECT_EQ(made.draft.uniqueId, id);
        EXPECT_EQ(made.draft.fileName, std::optional<std::string>("talkie.opus"));
        EXPECT_TRUE(made.draft.ptt && made.draft.sent);
        EXPECT_EQ(made.draft.fromDeviceId, kMe);
        EXPECT_EQ(made.draft.toDeviceId, kTextPeer);
        EXPECT_EQ(made.draft.messageType, MessageType::file);
        // The admission must not wait for the file to be transmitted, and the caller's own check
        // has to travel along as canAdmit so that it can be asked again at storing.
        EXPECT_FALSE(made.waited);
        EXPECT_TRUE(made.permitted);
    }

    // A recorded AAC clip keeps the admission's own id; its inspection
    // already bounded it. The clip GStreamer made (testdata/aac).
    admitted.clear();
    allowed = {kTextPeer};
    // The last row of the table leaves this set, and the AAC admission below would be cancelled
    // without the reset.
    cancelAdmission = false;
    const auto recorded = readAacClip("mono_16000_16_frames.m4a");
    // An empty callback in place of the currency check does not block the admission.
    EXPECT_TRUE(runTask(service->admitTalkieClip(LocalAacClip::inspect(recorded), {}, kTextPeer, "Peer")));
    ASSERT_EQ(admitted.size(), 1U);
    EXPECT_EQ(admitted.front().draft.fileName, std::optional<std::string>("talkie.m4a"));
    EXPECT_TRUE(admitted.front().draft.uniqueId.empty());
    EXPECT_EQ(admitted.front().bytes, recorded);
}

TEST_F(TalkieClipReceptionTest, RebuildsAnOfferedClipFromTheMissingPackets) {
    const TestClip clip = makeClip("clip-aaaaaaaaaaaaaaaaaaa", 30);
    const auto missing = offerClip(clip, &sessionA);
    // Nothing was heard live, so the whole clip is asked for as one range. The offer alone already
    // saves a message that waits for its file, carrying the offered digest in hex and the archive
    // size.
    EXPECT_EQ(rangesOf(missing), (std::vector<TalkieOpusRange>{{0, 30}}));
    const auto waiting = stored(clip.id);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, MessageStatus::waitingForFile);
    EXPECT_EQ(waiting->fileHash, std::optional<std::string>(hexEncode(clip.digest)));
    EXPECT_EQ(waiting->fileSize, std::optional<std::int64_t>(static_cast<std::int64_t>(clip.archive.size())));

    sendMissing(clip, rangesOf(missing), &sessionA);
    expectDelivered(clip);
    EXPECT_EQ(receipts, std::vector<std::string>{"delivered " + clip.id});
    // An Opus clip is played from its message, not announced as ready.
    EXPECT_TRUE(readyTalkies.empty());

    // Late packets of the stored clip are ignored; another digest is not.
    EXPECT_NO_THROW(sendPackets(clip.run(4, 4), &sessionA));
    // Same id and packet count with seed 9, so only the content and digest differ from the stored
    // clip. This shows that late packets are matched by digest and not by id alone.
    const TestClip other = makeClip(clip.id, 30, 9);
    expectError<MessageAdmissionCancelled>([&] { sendPackets(other.run(0, 1), &sessionA); },
                                           "MessageAdmissionCancelled");
    // A repeated offer is answered with nothing missing and a repeated receipt.
    EXPECT_FALSE(offerClip(clip, &sessionB));
    EXPECT_EQ(receipts.size(), 2U);
}

TEST_F(TalkieClipReceptionTest, HoldsTwoClipsAtOnceAndOneIdPerPeer) {
    const TestClip first = makeClip("clip-1aaaaaaaaaaaaaaaaaa", 3);
    const TestClip second = makeClip("clip-2aaaaaaaaaaaaaaaaaa", 3);
    ASSERT_TRUE(offerClip(first, &sessionA));
    // The other peer's burst, heard live, holds the second reservation.
    clips().retainLiveTalkieOpusPackets(kClipOther, liveAudio(second, 0, 1), {});
    // One place was taken by an offer and one by live audio without any offer; both count toward
    // the same limit.
    ASSERT_EQ(clips().reserved(), 2U);

    struct Case {
        const char* name;
        TestClip clip;
    };
    const Case cases[] = {
        {"a third clip", makeClip("clip-3aaaaaaaaaaaaaaaaaa", 3)},
        {"an id held by another peer", second},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both offers come from kTextPeer, so the second row asks for an id that kClipOther holds.
        // A refusal must leave the two existing reservations as they were, which the count after
        // the loop checks.
        expectError<FileReceiverBusy>([&] { offerClip(c.clip, &sessionA); }, "FileReceiverBusy");
    }
    EXPECT_EQ(clips().reserved(), 2U);
    // Once one completes, a third clip finds room.
    sendMissing(first, {{0, 3}}, &sessionA);
    expectDelivered(first);
    // Has a value only if completing the first clip freed its place, since the live burst still
    // holds the other.
    EXPECT_TRUE(offerClip(makeClip("clip-3aaaaaaaaaaaaaaaaaa", 3), &sessionA));
}

TEST_F(TalkieClipReceptionTest, CountsPacketsOnlyForTheSessionAndAnswerThatAskedForThem) {
    const TestClip clip = makeClip("clip-sessionaaaaaaaaaaaa", 12);
    // Packets 0..3 were heard live, so only 4..11 are asked for.
    clips().retainLiveTalkieOpusPackets(kTextPeer, liveAudio(clip, 0, 4), {});
    EXPECT_EQ(rangesOf(offerClip(clip, &sessionA)), (std::vector<TalkieOpusRange>{{4, 8}}));

    struct Case {
        const char* name;
        TalkieOpusPackets packets;
        QObject* session;
        std::string peer;
    };
    // Shares the id and count of the real clip but has seed 5, so its packets fit the requested
    // range and fail on the digest alone.
    const TestClip forged = makeClip(clip.id, 12, 5);
    // A run is taken whole or not at all: clip.run(2, 4) covers packets 2 to 5, and although 4 and
    // 5 were asked for, 2 and 3 were not. None of these refusals may end the reservation, as the
    // valid run after the loop is still accepted.
    const Case refused[] = {
        {"valid packets never asked for", clip.run(0, 2), &sessionA, kTextPeer},
        {"a run reaching past what was asked", clip.run(2, 4), &sessionA, kTextPeer},
        {"another session", clip.run(4, 4), &sessionB, kTextPeer},
        {"another peer", clip.run(4, 4), &sessionA, kClipOther},
        {"another digest", forged.run(4, 4), &sessionA, kTextPeer},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expectError<MessageAdmissionCancelled>([&] { sendPackets(c.packets, c.session, c.peer); },
                                               "MessageAdmissionCancelled");
    }
    sendPackets(clip.run(4, 4), &sessionA);

    // A new session clears what was asked: the old one's packets no longer count.
    EXPECT_EQ(rangesOf(offerClip(clip, &sessionB)), (std::vector<TalkieOpusRange>{{8, 4}}));
    // These are exactly the missing packets, so the session is the only reason left to refuse
    // them.
    expectError<MessageAdmissionCancelled>([&] { sendPackets(clip.run(8, 4), &sessionA); },
                                           "MessageAdmissionCancelled");
    sendPackets(clip.run(8, 4), &sessionB);
    expectDelivered(clip);
}

TEST_F(TalkieClipReceptionTest, CompletesAClipHeardLiveAtItsOffer) {
    const TestClip clip = makeClip("clip-liveaaaaaaaaaaaaaaa", 9);
    // The two bursts cover packets 0 to 4 and 5 to 8, which is all nine. The offer then finds
    // nothing missing and stores the clip itself, without a packet being sent for it.
    clips().retainLiveTalkieOpusPackets(kTextPeer, liveAudio(clip, 0, 5), {});
    clips().retainLiveTalkieOpusPackets(kTextPeer, liveAudio(clip, 5, 4), {});
    TalkieOpusReception live(1276, 529, 169024);
    clips().retainLiveTalkieOpus(kTextPeer, liveEnd(clip), live, {});
    EXPECT_FALSE(offerClip(clip, &sessionA));
    expectDelivered(clip);
}

TEST_F(TalkieClipReceptionTest, IgnoresLiveSignalsThatDoNotQualify) {
    const TestClip clip = makeClip("clip-ignoredaaaaaaaaaaaa", 4);
    // The end of a burst carries no packets to retain.
    clips().retainLiveTalkieOpusPackets(kTextPeer, liveEnd(clip), {});
    // A complete burst from an allowed peer, turned down only because the caller's check answers
    // false. The next call drops the peer's permission instead, and the zero count afterwards
    // covers all three signals.
    clips().retainLiveTalkieOpusPackets(kTextPeer, liveAudio(clip, 0, 4), [] { return false; });
    allowed = {kClipOther};
    clips().retainLiveTalkieOpusPackets(kTextPeer, liveAudio(clip, 0, 4), {});
    EXPECT_EQ(clips().reserved(), 0U);
    allowed = {kTextPeer};
    // A refused packet run (one that contradicts what was heard) is
    // ignored; the reservation stays.
    clips().retainLiveTalkieOpusPackets(kTextPeer, liveAudio(clip, 0, 2), {});
    TalkieBleSignalFields conflicting;
    conflicting.listener = kLiveListener;
    conflicting.burst = clip.id;
    conflicting.sequence = 0;
    // Packet 0 was heard as 20 bytes of 1, and this claims 3 bytes of 0xEE at the same index.
    conflicting.packets = {Bytes(3, 0xEE)};
    EXPECT_NO_THROW(
        clips().retainLiveTalkieOpusPackets(kTextPeer, TalkieBleSignal(TalkieBleMethod::audio, conflicting), {}));
    EXPECT_EQ(clips().reserved(), 1U);
}

TEST_F(TalkieClipReceptionTest, AReservationLivesSixtySecondsFromItsCreation) {
    const TestClip clip = makeClip("clip-expiryaaaaaaaaaaaaa", 8);
    ASSERT_TRUE(offerClip(clip, &sessionA));
    now += std::chrono::seconds(59);
    // Accepted at 59 seconds, but it does not extend the reservation: one second later the limit,
    // counted from the offer, is reached and the next run is refused.
    sendPackets(clip.run(0, 4), &sessionA);
    now += std::chrono::seconds(1);
    expectError<MessageAdmissionCancelled>([&] { sendPackets(clip.run(4, 4), &sessionA); },
                                           "MessageAdmissionCancelled");
    // Expiry refuses packets without removing the entry, so an expired clip is still held until
    // something prunes it.
    EXPECT_TRUE(clips().holds(clip.id));
    // The next reservation, or the sweep, prunes it.
    ASSERT_TRUE(offerClip(makeClip("clip-nextaaaaaaaaaaaaaaa", 2), &sessionA));
    EXPECT_FALSE(clips().holds(clip.id));
    clips().prune();
    EXPECT_TRUE(clips().holds("clip-nextaaaaaaaaaaaaaaa"));
    // The new reservation was made at the present clock value, so the sweep above kept it. At
    // exactly 60 seconds of age it goes, so the bound is inclusive.
    now += std::chrono::seconds(60);
    clips().prune();
    EXPECT_EQ(clips().reserved(), 0U);
}

TEST_F(TalkieClipReceptionTest, RefusesConflictingOffersAndAForeignArchive) {
    const TestClip clip = makeClip("clip-conflictaaaaaaaaaaa", 6);
    ASSERT_TRUE(offerClip(clip, &sessionA));
    // Repeats the id, digest and size of the accepted offer but claims 7 packets and 7 * 320 - 104
    // = 2136 samples instead of 6 and 1816.
    const TalkieOpusOffer longer(clip.id, clip.digest, static_cast<std::int64_t>(clip.archive.size()), 7,
                                 7 * 320 - kClipLookahead / 3, kClipLookahead);
    expectError<FormatError>(
        [&] { runTask(service->receiveTalkieOpusOffer(kTextPeer, longer, {}, &sessionA, "Peer")); },
        "Conflicting Opus final offer");

    // A live end that names another archive contradicts the offer.
    const TestClip heard = makeClip("clip-heardaaaaaaaaaaaaaa", 6);
    TalkieOpusReception live(1276, 529, 169024);
    // No packets of this burst were retained; the end signal alone is enough to make the later
    // offer conflict.
    clips().retainLiveTalkieOpus(kTextPeer, liveEnd(heard, Bytes(32, 1)), live, {});
    expectError<FormatError>([&] { offerClip(heard, &sessionA); }, "Conflicting Opus final offer");
    // Empties the reservations, so that the clips above cannot fill both places and turn the next
    // offer into a FileReceiverBusy error.
    clips().clear();

    // Packets that rebuild another archive than the offered digest names.
    const TestClip real = makeClip("clip-foreignaaaaaaaaaaaa", 5);
    TestClip claimed = real;
    // The offer stays well formed and the packets carry the same claimed digest, so both are
    // accepted at first. The mismatch shows only when the archive is rebuilt and hashed, and the
    // message then goes on waiting for its file.
    claimed.digest = crypto::sha256(Bytes{1, 2, 3});
    ASSERT_TRUE(offerClip(claimed, &sessionA));
    expectError<FormatError>(
        [&] { sendPackets(TalkieOpusPackets(real.id, claimed.digest, 0, real.packets), &sessionA); },
        "Talkie archive differs from the original");
    EXPECT_EQ(stored(real.id)->status, MessageStatus::waitingForFile);
}

TEST_F(TalkieClipReceptionTest, RefusesOffersItMayNotTake) {
    const TestClip clip = makeClip("clip-refusedaaaaaaaaaaaa", 4);
    // A message of the same id sent by this device is not the clip.
    Message own;
    own.uniqueId = clip.id;
    own.sent = true;
    own.fromDeviceId = kMe;
    own.toDeviceId = kTextPeer;
    own.messageType = MessageType::file;
    own.fileName = "talkie.opus";
    own.ptt = true;
    own.dateTime = wallClock;
    // The row has to be in the history first, because the refusal below depends on finding it. Its
    // name and push-to-talk flag look like a clip's, but it is marked as sent by this device.
    ASSERT_TRUE(runTask(repository->saveMessage(own)).has_value());
    expectError<MessageAdmissionCancelled>([&] { offerClip(clip, &sessionA); }, "MessageAdmissionCancelled");

    const TestClip fresh = makeClip("clip-notallowedaaaaaaaaa", 4);
    allowed.clear();
    expectError<MessageAdmissionCancelled>([&] { offerClip(fresh, &sessionA); }, "MessageAdmissionCancelled");
    EXPECT_FALSE(stored(fresh.id));
    // Covers both refusals: neither the clashing id nor the peer without permission may leave a
    // reservation behind.
    EXPECT_EQ(clips().reserved(), 0U);
}

}  // namespace
}  // namespace ulvox
