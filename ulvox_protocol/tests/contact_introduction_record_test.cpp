/*
 * Checks which field combinations an introduction record accepts, how it withdraws and advances,
 * and that its JSON journal has exactly one valid text. The fixture builds valid fields for a
 * presenter or a participant, and a test then changes one thing and constructs a record, which is
 * where the rules are enforced. The same rules apply when restore reads a journal back, and a
 * random test ties both directions together. A smaller test covers the two-item text that stores
 * how a presentation ended.
 */
#include "ulvox_protocol/introductions/contact_introduction_record.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/testing/introduction_parties.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;
using test::expectError;
using test::IntroductionParties;
using test::kIntroductionOpened;
using test::kIntroductionUid;

// Secrets differ by their fill byte, so a test can tell which one a record kept. The size is 32
// unless a test wants to break the length rule.
IntroductionSecret secret(std::uint8_t fill, std::size_t size = 32) {
    return std::make_shared<const SecretBytes>(Bytes(size, fill));
}

// Turns the encoded bytes into a string so that a failed comparison prints readable JSON.
std::string journal(const ContactIntroductionRecord& record) { return toString(record.encode().view()); }

// The value is 32 bytes of 7. Another activate for the same role with a different fill therefore
// competes for the same slot.
ContactIntroduction activateFor(IntroductionRole role) {
    return ContactIntroduction({Bytes(32, 7)}, IntroductionPhase::activate, role, kIntroductionUid);
}

// GoogleTest creates a new fixture object for each test, so changes to the parties do not reach
// the next one.
class ContactIntroductionRecordTest : public ::testing::Test {
protected:
    IntroductionParties parties;

    // Leaving role unset is what makes this a presenter's record. A presenter needs two contacts
    // that differ in both id and fingerprint.
    IntroductionRecordFields presenterFields() {
        IntroductionRecordFields fields;
        fields.id = kIntroductionUid;
        fields.opened = kIntroductionOpened;
        fields.expires = kIntroductionOpened + std::chrono::hours(1);
        fields.contacts = {parties.first.contact(), parties.second.contact()};
        return fields;
    }

    // Starts from the presenter's fields, then sets a role and replaces the two contacts with the
    // presenter's. With decision withdrawn the result is invalid as it stands, since a withdrawn
    // participant may hold no contact. One case below relies on that, and other callers would have
    // to clear the list.
    IntroductionRecordFields participantFields(IntroductionDecision decision = IntroductionDecision::pending) {
        auto fields = presenterFields();
        fields.role = IntroductionRole::first;
        fields.decision = decision;
        fields.contacts = {parties.presenter.contact()};
        return fields;
    }

    // The reveal B sends, as A receives it from the presenter.
    ContactIntroduction revealFromSecond() {
        // A fixed private key gives a real X25519 public key that is the same in every run.
        const auto key = crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x22));
        const IntroductionOpening opening(key.publicKey, 1, parties.second.profile(), parties.second.discoveryProfile(),
                                          Bytes(32, 5));
        // The opening is second's but the packet carries role first. On the way from the presenter
        // the role names the receiver, and a participant's record refuses packets of the other
        // role.
        return ContactIntroduction({opening}, IntroductionPhase::reveal, IntroductionRole::first, kIntroductionUid);
    }
};

