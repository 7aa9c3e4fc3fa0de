/*
 * Checks and normalizes contact values, then packs a chosen part of them into a binary card frame
 * and reads such a frame back. Every value goes through normalize in the ContactDetails
 * constructor, and both select and readCardFrame build their details there, so created and
 * received cards obey the same rules. Refusals travel as FormatError: create, select and encode
 * pass them to the caller, while ContactCard::read turns them into an empty result. Payload items
 * are told apart only by position, so encode and readCardFrame must keep the same order.
 */
#include "ulvox_protocol/social/contact_card.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

// Indexed by the numeric value of ContactDetailField, so the order must follow the enum's
// declaration. maxBytes reads it with at(), which throws std::out_of_range for a value past the
// last entry.
constexpr std::array<std::size_t, 7> kContactFieldMaxBytes{192, 192, 192, 40, 254, 192, 512};
// The uid plus one item for each of the seven fields; a new field changes this count, encode and
// readCardFrame together.
constexpr std::size_t kContactCardPayloadItems = 8;
constexpr std::size_t kMaxEmailLocalBytes = 64;
constexpr std::size_t kMaxDomainLabelLength = 63;
constexpr std::size_t kMinPhoneDigits = 3;
// Counts the digits inside parentheses too. It is the effective limit only for numbers kept as
// typed, since the compact international form allows at most 15 digits.
constexpr std::size_t kMaxPhoneDigits = 18;

// Plain comparisons do not depend on the locale and are well defined for the bytes of multi-byte
// characters, which can be negative as char.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlphanumeric(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes one code point as UTF-8 without checking it, so the caller must pass a real scalar value.
// For example 0xe9 takes the two-byte branch: 0xc0 | 3 gives 0xc3 and 0x80 | 0x29 gives 0xa9.
void appendCodePoint(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
}

// C0 controls but LF, DEL and the C1 controls (a lone CR among them).
bool isContactControl(char32_t code) { return (code <= 0x1f && code != 0x0a) || (code >= 0x7f && code <= 0x9f); }

// --- phones --------------------------------------------------------------------

// No-break spaces read as spaces, Arabic-Indic and Extended Arabic-Indic
// digits as ASCII digits.
std::string phoneAsTyped(std::string_view text) {
    std::string out;
    // The result is never longer than the text, because each replacement puts one byte in place of
    // two or three.
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t code = nextCodePoint(text, at);
        if (code == 0xa0 || code == 0x202f) {
            out.push_back(' ');
        } else if (code >= 0x660 && code <= 0x669) {
            // U+0663 gives 0x663 - 0x660 = 3 and so the character '3'.
            out.push_back(static_cast<char>('0' + (code - 0x660)));
        } else if (code >= 0x6f0 && code <= 0x6f9) {
            out.push_back(static_cast<char>('0' + (code - 0x6f0)));
        } else {
            // Other characters pass through unchanged, and phoneShapeValid then refuses those that
            // do not belong in a number.
            appendCodePoint(out, code);
        }
    }
    return out;
}

// The number with every parenthesised digit group replaced by its digits
// matches ^\+?[0-9][0-9 .-]*[0-9]$.
bool phoneShapeValid(std::string_view phone) {
    // Holds the number with its digit groups unwrapped, for the test only: "+44 (0)20 7946" is
    // checked as "+44 020 7946", while the caller keeps the parentheses.
    std::string check;
    check.reserve(phone.size());
    for (std::size_t at = 0; at < phone.size();) {
        if (phone[at] == '(') {
            std::size_t end = at + 1;
            while (end < phone.size() && isAsciiDigit(phone[end])) ++end;
            // An empty, unclosed or non-digit group fails here. Its '(' is then copied like any
            // other character, and the final all_of refuses the number because of it.
            if (end > at + 1 && end < phone.size() && phone[end] == ')') {
                check.append(phone.substr(at + 1, end - at - 1));
                at = end + 1;
                continue;
            }
        }
        check.push_back(phone[at++]);
    }
    std::string_view rest = check;
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    // The size test comes first because front() and back() need a non-empty view. One leading '+'
    // is already gone, so a second one or a space after it is refused here.
    if (rest.size() < 2 || !isAsciiDigit(rest.front()) || !isAsciiDigit(rest.back())) return false;
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return isAsciiDigit(c) || c == ' ' || c == '.' || c == '-'; });
}

