// ContactCard: a contact's details shared in a private conversation, named
// by a 24-character inventory id, and ContactCardCodec, the encoding a card
// is stored and sent in (an application frame of the own frame format).
//
// FIXME: the frame codec lives with the binary frame format, which is not in
// this tree yet; until it is, whoever builds the DatabaseService hands it a
// ContactCardCodec (tests use an in-memory one).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

struct ContactCard {
    std::string id;
    std::string displayName;
    std::string givenName;
    std::string familyName;
    std::vector<std::string> phones;
    std::vector<std::string> emails;
    std::string organization;
    std::string note;

    bool operator==(const ContactCard&) const = default;
};

class ContactCardCodec {
public:
    virtual ~ContactCardCodec() = default;
    // The card's frame; FormatError "Invalid contact card" or "Contact card
    // exceeds the application limit".
    virtual Bytes encode(const ContactCard& card) const = 0;
    // The card, or none for malformed or oversized input.
    virtual std::optional<ContactCard> read(ByteView bytes) const = 0;
};

}  // namespace ulvox