TEST_F(ContactIntroductionRecordTest, AcceptsLifetimesUpToOneDay) {
    struct Case {
        std::string name;
        microseconds lifetime;
        bool valid;
    };
    const std::vector<Case> cases{
        {"one day", std::chrono::seconds(86400), true},
        {"one microsecond", microseconds(1), true},
        {"one day and a microsecond", std::chrono::seconds(86400) + microseconds(1), false},
        {"zero", microseconds(0), false},
        {"negative", microseconds(-1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fields = presenterFields();
        // The lifetime must lie between 1 microsecond and 86400 seconds, both included. The cases
        // sit on each limit and one microsecond beyond it.
        fields.expires = fields.opened + c.lifetime;
        if (c.valid) {
            EXPECT_NO_THROW(ContactIntroductionRecord{fields});
        } else {
            expectError<FormatError>([&] { ContactIntroductionRecord{fields}; }, "Invalid introduction record");
        }
    }
    // Instants at both ends of the range cannot overflow the check.
    auto extreme = presenterFields();
    // The two instants are 2^64 - 1 microseconds apart, more than a signed 64-bit count can hold.
    // A check that simply subtracted them would run into undefined behaviour.
    extreme.opened = ProtocolTime(microseconds(INT64_MIN));
    extreme.expires = ProtocolTime(microseconds(INT64_MAX));
    expectError<FormatError>([&] { ContactIntroductionRecord{extreme}; }, "Invalid introduction record");

    const ContactIntroductionRecord record(presenterFields());
    // A record is live from opened, included, to expires, excluded. At the instant of expiry it
    // has already ended.
    EXPECT_TRUE(record.liveAt(record.opened()));
    EXPECT_TRUE(record.liveAt(record.expires() - microseconds(1)));
    EXPECT_FALSE(record.liveAt(record.expires()));
    EXPECT_FALSE(record.liveAt(record.opened() - microseconds(1)));
}

TEST_F(ContactIntroductionRecordTest, RefusesShapesThatBreakItsRules) {
    struct Case {
        std::string name;
        // The fields come from a function, so they are built when the case runs. The lambdas
        // capture by reference, which is fine because the list does not outlive the test.
        std::function<IntroductionRecordFields()> fields;
        // Most cases share this message. The last three, about packets in the wrong slot, supply
        // their own.
        std::string message = "Invalid introduction record";
    };
    const std::string badFingerprint(64, 'A');
    const std::vector<Case> cases{
        {"an id of 23 characters",
         [&] {
             // The fixture's id has 24 characters, so removing one leaves it a single character
             // short.
             auto f = presenterFields();
             f.id.pop_back();
             return f;
         }},
        {"a presenter with one contact",
         [&] {
             auto f = presenterFields();
             f.contacts.pop_back();
             return f;
         }},
        {"two contacts with one id",
         [&] {
             auto f = presenterFields();
             // Only the id is copied, so the fingerprints still differ. The next case does the
             // reverse, which shows that both must be unique on their own.
             f.contacts[1].id = f.contacts[0].id;
             return f;
         }},
        {"two contacts with one fingerprint",
         [&] {
             auto f = presenterFields();
             f.contacts[1].fingerprint = f.contacts[0].fingerprint;
             return f;
         }},
        {"an upper-case fingerprint",
         [&] {
             auto f = presenterFields();
             f.contacts[1].fingerprint = badFingerprint;
             return f;
         }},
        {"a contact id with a control",
         [&] {
             auto f = presenterFields();
             f.contacts[1].id = "bob\x01";
             return f;
         }},
        {"a participant with two contacts",
         [&] {
             auto f = participantFields();
             f.contacts.push_back(parties.second.contact());
             return f;
         }},
        {"a withdrawn participant with a contact", [&] { return participantFields(IntroductionDecision::withdrawn); }},
        {"a withdrawn record with a note",
         [&] {
             auto f = presenterFields();
             // A withdrawn presenter may keep its two contacts, so the note is the one thing wrong
             // here. The next case does the same with a reserved packet.
             f.decision = IntroductionDecision::withdrawn;
             f.note = "Hello";
             return f;
         }},
        {"a withdrawn record with packets",
         [&] {
             auto f = presenterFields();
             f.decision = IntroductionDecision::withdrawn;
             f.reserved = {parties.offerTo(IntroductionRole::first)};
             return f;
         }},
        {"an invalid name",
         [&] {
             auto f = participantFields();
             // The literal is split because a hex escape takes in as many hex digits as follow,
             // and b is one. Written together, "\x01b" would be the single character 0x1B and the
             // name would lose its final b.
             f.otherName =
                 "Bo\x01"
                 "b";
             return f;
         }},
        {"an invalid note",
         [&] {
             auto f = participantFields();
             // A line break is refused like other control characters, while quotes, backslashes
             // and text beyond ASCII are valid in a note, as the journal tests show.
             f.note = "line\nbreak";
             return f;
         }},
        {"a seed on a pending record",
         [&] {
             auto f = participantFields();
             // A seed may stand in one place only: an accepted participant's record. This case and
             // the two after it vary the decision and the role to close off the others.
             f.seed = secret(1);
             return f;
         }},
        {"a seed on a completed record",
         [&] {
             auto f = participantFields(IntroductionDecision::completed);
             f.seed = secret(1);
             return f;
         }},
        {"a seed on the presenter's record",
         [&] {
             auto f = presenterFields();
             // The decision is set to accepted, the one that allows a seed, so that the missing
             // role alone is at fault.
             f.decision = IntroductionDecision::accepted;
             f.seed = secret(1);
             return f;
         }},
        {"a seed of 31 bytes",
         [&] {
             auto f = participantFields(IntroductionDecision::accepted);
             f.seed = secret(1, 31);
             return f;
         }},
        {"a recognition without the activate",
         [&] {
             auto f = participantFields(IntroductionDecision::completed);
             // A recognition needs the received reveal and the received activate together. This
             // case lacks the activate and the next one lacks the reveal.
             f.received = {revealFromSecond()};
             f.recognition = secret(2);
             return f;
         }},
        {"a recognition without the opening",
         [&] {
             auto f = participantFields(IntroductionDecision::completed);
             f.received = {activateFor(IntroductionRole::first)};
             f.recognition = secret(2);
             return f;
         }},
        {"a recognition on an accepted record",
         [&] {
             auto f = participantFields(IntroductionDecision::accepted);
             // Both packets are present, so what is wrong is the decision: the key may be stored
             // only once the record is completed.
             f.received = {revealFromSecond(), activateFor(IntroductionRole::first)};
             f.recognition = secret(2);
             return f;
         }},
        {"a second packet in one slot",
         [&] {
             auto f = participantFields();
             // Both packets are activates for role first with fills 7 and 8. A list may hold one
             // packet for a role and phase.
             f.received = {activateFor(IntroductionRole::first),
                           ContactIntroduction({Bytes(32, 8)}, IntroductionPhase::activate, IntroductionRole::first,
                                               kIntroductionUid)};
             return f;
         },
         "Introduction packet changes journal slot"},
        {"a packet of the other role",
         [&] {
             auto f = participantFields();
             // The packet stands in reserved, which shows that the role rule covers packets to be
             // sent as well as received ones.
             f.reserved = {activateFor(IntroductionRole::second)};
             return f;
         },
         "Introduction packet changes journal slot"},
        {"a packet of another introduction",
         [&] {
             // A presenter's record holds packets for both roles, so the role cannot be the reason
             // for the refusal and the foreign uid has to be.
             auto f = presenterFields();
             f.received = {ContactIntroduction({Bytes(32, 8)}, IntroductionPhase::accept, IntroductionRole::first,
                                               "another-_uid123456789abc")};
             return f;
         },
         "Introduction packet changes journal slot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction happens inside expectError, which checks the error type as well as the
        // message.
        expectError<FormatError>([&] { ContactIntroductionRecord{c.fields()}; }, c.message);
    }

    // Where seed and recognition may stand.
    auto accepted = participantFields(IntroductionDecision::accepted);
    accepted.seed = secret(1);
    EXPECT_NO_THROW(ContactIntroductionRecord{accepted});
    auto completed = participantFields(IntroductionDecision::completed);
    // The smallest valid record with a recognition: completed, with the reveal and the activate
    // received. The opening that introduction() returns is read from that reveal.
    completed.received = {revealFromSecond(), activateFor(IntroductionRole::first)};
    completed.recognition = secret(2);
    const ContactIntroductionRecord done(completed);
    ASSERT_NE(done.introduction(), nullptr);
    EXPECT_EQ(done.introduction()->profile().name, "Bob");
}

TEST_F(ContactIntroductionRecordTest, WithdrawsAndAdvances) {
    auto presenterRecord = parties.presenterRecord();
    const auto withdrawnPresenter = presenterRecord.withdraw();
    EXPECT_EQ(withdrawnPresenter.decision(), IntroductionDecision::withdrawn);
    // The presenter keeps both contacts and loses its reserved packets. The participant below also
    // loses its contact and the stored name, but keeps its role, without which it would read as a
    // presenter's record.
    EXPECT_EQ(withdrawnPresenter.contacts().size(), 2U);
    EXPECT_TRUE(withdrawnPresenter.reserved().empty());
    const auto withdrawnParticipant = parties.participantRecord(IntroductionRole::second).withdraw();
    EXPECT_TRUE(withdrawnParticipant.contacts().empty());
    EXPECT_FALSE(withdrawnParticipant.otherName());
    EXPECT_EQ(withdrawnParticipant.role(), IntroductionRole::second);

    auto accepting = participantFields(IntroductionDecision::accepted);
    accepting.seed = secret(1);
    accepting.received = {revealFromSecond()};
    const ContactIntroductionRecord accepted(accepting);
    IntroductionAdvance step;
    step.next = IntroductionDecision::completed;
    // A new seed is given together with the step to completed, where a seed is not allowed.
    // Advance has to drop it, or the resulting record would break the rule tested above.
    step.acceptingSeed = secret(9);
    // The activate arrives in the same step as the recognition that requires it, so it must be
    // added to the received packets before the new record is checked. One stored reveal plus this
    // packet gives the two counted below.
    step.incoming = activateFor(IntroductionRole::first);
    step.recognition = secret(3);
    const auto completed = accepted.advance(std::move(step));
    EXPECT_EQ(completed.seed(), nullptr) << "completing drops the seed, even a new one";
    ASSERT_NE(completed.recognition(), nullptr);
    EXPECT_TRUE(sameBytes(completed.recognition()->view(), Bytes(32, 3)));
    EXPECT_EQ(completed.received().size(), 2U);
}

TEST_F(ContactIntroductionRecordTest, WritesItsJournalInOneExactForm) {
    auto fields = participantFields(IntroductionDecision::accepted);
    fields.otherName = "Bob";
    // The quote and the backslash both need escaping in JSON, so this note shows that each is
    // written in exactly one way.
    fields.note = "Say \"hi\" \\ to Bob";
    // Three bytes of 0xFB become "+/v7" in standard base64 and "-_v7" in the URL-safe alphabet.
    // With this fill the two forms differ, which a case below depends on.
    fields.seed = secret(0xFB);
    fields.received = {parties.offerTo(IntroductionRole::first)};
    const ContactIntroductionRecord record(fields);
    const auto text = journal(record);
    const std::string offer = base64Encode(ContactIntroductionRecord::encodePacket(fields.received[0]));
    // The keys stand in a fixed order, and absent values are written as null or an empty list, not
    // left out. A contact is an id and fingerprint pair, and the same text serves as both here.
    // The instants are microseconds: one hour adds 3600000000, so 1700000000000000 becomes
    // 1700003600000000.
    const std::string expected =
        R"({"version":1,"role":0,"opened":1700000000000000,"expires":1700003600000000,"contacts":[[")" +
        parties.presenter.identity.id() + R"(",")" + parties.presenter.identity.id() +
        R"("]],"decision":1,"name":"Bob","note":"Say \"hi\" \\ to Bob","seed":")" + base64Encode(Bytes(32, 0xFB)) +
        R"(","recognition":null,"received":[")" + offer + R"("],"reserved":[]})";
    EXPECT_EQ(text, expected);
    // The id is not part of the text, so the caller has to supply it from wherever the journal is
    // filed.
    const auto restored = ContactIntroductionRecord::restore(kIntroductionUid, text);
    EXPECT_EQ(journal(restored), text);
    ASSERT_NE(restored.seed(), nullptr);
    EXPECT_TRUE(sameBytes(restored.seed()->view(), Bytes(32, 0xFB)));

    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    // The text to replace must occur in the journal. If it does not, find returns npos and
    // std::string::replace throws out_of_range, so a mistyped case fails loudly instead of testing
    // an unchanged journal.
    const auto replace = [&](const std::string& from, const std::string& to) {
        auto changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::string unexpected = "Unexpected introduction journal fields";
    // The first four cases are valid JSON with sound values and are refused for their form alone.
    // A missing or different version has its own message, so the version is judged before the set
    // of keys. A broken seed and a broken packet also differ in their messages.
    const std::vector<Case> cases{
        {"white space", replace(R"("role":0)", R"("role": 0)"), unexpected},
        {"another key order", replace(R"({"version":1,"role":0,)", R"({"role":0,"version":1,)"), unexpected},
        {"an extra key", replace(R"("reserved":[]})", R"("reserved":[],"x":1})"), unexpected},
        {"a seed in URL-safe base64", replace(base64Encode(Bytes(32, 0xFB)), base64UrlEncode(Bytes(32, 0xFB), true)),
         unexpected},
        {"version 2", replace(R"("version":1)", R"("version":2)"), "Unknown introduction journal version"},
        {"no version", replace(R"("version":1,)", ""), "Unknown introduction journal version"},
        {"a text role", replace(R"("role":0)", R"("role":"0")"), "Invalid introduction record"},
        {"role 2", replace(R"("role":0)", R"("role":2)"), "Invalid introduction record"},
        {"decision 4", replace(R"("decision":1)", R"("decision":4)"), "Invalid introduction record"},
        {"a real instant", replace(R"("opened":1700000000000000)", R"("opened":1.7e15)"),
         "Invalid introduction record"},
        {"a seed that is no base64", replace(base64Encode(Bytes(32, 0xFB)), "!!!!"), "Invalid introduction record"},
        {"a packet that is no base64", replace(offer, "!!!!"), "Invalid base64"},
        {"a packet of another version",
         replace(offer, base64Encode(CanonicalCbor::encode(Value(ValueList{2, 0, "x", 0})))),
         "Introduction packet no longer canonical"},
        {"an array", "[]", "Invalid introduction record"},
        {"no JSON", "{", "Invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { (void)ContactIntroductionRecord::restore(kIntroductionUid, c.text); },
                                 c.message);
    }
    // The journal is the valid one, so the refusal can come only from the id passed in. This
    // checks the error type and leaves the message open.
    EXPECT_THROW((void)ContactIntroductionRecord::restore("short", text), FormatError);
}

