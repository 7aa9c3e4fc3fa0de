// Contact details and contact cards: the normalization of every field
// (phones, e-mail addresses, names, notes), the details' lists, and the
// card frame written by encode and read back by read, which reads every
// malformed, foreign or oversized frame as none.
#include "ulvox_protocol/social/contact_card.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Has the exact form a uid needs: 24 characters of the base64url alphabet, with "-" and "_"
// included on purpose. The refusal tests below shorten it by one character or swap its last one.
constexpr const char* kUid = "Ab-_0123456789abcdefghij";

// One row of the normalization table. The expected text plays two parts, chosen by the error flag,
// so a row that succeeds can leave the flag out.
struct NormalizeCase {
    const char* name;
    ContactDetailField field;
    std::string input;
    // The normalized value, or the error message when error is set.
    std::string expected;
    bool error = false;
};

TEST(ContactDetailFieldTest, NormalizesOrRefusesEachValue) {
    // The ten digits 0 to 9 in two other scripts. Each takes two bytes in UTF-8, and both strings
    // must come out as the ASCII text "0123456789".
    const std::string arabicDigits = "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669";
    const std::string extendedDigits = "\u06f0\u06f1\u06f2\u06f3\u06f4\u06f5\u06f6\u06f7\u06f8\u06f9";
    // Most limits are tested in pairs, the last accepted size and the first refused one. Sizes are
    // in bytes: 96 two-byte letters make 192 and pass, and one more "a" fails. The phone limit
    // applies to the input before compacting: 3 + 9 * 4 + 1 = 40 bytes pass, while 41 fail
    // although the compacted number would be short. Outer white space goes before control
    // characters are checked, so a trailing line feed is dropped but an inner one is refused in a
    // name. The DEL literal is split because "\x7fb" would read the b as a hex digit.
    const NormalizeCase cases[] = {
        // Phones.
        {"international with spaces", ContactDetailField::phone, "+33 6 12 34 56 78", "+33612345678"},
        {"international with no-break spaces", ContactDetailField::phone, "+33\u00a06\u202f12\u00a034 56 78",
         "+33612345678"},
        {"international with (0) stays as typed", ContactDetailField::phone, "+33 (0)6 12 34 56 78",
         "+33 (0)6 12 34 56 78"},
        {"national with dots stays as typed", ContactDetailField::phone, "06.12.34.56.78", "06.12.34.56.78"},
        {"parenthesised area code compacts", ContactDetailField::phone, "+1 (555) 123-4567", "+15551234567"},
        {"Arabic-Indic digits", ContactDetailField::phone, arabicDigits, "0123456789"},
        {"Extended Arabic-Indic digits", ContactDetailField::phone, extendedDigits, "0123456789"},
        {"eighteen digits", ContactDetailField::phone, test::repeat("1", 18), test::repeat("1", 18)},
        {"country code starting with 0", ContactDetailField::phone, "+0612", "Invalid international contact phone",
         true},
        {"sixteen digits after +", ContactDetailField::phone, "+" + test::repeat("1", 16),
         "Invalid international contact phone", true},
        {"two digits", ContactDetailField::phone, "12", "Invalid contact phone", true},
        {"nineteen digits", ContactDetailField::phone, test::repeat("1", 19), "Invalid contact phone", true},
        {"a letter", ContactDetailField::phone, "06 12 ab", "Invalid contact phone", true},
        {"an open parenthesis", ContactDetailField::phone, "(06 12 34", "Invalid contact phone", true},
        {"40 bytes compacted", ContactDetailField::phone, "+33" + test::repeat(" - 6", 9) + "1",
         "+33" + test::repeat("6", 9) + "1"},
        {"41 bytes that would compact", ContactDetailField::phone, "+33" + test::repeat(" - 6", 9) + "12",
         "Invalid contact field", true},
        // E-mail addresses.
        {"domain lower-cased, local part kept", ContactDetailField::email, " Ann.Lee@Example.COM ",
         "Ann.Lee@example.com"},
        {"63-character label", ContactDetailField::email, "a@" + test::repeat("b", 63) + ".org",
         "a@" + test::repeat("b", 63) + ".org"},
        {"64-byte local part", ContactDetailField::email, test::repeat("a", 64) + "@x.org",
         test::repeat("a", 64) + "@x.org"},
        {"64-character label", ContactDetailField::email, "a@" + test::repeat("b", 64) + ".org",
         "Invalid contact email", true},
        {"65-byte local part", ContactDetailField::email, test::repeat("a", 65) + "@x.org", "Invalid contact email",
         true},
        {"two dots in a row", ContactDetailField::email, "a..b@example.com", "Invalid contact email", true},
        {"domain without a dot", ContactDetailField::email, "ann@localhost", "Invalid contact email", true},
        {"two at signs", ContactDetailField::email, "a@b@example.com", "Invalid contact email", true},
        {"label starting with a hyphen", ContactDetailField::email, "ann@-x.org", "Invalid contact email", true},
        {"quote in the local part", ContactDetailField::email, "a\"b@x.org", "Invalid contact email", true},
        {"blank inside", ContactDetailField::email, "a b@x.org", "Invalid contact email", true},
        // Texts.
        {"trimmed of Unicode white space", ContactDetailField::displayName, "\ufeff\u3000Ann Lee\u00a0\n", "Ann Lee"},
        {"blank gives empty", ContactDetailField::organization, " \t\u2003 ", ""},
        {"note keeps line breaks, CR LF becomes LF", ContactDetailField::note, "line\r\nnext\nlast",
         "line\nnext\nlast"},
        {"192 bytes", ContactDetailField::displayName, test::repeat("\u00e9", 96), test::repeat("\u00e9", 96)},
        {"193 bytes", ContactDetailField::displayName, test::repeat("\u00e9", 96) + "a", "Invalid contact field", true},
        {"512-byte note", ContactDetailField::note, test::repeat("n", 512), test::repeat("n", 512)},
        {"513-byte note", ContactDetailField::note, test::repeat("n", 513), "Invalid contact field", true},
        {"line break in a name", ContactDetailField::displayName, "Ann\nLee", "Invalid contact field", true},
        {"lone CR in a note", ContactDetailField::note, "a\rb", "Invalid contact field", true},
        {"lone CR in a name", ContactDetailField::givenName, "a\rb", "Invalid contact field", true},
        {"tab inside", ContactDetailField::familyName, "a\tb", "Invalid contact field", true},
        {"DEL inside", ContactDetailField::organization,
         "a\x7f"
         "b",
         "Invalid contact field", true},
        {"C1 control inside", ContactDetailField::note, "a\u0085b", "Invalid contact field", true},
        {"invalid UTF-8", ContactDetailField::note, "a\xff", "Invalid contact field", true},
    };
    for (const auto& c : cases) {
        // Puts the row's name in the failure message, as all rows share the same few assertions.
        SCOPED_TRACE(c.name);
        if (c.error) {
            // In an error row the expected text is the exact message. "Invalid contact field"
            // comes from the general text and size checks, the other messages from the rules of
            // one field.
            test::expectError<FormatError>([&] { normalize(c.field, c.input); }, c.expected);
        } else {
            EXPECT_EQ(normalize(c.field, c.input), c.expected);
            // Normalizing once more changes nothing.
            EXPECT_EQ(normalize(c.field, c.expected), c.expected);
        }
    }
}

