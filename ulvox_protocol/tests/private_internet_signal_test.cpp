// The agreement signals: building, parsing back byte for byte, every
// refusal with its message, the proposal id, and the strict relay address
// rule that proposed relays pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_protocol/private_internet/private_internet_signal.h"
#include "ulvox_protocol/private_internet/relay_address.h"
#include "ulvox_protocol/tests/private_internet_test_curve.h"

namespace ulvox {
namespace {

using namespace private_internet;

// Secret keys that differ in their last byte. Key 1 signs the relay lists, key 2 is the usual
// sender and key 3 sends the second proposal. A proposal refuses a sender equal to the author of
// its list, so these numbers must stay distinct.
Bytes signalKey(std::uint8_t last) {
    Bytes bytes(32, 0x22);
    bytes[31] = last;
    return bytes;
}

const PrivateInternetCurve& curve() { return *test::internetCurve(); }

NostrEvent relayList(std::vector<NostrTag> tags, std::int64_t createdAt = 1700000000, std::string content = "",
                     std::int64_t kind = kRelayListKind) {
    // The 32 zero bytes are fixed signing randomness, so equal arguments give an equal signature;
    // the test of proposal ids relies on this when it builds one proposal twice. Tags, content and
    // kind are signed as given, which yields validly signed lists that a proposal must still
    // refuse.
    const Bytes author = signalKey(1);
    return NostrEvent::unsignedEvent(curve().publicKey(author), std::move(content), createdAt, kind, std::move(tags))
        .sign(curve(), author, Bytes(32, 0));
}

NostrEvent twoRelays() { return relayList({{"relay", "wss://relay.example.org"}, {"relay", "wss://nos.lol:443/v1"}}); }

Bytes senderKey() { return curve().publicKey(signalKey(2)); }

// A frame around a body, as a peer might send it.
Bytes frameOf(const Value& body) {
    // The body is encoded first and goes in as a byte string, so parsing has two layers to check:
    // the frame with its two entries, then the body. The signal classes refuse broken values when
    // they are built, hence the parsing tests assemble theirs here.
    ValueMap map;
    map.append("type", "privateInternet");
    map.append("privateInternet", CanonicalCbor::encode(body));
    return BinaryCodec::frameMap(BinaryFrameType::applicationFrame, map);
}

TEST(PrivateInternetSignal, EachSignalParsesBackByteForByte) {
    const PrivateInternetProposal proposal(std::nullopt, curve(), twoRelays(), senderKey());
    // Relays keep the order of their tags and their spelling, including the explicit port 443 in
    // the second one.
    EXPECT_EQ(proposal.relays(), (std::vector<std::string>{"wss://relay.example.org", "wss://nos.lol:443/v1"}));
    EXPECT_EQ(proposal.senderKey(), nostrHex(senderKey()));
    // The recipient key is not passed in; it is the author of the signed relay list.
    EXPECT_EQ(proposal.recipientKey(), nostrHex(curve().publicKey(signalKey(1))));
    const auto parsed = parsePrivateInternetSignal(proposal.bytes(), curve());
    ASSERT_TRUE(std::holds_alternative<PrivateInternetProposal>(parsed));
    const auto& back = std::get<PrivateInternetProposal>(parsed);
    EXPECT_EQ(back.bytes(), proposal.bytes());
    EXPECT_EQ(back.id(), proposal.id());
    EXPECT_EQ(back.relays(), proposal.relays());

    const PrivateInternetProposal other(std::set<std::string>{"wss://relay.example.org"}, curve(),
                                        relayList({{"relay", "wss://relay.example.org"}}), curve().publicKey(signalKey(3)));
    // The accepted id goes second in this constructor, but the accepted proposal goes first in
    // confirms(). The order matters, as the swapped call below gives false.
    const PrivateInternetConfirmation confirmation(other.id(), proposal.id());
    EXPECT_TRUE(confirmation.confirms(proposal, other));
    EXPECT_FALSE(confirmation.confirms(other, proposal));
    const auto parsedConfirmation = parsePrivateInternetSignal(confirmation.bytes(), curve());
    ASSERT_TRUE(std::holds_alternative<PrivateInternetConfirmation>(parsedConfirmation));
    EXPECT_EQ(std::get<PrivateInternetConfirmation>(parsedConfirmation).acceptedId(), proposal.id());

    const PrivateInternetWithdrawal withdrawal(proposal.id());
    const auto parsedWithdrawal = parsePrivateInternetSignal(withdrawal.bytes(), curve());
    ASSERT_TRUE(std::holds_alternative<PrivateInternetWithdrawal>(parsedWithdrawal));
    EXPECT_EQ(std::get<PrivateInternetWithdrawal>(parsedWithdrawal).proposalId(), proposal.id());
}

TEST(PrivateInternetSignal, ProposalIdFollowsEveryByte) {
    const PrivateInternetProposal base(std::nullopt, curve(), twoRelays(), senderKey());
    const PrivateInternetProposal later(std::nullopt, curve(),
                                        relayList({{"relay", "wss://relay.example.org"}, {"relay", "wss://nos.lol:443/v1"}},
                                                  1700000001),
                                        senderKey());
    // Key, time, kind and tags equal those of the base list, and only the signing randomness
    // differs. The proposal ids must differ all the same, so the id has to cover the signature and
    // not just the signed content.
    const NostrEvent resigned = NostrEvent::unsignedEvent(curve().publicKey(signalKey(1)), "", 1700000000, kRelayListKind,
                                                          twoRelays().tags())
                                    .sign(curve(), signalKey(1), Bytes(32, 5));
    const PrivateInternetProposal otherSignature(std::nullopt, curve(), resigned, senderKey());
    EXPECT_NE(base.id(), later.id());
    EXPECT_NE(base.id(), otherSignature.id());
    EXPECT_EQ(base.id(), PrivateInternetProposal(std::nullopt, curve(), twoRelays(), senderKey()).id());
}

TEST(PrivateInternetSignal, BuildingRefusals) {
    struct Case {
        const char* name;
        std::function<void()> build;
        const char* message;
    };
    // Returns a closure, so the proposal is built when expectError runs it. Event and sender are
    // captured by value because the parameters are gone by then. The relay lists are signed
    // earlier, while the table is built, so an exception there would fail the test and not count
    // as a refusal.
    auto propose = [](NostrEvent event, Bytes sender = senderKey(),
                      std::optional<std::set<std::string>> approved = std::nullopt) {
        return [=] { PrivateInternetProposal(approved, curve(), event, sender); };
    };
    const std::string id(64, 'a');
    // Some messages cover more than one cause. A repeated address gets the same one as an address
    // outside the approved set, and a key of 31 bytes the same one as the author's own key. The id
    // of 64 letters is valid lower-case hex; without its first letter it has 63 digits and is
    // refused.
    const Case cases[] = {
        {"no relay tag", propose(relayList({})), kInvalidSignedRelayList},
        {"four relays",
         propose(relayList({{"relay", "wss://a.example"}, {"relay", "wss://b.example"}, {"relay", "wss://c.example"},
                            {"relay", "wss://d.example"}})),
         kInvalidSignedRelayList},
        {"content", propose(relayList({{"relay", "wss://a.example"}}, 1, "x")), kInvalidSignedRelayList},
        {"another kind", propose(relayList({{"relay", "wss://a.example"}}, 1, "", 10002)), kInvalidSignedRelayList},
        {"unsigned", propose(NostrEvent::unsignedEvent(curve().publicKey(signalKey(1)), "", 1, kRelayListKind,
                                                       {{"relay", "wss://a.example"}})),
         kInvalidSignedRelayList},
        {"three entries", propose(relayList({{"relay", "wss://a.example", "write"}})), kInvalidRelayTag},
        {"not a relay tag", propose(relayList({{"r", "wss://a.example"}})), kInvalidRelayTag},
        {"one address twice", propose(relayList({{"relay", "wss://a.example"}, {"relay", "wss://a.example"}})),
         kRelayOutsideApproved},
        {"outside the approved set",
         propose(relayList({{"relay", "wss://a.example"}}), senderKey(), std::set<std::string>{"wss://b.example"}),
         kRelayOutsideApproved},
        {"an address the rule refuses", propose(relayList({{"relay", "ws://a.example"}})), kInvalidRelayAddress},
        {"the author's own key", propose(twoRelays(), curve().publicKey(signalKey(1))), kRoutingKeysDistinct},
        {"a short key", propose(twoRelays(), Bytes(31, 1)), kRoutingKeysDistinct},
        {"one id twice", [&] { PrivateInternetConfirmation(id, id); }, kAgreementNeedsBoth},
        {"an upper-case id", [&] { PrivateInternetConfirmation(std::string(64, 'A'), id); }, kInvalidNostrHex},
        {"a short withdrawal id", [&] { PrivateInternetWithdrawal(id.substr(1)); }, kInvalidNostrHex},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        test::expectError<FormatError>(item.build, item.message);
    }
}

TEST(PrivateInternetSignal, ParsingRefusals) {
    const PrivateInternetProposal proposal(std::nullopt, curve(), twoRelays(), senderKey());
    const Bytes sender = senderKey();
    const std::string json = twoRelays().toJsonText();
    std::string spaced = json;
    // The text still parses to the same event with the same signature, and only its bytes differ.
    // It is refused because a signal has to arrive in its one canonical spelling.
    spaced.insert(1, " ");
    std::string escaped = json;
    // Swaps the first letter of the host for its six-character JSON escape, which reads back as
    // the same "r".
    escaped.replace(escaped.find("relay.example"), 1, "\\u0072");
    const NostrEvent doubled = relayList({{"relay", "wss://a.example"}, {"relay", "wss://a.example"}});
    // Parsing four relays gives the message about invalid values, whereas building a proposal from
    // four gives the one about the signed relay list.
    const NostrEvent four = relayList(
        {{"relay", "wss://a.example"}, {"relay", "wss://b.example"}, {"relay", "wss://c.example"}, {"relay", "wss://d.example"}});
    ValueMap extra;
    extra.append("type", "privateInternet");
    // The body is a well-formed withdrawal of version 1, kind 2 and a 32-byte id, so the third
    // entry is what the parser must object to. The next frame has the same body and differs in its
    // type.
    extra.append("privateInternet", CanonicalCbor::encode(Value::List{1, 2, Bytes(32, 1)}));
    extra.append("id", "x");
    ValueMap otherType;
    otherType.append("type", "privateRoom");
    otherType.append("privateInternet", CanonicalCbor::encode(Value::List{1, 2, Bytes(32, 1)}));
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // A body is a list of version, kind and the values of that kind: 0 carries the sender key and
    // the relay list as JSON bytes, 1 carries two ids and 2 carries one. Ids travel as 32 bytes
    // but are handled as 64 hex digits, so an id of 31 bytes comes to 62 digits and gets the hex
    // message.
    const Case cases[] = {
        {"16385 bytes", Bytes(16385, 0), kAgreementCarrier},
        {"another frame type", BinaryCodec::frame(BinaryFrameType::sessionRecord, Bytes{0xa0}),
         kInvalidAgreementFrame},
        {"a third entry", BinaryCodec::frameMap(BinaryFrameType::applicationFrame, extra), kInvalidAgreementBody},
        {"another type", BinaryCodec::frameMap(BinaryFrameType::applicationFrame, otherType), kInvalidAgreementBody},
        {"version 2", frameOf(Value::List{2, 2, Bytes(32, 1)}), kInvalidAgreementControl},
        {"kind 3", frameOf(Value::List{1, 3, Bytes(32, 1)}), kInvalidAgreementControl},
        {"a text relay list", frameOf(Value::List{1, 0, sender, json}), kInvalidAgreementControl},
        {"a withdrawal of four", frameOf(Value::List{1, 2, Bytes(32, 1), Bytes(32, 2)}), kInvalidAgreementControl},
        {"not a list", frameOf(Value(5)), kInvalidAgreementControl},
        {"white space in the JSON", frameOf(Value::List{1, 0, sender, toBytes(spaced)}), kNoncanonicalAgreement},
        {"an escaped letter in the JSON", frameOf(Value::List{1, 0, sender, toBytes(escaped)}),
         kNoncanonicalAgreement},
        {"one address twice", frameOf(Value::List{1, 0, sender, toBytes(doubled.toJsonText())}),
         kRelayOutsideApproved},
        {"four relays", frameOf(Value::List{1, 0, sender, toBytes(four.toJsonText())}), kInvalidNostrValues},
        {"a short confirmation id", frameOf(Value::List{1, 1, Bytes(31, 1), Bytes(32, 2)}), kInvalidNostrHex},
        {"one id twice", frameOf(Value::List{1, 1, Bytes(32, 1), Bytes(32, 1)}), kAgreementNeedsBoth},
        {"the author's key as sender",
         frameOf(Value::List{1, 0, curve().publicKey(signalKey(1)), toBytes(json)}), kRoutingKeysDistinct},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        test::expectError<FormatError>([&] { parsePrivateInternetSignal(item.bytes, curve()); }, item.message);
    }
    // A flipped relay-list signature reads as JSON and fails the relay check.
    Value flippedJson = twoRelays().toJson();
    std::string sig = *flippedJson.map()->get("sig").text();
    // An "a" becomes "b" and another digit becomes "a", so the result differs from the original
    // whatever stood there. The signature keeps its length and stays lower-case hex, which leaves
    // verification, not form, to refuse it.
    sig[3] = sig[3] == 'a' ? 'b' : 'a';
    flippedJson.map()->set("sig", sig);
    test::expectError<FormatError>(
        [&] { parsePrivateInternetSignal(frameOf(Value::List{1, 0, sender, toBytes(toJsonText(flippedJson))}), curve()); },
        kInvalidSignedRelayList);
    // A longer integer form is refused by the canonical decoder itself.
    Bytes longer = proposal.bytes();
    // The input is the proposal's own frame without its last byte. The message is left open, but
    // the exception must be a FormatError.
    EXPECT_THROW(parsePrivateInternetSignal(Bytes(longer.begin(), longer.end() - 1), curve()), FormatError);
    // 16384 bytes pass the carrier check and fail on what they hold.
    const auto large = test::errorOf<FormatError>([&] { parsePrivateInternetSignal(Bytes(16384, 0), curve()); });
    ASSERT_TRUE(large);
    EXPECT_NE(*large, kAgreementCarrier);
}

TEST(RelayEndpoint, AcceptsNormalAddressesAsWritten) {
    for (const char* address : {"wss://relay.example.org", "wss://relay.example.org:443", "wss://nos.lol:7447/nostr/v1",
                                "wss://relay-1.example.org/path/", "wss://xn--bcher-kva.example/A_b~c.d"}) {
        SCOPED_TRACE(address);
        // The result equals the input, so nothing is normalized: an explicit port 443, a slash
        // after a path and capitals in a path stay as they are.
        EXPECT_EQ(relayEndpoint(address), address);
    }
}

TEST(RelayEndpoint, RefusesAddressesNotInNormalForm) {
    // The first message covers the written form, such as a port with a leading zero, a port of
    // 65536, one above the highest, or a length of 524 characters, 24 before the 500 letters. The
    // second covers a host that is no public name: an IP literal, a single label, a local suffix,
    // a last label that starts with a digit, or an underscore.
    const std::pair<std::string, const char*> cases[] = {
        {"ws://relay.example.org", kInvalidRelayAddress},
        {"WSS://relay.example.org", kInvalidRelayAddress},
        {"wss://Relay.example.org", kInvalidRelayAddress},
        {"wss://relay.example.org:0443", kInvalidRelayAddress},
        {"wss://relay.example.org:0", kInvalidRelayAddress},
        {"wss://relay.example.org:65536", kInvalidRelayAddress},
        {"wss://relay.example.org:", kInvalidRelayAddress},
        {"wss://relay.example.org/", kInvalidRelayAddress},
        {"wss://user@relay.example.org", kInvalidRelayAddress},
        {"wss://relay.example.org?x=1", kInvalidRelayAddress},
        {"wss://relay.example.org#top", kInvalidRelayAddress},
        {"wss://relay.example.org/a/../b", kInvalidRelayAddress},
        {"wss://relay.example.org/%41", kInvalidRelayAddress},
        {"wss://relay.example.org/" + std::string(500, 'a'), kInvalidRelayAddress},
        {"wss://127.0.0.1", kRelayNeedsPublicName},
        {"wss://[::1]", kRelayNeedsPublicName},
        {"wss://relay", kRelayNeedsPublicName},
        {"wss://relay.local", kRelayNeedsPublicName},
        {"wss://relay.localhost", kRelayNeedsPublicName},
        {"wss://relay.internal", kRelayNeedsPublicName},
        {"wss://box.home.arpa", kRelayNeedsPublicName},
        {"wss://relay.example.1com", kRelayNeedsPublicName},
        {"wss://relay_1.example.org", kRelayNeedsPublicName},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        test::expectError<FormatError>([&] { relayEndpoint(item.first); }, item.second);
    }
}

}  // namespace
}  // namespace ulvox