TEST(IntroductionPresentation, ReadsOnlyStoredStatuses) {
    // Status ended is stored as 3 and accepted as 2, after the instant in microseconds.
    const IntroductionPresentation ended{kIntroductionOpened, IntroductionStatus::ended};
    EXPECT_EQ(ended.encode(), "[1700000000000000,3]");
    EXPECT_EQ(IntroductionPresentation::parse("bob", ended.encode()), ended);
    // Unlike the journal, this text may contain extra white space. An instant before 1970 is valid
    // too.
    EXPECT_EQ(IntroductionPresentation::parse("bob", "[ -5 , 2 ]").status, IntroductionStatus::accepted);
    struct Case {
        std::string name;
        std::string peer;
        std::string text;
    };
    // Statuses 0 and 1 exist but are not stored, so they are refused just like the unknown 4.
    // Broken JSON and a bad peer id end in the same message, which gives callers a single error to
    // handle.
    const std::vector<Case> cases{
        {"status sent", "bob", "[1,0]"},
        {"status waiting", "bob", "[1,1]"},
        {"status 4", "bob", "[1,4]"},
        {"three items", "bob", "[1,2,3]"},
        {"a real instant", "bob", "[1.5,2]"},
        {"an object", "bob", R"({"a":1})"},
        {"no JSON", "bob", "[1,"},
        {"an empty peer", "", "[1,2]"},
        {"a peer with a tab", "b\tob", "[1,2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { (void)IntroductionPresentation::parse(c.peer, c.text); },
                                 "Invalid presentation history");
    }
}