// Duplicates are found after normalization, and the survivors keep their input order.
TEST(ContactDetailsTest, ListsKeepTheFirstOfEachValueAndAtMostFive) {
    const ContactDetails details(
        {.phones = {" ", "+33 6 12 34 56 78", "+33612345678", "06 12"}, .emails = {"a@x.org", "A@X.ORG", "a@X.org"}});
    // The blank entry is dropped. The spaced number compacts to "+33612345678", so the third entry
    // repeats it. "06 12" has no plus sign and stays as typed.
    EXPECT_EQ(details.phones(), (std::vector<std::string>{"+33612345678", "06 12"}));
    EXPECT_EQ(details.emails(), (std::vector<std::string>{"a@x.org", "A@x.org"}));
    EXPECT_FALSE(details.isEmpty());
    // Blank values count as absent, so details made of nothing else are empty.
    EXPECT_TRUE(ContactDetails({.displayName = "  ", .phones = {"", " "}}).isEmpty());

    test::expectError<FormatError>(
        [] {
            // The limit of five applies to the list as given: six blanks are refused even though
            // each of them would have been dropped.
            ContactDetails({.phones = {"", "", "", "", "", ""}});
        },
        "Too many contact values");
    // Values are looked at in their order: the given name fails before the list.
    test::expectError<FormatError>(
        [] {
            ContactDetails({.givenName = "a\nb", .emails = {"1", "2", "3", "4", "5", "6"}});
        },
        "Invalid contact field");
    // A malformed entry fails the whole construction; unlike a blank or a repeat, it is not
    // skipped.
    test::expectError<FormatError>([] { ContactDetails({.phones = {"+33612345678", "12"}}); }, "Invalid contact phone");
}

// Sets every field, with values that normalization changes: the first phone is compacted and the
// e-mail domain lower-cased. Expectations built on these details must therefore use the normalized
// forms. The accented organization and the two-line note also take non-ASCII text and a line break
// through the frame.
ContactDetails fullDetails() {
    return ContactDetails({.displayName = "Ann Lee",
                           .givenName = "Ann",
                           .familyName = "Lee",
                           .phones = {"+33 6 12 34 56 78", "06.12.34.56.78"},
                           .emails = {"Ann@Example.org"},
                           .organization = "Market \u00e9t\u00e9",
                           .note = "met\nat the market"});
}

