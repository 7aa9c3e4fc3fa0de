/*
 * Exercises an introduction in which a presenter brings two participants together. The checks run
 * in layers: the step envelope and the values each phase may carry, then the opening a participant
 * reveals, then the commitment computed over that opening, and last the handshake that both sides
 * open, prove, activate and confirm until they hold the same key. IntroductionParties and
 * OpeningKeys supply the inputs, and openingOf joins them into the openings that the commitment
 * and handshake tests share. Malformed input is expected to throw FormatError with an exact
 * message, while misuse of a handshake object throws StateError.
 */
#include "ulvox_protocol/social/contact_introduction.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/social/introduction_handshake.h"
#include "ulvox_protocol/testing/introduction_parties.h"

namespace ulvox {
namespace {

using test::expectError;
using test::IntroductionParties;
using test::kIntroductionUid;

// Builds the third item of a step's wire list: an inventory pack that holds exactly one id, which
// is the form parse accepts.
Value packedUid() {
    const std::vector<std::string> ids{kIntroductionUid};
    return Value(InventoryIds::pack(ids));
}

// Agreement keys from two fixed, different private keys. The handshake refuses two openings with
// one agreement key, so a pair made from equal bytes would break the tests that expect success.
struct OpeningKeys {
    crypto::X25519KeyPair first = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x11));
    crypto::X25519KeyPair second = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x22));
};

// The generation is fixed at 5 and the nonce is one byte repeated 32 times. Two calls with the
// same arguments therefore describe the same opening, and passing another nonce byte changes
// nothing but the nonce, which the commitment tests depend on.
IntroductionOpening openingOf(const test::IntroductionParty& party, const crypto::X25519KeyPair& key,
                              std::uint8_t nonce = 0x33) {
    return IntroductionOpening(key.publicKey, 5, party.profile(), party.discoveryProfile(), Bytes(32, nonce));
}

// The wire list is version, phase, packed uid, role, then the values of the phase. Parse has two
// ways to decline: version 2 or phase 6 gives no step, so the caller can skip it, while a list
// that is broken for this version throws.
TEST(ContactIntroduction, ReadsStepsOfThisVersionAndIgnoresOthers) {
    struct Case {
        std::string name;
        ValueList items;
        std::optional<std::string> error;
    };
    // Has the 32 bytes an accept needs, so the cases with a bad uid can fail on nothing but the
    // uid.
    const Bytes commitment(32, 4);
    // Packing takes the same id twice without complaint; it is parse that refuses the result,
    // because a step names a single introduction.
    const std::vector<std::string> twoIds{kIntroductionUid, kIntroductionUid};
    // An error of nullopt means that parse must return no step and must not throw. The phase 6
    // case has only the four envelope items, which shows that a later phase is passed over before
    // its values are looked at. Three items are too few for an envelope.
    const std::vector<Case> cases{
        {"another version", {2, 0, packedUid(), 0, "Bob", nullptr}, std::nullopt},
        {"a later phase", {1, 6, packedUid(), 0}, std::nullopt},
        {"role 2", {1, 0, packedUid(), 2, "Bob", nullptr}, "Invalid introduction role or phase"},
        {"a negative phase", {1, -1, packedUid(), 0}, "Invalid introduction role or phase"},
        {"a text phase", {1, "0", packedUid(), 0}, "Invalid introduction role or phase"},
        {"three items", {1, 0, packedUid()}, "Invalid introduction envelope"},
        {"a text version", {"1", 0, packedUid(), 0}, "Invalid introduction envelope"},
        {"two uids", {1, 1, InventoryIds::pack(twoIds), 0, commitment}, "Invalid introduction UID"},
        {"a uid that is no text", {1, 1, 7, 0, commitment}, "Invalid packed inventory"},
        {"a map among the values", {1, 1, packedUid(), 0, ValueMap{{"a", 1}}}, "Invalid introduction phase"},
        {"a reveal of two values", {1, 3, packedUid(), 0, ValueList{}, ValueList{}}, "Invalid introduction phase"},
        {"a reveal that is no opening", {1, 3, packedUid(), 0, commitment}, "Invalid introduction opening"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            expectError<FormatError>([&] { (void)ContactIntroduction::parse(Value(c.items)); }, *c.error);
        } else {
            EXPECT_EQ(ContactIntroduction::parse(Value(c.items)), std::nullopt);
        }
    }
    // Phase 1 reads as accept and role 1 as second, since roles count from 0. The index of bytesAt
    // starts after the four envelope items, so 0 is the commitment at place 4 of the list.
    const auto accept = ContactIntroduction::parse(Value(ValueList{1, 1, packedUid(), 1, commitment}));
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->phase(), IntroductionPhase::accept);
    EXPECT_EQ(accept->role(), IntroductionRole::second);
    EXPECT_EQ(accept->uid(), kIntroductionUid);
    EXPECT_EQ(accept->bytesAt(0), commitment);
    EXPECT_EQ(accept->toWire(), (ValueList{1, 1, packedUid(), 1, commitment}));
}