std::string normalizePhone(std::string_view trimmed) {
    std::string phone = phoneAsTyped(trimmed);
    // Counted after the conversion, so Arabic-Indic digits count like ASCII ones.
    const auto digits = static_cast<std::size_t>(std::count_if(phone.begin(), phone.end(), isAsciiDigit));
    // The shape check also guarantees a non-empty text, which phone.front() below relies on.
    if (!phoneShapeValid(phone)) throw FormatError("Invalid contact phone");
    if (digits < kMinPhoneDigits || digits > kMaxPhoneDigits) throw FormatError("Invalid contact phone");
    // An international number written without the national "(0)" is kept in
    // its compact E.164 form; every other number stays as typed.
    if (phone.front() != '+' || phone.find("(0)") != std::string::npos) return phone;
    // "+1 (202) 555-0143" becomes "+12025550143", so differently spaced spellings of one
    // international number end up equal.
    std::string compact;
    for (char c : phone) {
        if (c == '+' || isAsciiDigit(c)) compact.push_back(c);
    }
    // The sizes include the '+', so 3 to 15 digits pass, and the first of them must not be 0.
    const bool e164 = compact.size() >= 4 && compact.size() <= 16 && compact[0] == '+' && compact[1] >= '1' &&
                      compact[1] <= '9' && std::all_of(compact.begin() + 1, compact.end(), isAsciiDigit);
    if (!e164) throw FormatError("Invalid international contact phone");
    return compact;
}

// --- e-mail addresses ----------------------------------------------------------

// Dot-separated runs, none empty, of code points the predicate allows.
template <typename Allowed>
bool dottedRuns(std::string_view text, std::size_t minimumRuns, Allowed allowed) {
    // Counts only the runs closed by a dot. The last run ends with the text instead, hence the + 1
    // at the end: "mail.example.org" closes two runs and has three.
    std::size_t runs = 0;
    std::size_t runLength = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t code = nextCodePoint(text, at);
        if (code == '.') {
            // Refuses a leading dot and two dots in a row; the same test after the loop catches a
            // trailing dot and an empty text.
            if (runLength == 0) return false;
            ++runs;
            runLength = 0;
        } else if (allowed(code)) {
            ++runLength;
        } else {
            return false;
        }
    }
    if (runLength == 0) return false;
    return runs + 1 >= minimumRuns;
}

// Letters outside ASCII are allowed in the local part. The dot never reaches this predicate,
// because dottedRuns handles it first.
bool emailLocalCodePoint(char32_t code) {
    static constexpr std::u32string_view kRefused = U"@<>(),;:\"[]\\";
    return !isWhiteSpace(code) && kRefused.find(code) == std::u32string_view::npos;
}

// A wide first filter; domainLabelValid afterwards narrows the domain to ASCII letters, digits and
// hyphens.
bool emailDomainCodePoint(char32_t code) { return !isWhiteSpace(code) && code != '@'; }

// Hyphens may stand inside a label but not at its ends. An internationalized domain therefore
// passes only in its ASCII "xn--" form.
bool domainLabelValid(std::string_view label) {
    if (label.empty() || label.size() > kMaxDomainLabelLength) return false;
    if (!isAsciiAlphanumeric(label.front()) || !isAsciiAlphanumeric(label.back())) return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return isAsciiAlphanumeric(c) || c == '-'; });
}

std::string normalizeEmail(std::string_view trimmed) {
    const auto at = trimmed.find('@');
    if (at == std::string_view::npos) throw FormatError("Invalid contact email");
    const std::string_view local = trimmed.substr(0, at);
    const std::string_view domain = trimmed.substr(at + 1);
    if (!dottedRuns(local, 1, emailLocalCodePoint) || !dottedRuns(domain, 2, emailDomainCodePoint) ||
        local.size() > kMaxEmailLocalBytes) {
        throw FormatError("Invalid contact email");
    }
    std::string lowered(domain);
    std::size_t start = 0;
    while (start <= lowered.size()) {
        // find gives npos for the last label, and min turns that into the end of the text. For
        // "example.org" the labels are 0 to 7 and 8 to 11; start then becomes 12, past the size,
        // and the loop ends.
        const auto end = std::min(lowered.find('.', start), lowered.size());
        if (!domainLabelValid(std::string_view(lowered).substr(start, end - start))) {
            throw FormatError("Invalid contact email");
        }
        start = end + 1;
    }
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::string(local) + "@" + lowered;
}