// Phone and email each stand for their whole list, so these seven entries select everything a card
// can carry besides its uid. A new field must be added here too, or the full-card tests would
// leave it out.
const std::set<ContactDetailField> kEveryField{ContactDetailField::displayName, ContactDetailField::givenName,
                                               ContactDetailField::familyName,  ContactDetailField::phone,
                                               ContactDetailField::email,       ContactDetailField::organization,
                                               ContactDetailField::note};

// Checks the round trip first, then the bytes themselves, because a matching mistake in encode and
// read would cancel out in a round trip alone.
TEST(ContactCardTest, EncodeThenReadGivesTheSameCard) {
    const auto card = ContactCard::select(fullDetails(), kEveryField, kUid);
    const Bytes frame = card.encode();
    EXPECT_EQ(ContactCard::read(frame), card);
    EXPECT_EQ(ContactCard::read(frame)->details(), fullDetails());
    // The frame is an application frame holding the two-key map.
    const auto parsed = BinaryCodec::parse(frame);
    EXPECT_EQ(parsed.type, 6);
    const auto map = BinaryCodec::decodeMap(parsed.payload);
    EXPECT_EQ(map.get("type"), Value("contactCard"));
    // The payload is a list without keys, so position alone gives an item its meaning: uid,
    // display name, given name, family name, phones, e-mails, organization, note. Moving an item
    // would change how existing cards are read.
    EXPECT_EQ(map.get("payload"),
              test::list({kUid, "Ann Lee", "Ann", "Lee", test::list({"+33612345678", "06.12.34.56.78"}),
                          test::list({"Ann@example.org"}), "Market \u00e9t\u00e9", "met\nat the market"}));
}

// Selection copies the chosen fields and leaves the others empty, both in the card's details and
// in the frame.
TEST(ContactCardTest, SelectKeepsOnlyTheChosenFields) {
    const auto card =
        ContactCard::select(fullDetails(), {ContactDetailField::givenName, ContactDetailField::phone}, kUid);
    EXPECT_EQ(card.details(), ContactDetails({.givenName = "Ann", .phones = {"+33612345678", "06.12.34.56.78"}}));
    const auto map = BinaryCodec::decodeMap(BinaryCodec::parse(card.encode()).payload);
    // A field left out is written as null in its own place. The list keeps its eight items, so the
    // phones stay at index 4 whatever was selected.
    EXPECT_EQ(map.get("payload"),
              test::list({kUid, nullptr, "Ann", nullptr, test::list({"+33612345678", "06.12.34.56.78"}), nullptr,
                          nullptr, nullptr}));
    EXPECT_EQ(ContactCard::read(card.encode()), card);

    // Unlike select, create takes no uid and makes one itself. It needs the same 24 characters, or
    // read would refuse the card, and two cards made from the same details must differ.
    const auto created = ContactCard::create(fullDetails(), kEveryField);
    EXPECT_EQ(created.uid().size(), 24u);
    EXPECT_NE(created.uid(), ContactCard::create(fullDetails(), kEveryField).uid());
    EXPECT_EQ(ContactCard::read(created.encode()), created);
}

// A card needs at least one value to share and a well-formed uid. Choosing no field fails, and so
// does choosing only a note that normalizes to empty. The uid is refused at 23 characters, and
// also at 24 when the last one is the padding sign "=".
TEST(ContactCardTest, SelectRefusesCardsThatCannotBeEncoded) {
    test::expectError<FormatError>([] { ContactCard::select(fullDetails(), {}, kUid); }, "Invalid contact card");
    test::expectError<FormatError>(
        [] { ContactCard::select(ContactDetails({.note = " "}), {ContactDetailField::note}, kUid); },
        "Invalid contact card");
    test::expectError<FormatError>([] { ContactCard::select(fullDetails(), kEveryField, "Ab-_0123456789abcdefghi"); },
                                   "Invalid contact card");
    test::expectError<FormatError>([] { ContactCard::select(fullDetails(), kEveryField, "Ab-_0123456789abcdefghi="); },
                                   "Invalid contact card");
}

// Builds the frame by hand, bypassing ContactCard and its checks, so that read can be given
// content that select would refuse. The defaults give the correct frame type and the two expected
// keys; a case changes one of them through type or extra.
Bytes cardFrame(const Value& payload, int type = 6, ValueMap extra = {}) {
    ValueMap map{{"type", "contactCard"}, {"payload", payload}};
    for (const auto& [key, value] : extra) map.set(key, value);
    return BinaryCodec::frame(type, BinaryCodec::encodeMap(map));
}

