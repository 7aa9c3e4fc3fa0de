// The vCard writer of contact cards.
#include "ulvoxen_app/files/export/contact_card_vcard.h"

#include <algorithm>
#include <vector>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::size_t kVCardLineBytes = 75;

std::string_view vcardTrimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The bytes of the code point that starts at `at`: its lead byte decides,
// cut short where the continuation bytes end, so that malformed text is
// still never split inside what it claims to be.
std::size_t vcardCodePointBytes(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t claimed = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::size_t length = 1;
    while (length < claimed && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        ++length;
    }
    return length;
}

void vcardAppendFolded(Bytes& out, std::string_view line) {
    std::size_t lineBytes = 0;
    for (std::size_t at = 0; at < line.size();) {
        const auto length = vcardCodePointBytes(line, at);
        if (lineBytes + length > kVCardLineBytes) {
            out.insert(out.end(), {'\r', '\n', ' '});
            lineBytes = 1;
        }
        out.insert(out.end(), line.begin() + static_cast<std::ptrdiff_t>(at),
                   line.begin() + static_cast<std::ptrdiff_t>(at + length));
        lineBytes += length;
        at += length;
    }
    out.insert(out.end(), {'\r', '\n'});
}

// A global number in the tel URI form: "+", digits and the visual
// separators "-" and ".", starting and ending with a digit. Anything else is
// written as escaped text, so no character of a received number can end
// the property.
bool vcardTelUri(std::string_view number) {
    if (number.size() < 2 || number.front() != '+') return false;
    const auto digits = number.substr(1);
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!isDigit(digits.front()) || !isDigit(digits.back())) return false;
    return std::all_of(digits.begin(), digits.end(), [&](char c) { return isDigit(c) || c == '-' || c == '.'; });
}

}  // namespace

std::string ContactCardVCard::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case ',': out += "\\,"; break;
            case ';': out += "\\;"; break;
            case '\r':
                // CR LF is one break, a lone CR another.
                if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
                out += "\\n";
                break;
            case '\n': out += "\\n"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

Bytes ContactCardVCard::encode(const ContactCard& card, std::string_view fallbackName) {
    const auto& details = card.details();
    return encode(ContactDetails::Fields{.displayName = details.displayName(),
                                         .givenName = details.givenName(),
                                         .familyName = details.familyName(),
                                         .phones = details.phones(),
                                         .emails = details.emails(),
                                         .organization = details.organization(),
                                         .note = details.note()},
                  fallbackName);
}

Bytes ContactCardVCard::encode(const ContactDetails::Fields& details, std::string_view fallbackName) {
    std::string fullName = details.givenName;
    if (!details.familyName.empty()) {
        if (!fullName.empty()) fullName += ' ';
        fullName += details.familyName;
    }
    std::string formatted = details.displayName;
    if (formatted.empty()) formatted = fullName;
    if (formatted.empty()) formatted = std::string(vcardTrimmed(fallbackName));
    if (formatted.empty()) throw FormatError("Contact display name is required");

    std::vector<std::string> lines{"BEGIN:VCARD", "VERSION:4.0", "FN:" + escape(formatted)};
    if (!fullName.empty()) {
        lines.push_back("N:" + escape(details.familyName) + ";" + escape(details.givenName) + ";;;");
    }
    for (const auto& phone : details.phones) {
        lines.push_back(vcardTelUri(phone) ? "TEL;VALUE=uri:tel:" + phone : "TEL;VALUE=text:" + escape(phone));
    }
    for (const auto& email : details.emails) lines.push_back("EMAIL:" + escape(email));
    if (!details.organization.empty()) lines.push_back("ORG:" + escape(details.organization));
    if (!details.note.empty()) lines.push_back("NOTE:" + escape(details.note));
    lines.emplace_back("END:VCARD");

    Bytes out;
    for (const auto& line : lines) vcardAppendFolded(out, line);
    return out;
}

}  // namespace ulvox
