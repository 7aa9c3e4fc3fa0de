// ContactCardVCard: a received contact card as a vCard 4.0 file (RFC 6350)
// for the device's address book, saved as "contact.vcf". Every value is
// escaped and every line folded at 75 bytes without splitting a character,
// so a card's texts can never add a property of their own.
#pragma once

#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/social/contact_card.h"

namespace ulvox {

class ContactCardVCard {
public:
    // The UTF-8 bytes of one vCard, lines ended by CR LF. The formatted name
    // is the card's display name, else its given and family names, else the
    // trimmed fallback; FormatError "Contact display name is required" when
    // all are empty.
    static Bytes encode(const ContactCard& card, std::string_view fallbackName);
    // The same over texts taken as they are: a card's values passed the
    // card's rules, but the writer does not lean on them.
    static Bytes encode(const ContactDetails::Fields& values, std::string_view fallbackName);

    // A text as a vCard value: backslash, comma and semicolon escaped, every
    // line break (CR LF, CR or LF) written as backslash and "n".
    static std::string escape(std::string_view text);
};

}  // namespace ulvox