std::vector<std::string> normalizeContactValues(ContactDetailField field, const std::vector<std::string>& values) {
    // Limits the count as given, before blanks and duplicates go: six entries fail even if two of
    // them are blank.
    if (values.size() > ContactDetails::kMaxValues) throw FormatError("Too many contact values");
    std::vector<std::string> result;
    for (const auto& value : values) {
        std::string normalized = normalize(field, value);
        // Compares normalized forms, so "+1 202 555 0143" after "+12025550143" is dropped as a
        // duplicate.
        if (normalized.empty() || std::find(result.begin(), result.end(), normalized) != result.end()) continue;
        result.push_back(std::move(normalized));
    }
    return result;
}

// --- the card frame ------------------------------------------------------------

Value cardText(const std::string& text) { return text.empty() ? Value() : Value(text); }

// An empty list must become null, because readCardValues refuses a list without elements.
Value cardList(const std::vector<std::string>& values) {
    if (values.empty()) return Value();
    ValueList list;
    list.reserve(values.size());
    for (const auto& value : values) list.emplace_back(value);
    return Value(std::move(list));
}

// Null is the way a card says that a text is absent; a blank text is an error and not another
// spelling of absence.
std::string readCardText(const Value& item) {
    if (item.isNull()) return {};
    const auto* text = item.text();
    if (text == nullptr || isBlankText(*text)) throw FormatError("Invalid contact card text");
    return *text;
}

std::vector<std::string> readCardValues(const Value& item) {
    if (item.isNull()) return {};
    const auto* list = item.list();
    // The count is checked before anything is copied, so a long list from a peer costs no
    // allocation here.
    if (list == nullptr || list->empty() || list->size() > ContactDetails::kMaxValues) {
        throw FormatError("Invalid contact card values");
    }
    std::vector<std::string> values;
    values.reserve(list->size());
    for (const auto& element : *list) {
        const auto* text = element.text();
        if (text == nullptr || isBlankText(*text)) throw FormatError("Invalid contact card values");
        values.push_back(*text);
    }
    return values;
}

// The uid and details of a card frame; none for a frame that is no card,
// FormatError for a card whose values the rules refuse.
std::optional<std::pair<std::string, ContactDetails>> readCardFrame(ByteView bytes) {
    const auto frame = BinaryCodec::parse(bytes);
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) return std::nullopt;
    const ValueMap map = BinaryCodec::decodeMap(frame.payload);
    const auto* type = map.get("type").text();
    const auto* payload = map.get("payload").list();
    // Exactly two keys are required, so a map with an additional key is no card. The payload size
    // test also makes the fixed indexes below valid.
    if (map.size() != 2 || type == nullptr || *type != "contactCard" || payload == nullptr ||
        payload->size() != kContactCardPayloadItems) {
        return std::nullopt;
    }
    const auto* uid = (*payload)[0].text();
    if (uid == nullptr || !InventoryIds::isValid(*uid)) return std::nullopt;
    ContactDetails::Fields fields;
    fields.displayName = readCardText((*payload)[1]);
    fields.givenName = readCardText((*payload)[2]);
    fields.familyName = readCardText((*payload)[3]);
    fields.phones = readCardValues((*payload)[4]);
    fields.emails = readCardValues((*payload)[5]);
    fields.organization = readCardText((*payload)[6]);
    fields.note = readCardText((*payload)[7]);
    // Normalizes the received values again. A text with white space around it is accepted and
    // trimmed, so encoding the card that was read need not reproduce the received bytes.
    ContactDetails details(fields);
    if (details.isEmpty()) return std::nullopt;
    return std::make_pair(*uid, std::move(details));
}

}  // namespace

std::size_t maxBytes(ContactDetailField field) { return kContactFieldMaxBytes.at(static_cast<std::size_t>(field)); }

// The steps build on each other: line ends are unified, the ends trimmed, the encoding and
// characters checked, then the length, and only then the phone or e-mail rules apply.
std::string normalize(ContactDetailField field, std::string_view value) {
    std::string unified;
    unified.reserve(value.size());
    for (std::size_t at = 0; at < value.size(); ++at) {
        // Drops only the CR of a CR LF pair. A lone CR stays, and inside the text it is refused
        // below as a control character.
        if (value[at] == '\r' && at + 1 < value.size() && value[at + 1] == '\n') continue;
        unified.push_back(value[at]);
    }
    // A view into unified, which therefore has to live until the result has been copied out.
    const std::string_view trimmed = trimWhiteSpace(unified);
    if (trimmed.empty()) return {};
    // Must precede every nextCodePoint call, here and in the phone and e-mail helpers, so that
    // they decode only valid UTF-8.
    if (!isValidUtf8(trimmed)) throw FormatError("Invalid contact field");
    std::size_t at = 0;
    while (at < trimmed.size()) {
        const char32_t code = nextCodePoint(trimmed, at);
        if (isContactControl(code) || (code == '\n' && field != ContactDetailField::note)) {
            throw FormatError("Invalid contact field");
        }
    }
    // Measures the trimmed text before a phone is converted: eighteen Arabic-Indic digits use 36
    // of the 40 bytes, although 18 are stored.
    if (trimmed.size() > maxBytes(field)) throw FormatError("Invalid contact field");
    if (field == ContactDetailField::phone) return normalizePhone(trimmed);
    if (field == ContactDetailField::email) return normalizeEmail(trimmed);
    return std::string(trimmed);
}

