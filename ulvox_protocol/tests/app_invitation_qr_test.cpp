// The invitation link: what the writer makes reads back, and every other
// form is refused with the message that says why.
#include "ulvox_protocol/lan/app_invitation_qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {
namespace {

// 24 characters that include the URL-safe marks "_" and "-". They need no escape in a path, so the
// tests can build the expected links by plain joining. Dropping the first character gives the
// refused 23-character token further down.
const std::string kInviteToken = "AbCdEfGhIjKlMnOpQrStUv_-";

class AppInvitationQrTest : public ::testing::Test {
protected:
    // The three members are initialised in the order they are declared, and each one needs the one
    // above it. The test framework builds a fresh fixture for each test, so the keys differ
    // between tests and the expected texts must be built from keys, never written out.
    MeshIdentity identity = MeshIdentity::create();
    InvitationKeys keys = InvitationKeys::fromIdentity(identity.publicKeys());
    AppInvitationQr link{InvitationOrigin{"192.168.1.20", 45821}, kInviteToken, keys};

    // The one accepted order of parameters: v, signing, recipient. The "#" is left to the caller,
    // so that a case can place a query or another segment in front of it.
    std::string fragment() const { return "v=1&signing=" + keys.signing() + "&recipient=" + keys.recipient(); }
    // The origin is passed with its scheme, which lets one helper build pages with a wrong scheme,
    // port, host or user part.
    std::string pageFor(const std::string& origin) const { return origin + "/ulvox/invite/" + kInviteToken; }

