// The vCard of a contact card: its lines, escaping and folding, numbers that
// must not add properties, and a round trip through python3-vobject, an
// independent vCard reader.
#include "ulvoxen_app/files/export/contact_card_vcard.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <set>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr const char* kVCardUid = "AAAAAAAAAAAAAAAAAAAAAAAA";

// Returns the raw text, still folded. The fallback becomes the card's name only when the fields
// give none.
std::string vcardText(const ContactDetails::Fields& fields, std::string_view fallback = "Contact details") {
    return toString(ContactCardVCard::encode(fields, fallback));
}

// Splits at CR LF only, so a stray CR or LF stays visible inside a line. The break on a missing
// end is needed: npos + 2 wraps round to 1, and the loop would start again near the front. Folded
// lines are returned as separate pieces.
std::vector<std::string> vcardLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "a line without CR LF";
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// FN takes the display name, else the given and family names joined by a space, else the fallback.
// N appears only with a given or family name, with the family name first. A number becomes a tel:
// URI only in the plain international form: "+1-555.0100" does, while "+1-", which ends in a
// separator, and one with spaces or brackets are written as escaped text. CR LF, a lone CR and a
// lone LF each become one \n.
TEST(ContactCardVCardTest, LinesOfACardInOrder) {
    const struct {
        const char* name;
        ContactDetails::Fields fields;
        std::vector<std::string> lines;
    } cases[] = {
        {"fallback name and an international number",
         {.phones = {"+4930123456"}},
         {"BEGIN:VCARD", "VERSION:4.0", "FN:Contact details", "TEL;VALUE=uri:tel:+4930123456", "END:VCARD"}},
        {"full name with a comma",
         {.givenName = "Ann", .familyName = "Lee, Jr."},
         {"BEGIN:VCARD", "VERSION:4.0", "FN:Ann Lee\\, Jr.", "N:Lee\\, Jr.;Ann;;;", "END:VCARD"}},
        {"display name first, every field",
         {.displayName = "Annie",
          .givenName = "Ann",
          .phones = {"030 1234", "+49 (0)30 1234", "+1-555.0100"},
          .emails = {"ann@example.org", "a;b@example.org"},
          .organization = "Lee & Sons; Ltd",
          .note = "first line\r\nsecond\rthird\nfourth \\ end"},
         {"BEGIN:VCARD", "VERSION:4.0", "FN:Annie", "N:;Ann;;;", "TEL;VALUE=text:030 1234",
          "TEL;VALUE=text:+49 (0)30 1234", "TEL;VALUE=uri:tel:+1-555.0100", "EMAIL:ann@example.org",
          "EMAIL:a\\;b@example.org", "ORG:Lee & Sons\\; Ltd", "NOTE:first line\\nsecond\\nthird\\nfourth \\\\ end",
          "END:VCARD"}},
        {"a number holding CR LF, semicolon and comma stays one property",
         {.displayName = "Eve", .phones = {"+1\r\nEMAIL:evil@example.org", "+1;TYPE=x", "+1,2", "+", "+1-"}},
         {"BEGIN:VCARD", "VERSION:4.0", "FN:Eve", "TEL;VALUE=text:+1\\nEMAIL:evil@example.org",
          "TEL;VALUE=text:+1\\;TYPE=x", "TEL;VALUE=text:+1\\,2", "TEL;VALUE=text:+", "TEL;VALUE=text:+1-",
          "END:VCARD"}},
        {"family name only", {.familyName = "Lee"}, {"BEGIN:VCARD", "VERSION:4.0", "FN:Lee", "N:Lee;;;;",
                                                                "END:VCARD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vcardLines(vcardText(c.fields)), c.lines);
    }
    // The fallback is trimmed at both ends before it is used.
    EXPECT_EQ(vcardLines(vcardText({.phones = {"+4930"}}, "  Someone \t")),
              (std::vector<std::string>{"BEGIN:VCARD", "VERSION:4.0", "FN:Someone", "TEL;VALUE=uri:tel:+4930",
                                        "END:VCARD"}));
}

// FN is never written empty: with no name in the fields and a fallback of blanks only, encoding
// fails, even though there is a number to write.
TEST(ContactCardVCardTest, ANameIsRequired) {
    test::expectError<FormatError>([] { vcardText({.phones = {"+4930"}}, " \t "); },
                                   "Contact display name is required");
}

// The limit of 75 counts bytes without the CR LF. A continuation starts with one space, which
// marks the fold and is not part of the value.
TEST(ContactCardVCardTest, FoldsAt75BytesWithoutSplittingACharacter) {
    // "NOTE:" and 71 letters: 76 bytes, folded after the 75th.
    const auto ascii = vcardText({.displayName = "A", .note = std::string(71, 'x')});
    EXPECT_NE(ascii.find("NOTE:" + std::string(70, 'x') + "\r\n x\r\n"), std::string::npos);
    // "NOTE:" and 70 letters: exactly 75 bytes, not folded.
    EXPECT_NE(vcardText({.displayName = "A", .note = std::string(70, 'x')}).find("NOTE:" + std::string(70, 'x') +
                                                                                  "\r\nEND:VCARD\r\n"),
              std::string::npos);

    // Two- to four-byte characters: each physical line stays within 75
    // bytes, only whole characters move to the next line.
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        SCOPED_TRACE(character.size());
        std::string note;
        // 120 characters make 240, 360 or 480 bytes, so each note is folded several times. With
        // three-byte characters the first line can hold 5 + 23 * 3 = 74 bytes, since one more
        // would make 77.
        for (int i = 0; i < 120; ++i) note += character;
        const auto text = vcardText({.displayName = "A", .note = note});
        std::string unfolded;
        for (const auto& line : vcardLines(text)) {
            EXPECT_LE(line.size(), 75u);
            // The leading space counts towards the 75 bytes but has to go before the pieces are
            // joined.
            const bool continuation = !line.empty() && line.front() == ' ';
            const auto content = continuation ? line.substr(1) : line;
            // Starts on a character's first byte.
            if (!content.empty()) {
                // Bytes of the form 10xxxxxx continue a UTF-8 character, so finding one at the
                // front would mean that a character was split.
                EXPECT_NE(static_cast<unsigned char>(content.front()) & 0xC0, 0x80);
            }
            if (continuation) {
                unfolded += content;
            } else {
                // Separates properties only, never the pieces of a folded one, so the whole note
                // can be found as a single run.
                if (!unfolded.empty()) unfolded += '\n';
                unfolded += line;
            }
        }
        EXPECT_NE(unfolded.find("NOTE:" + note), std::string::npos);
    }
}

// Goes through ContactDetails and ContactCard instead of raw fields, so the values arrive
// normalized. The number loses its spaces and therefore becomes a URI, where the raw field would
// have stayed text, and the domain of the address turns to lower case.
TEST(ContactCardVCardTest, TheCardItselfIsWritten) {
    const ContactDetails details({.displayName = "Ann Lee",
                                  .givenName = "Ann",
                                  .familyName = "Lee",
                                  .phones = {"+49 30 123456"},
                                  .emails = {"ann@Example.ORG"},
                                  .organization = "Lee, Inc.",
                                  .note = "Met at the river"});
    const std::set<ContactDetailField> every{ContactDetailField::displayName, ContactDetailField::givenName,
                                             ContactDetailField::familyName,  ContactDetailField::phone,
                                             ContactDetailField::email,       ContactDetailField::organization,
                                             ContactDetailField::note};
    // The identifier belongs to the card only; the expected lines contain no property for it.
    const auto card = ContactCard::select(details, every, kVCardUid);
    EXPECT_EQ(vcardLines(toString(ContactCardVCard::encode(card, "Contact details"))),
              (std::vector<std::string>{"BEGIN:VCARD", "VERSION:4.0", "FN:Ann Lee", "N:Lee;Ann;;;",
                                        "TEL;VALUE=uri:tel:+4930123456", "EMAIL:ann@example.org",
                                        "ORG:Lee\\, Inc.", "NOTE:Met at the river", "END:VCARD"}));
}

// Debian's python3 with python3-vobject; scripts/install-deps.sh installs it.
constexpr const char* kVCardPython = "/usr/bin/python3";
// Groups the properties by name as JSON lists, so a repeated or additional property stays visible.
// N is reduced to family and given name, and the parts of ORG are joined with semicolons.
constexpr const char* kVCardReader = R"(
import json, sys, vobject
card = vobject.readOne(open(sys.argv[1], encoding='utf-8').read())
out = {}
for child in card.getChildren():
    value = child.value
    if child.name == 'N':
        value = [value.family, value.given]
    elif child.name == 'ORG':
        value = ';'.join(value)
    out.setdefault(child.name, []).append({'value': value, 'type': child.params.get('VALUE', [''])[0]})
print(json.dumps(out))
)";