// Members are initialized in the order of their declaration in the class, not of this list. That
// order decides which refusal is thrown first, so it has to keep matching Fields.
ContactDetails::ContactDetails(const Fields& fields)
    : m_displayName(normalize(ContactDetailField::displayName, fields.displayName)),
      m_givenName(normalize(ContactDetailField::givenName, fields.givenName)),
      m_familyName(normalize(ContactDetailField::familyName, fields.familyName)),
      m_phones(normalizeContactValues(ContactDetailField::phone, fields.phones)),
      m_emails(normalizeContactValues(ContactDetailField::email, fields.emails)),
      m_organization(normalize(ContactDetailField::organization, fields.organization)),
      m_note(normalize(ContactDetailField::note, fields.note)) {}

// The stored values are normalized, so details given only as white space count as empty.
bool ContactDetails::isEmpty() const {
    return m_displayName.empty() && m_givenName.empty() && m_familyName.empty() && m_phones.empty() &&
           m_emails.empty() && m_organization.empty() && m_note.empty();
}

// Checks nothing itself: select proves the card by encoding it, and readCardFrame checks the uid
// and the details before read gets here.
ContactCard::ContactCard(std::string uid, ContactDetails details)
    : m_uid(std::move(uid)), m_details(std::move(details)) {}

ContactCard ContactCard::create(const ContactDetails& details, const std::set<ContactDetailField>& fields) {
    return select(details, fields, newToken());
}

// A chosen field that is empty in the details adds nothing, so choosing only empty fields fails
// like choosing none.
ContactCard ContactCard::select(const ContactDetails& details, const std::set<ContactDetailField>& fields,
                                std::string uid) {
    const auto chosen = [&fields](ContactDetailField field) { return fields.contains(field); };
    ContactDetails::Fields kept;
    if (chosen(ContactDetailField::displayName)) kept.displayName = details.displayName();
    if (chosen(ContactDetailField::givenName)) kept.givenName = details.givenName();
    if (chosen(ContactDetailField::familyName)) kept.familyName = details.familyName();
    if (chosen(ContactDetailField::phone)) kept.phones = details.phones();
    if (chosen(ContactDetailField::email)) kept.emails = details.emails();
    if (chosen(ContactDetailField::organization)) kept.organization = details.organization();
    if (chosen(ContactDetailField::note)) kept.note = details.note();
    ContactCard card(std::move(uid), ContactDetails(kept));
    card.encode();
    return card;
}

Bytes ContactCard::encode() const {
    if (!InventoryIds::isValid(m_uid) || m_details.isEmpty()) throw FormatError("Invalid contact card");
    const ValueMap map{
        {Value("type"), Value("contactCard")},
        {Value("payload"),
         Value(ValueList{Value(m_uid), cardText(m_details.displayName()), cardText(m_details.givenName()),
                         cardText(m_details.familyName()), cardList(m_details.phones()), cardList(m_details.emails()),
                         cardText(m_details.organization()), cardText(m_details.note())})},
    };
    const Bytes encoded = BinaryCodec::encodeMap(map);
    // The field limits allow at most 2750 bytes of text: 576 for the names, 200 for phones, 1270
    // for e-mails, 192 for the organization and 512 for the note. The rest is room for the uid and
    // the packing.
    if (encoded.size() > kMaxEncodedMapBytes) throw FormatError("Contact card exceeds the application limit");
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, encoded);
}

std::optional<ContactCard> ContactCard::read(ByteView bytes) {
    // Comes before parsing, so an oversized input is dropped without being decoded.
    if (bytes.size() > kMaxFrameBytes) return std::nullopt;
    try {
        auto read = readCardFrame(bytes);
        if (!read) return std::nullopt;
        return ContactCard(std::move(read->first), std::move(read->second));
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

}  // namespace ulvox