// Starts from a payload that read accepts, a uid and a display name with null elsewhere, and
// replaces one item, so a refusal comes from that item. The index follows the payload order, 0 for
// the uid up to 7 for the note, and is not checked.
Value cardPayload(std::size_t index, const Value& item) {
    ValueList items{kUid, "Ann", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    items[index] = item;
    return Value(std::move(items));
}

TEST(ContactCardTest, ReadsEveryOtherFrameAsNone) {
    const Bytes valid = cardFrame(cardPayload(1, "Ann"));
    // The cases below are variations of this frame. If it did not read, their refusals would prove
    // nothing, so the test stops here.
    ASSERT_TRUE(ContactCard::read(valid));
    // The 4200 bytes of note alone already exceed the 4104 bytes allowed for a whole frame.
    Bytes oversized = cardFrame(cardPayload(7, test::repeat("n", 4200)));
    Bytes truncated(valid.begin(), valid.end() - 1);
    // One value more than the five a list may hold.
    const auto sixValues = test::list({"1111", "2222", "3333", "4444", "5555", "6666"});
    struct Case {
        const char* name;
        Bytes input;
    };
    // Read is stricter than the ContactDetails constructor, which drops blanks: here a blank text
    // or list entry makes the whole card none. An absent field must be null, so an empty text and
    // an empty list are refused as well. The type name is compared with its case, and a third key
    // in the map is not ignored.
    const std::vector<Case> cases{
        {"empty input", {}},
        {"4105 bytes", Bytes(4105, 'U')},
        {"a frame above 4104 bytes", oversized},
        {"a truncated frame", truncated},
        {"not a frame", toBytes("contactCard")},
        {"frame type 5", cardFrame(cardPayload(1, "Ann"), 5)},
        {"a third key", cardFrame(cardPayload(1, "Ann"), 6, ValueMap{{"extra", 1}})},
        {"another type", BinaryCodec::frame(6, BinaryCodec::encodeMap(ValueMap{{"type", "ContactCard"},
                                                                               {"payload", cardPayload(1, "Ann")}}))},
        {"a payload of 7 items", cardFrame(test::list({kUid, "Ann", nullptr, nullptr, nullptr, nullptr, nullptr}))},
        {"a payload map", cardFrame(Value(ValueMap{{"uid", kUid}}))},
        {"a uid of 23 characters", cardFrame(cardPayload(0, "Ab-_0123456789abcdefghi"))},
        {"a uid outside base64url", cardFrame(cardPayload(0, "Ab-_0123456789abcdefghi+"))},
        {"an empty text", cardFrame(cardPayload(2, ""))},
        {"a blank text", cardFrame(cardPayload(6, " \u00a0"))},
        {"a number for a text", cardFrame(cardPayload(3, 7))},
        {"a list for a text", cardFrame(cardPayload(7, test::list({"note"})))},
        {"an empty phone list", cardFrame(cardPayload(4, test::list({})))},
        {"six phones", cardFrame(cardPayload(4, sixValues))},
        {"a blank e-mail", cardFrame(cardPayload(5, test::list({"a@x.org", " "})))},
        {"a text for a list", cardFrame(cardPayload(5, "a@x.org"))},
        {"a phone the rules refuse", cardFrame(cardPayload(4, test::list({"12"})))},
        {"a name with a line break", cardFrame(cardPayload(1, "Ann\nLee"))},
        {"nothing shared",
         cardFrame(test::list({kUid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}))},
    };
    for (const auto& c : cases) {
        // Read must report these by returning none. An exception would fail the test, even for
        // values such as the phone "12", for which the constructor throws.
        EXPECT_FALSE(ContactCard::read(c.input)) << c.name;
    }
}

TEST(ContactCardTest, ReadingNormalizesOnceMore) {
    // A sender that wrote values as typed: read gives their normalized form,
    // and the card it gives encodes to a frame that reads back unchanged.
    const auto card = ContactCard::read(
        cardFrame(test::list({kUid, " Ann ", nullptr, nullptr, test::list({"+33 6 12 34 56 78", "+33612345678"}),
                              test::list({"Ann@Example.ORG"}), nullptr, "a\r\nb"})));
    // Stops the test when there is no card, since the lines below dereference it.
    ASSERT_TRUE(card);
    // Both phones normalize to "+33612345678", so one remains. The name loses its outer blanks,
    // the e-mail domain is lower-cased and CR LF becomes LF. Values that are merely untidy are
    // repaired; they do not make the card none.
    EXPECT_EQ(card->details(),
              ContactDetails(
                  {.displayName = "Ann", .phones = {"+33612345678"}, .emails = {"Ann@example.org"}, .note = "a\nb"}));
    EXPECT_EQ(ContactCard::read(card->encode()), card);
}

}  // namespace
}  // namespace ulvox