    // Identifier and public keys come from the same owner, the pairing that matches() asks for.
    // Tests that need a profile to fail change one field of a copy.
    PeerProfile profileOf(const MeshIdentity& owner) const {
        PeerProfile profile;
        profile.id = owner.id();
        profile.name = "Invitee";
        profile.identity = owner.publicKeys();
        return profile;
    }
};

TEST_F(AppInvitationQrTest, WritesTheLinkAndReadsItBack) {
    const auto text = link.encode();
    EXPECT_EQ(text, "http://192.168.1.20:45821/ulvox/invite/" + kInviteToken + "#" + fragment());
    EXPECT_EQ(link.page(), "http://192.168.1.20:45821/ulvox/invite/" + kInviteToken);
    EXPECT_EQ(link.socket(), "ws://192.168.1.20:45821/ulvox/v1/" + kInviteToken);
    const auto read = AppInvitationQr::parse(text);
    // Writing the parsed link again compares origin, token and keys at once. The two checks below
    // it read the token and keys through their own accessors.
    EXPECT_EQ(read.encode(), text);
    EXPECT_EQ(read.token(), kInviteToken);
    EXPECT_TRUE(read.keys().same(keys));

    // The address goes in without brackets and the writer adds them, since otherwise its colons
    // would run into the port. Port 1 is the lowest that works; port 0 is refused in the next
    // test.
    const AppInvitationQr ipv6{InvitationOrigin{"fd00::1", 1}, kInviteToken, keys};
    EXPECT_EQ(ipv6.page(), "http://[fd00::1]:1/ulvox/invite/" + kInviteToken);
    EXPECT_EQ(ipv6.socket(), "ws://[fd00::1]:1/ulvox/v1/" + kInviteToken);
    EXPECT_EQ(AppInvitationQr::parse(ipv6.encode()).encode(), ipv6.encode());
}

TEST_F(AppInvitationQrTest, RefusesEveryOtherFormWithItsReason) {
    const auto good = link.encode();
    const auto page = pageFor("http://192.168.1.20:45821");
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // "Non-canonical" marks a link that can be understood but is not the text the writer makes,
    // such as reordered parameters or a trailing "&". Port "08080" gets that far with its five
    // digits, while the six of "045821" already fail as an address. The last case pads the good
    // link to kMaxLength + 1 characters. Its extra "A"s also spoil the recipient key, so the
    // message it expects shows that the length is checked before the keys.
    const std::vector<Case> cases{
        {"parameters in another order",
         page + "#signing=" + keys.signing() + "&v=1&recipient=" + keys.recipient(), "Non-canonical app invitation"},
        {"an extra parameter", good + "&x=1", "Unsupported app invitation"},
        {"a repeated parameter", good + "&v=1", "Unsupported app invitation"},
        {"version 2", page + "#v=2&signing=" + keys.signing() + "&recipient=" + keys.recipient(),
         "Unsupported app invitation"},
        {"no fragment", page, "Unsupported app invitation"},
        {"a query", page + "?a=b#" + fragment(), "Unsupported app invitation"},
        {"another path", "http://192.168.1.20:45821/ulvox/join/" + kInviteToken + "#" + fragment(),
         "Unsupported app invitation"},
        {"a fourth segment", page + "/x#" + fragment(), "Unsupported app invitation"},
        {"a space", "http://192.168.1.20:45821/ulvox/invite/a b#" + fragment(), "Unsupported app invitation"},
        {"a broken escape", page + "#v=%1", "Unsupported app invitation"},
        {"no port", pageFor("http://192.168.1.20") + "#" + fragment(), "Local app invitation address required"},
        {"an empty port", pageFor("http://192.168.1.20:") + "#" + fragment(), "Local app invitation address required"},
        {"port 0", pageFor("http://192.168.1.20:0") + "#" + fragment(), "Local app invitation address required"},
        {"port 65536", pageFor("http://192.168.1.20:65536") + "#" + fragment(), "Local app invitation address required"},
        {"a public address", pageFor("http://8.8.8.8:45821") + "#" + fragment(), "Local app invitation address required"},
        {"a host name", pageFor("http://printer.local:45821") + "#" + fragment(),
         "Local app invitation address required"},
        {"a zone", pageFor("http://[fd00::1%25eth0]:45821") + "#" + fragment(), "Local app invitation address required"},
        {"user information", pageFor("http://me@192.168.1.20:45821") + "#" + fragment(),
         "Local app invitation address required"},
        {"https", pageFor("https://192.168.1.20:45821") + "#" + fragment(), "Local app invitation address required"},
        {"a leading zero in the port", pageFor("http://192.168.1.20:045821") + "#" + fragment(),
         "Local app invitation address required"},
        {"a port with a leading zero", pageFor("http://192.168.1.20:08080") + "#" + fragment(),
         "Non-canonical app invitation"},
        {"an upper-case scheme", pageFor("HTTP://192.168.1.20:45821") + "#" + fragment(), "Non-canonical app invitation"},
        {"a character after the fragment", good + "&", "Non-canonical app invitation"},
        {"a key character after the fragment", good + "A", "Invalid invitation public key"},
        {"a 23-character token",
         "http://192.168.1.20:45821/ulvox/invite/" + kInviteToken.substr(1) + "#" + fragment(), "Invalid inventory ID"},
        {"a padded key", page + "#v=1&signing=" + keys.signing() + "=&recipient=" + keys.recipient(),
         "Invalid invitation public key"},
        {"65,537 characters", good + std::string(AppInvitationQr::kMaxLength + 1 - good.size(), 'A'),
         "Oversized app invitation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is checked along with the error type, because every refusal here is a
        // FormatError and the type alone would not tell one reason from another.
        test::expectError<FormatError>([&] { AppInvitationQr::parse(c.text); }, c.message);
    }
}

TEST_F(AppInvitationQrTest, KeysAreThe32ByteKeysOfTheIdentityInOneForm) {
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(keys.signing().size(), 43u);
    EXPECT_EQ(keys.asIdentity(), identity.publicKeys());
    struct Case {
        const char* name;
        ValueMap map;
        std::string message;
    };
    // A good recipient key, so that in each case below only the signing key, missing or bad, can
    // be the cause of the refusal.
    const auto recipient = *identity.publicKeys().find("recipient");
    // A value that is not a text counts as missing, while a text that does not yield 32 bytes is
    // invalid. Padded base64 takes 44 characters for 31 bytes and for 32 alike, so the decoded
    // size has to be checked and not the length of the text.
    const std::vector<Case> cases{
        {"no signing key", ValueMap{{"recipient", recipient}}, "Missing invitation public key"},
        {"a key that is not a text", ValueMap{{"signing", 7}, {"recipient", recipient}}, "Missing invitation public key"},
        {"31 bytes", ValueMap{{"signing", base64Encode(Bytes(31, 1))}, {"recipient", recipient}},
         "Invalid invitation public key"},
        {"not base64", ValueMap{{"signing", "@@@@"}, {"recipient", recipient}}, "Invalid invitation public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { InvitationKeys::fromIdentity(c.map); }, c.message);
    }
    // Standard-alphabet characters are another text for the same bytes.
    const auto url = base64UrlEncode(Bytes(32, 0xfb));
    EXPECT_TRUE(InvitationKeys::isValidKey(url));
    // 0xfb repeated gives "+/v7" in the standard alphabet and "-_v7" in the URL-safe one. Cutting
    // at 43 drops the "=", so the alphabet is the only difference left between this text and the
    // accepted one.
    EXPECT_FALSE(InvitationKeys::isValidKey(base64Encode(Bytes(32, 0xfb)).substr(0, 43)));
}

TEST_F(AppInvitationQrTest, APeersKeysCountOnlyUnderItsOwnIdentifier) {
    const auto other = MeshIdentity::create();
    auto profile = profileOf(identity);
    EXPECT_TRUE(keys.matches(profile));
    EXPECT_TRUE(link.matches(profile));

    // The keys are still good here, but they belong to another identifier. tryPeer answers none
    // for this, for a profile with no identity and for unreadable keys, where fromIdentity would
    // throw for bad keys.
    auto renamed = profile;
    renamed.id = other.id();
    EXPECT_FALSE(InvitationKeys::tryPeer(renamed));
    auto bare = profile;
    bare.identity.reset();
    EXPECT_FALSE(InvitationKeys::tryPeer(bare));
    auto broken = profile;
    broken.identity = ValueMap{{"signing", "x"}};
    EXPECT_FALSE(InvitationKeys::tryPeer(broken));
    // This profile is consistent in itself, so it is refused only because its keys are not the
    // ones in the link.
    EXPECT_FALSE(keys.matches(profileOf(other)));

    // Same signing key, another recipient key.
    const auto otherKeys = InvitationKeys::fromIdentity(other.publicKeys());
    // Each half is swapped in turn, so a comparison that looked at one key only would fail one of
    // these two lines.
    EXPECT_FALSE(keys.same(InvitationKeys(keys.signing(), otherKeys.recipient())));
    EXPECT_FALSE(keys.same(InvitationKeys(otherKeys.signing(), keys.recipient())));
    EXPECT_TRUE(keys.same(InvitationKeys(keys.signing(), keys.recipient())));
}

TEST_F(AppInvitationQrTest, OriginsNameOnlyAPrivateAddressAndAPort) {
    EXPECT_EQ(AppInvitationQr::originFor("http://10.0.0.7:8080").text(), "http://10.0.0.7:8080");
    // One trailing slash is accepted and dropped from the text form.
    EXPECT_EQ(AppInvitationQr::originFor("http://[fd12::7]:8080/").text(), "http://[fd12::7]:8080");
    // In turn: an IPv4 address in IPv6 brackets, an octet with a leading zero, a scheme other than
    // http, and no scheme.
    for (const auto* text : {"http://[10.0.0.7]:8080", "http://010.0.0.7:8080", "ws://10.0.0.7:8080", "10.0.0.7:8080"}) {
        SCOPED_TRACE(text);
        test::expectError<FormatError>([&] { AppInvitationQr::originFor(text); },
                                       "Local app invitation address required");
    }
}

}  // namespace
}  // namespace ulvox