// The constructor applies the value rules itself, so a step that breaks them cannot be built
// locally any more than it can be read from the wire.
TEST(ContactIntroduction, ChecksTheValuesOfEachPhase) {
    struct Case {
        std::string name;
        IntroductionPhase phase;
        std::vector<IntroductionValue> values;
        bool valid;
    };
    // The longest note that passes. One more "n" makes 8165 bytes and is refused.
    const std::string longest(8164, 'n');
    // Order and count matter as well as length: authenticate takes 64 bytes and then 32, and the
    // same two values reversed are refused. The name with a control is written as two literals
    // because a \x escape takes every hex digit that follows, and "b" is one; joined up, \x01b
    // would be read as a single escape.
    const std::vector<Case> cases{
        {"offer without note", IntroductionPhase::offer, {std::string("Bob"), nullptr}, true},
        {"offer with note", IntroductionPhase::offer, {std::string("Bob"), std::string("Hi, meet Bob")}, true},
        {"offer with empty note", IntroductionPhase::offer, {std::string("Bob"), std::string()}, false},
        {"note with a line break", IntroductionPhase::offer, {std::string("Bob"), std::string("Hi\nthere")}, false},
        {"note with an override",
         IntroductionPhase::offer,
         {std::string("Bob"), std::string("Hi \u202e there")},
         false},
        {"note with an isolate", IntroductionPhase::offer, {std::string("Bob"), std::string("Hi \u2067 there")}, false},
        {"note with surrounding space", IntroductionPhase::offer, {std::string("Bob"), std::string("Hi ")}, false},
        {"note with a leading no-break space",
         IntroductionPhase::offer,
         {std::string("Bob"), std::string("\u00a0Hi")},
         false},
        {"note of 8164 bytes", IntroductionPhase::offer, {std::string("Bob"), longest}, true},
        {"note of 8165 bytes", IntroductionPhase::offer, {std::string("Bob"), longest + "n"}, false},
        {"empty name", IntroductionPhase::offer, {std::string(), nullptr}, false},
        {"name with a control",
         IntroductionPhase::offer,
         {std::string("Bo\x01"
                      "b"),
          nullptr},
         false},
        {"name as bytes", IntroductionPhase::offer, {Bytes{1}, nullptr}, false},
        {"accept of 32 bytes", IntroductionPhase::accept, {Bytes(32, 1)}, true},
        {"accept of 31 bytes", IntroductionPhase::accept, {Bytes(31, 1)}, false},
        {"accept of 33 bytes", IntroductionPhase::accept, {Bytes(33, 1)}, false},
        {"commitments of one", IntroductionPhase::commitments, {Bytes(32, 1)}, false},
        {"authenticate", IntroductionPhase::authenticate, {Bytes(64, 1), Bytes(32, 2)}, true},
        {"authenticate with the MAC first", IntroductionPhase::authenticate, {Bytes(32, 2), Bytes(64, 1)}, false},
        {"activate of two", IntroductionPhase::activate, {Bytes(32, 1), Bytes(32, 1)}, false},
        {"reveal of bytes", IntroductionPhase::reveal, {Bytes(32, 1)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction sits in a lambda so that one expression serves both branches: called
        // directly for valid values, and inside expectError for those that throw.
        const auto make = [&] {
            return ContactIntroduction(c.values, c.phase, IntroductionRole::first, kIntroductionUid);
        };
        if (c.valid) {
            const auto step = make();
            // Goes through real CBOR bytes and not just the list, so the types of the values must
            // survive encoding as well. Parse returns an optional, and an empty one would fail the
            // comparison below.
            const auto read =
                ContactIntroduction::parse(CanonicalCbor::decode(CanonicalCbor::encode(Value(step.toWire()))));
            EXPECT_EQ(read, step);
        } else {
            expectError<FormatError>([&] { (void)make(); }, "Invalid introduction phase");
        }
    }
    // The 32 bytes are valid for accept, so the uid alone is at fault, and it is reported with its
    // own message instead of the phase one.
    expectError<FormatError>(
        [] { ContactIntroduction({Bytes(32, 1)}, IntroductionPhase::accept, IntroductionRole::first, "short"); },
        "Invalid inventory ID");
}

// The limit of 128 counts UTF-16 units, not bytes or code points. An emoji outside the basic plane
// takes two: 64 + 2 = 66 passes, while 127 + 2 = 129 fails although it is only 128 code points.
TEST(ContactIntroduction, ChecksPeerIds) {
    EXPECT_TRUE(ContactIntroduction::validPeer(std::string(128, 'p')));
    EXPECT_TRUE(ContactIntroduction::validPeer(std::string(64, 'p') + "\U0001F600"));
    EXPECT_FALSE(ContactIntroduction::validPeer(std::string(129, 'p')));
    EXPECT_FALSE(ContactIntroduction::validPeer(std::string(127, 'p') + "\U0001F600")) << "two UTF-16 units";
    EXPECT_FALSE(ContactIntroduction::validPeer(""));
    // A tab and DEL are control characters, and a lone 0xff byte can never occur in UTF-8.
    EXPECT_FALSE(ContactIntroduction::validPeer("a\tb"));
    EXPECT_FALSE(ContactIntroduction::validPeer("a\x7f"));
    EXPECT_FALSE(ContactIntroduction::validPeer("a\xff"));
}

// The opening travels as nine items. Places 2 and 3 hold the mesh keys, 4 and 5 the discovery
// keys, 6 the generation and 8 the nonce.
TEST(IntroductionOpening, ReadsItsOwnListAndRefusesBrokenOnes) {
    IntroductionParties parties;
    const OpeningKeys keys;
    const auto opening = openingOf(parties.first, keys.first);
    const auto wire = opening.toWire();
    ASSERT_EQ(wire.size(), 9U);
    EXPECT_EQ(wire[0], Value(parties.first.identity.id()));
    EXPECT_EQ(wire[2], Value(parties.first.identity.signingKeyPair().publicKey));
    EXPECT_EQ(wire[5], Value(parties.first.discovery.recipientKeyPair().publicKey));
    EXPECT_EQ(IntroductionOpening::parse(Value(wire)), opening);
    // Phase 3 carries the opening as a nested list in its one value. The pointer from opening()
    // has to be checked before it is dereferenced, hence the ASSERT.
    const auto reveal = ContactIntroduction::parse(Value(ValueList{1, 3, packedUid(), 0, wire}));
    ASSERT_TRUE(reveal && reveal->opening() != nullptr);
    EXPECT_EQ(*reveal->opening(), opening);

    struct Case {
        std::string name;
        std::function<void(ValueList&)> change;
    };
    // Each change breaks one rule of a list that is otherwise valid, and all of them give the same
    // message. The generation must be an integer from 0 up to 2^53 - 1 = 9007199254740991, so the
    // value used here is the first one too large.
    const std::vector<Case> cases{
        {"eight items", [](auto& w) { w.pop_back(); }},
        {"a bytes name", [](auto& w) { w[1] = Bytes{1}; }},
        {"a text key", [](auto& w) { w[2] = "key"; }},
        {"a text generation", [](auto& w) { w[6] = "5"; }},
        {"a negative generation", [](auto& w) { w[6] = -1; }},
        {"a generation past 2^53 - 1", [](auto& w) { w[6] = 9007199254740992; }},
        {"a key of 31 bytes", [](auto& w) { w[3] = Bytes(31, 1); }},
        {"a nonce of 33 bytes", [](auto& w) { w[8] = Bytes(33, 1); }},
        {"discovery keys equal to the mesh keys",
         [](auto& w) {
             // Both keys are copied, so they keep their proper length and type and the list fails
             // only because the two identities share keys.
             w[4] = w[2];
             w[5] = w[3];
         }},
        {"an empty peer id", [](auto& w) { w[0] = ""; }},
        {"a name with a line break", [](auto& w) { w[1] = "Al\nice"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case. Without it the item removed by the first case would be
        // missing from all later ones, and they would fail for the wrong reason.
        auto changed = wire;
        c.change(changed);
        expectError<FormatError>([&] { (void)IntroductionOpening::parse(Value(changed)); },
                                 "Invalid introduction opening");
    }
    // A discovery profile that names another id than its keys'.
    auto discovery = parties.first.discoveryProfile();
    discovery.id = parties.second.discovery.id();
    expectError<FormatError>(
        [&] { IntroductionOpening(keys.first.publicKey, 5, parties.first.profile(), discovery, Bytes(32, 1)); },
        "Invalid introduction opening");
    // The opening takes its mesh keys from the identity in the profile, so a profile without one
    // is refused at construction.
    auto noKeys = parties.first.profile();
    noKeys.identity.reset();
    expectError<FormatError>(
        [&] { IntroductionOpening(keys.first.publicKey, 5, noKeys, parties.first.discoveryProfile(), Bytes(32, 1)); },
        "Invalid introduction opening");
}

// Each comparison changes one input against the same base. A difference shows that the input is
// bound, and equality shows that it is left out.
TEST(IntroductionCommitment, BindsNonceRolePresenterButNotTheGeneration) {
    IntroductionParties parties;
    const OpeningKeys keys;
    const auto presenter = parties.presenter.identity.id();
    const auto opening = openingOf(parties.first, keys.first);
    const auto base = introductionCommitment(opening, presenter, IntroductionRole::first, kIntroductionUid);
    EXPECT_EQ(base.size(), 32U);
    EXPECT_NE(introductionCommitment(openingOf(parties.first, keys.first, 0x34), presenter, IntroductionRole::first,
                                     kIntroductionUid),
              base);
    EXPECT_NE(introductionCommitment(opening, presenter, IntroductionRole::second, kIntroductionUid), base);
    EXPECT_NE(introductionCommitment(opening, parties.second.identity.id(), IntroductionRole::first, kIntroductionUid),
              base);
    // Only the generation moves, from 5 to 6; the nonce is again 0x33 repeated. An opening
    // therefore still matches its commitment after its generation changes.
    const IntroductionOpening later(keys.first.publicKey, 6, parties.first.profile(), parties.first.discoveryProfile(),
                                    Bytes(32, 0x33));
    EXPECT_EQ(introductionCommitment(later, presenter, IntroductionRole::first, kIntroductionUid), base);
    // The presenter id must come in its own lower-case form, and it is refused, not folded,
    // otherwise. The cast to unsigned char is needed because toupper is undefined for negative
    // char values.
    std::string upper = presenter;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expectError<FormatError>(
        [&] { (void)introductionCommitment(opening, upper, IntroductionRole::first, kIntroductionUid); },
        "Invalid introduction presenter");
}

// The order of the members matters: presenter, first and second are initialized from parties and
// keys, and C++ initializes members in the order of their declaration. GoogleTest builds a new
// fixture for each test, so a disposed handshake does not carry over.
class IntroductionHandshakeTest : public ::testing::Test {
protected:
    IntroductionParties parties;
    OpeningKeys keys;
    std::string presenter = parties.presenter.identity.id();
    IntroductionOpening first = openingOf(parties.first, keys.first);
    IntroductionOpening second = openingOf(parties.second, keys.second);

    Bytes commit(const IntroductionOpening& opening, IntroductionRole role, const std::string& by) const {
        return introductionCommitment(opening, by, role, kIntroductionUid);
    }

    // Here a is the first participant's opening and b the second's on both sides; role only
    // selects the local key. The commitments are computed from the openings passed in, so they
    // match, and a case that needs a mismatch has to call IntroductionHandshake::open itself.
    IntroductionHandshake open(IntroductionRole role, const IntroductionOpening& a, const IntroductionOpening& b,
                               const std::string& by) const {
        const auto& key = role == IntroductionRole::first ? keys.first : keys.second;
        return IntroductionHandshake::open(key, a, commit(a, IntroductionRole::first, by), b,
                                           commit(b, IntroductionRole::second, by), by, role, kIntroductionUid);
    }
    IntroductionHandshake open(IntroductionRole role) const { return open(role, first, second, presenter); }
};

// Every call after open takes the local proof first and the other side's second, so the two sides
// pass the same pair in opposite order.
TEST_F(IntroductionHandshakeTest, BothSidesProveActivateAndConfirm) {
    auto atFirst = open(IntroductionRole::first);
    auto atSecond = open(IntroductionRole::second);
    EXPECT_EQ(atFirst.transcript(), atSecond.transcript());
    const auto firstProof = atFirst.prove(parties.first.identity);
    const auto secondProof = atSecond.prove(parties.second.identity);
    EXPECT_EQ(firstProof.signature.size(), 64U);
    EXPECT_EQ(firstProof.mac.size(), 32U);
    const auto firstActivation = atFirst.activation(firstProof, secondProof);
    const auto secondActivation = atSecond.activation(secondProof, firstProof);
    EXPECT_NE(firstActivation, secondActivation);
    // Confirm expects the activation made by the other side. It returns the key only when that
    // fits, and the two keys must then be equal.
    const auto keyAtFirst = atFirst.confirm(firstProof, secondProof, secondActivation);
    const auto keyAtSecond = atSecond.confirm(secondProof, firstProof, firstActivation);
    ASSERT_TRUE(keyAtFirst && keyAtSecond);
    EXPECT_TRUE(sameBytes(keyAtFirst->view(), keyAtSecond->view()));
    // The local activation in place of the other's names the other role.
    EXPECT_FALSE(atFirst.confirm(firstProof, secondProof, firstActivation));
    // One byte short: an activation of the wrong length gives no key, just as one that does not
    // match, and does not throw.
    EXPECT_FALSE(atFirst.confirm(firstProof, secondProof, Bytes(31, 0)));
    // Proofs swapped between the roles do not verify.
    expectError<FormatError>([&] { (void)atFirst.activation(secondProof, firstProof); },
                             "Invalid introduction authentication");
    // One flipped bit in the signature, with the MAC left as it was, is enough to have the proof
    // refused.
    auto forged = secondProof;
    forged.signature[0] ^= 1;
    expectError<FormatError>([&] { (void)atFirst.activation(firstProof, forged); },
                             "Invalid introduction authentication");
    // The same forged proof makes activation throw but confirm return nothing. That confirm
    // answers at all also shows that the failed activations did not close the handshake, since a
    // closed one throws.
    EXPECT_FALSE(atFirst.confirm(firstProof, forged, secondActivation));
    // Only the identity whose opening was used locally may prove. Another is a wrong state of the
    // caller and not bad input, hence StateError.
    expectError<StateError>([&] { (void)atFirst.prove(parties.second.identity); }, "Introduction account changed");

    // Disposing twice is allowed. Afterwards even arguments that worked before throw, and confirm
    // no longer reports failure by an empty result.
    atFirst.dispose();
    atFirst.dispose();
    EXPECT_TRUE(atFirst.closed());
    expectError<StateError>([&] { (void)atFirst.prove(parties.first.identity); }, "Introduction handshake closed");
    expectError<StateError>([&] { (void)atFirst.confirm(firstProof, secondProof, secondActivation); },
                            "Introduction handshake closed");
}

// The overlap cases use the open helper, whose commitments match, so what they test is the overlap
// and not a changed commitment.
TEST_F(IntroductionHandshakeTest, RefusesToOpenOnBrokenInputs) {
    struct Case {
        std::string name;
        std::function<void()> open;
        std::string message;
    };
    const auto sameKey = openingOf(parties.second, keys.first);
    // The presenter's own identity as the second participant.
    const auto presenterOpening = openingOf(parties.presenter, keys.second);
    // Takes the first participant's peer id but keeps the second's own keys, so the id is the only
    // overlap. The opening accepts this pairing, unlike a discovery id that does not belong to its
    // keys, and the refusal comes from the handshake.
    auto samePeer = parties.second.profile();
    samePeer.id = parties.first.identity.id();
    const IntroductionOpening samePeerOpening(keys.second.publicKey, 5, samePeer, parties.second.discoveryProfile(),
                                              Bytes(32, 0x33));
    // The commitment cases differ from the openings in one thing each: a nonce of 1 instead of
    // 0x33, or the roles exchanged. In the last case everything matches except the private key,
    // whose public half is not the one in the first opening.
    const std::vector<Case> cases{
        {"commitment of another nonce",
         [&] {
             (void)IntroductionHandshake::open(
                 keys.first, first, commit(openingOf(parties.first, keys.first, 1), IntroductionRole::first, presenter),
                 second, commit(second, IntroductionRole::second, presenter), presenter, IntroductionRole::first,
                 kIntroductionUid);
         },
         "Introduction commitment changed"},
        {"commitments in the other order",
         [&] {
             (void)IntroductionHandshake::open(keys.first, first, commit(first, IntroductionRole::second, presenter),
                                               second, commit(second, IntroductionRole::first, presenter), presenter,
                                               IntroductionRole::first, kIntroductionUid);
         },
         "Introduction commitment changed"},
        {"one agreement key for both", [&] { (void)open(IntroductionRole::first, first, sameKey, presenter); },
         "Introduction participants overlap"},
        {"the presenter as a participant",
         [&] { (void)open(IntroductionRole::first, first, presenterOpening, presenter); },
         "Introduction participants overlap"},
        {"one identity twice", [&] { (void)open(IntroductionRole::first, first, first, presenter); },
         "Introduction participants overlap"},
        {"one peer id twice", [&] { (void)open(IntroductionRole::first, first, samePeerOpening, presenter); },
         "Introduction participants overlap"},
        {"another local key",
         [&] {
             (void)IntroductionHandshake::open(keys.second, first, commit(first, IntroductionRole::first, presenter),
                                               second, commit(second, IntroductionRole::second, presenter), presenter,
                                               IntroductionRole::first, kIntroductionUid);
         },
         "Introduction lost its original key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>(c.open, c.message);
    }
}

TEST_F(IntroductionHandshakeTest, RefusesALowOrderAgreementKey) {
    // The all-zero point: X25519 with it gives the all-zero secret.
    const IntroductionOpening zero(Bytes(32, 0), 5, parties.second.profile(), parties.second.discoveryProfile(),
                                   Bytes(32, 0x33));
    // A key of 32 zero bytes has the right length, so the opening and its commitment are built
    // without error. It is refused only when the handshake derives the shared secret.
    expectError<FormatError>([&] { (void)open(IntroductionRole::first, first, zero, presenter); },
                             "Invalid introduction shared key");
}

}  // namespace
}  // namespace ulvox
