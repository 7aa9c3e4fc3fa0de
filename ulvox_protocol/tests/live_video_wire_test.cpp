// Live video over the LAN on the wire: the local media policy's address and
// candidate rules, the signals and their one canonical form, the group
// invitation's check and the signed LAN notice.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/lan_live_video_session.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {
namespace {

// Both ids are 24 base64 characters for 18 bytes. They have to differ, since a viewer equal to the
// session is refused.
const std::string kLiveVideoId = "LiveVideoLiveVideoLive01";
const std::string kViewerId = "ViewerViewerViewerViewer";

std::string liveVideoFingerprint() {
    std::string hex;
    // The colon goes before every pair but the first, so 32 pairs and 31 colons make the 95
    // characters of a SHA-256 fingerprint.
    for (int i = 0; i < 32; ++i) hex += i ? ":AB" : "AB";
    return "a=fingerprint:sha-256 " + hex;
}

// An offer (sending) or answer as a live video sends it.
std::string liveVideoDescription(bool sending, const std::string& videoCodec = "VP8") {
    // One direction serves both sections, so audio and video always agree within a description
    // made here.
    const std::string direction = sending ? "a=sendonly" : "a=recvonly";
    // Two sections in one bundle: audio with mid 0 and payload 111, then video with mid 1 and
    // payload 96, each with its own rtcp-mux line. The refusal cases find and replace pieces of
    // this exact text, so a change of wording here has to be carried over to them.
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n" + liveVideoFingerprint() +
           "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" + direction +
           "\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
           "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n" +
           direction + "\r\na=rtcp-mux\r\na=rtpmap:96 " + videoCodec + "/90000\r\n";
}

TEST(LocalMediaPolicyTest, LocalAddressesAreNumericPrivateOnesOrLocalNames) {
    struct Case {
        std::string address;
        bool local;
        // Forbids names: the two rows for the same .local name differ only in this flag, and it
        // passes only without it.
        bool numericOnly;
    };
    // Numeric addresses have to be written exactly: a leading zero, a part of 256, a prefix
    // length, a zone or an empty text is refused even where the network would be a private one.
    // Link-local addresses are split: the IPv4 one passes, the IPv6 one does not.
    const std::vector<Case> cases{
        {"192.168.1.20", true, true},   {"10.0.0.5", true, true},     {"169.254.3.4", true, true},
        {"fd12::1", true, true},        {"::1", true, true},          {"8.8.8.8", false, false},
        {"fe80::1", false, false},      {"192.168.01.2", false, false}, {"192.168.1.256", false, false},
        {"fd12::1%eth0", false, false}, {"printer.local", true, false}, {"printer.local", false, true},
        {"0.0.0.0", false, false},      {"10.0.0.5/8", false, false},  {"", false, false},
    };
    for (const auto& c : cases) {
        // The suffix tells apart the two rows that share an address.
        SCOPED_TRACE(c.address + (c.numericOnly ? " numeric only" : ""));
        EXPECT_EQ(LocalMediaPolicy::localAddress(c.address, false, c.numericOnly), c.local);
    }
    // The unspecified address, refused in the table, passes in both families once the second
    // argument is true.
    EXPECT_TRUE(LocalMediaPolicy::localAddress("0.0.0.0", true));
    EXPECT_TRUE(LocalMediaPolicy::localAddress("::", true));
}

TEST(LocalMediaPolicyTest, CandidatesAreLocalHostCandidatesOnly) {
    // The accepted base of the table; several rows append to it, so that the added part alone
    // decides.
    const std::string host = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";
    struct Case {
        const char* name;
        std::string candidate;
        bool accepted;
    };
    // Only component 1 of type host with a local address passes. A TCP candidate also needs its
    // tcptype, and the protocol may be in upper case. Extensions have to be known and may appear
    // once, which is why a second "generation" is refused. The priority has 32 bits, so 4294967296
    // is one beyond its range.
    const std::vector<Case> cases{
        {"host", host, true},
        {"with a= and extensions", "a=" + host + " generation 0 ufrag abc network-id 1", true},
        {"srflx", "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ srflx", false},
        {"public", "candidate:1 1 udp 2122260223 8.8.8.8 50000 typ host", false},
        {"RTCP component", "candidate:1 2 udp 2122260223 192.168.1.20 50000 typ host", false},
        {"tcp without tcptype", "candidate:1 1 tcp 2122260223 192.168.1.20 9 typ host", false},
        {"tcp with tcptype", "candidate:1 1 TCP 2122260223 192.168.1.20 9 typ host tcptype active", true},
        {"unknown key", host + " foo bar", false},
        {"repeated key", host + " generation 0 generation 1", false},
        {"priority too large", "candidate:1 1 udp 4294967296 192.168.1.20 50000 typ host", false},
        {"a line break", host + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalMediaPolicy::acceptsCandidate(c.candidate), c.accepted);
    }
    // The same candidate twice: its host is a .local name, and true as the second argument forbids
    // such names.
    EXPECT_FALSE(LocalMediaPolicy::acceptsCandidate("candidate:1 1 udp 1 host.local 5 typ host", true));
    EXPECT_TRUE(LocalMediaPolicy::acceptsCandidate("candidate:1 1 udp 1 host.local 5 typ host", false));
}

TEST(LocalMediaPolicyTest, LiveVideoDescriptionsAreOpusAndVp8InOneBundle) {
    // The second argument is the role the description is checked for: true wants the sending
    // offer, false the receiving answer. The first refused row below gives the answer's text to
    // the offer's role.
    EXPECT_TRUE(LocalMonitorVideoPolicy::accepts(liveVideoDescription(true), true, true, true));
    EXPECT_TRUE(LocalMonitorVideoPolicy::accepts(liveVideoDescription(false), false, true, true));
    EXPECT_TRUE(LocalMonitorVideoPolicy::hasVideo(liveVideoDescription(true)));
    struct Case {
        const char* name;
        std::string description;
    };
    auto swap = [](std::string text, const std::string& from, const std::string& to) {
        // Replaces the first occurrence only. If the text to replace is not there, find gives npos
        // and replace throws std::out_of_range, so a row that no longer matches the description
        // fails loudly instead of testing an unchanged offer.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const auto offer = liveVideoDescription(true);
    // Each row departs from the accepted offer in one place. The rtcp-mux line is removed twice
    // because each of the two sections has one. Cutting at "m=video" leaves a complete audio
    // section while the BUNDLE line still names mid 1. A local name is refused inside a
    // description even though a candidate on its own may be allowed one.
    const std::vector<Case> refused{
        {"an answer's direction in an offer", liveVideoDescription(false)},
        {"H264", liveVideoDescription(true, "H264")},
        {"no bundle", swap(offer, "a=group:BUNDLE 0 1\r\n", "")},
        {"the same mid twice", swap(offer, "a=mid:1", "a=mid:0")},
        {"no rtcp-mux", swap(swap(offer, "a=rtcp-mux\r\n", ""), "a=rtcp-mux\r\n", "")},
        {"a local name", swap(offer, "192.168.1.20", "phone.local")},
        {"a second Opus payload", swap(offer, "SAVPF 111", "SAVPF 111 112")},
        {"a lone CR", swap(offer, "s=-\r\n", "s=-\r")},
        {"no video", offer.substr(0, offer.find("m=video"))},
        {"a media identifier among the session lines", swap(offer, "a=group:BUNDLE 0 1\r\n", "a=group:BUNDLE 0 1\r\na=mid: 0\r\n")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(LocalMonitorVideoPolicy::accepts(c.description, true, true, true));
    }
}

TEST(LiveVideoSignalTest, WritesAndReadsEveryMethod) {
    // The signature is 64 equal bytes and proves nothing. A signal checks only the shape of its
    // proof; whether it holds for a member is decided by verify.
    const LiveVideoGroupProof proof{"member-1", Bytes(64, 0x3c)};
    // After the viewer come text, media line, mid and proof, each of them optional. A watch stands
    // here with and without a proof, since both are valid signals.
    const std::vector<LiveVideoSignal> signals{
        LiveVideoSignal(kLiveVideoId, LiveVideoMethod::watch, kViewerId),
        LiveVideoSignal(kLiveVideoId, LiveVideoMethod::watch, kViewerId, std::nullopt, std::nullopt, std::nullopt, proof),
        LiveVideoSignal(kLiveVideoId, LiveVideoMethod::offer, kViewerId, liveVideoDescription(true)),
        LiveVideoSignal(kLiveVideoId, LiveVideoMethod::answer, kViewerId, liveVideoDescription(false)),
        LiveVideoSignal(kLiveVideoId, LiveVideoMethod::candidate, kViewerId,
                        "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host", 1, "1"),
        LiveVideoSignal(kLiveVideoId, LiveVideoMethod::stop, kViewerId),
    };
    for (const auto& signal : signals) {
        const auto wire = signal.toWire();
        const auto read = LiveVideoSignal::parse(wire);
        EXPECT_EQ(read.toWire(), wire);
        EXPECT_EQ(read.method(), signal.method());
        // Compares optionals, so this also shows that a signal without a proof does not gain one
        // by being read.
        EXPECT_EQ(read.groupProof(), signal.groupProof());
    }
}

TEST(LiveVideoSignalTest, RefusesShapesAndNonCanonicalBytes) {
    const auto make = [](LiveVideoMethod method, std::string viewer, std::optional<std::string> description,
                         std::optional<std::int64_t> line, std::optional<LiveVideoGroupProof> proof) {
        // Copies everything into the returned function, because the parameters are gone when a
        // case runs. The signal is built only then, inside the check that expects the exception.
        return [=] { LiveVideoSignal(kLiveVideoId, method, viewer, description, line, std::nullopt, proof); };
    };
    const std::string candidate = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";
    const LiveVideoGroupProof proof{"member-1", Bytes(64, 0x3c)};
    struct Case {
        const char* name;
        std::function<void()> build;
    };
    // Every row leaves out the mid, so none of these refusals is about it. A media line of 1 is
    // accepted in the test above and 2 is not, and a candidate must name a line. The .local
    // candidate is refused here although the media policy can be asked to allow such names.
    const std::vector<Case> cases{
        {"viewer equal to session", make(LiveVideoMethod::watch, kLiveVideoId, std::nullopt, std::nullopt, std::nullopt)},
        {"a stop with a proof", make(LiveVideoMethod::stop, kViewerId, std::nullopt, std::nullopt, proof)},
        {"media line 2", make(LiveVideoMethod::candidate, kViewerId, candidate, 2, std::nullopt)},
        {"no media line", make(LiveVideoMethod::candidate, kViewerId, candidate, std::nullopt, std::nullopt)},
        {"a .local candidate",
         make(LiveVideoMethod::candidate, kViewerId, "candidate:1 1 udp 1 phone.local 5 typ host", 0, std::nullopt)},
        {"an offer without a description", make(LiveVideoMethod::offer, kViewerId, std::nullopt, std::nullopt, std::nullopt)},
        {"an answer with the offer's direction",
         make(LiveVideoMethod::answer, kViewerId, liveVideoDescription(true), std::nullopt, std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>(c.build, "Invalid live video signal");
    }

    const auto idBytes = base64Decode(kLiveVideoId);
    const auto viewerBytes = base64Decode(kViewerId);
    // The eight items are version, method, session, viewer, text, media line, mid and proof, with
    // null for each one that is absent. The rows below vary this list.
    const Value::List watch{1, 0, idBytes, viewerBytes, Value(), Value(), Value(), Value()};
    auto extra = watch;
    extra.push_back(Value());
    auto longInteger = CanonicalCbor::encode(Value(watch));
    // The method 0 as a one-byte integer (0x18 0x00) instead of the short form.
    longInteger.insert(longInteger.begin() + 2, 0x18);
    // 0x88 is the head of an array of eight. The inserted byte lengthens the method and adds no
    // item, so the count stays at eight: the bytes begin 88 01 18 00 where the canonical form has
    // 88 01 00.
    longInteger[0] = 0x88;
    // The bad proof has 63 bytes of signature instead of 64. Inside a signal it is reported as an
    // invalid signal and not with the proof's own message.
    const std::vector<std::pair<const char*, Bytes>> wires{
        {"an extra item", CanonicalCbor::encode(Value(extra))},
        {"a map", CanonicalCbor::encode(Value(ValueMap{{"method", 0}}))},
        {"a non-minimal integer", longInteger},
        {"version 2", CanonicalCbor::encode(Value(Value::List{2, 0, idBytes, viewerBytes, Value(), Value(), Value(), Value()}))},
        {"a 17-byte session", CanonicalCbor::encode(Value(Value::List{1, 0, Bytes(17, 1), viewerBytes, Value(), Value(), Value(), Value()}))},
        {"a bad proof", CanonicalCbor::encode(Value(Value::List{1, 0, idBytes, viewerBytes, Value(), Value(), Value(), Value(Value::List{"m", Bytes(63, 1)})}))},
    };
    // The list as it stands is readable, so the refusals below are due to what each row changes.
    EXPECT_NO_THROW(LiveVideoSignal::parse(CanonicalCbor::encode(Value(watch))));
    for (const auto& [name, wire] : wires) {
        SCOPED_TRACE(name);
        // Captures through a new name because a structured binding cannot be captured directly
        // before C++20.
        test::expectError<FormatError>([&wire = wire] { LiveVideoSignal::parse(wire); }, "Invalid live video signal");
    }
    // The length is checked ahead of the content: zero bytes would be refused anyway, but with the
    // other message.
    test::expectError<FormatError>([] { LiveVideoSignal::parse(Bytes(6145, 0)); }, "Live video signal too large");
    // Read on its own, the proof has its own message. The signature has the right length here, so
    // the empty member name is what is refused.
    test::expectError<FormatError>([] { LiveVideoGroupProof::parse(Value(Value::List{"", Bytes(64, 1)})); },
                                   "Invalid group Watch proof");
}

TEST(LiveVideoLanNoticeTest, TheAddressRule) {
    // The last part of the path must be the id the caller asks about, so an address is good for
    // one live video only.
    const auto path = "/ulvox/v1/" + kLiveVideoId;
    struct Case {
        std::string address;
        bool matches;
    };
    // Only the plain ws scheme with a numeric local host, an explicit port other than 0 and
    // exactly this path matches. Square brackets belong to IPv6: an IPv4 address inside them is
    // refused. A query, a fragment or a user name is refused as well, even when everything around
    // it is right.
    const std::vector<Case> cases{
        {"ws://192.168.1.20:45821" + path, true},
        {"ws://[fd00::7]:45821" + path, true},
        {"wss://192.168.1.20:45821" + path, false},
        {"ws://phone.local:45821" + path, false},
        {"ws://8.8.8.8:45821" + path, false},
        {"ws://192.168.1.20" + path, false},
        {"ws://192.168.1.20:0" + path, false},
        {"ws://192.168.1.20:45821" + path + "?a=1", false},
        {"ws://192.168.1.20:45821" + path + "#a", false},
        {"ws://me@192.168.1.20:45821" + path, false},
        {"ws://192.168.1.20:45821/ulvox/v1/" + kViewerId, false},
        {"ws://[192.168.1.20]:45821" + path, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(LiveVideoLanNotice::matchesAddress(c.address, kLiveVideoId), c.matches);
    }
    // Here path and id agree, but the id itself is not 24 characters of base64, and that is enough
    // to refuse.
    EXPECT_FALSE(LiveVideoLanNotice::matchesAddress("ws://192.168.1.20:45821/ulvox/v1/short", "short"));

    // An alias is 64 characters in lower case; the row with 64 capitals below is refused.
    const std::string alias(64, 'a');
    // The destination may be left out, and the invitation then counts as a withdrawal.
    EXPECT_NO_THROW(GroupLiveVideoInvitation(alias, kLiveVideoId));
    EXPECT_NO_THROW(GroupLiveVideoInvitation(alias, kLiveVideoId, "ws://10.0.0.2:9" + path));
    // The rows give the destination before the alias, while the constructor takes the alias first;
    // the names in the binding keep the two apart.
    for (const auto& [name, destination, aliasText] : std::vector<std::tuple<const char*, std::string, std::string>>{
             {"wss", "wss://10.0.0.2:9" + path, alias},
             {"a query", "ws://10.0.0.2:9" + path + "?x", alias},
             {"another session's path", "ws://10.0.0.2:9/ulvox/v1/" + kViewerId, alias},
             {"an upper-case alias", "ws://10.0.0.2:9" + path, std::string(64, 'A')},
         }) {
        SCOPED_TRACE(name);
        test::expectError<FormatError>([&aliasText = aliasText, &destination = destination] {
            GroupLiveVideoInvitation(aliasText, kLiveVideoId, destination);
        },
                                       "Invalid group live video invitation");
    }
}

TEST(GroupLiveVideoInvitationWire, OnlyTheCanonicalFormOfAValidInvitationReads) {
    const std::string alias(64, 'a');
    const std::string path = "/ulvox/v1/" + kLiveVideoId;
    const GroupLiveVideoInvitation withdrawal(alias, kLiveVideoId);
    const GroupLiveVideoInvitation invitation(alias, kLiveVideoId, "ws://10.0.0.2:45821" + path);
    for (const auto& value : {withdrawal, invitation}) {
        const Bytes wire = value.toWire();
        EXPECT_EQ(GroupLiveVideoInvitation::parse(wire), value);
    }
    // [1, session, alias, null]: 0x84 0x01, 18 bytes, a 64-character text, null.
    EXPECT_EQ(withdrawal.toWire().size(), 1U + 1 + 19 + 66 + 1);

    // A destination of 128 characters makes the largest invitation.
    const auto largest = Value(Value::List{1, base64Decode(kLiveVideoId), alias, std::string(128, 'x')});
    EXPECT_EQ(CanonicalCbor::encode(largest).size(), GroupLiveVideoInvitation::kMaxBytes);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Bytes wire = invitation.toWire();
    // The first four items are a complete, valid invitation, so the fifth alone is the reason to
    // refuse.
    Bytes extra = CanonicalCbor::encode(
        Value(Value::List{1, base64Decode(kLiveVideoId), alias, "ws://10.0.0.2:45821" + path, 0}));
    Bytes version2 = CanonicalCbor::encode(Value(Value::List{2, base64Decode(kLiveVideoId), alias, Value()}));
    Bytes shortSession = CanonicalCbor::encode(Value(Value::List{1, Bytes(17, 1), alias, Value()}));
    Bytes wss = CanonicalCbor::encode(
        Value(Value::List{1, base64Decode(kLiveVideoId), alias, "wss://10.0.0.2:45821" + path}));
    // The address has 53 characters before the slashes are added and 153 after, over the limit of
    // 128.
    Bytes longDestination = CanonicalCbor::encode(Value(Value::List{1, base64Decode(kLiveVideoId), alias,
                                                                    "ws://10.0.0.2:45821" + path + std::string(100, '/')}));
    // The version as a two-byte integer: the same value, not canonical.
    Bytes nonMinimal = withdrawal.toWire();
    // Takes out the version byte 01 and puts 18 01 in its place. The result has 89 bytes, far
    // below the limit, so the refusal is about form and not size.
    nonMinimal.erase(nonMinimal.begin() + 1);
    nonMinimal.insert(nonMinimal.begin() + 1, {0x18, 0x01});
    // All rows get the same message, whether the fault is length, form or content. The 218 bytes
    // are one more than the largest invitation, and the cut one ends inside its destination text,
    // which then holds one character less than its head announces.
    for (const auto& [name, bytes] : std::vector<Case>{{"empty", {}},
                                                        {"an extra item", extra},
                                                        {"version 2", version2},
                                                        {"a 17-byte session", shortSession},
                                                        {"a wss destination", wss},
                                                        {"a destination over 128 characters", longDestination},
                                                        {"a non-minimal version", nonMinimal},
                                                        {"one byte cut", Bytes(wire.begin(), wire.end() - 1)},
                                                        {"218 bytes", Bytes(218, 0x84)}}) {
        SCOPED_TRACE(name);
        test::expectError<FormatError>([&bytes = bytes] { GroupLiveVideoInvitation::parse(bytes); },
                                       "Invalid group live video invitation");
    }
}

// An alias whose notice text holds '-' or '_', so that its standard base64
// form is another text: from a random key, about one notice in a hundred has
// neither, and the standard form would then be the very same notice.
MeshIdentity aliasWithUrlOnlyCharacters() {
    for (std::uint8_t tag = 1;; ++tag) {
        // Fixed seeds instead of random ones, so each run tries the same aliases in the same
        // order. The two seeds of an alias differ by 100, so they are never equal.
        auto alias = MeshIdentity::fromPrivateSeeds(Bytes(32, tag), Bytes(32, static_cast<std::uint8_t>(tag + 100)));
        // Signs the very fields the test below uses. If the live video or the port changes there,
        // it has to change here too, because the characters searched for belong to this one notice
        // and not to the alias.
        const auto text = LiveVideoLanNotice::sign(alias, kLiveVideoId, [] { return true; }, 45821).text();
        if (text.find_first_of("-_") != std::string::npos) return alias;
    }
}

TEST(LiveVideoLanNoticeTest, ReadsOnlyTheSignersExactNotice) {
    const auto alias = aliasWithUrlOnlyCharacters();
    const auto notice = LiveVideoLanNotice::sign(alias, kLiveVideoId, [] { return true; }, 45821);
    // Checks the premise of the "standard base64" row: if both encodings gave the same text, that
    // row would hold a valid notice and could not be refused.
    ASSERT_NE(base64Encode(notice.bytes()), notice.text());
    EXPECT_LE(notice.bytes().size(), LiveVideoLanNotice::kMaxBytes);
    EXPECT_LE(notice.text().size(), LiveVideoLanNotice::kMaxText);
    // The reader needs the id of the expected signer beside the text, and returns an empty
    // optional when the notice is not exactly that signer's.
    const auto read = LiveVideoLanNotice::read(notice.text(), alias.id());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->liveVideoId(), kLiveVideoId);
    EXPECT_EQ(read->port(), 45821);

    auto changed = notice.bytes();
    // Flips one bit in the middle, which keeps the length as it was.
    changed[changed.size() / 2] ^= 1;
    // This says something only while the text ends in "="; without padding to strip, the row would
    // be the notice itself.
    auto unpadded = notice.text();
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    const auto other = MeshIdentity::create();
    // A genuine notice for the same live video and port, but signed by another identity. It is
    // read below with the id of the first alias.
    const auto foreign = LiveVideoLanNotice::sign(other, kLiveVideoId, [] { return true; }, 45821);
    // The same fields with a long-form port.
    const auto id = base64Decode(kLiveVideoId);
    auto nonCanonical = notice.bytes();
    // Encodes the leading fields alone to find where the port ends: 1 + 1 + 19 + 3 = 24 bytes. The
    // array head here counts three items, but takes one byte like the notice's own, so the offsets
    // agree.
    const auto header = CanonicalCbor::encode(Value(Value::List{1, id, 45821}));
    // The port 45821 is 19 B2 FD, the last three of those 24 bytes. Putting 1A 00 00 in front of
    // it gives 1A 00 00 19 B2 FD.
    nonCanonical.insert(nonCanonical.begin() + static_cast<std::ptrdiff_t>(header.size()) - 3, {0x1a, 0x00, 0x00});
    // The old head 19 now stands at offset 24. Removing it leaves 1A 00 00 B2 FD, the same port
    // written in four bytes instead of two.
    nonCanonical.erase(nonCanonical.begin() + static_cast<std::ptrdiff_t>(header.size()));
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"padding removed", unpadded},
        {"one byte changed", base64UrlEncode(changed, true)},
        {"another signer", foreign.text()},
        {"non-canonical bytes", base64UrlEncode(nonCanonical, true)},
        {"standard base64", base64Encode(notice.bytes())},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every bad text gives an empty result and no exception, the empty text included.
        EXPECT_FALSE(LiveVideoLanNotice::read(c.text, alias.id()));
    }
    test::expectError<FormatError>([&] { LiveVideoLanNotice::sign(alias, "short", [] { return true; }, 1); },
                                   "Invalid direct listener");
    // A port has 16 bits, so 65536 is the first one beyond the range.
    test::expectError<FormatError>([&] { LiveVideoLanNotice::sign(alias, kLiveVideoId, [] { return true; }, 65536); },
                                   "Invalid direct listener");
    // Id and port are valid here, so the callback is what refuses. That is a matter of state and
    // not of form, hence the other exception type.
    test::expectError<StateError>([&] { LiveVideoLanNotice::sign(alias, kLiveVideoId, [] { return false; }, 1); },
                                  "Live video listener retired");
}

// What one LAN live-video session lets through: exactly one watch first,
// towards the listener, with a group proof exactly for a group live video,
// then anything of this live video in either direction.
TEST(LanLiveVideoSessionTest, TheWatchRule) {
    const LiveVideoSignal watch(kLiveVideoId, LiveVideoMethod::watch, kViewerId);
    const LiveVideoSignal groupWatch(kLiveVideoId, LiveVideoMethod::watch, kViewerId, std::nullopt, std::nullopt,
                                     std::nullopt, LiveVideoGroupProof{"member-1", Bytes(64, 0x3c)});
    const LiveVideoSignal stop(kLiveVideoId, LiveVideoMethod::stop, kViewerId);
    // A well-formed stop for another live video, so only its id can be the reason to refuse it.
    const LiveVideoSignal otherStop("OtherVideoOtherVideoOthe", LiveVideoMethod::stop, kViewerId);
    struct Step {
        // Points to the signals above, which outlive the table.
        const LiveVideoSignal* signal;
        bool outgoing;
        bool passes;
    };
    struct Row {
        std::string label;
        bool listener;
        bool group;
        std::vector<Step> steps;
    };
    // The steps of a row share one session, so their order is part of the case. For the listener
    // nothing passes until the plain watch comes in; the four refusals before it do no harm, as it
    // is still accepted. A second watch is refused, while a stop may pass again and again and does
    // not end the session. The group listener refuses the plain watch and takes the one with a
    // proof; the private listener does the reverse.
    const std::vector<Row> rows{
        {"listener",
         true,
         false,
         {{&stop, false, false},
          {&stop, true, false},
          {&watch, true, false},
          {&groupWatch, false, false},
          {&watch, false, true},
          {&watch, false, false},
          {&stop, true, true},
          {&stop, false, true},
          {&otherStop, false, false}}},
        {"watcher",
         false,
         false,
         {{&watch, false, false}, {&watch, true, true}, {&watch, true, false}, {&stop, false, true}}},
        {"group listener", true, true, {{&watch, false, false}, {&groupWatch, false, true}, {&stop, true, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A new session for each row, since an accepted watch cannot be taken back within one.
        LanLiveVideoSession session(kLiveVideoId, row.listener, row.group);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            // An outgoing signal is only asked about. An incoming one is first written as a record
            // and then handed to receive, so these steps cover the framing as well as the rule.
            const bool passed = step.outgoing
                                    ? session.admit(*step.signal, true)
                                    : session.receive(LanLiveVideoSession::writeRecord(*step.signal)).has_value();
            EXPECT_EQ(passed, step.passes) << "step " << i;
        }
        // Each row has an accepted watch, and neither the refused steps nor the stops after it
        // undo that.
        EXPECT_TRUE(session.watching());
    }
}

TEST(LanLiveVideoSessionTest, ReadsOnlyLiveVideoRecords) {
    const LiveVideoSignal watch(kLiveVideoId, LiveVideoMethod::watch, kViewerId);
    const auto read = LanLiveVideoSession::readRecord(LanLiveVideoSession::writeRecord(watch));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->toWire(), watch.toWire());
    // Wraps a map as a genuine application frame, so the cases below differ only in what the map
    // says.
    const auto application = [](const ValueMap& map) {
        return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
    };
    // Another type, a payload that is text and another kind of frame all give an empty result:
    // such a record is simply not a live video one. The payload of the first is a valid watch, so
    // the type alone decides there.
    EXPECT_FALSE(LanLiveVideoSession::readRecord(application(ValueMap{{"type", "text"}, {"payload", watch.toWire()}})));
    EXPECT_FALSE(LanLiveVideoSession::readRecord(application(ValueMap{{"type", "liveVideo"}, {"payload", "text"}})));
    EXPECT_FALSE(LanLiveVideoSession::readRecord(
        BinaryCodec::frame(BinaryFrameType::pairingExchange, BinaryCodec::encodeMap(ValueMap{}))));
    // Once the type is right and the payload is bytes, the record counts as live video, and a
    // payload that cannot be read throws the signal's own error instead of giving an empty result.
    test::expectError<FormatError>(
        [&] {
            (void)LanLiveVideoSession::readRecord(application(ValueMap{{"type", "liveVideo"}, {"payload", Bytes{1}}}));
        },
        "Invalid live video signal");
}

TEST(LiveVideoGroupProofTest, SignsTheWatchContextAndVerifiesOnlyThatMemberAndThatContext) {
    const MeshIdentity member = MeshIdentity::create();
    const MeshIdentity stranger = MeshIdentity::create();
    PeerProfile profile;
    // Signing and verifying both use this profile. Its id and its keys have to belong to the
    // member, and the changes further down break one of the two at a time.
    profile.id = member.id();
    profile.identity = member.publicKeys();
    const LiveVideoWatchContext context{"g1", 3, std::string(64, 'd'), "AAAAAAAAAAAAAAAAAAAAAAAA",
                                        "BBBBBBBBBBBBBBBBBBBBBBBB", std::string(64, 'a'), std::string(64, 'b'),
                                        "transcript"};
    // Stands for a membership that still holds. Both sign and verify take such a callback, and the
    // last cases pass one that returns false.
    const auto always = [] { return true; };
    const LiveVideoGroupProof proof = LiveVideoGroupProof::sign(always, profile, context, member);
    EXPECT_EQ(proof.member, member.id());
    EXPECT_EQ(proof.signature.size(), 64U);
    // The proof survives its wire form, so a proof that was sent can be verified like the one that
    // was signed.
    EXPECT_EQ(LiveVideoGroupProof::parse(proof.wire()), proof);
    EXPECT_TRUE(proof.verify(always, profile, context));

    // Every field of the context is bound: a change of any one refuses.
    const std::vector<std::function<void(LiveVideoWatchContext&)>> edits = {
        [](auto& c) { c.groupId = "g2"; },          [](auto& c) { c.epoch = 4; },
        [](auto& c) { c.rosterDigest[0] = 'e'; },   [](auto& c) { c.session[0] = 'C'; },
        [](auto& c) { c.viewer[0] = 'C'; },         [](auto& c) { c.hostAlias[0] = 'c'; },
        [](auto& c) { c.viewerAlias[0] = 'c'; },    [](auto& c) { c.transcript += "x"; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh copy each time, so every refusal is due to a single edit.
        LiveVideoWatchContext changed = context;
        edits[i](changed);
        EXPECT_FALSE(proof.verify(always, profile, changed));
    }
    PeerProfile other = profile;
    other.identity = stranger.publicKeys();
    EXPECT_FALSE(proof.verify(always, other, context)) << "another member's keys";
    // Restores the member's keys before the id is changed; otherwise the wrong keys would still be
    // there and would refuse by themselves.
    other = profile;
    other.id = stranger.id();
    EXPECT_FALSE(proof.verify(always, other, context)) << "a profile that is not the named member";
    // The proof and its context are right, but the membership no longer holds. Verifying answers
    // false in that case, while signing below throws.
    EXPECT_FALSE(proof.verify([] { return false; }, profile, context));

    test::expectError<StateError>([&] { LiveVideoGroupProof::sign([] { return false; }, profile, context, member); },
                                  "Live video membership retired");
    // The stranger's own keys do not match the profile, so it cannot sign in the member's name,
    // even while the callback returns true.
    test::expectError<StateError>([&] { LiveVideoGroupProof::sign(always, profile, context, stranger); },
                                  "Live video membership retired");
}

}  // namespace
}  // namespace ulvox