TEST(ContactCardVCardTest, VobjectReadsEveryFieldBack) {
    // Combines what could damage a note on the way: characters that need escaping, a line break,
    // multi-byte characters and enough length to be folded.
    const std::string longNote = "Line one, with; marks \\ and more\nline two " + std::string(30, 'y') +
                                 " \xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC " + std::string(60, 'z');
    const ContactDetails::Fields fields{.givenName = "Zo\xC3\xAB",
                                        .familyName = "M\xC3\xBCller, Jr.",
                                        .phones = {"+4930123456", "030 1234;5", "+1\r\nEMAIL:evil@example.org"},
                                        .emails = {"zoe@example.org"},
                                        .organization = "Acme; Research, Inc.",
                                        .note = longNote};
    test::TemporaryFolder folder;
    const auto path = folder.file("contact.vcf");
    {
        // Binary mode keeps the CR LF line ends as they are, and the file is closed before the
        // reader starts, so that nothing is left in the buffer.
        const auto bytes = ContactCardVCard::encode(fields, "Contact details");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    QProcess reader;
    // With -c the script text takes the place of a file name, so the path arrives as sys.argv[1].
    // The arguments are passed as a list, without a shell that could reinterpret them.
    reader.start(QString::fromUtf8(kVCardPython),
                 {QStringLiteral("-c"), QString::fromUtf8(kVCardReader), QString::fromStdString(path)});
    // Also false when the interpreter cannot be started, not only after 60 seconds.
    ASSERT_TRUE(reader.waitForFinished(60'000));
    const auto errors = reader.readAllStandardError();
    ASSERT_EQ(reader.exitCode(), 0) << "python3-vobject missing or failing (run scripts/install-deps.sh): "
                                    << errors.toStdString();
    // Output that is not valid JSON gives an empty object, and the comparisons below then fail.
    const auto read = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
    // Collects the values of one property in the order of the card. A value that is an array, as
    // for N, is joined as "family|given".
    auto values = [&](const char* name) {
        QStringList out;
        for (const auto& entry : read.value(QString::fromUtf8(name)).toArray()) {
            const auto value = entry.toObject().value(QStringLiteral("value"));
            out << (value.isArray() ? value.toArray().at(0).toString() + QStringLiteral("|") +
                                          value.toArray().at(1).toString()
                                    : value.toString());
        }
        return out;
    };
    EXPECT_EQ(values("FN"), QStringList{QStringLiteral("Zo\u00EB M\u00FCller, Jr.")});
    EXPECT_EQ(values("N"), QStringList{QStringLiteral("M\u00FCller, Jr.|Zo\u00EB")});
    // The URI form comes back with its "tel:" prefix. The number with the line break returns as
    // one value, with CR LF reduced to LF, and the check of EMAIL confirms that it did not become
    // an address.
    EXPECT_EQ(values("TEL"), (QStringList{QStringLiteral("tel:+4930123456"), QStringLiteral("030 1234;5"),
                                          QStringLiteral("+1\nEMAIL:evil@example.org")}));
    EXPECT_EQ(values("EMAIL"), QStringList{QStringLiteral("zoe@example.org")});
    EXPECT_EQ(values("ORG"), QStringList{QStringLiteral("Acme; Research, Inc.")});
    EXPECT_EQ(values("NOTE"), QStringList{QString::fromStdString(longNote)});
    // The keys of a QJsonObject are sorted, hence the alphabetical list. Comparing all of them
    // would reveal a property that slipped in through one of the values.
    EXPECT_EQ(read.keys(),
              (QStringList{QStringLiteral("EMAIL"), QStringLiteral("FN"), QStringLiteral("N"), QStringLiteral("NOTE"),
                           QStringLiteral("ORG"), QStringLiteral("TEL"), QStringLiteral("VERSION")}));
}

}  // namespace
}  // namespace ulvox