TEST_F(ContactIntroductionRecordTest, RandomRecordsReadBackToTheSameText) {
    // Property: every valid record encodes, restores and encodes to the same
    // text. The records are drawn from a fixed seed.
    std::mt19937_64 random(20261217);
    // Takes the remainder instead of using a standard distribution, whose algorithm is left to the
    // library. The sequence of mt19937_64 is fixed by the C++ standard, so the same records are
    // drawn on every platform. The bound must not be 0.
    const auto pick = [&](std::uint64_t bound) { return random() % bound; };
    const std::vector<std::optional<std::string>> notes{std::nullopt, "Hi", "Grüße aus Köln 🌲", "a \"quoted\" /"};
    const std::vector<std::optional<std::string>> names{std::nullopt, "Bob", "Zoë", "李小龙"};
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        IntroductionRecordFields fields;
        // 18 bytes encode to exactly 24 characters without padding, the length an id must have.
        fields.id = base64UrlEncode(Bytes(18, static_cast<std::uint8_t>(pick(256))));
        // The range runs from -2^61 to 2^61 - 1, so it includes instants before 1970, and adding
        // up to a day cannot overflow 64 bits.
        fields.opened = ProtocolTime(microseconds(static_cast<std::int64_t>(pick(1ULL << 62)) - (1LL << 61)));
        // The draw gives 0 to 86399999999, and the added 1 turns that into 1 microsecond to
        // exactly one day, the two limits of a valid lifetime.
        fields.expires = fields.opened + microseconds(1 + static_cast<std::int64_t>(pick(86'400'000'000ULL)));
        const bool presenter = pick(2) == 0;
        const std::vector<IntroductionDecision> decisions{IntroductionDecision::pending, IntroductionDecision::accepted,
                                                          IntroductionDecision::withdrawn,
                                                          IntroductionDecision::completed};
        fields.decision = decisions[pick(4)];
        const bool withdrawn = fields.decision == IntroductionDecision::withdrawn;
        if (presenter) {
            fields.contacts = {parties.first.contact(), parties.second.contact()};
        } else {
            fields.role = pick(2) == 0 ? IntroductionRole::first : IntroductionRole::second;
            // A withdrawn participant must hold no contact, whereas the presenter above keeps both
            // whatever the decision.
            if (!withdrawn) fields.contacts = {parties.presenter.contact()};
            // The seed is drawn for an accepted participant alone, the one place where it is
            // valid, and half the time it is left out because it is optional.
            if (fields.decision == IntroductionDecision::accepted && pick(2) == 0) {
                fields.seed = secret(static_cast<std::uint8_t>(pick(256)));
            }
        }
        // A withdrawn record with a note or packets would be refused, so for that decision this
        // block is skipped.
        if (!withdrawn) {
            fields.note = notes[pick(notes.size())];
            if (!presenter) fields.otherName = names[pick(names.size())];
            // A presenter's record has no role of its own, so its packets are drawn for first.
            const auto role = fields.role.value_or(IntroductionRole::first);
            // Each phase is visited once, so no slot can be filled twice. Phase 0 is left out, as
            // is the reveal, which needs an opening and not plain bytes.
            for (int phase = 1; phase < kIntroductionPhaseCount; ++phase) {
                // The draw comes before the test for the reveal, so that phase uses up a random
                // number too. Swapping the two conditions would change the records that follow.
                if (pick(3) != 0 || phase == static_cast<int>(IntroductionPhase::reveal)) continue;
                // The number and length of the values depend on the phase: a 64-byte signature and
                // a 32-byte MAC for authenticate, two 32-byte values for commitments, and one
                // 32-byte value for the rest.
                const ContactIntroduction packet(
                    phase == static_cast<int>(IntroductionPhase::authenticate)
                        ? std::vector<IntroductionValue>{Bytes(64, 1), Bytes(32, 2)}
                    : phase == static_cast<int>(IntroductionPhase::commitments)
                        ? std::vector<IntroductionValue>{Bytes(32, 3), Bytes(32, 4)}
                        : std::vector<IntroductionValue>{Bytes(32, static_cast<std::uint8_t>(pick(256)))},
                    static_cast<IntroductionPhase>(phase), role, fields.id);
                (pick(2) == 0 ? fields.received : fields.reserved).push_back(packet);
            }
        }
        // Construction enforces the rules, so a draw that broke one would throw here and fail the
        // test before any text is compared.
        const ContactIntroductionRecord record(fields);
        const auto text = journal(record);
        // The second encoding is compared with the first text, so a field that was lost or changed
        // on reading shows up without a comparison of single fields.
        EXPECT_EQ(journal(ContactIntroductionRecord::restore(fields.id, text)), text);
    }
}

}  // namespace
}  // namespace ulvox
