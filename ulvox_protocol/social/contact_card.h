// Contact details and contact cards: the small address-book entry a user
// keeps about themself (ContactDetails), the rules every value passes and
// the form it is brought into (ContactDetailField and normalize), and the
// card (ContactCard) that shares a chosen part of it with a contact as one
// binary frame over a nearby session, and that the history stores as it
// came.
//
// A card frame is an application frame (type 6) holding the packed map
// {"type": "contactCard", "payload": [uid, displayName, givenName,
// familyName, phones, emails, organization, note]}, every empty text and
// empty list written as null. The map is at most 4096 bytes, the frame at
// most 4104.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// In declaration order; each field has a fixed limit of UTF-8 bytes.
enum class ContactDetailField : std::uint8_t {
    displayName,
    givenName,
    familyName,
    phone,
    email,
    organization,
    note,
};

// The largest UTF-8 length of one normalized value: 192, 192, 192, 40, 254,
// 192 and 512 bytes.
std::size_t maxBytes(ContactDetailField field);

// The normalized value of one field: CR LF becomes LF and white space at
// both ends goes (a blank value gives an empty text). Refuses with
// FormatError "Invalid contact field" a control character (C0 but LF, DEL,
// C1), a line break outside the note, or a value over the field's limit;
// phones are checked and compacted ("Invalid contact phone", "Invalid
// international contact phone") and e-mail addresses checked, their domain
// lower-cased ("Invalid contact email").
std::string normalize(ContactDetailField field, std::string_view value);

class ContactDetails {
public:
    static constexpr std::size_t kMaxValues = 5;

    // The values as typed, in the order they are normalized; name only
    // those that are set: ContactDetails({.displayName = "Ann"}).
    struct Fields {
        std::string displayName{};
        std::string givenName{};
        std::string familyName{};
        std::vector<std::string> phones{};
        std::vector<std::string> emails{};
        std::string organization{};
        std::string note{};
    };

    ContactDetails() = default;
    // Normalizes every value in the order of Fields; the first refusal is
    // thrown (FormatError) and more than 5 phones or e-mails fail with "Too
    // many contact values" before any is looked at. Blank list values and
    // later duplicates are dropped; the first-given order stays.
    explicit ContactDetails(const Fields& fields);

    const std::string& displayName() const { return m_displayName; }
    const std::string& givenName() const { return m_givenName; }
    const std::string& familyName() const { return m_familyName; }
    const std::vector<std::string>& phones() const { return m_phones; }
    const std::vector<std::string>& emails() const { return m_emails; }
    const std::string& organization() const { return m_organization; }
    const std::string& note() const { return m_note; }
    bool isEmpty() const;

    bool operator==(const ContactDetails&) const = default;

private:
    std::string m_displayName;
    std::string m_givenName;
    std::string m_familyName;
    std::vector<std::string> m_phones;
    std::vector<std::string> m_emails;
    std::string m_organization;
    std::string m_note;
};

class ContactCard {
public:
    static constexpr std::size_t kMaxEncodedMapBytes = 4096;
    static constexpr std::size_t kMaxFrameBytes = 4104;

    // select() under a fresh uid (18 secure random bytes in base64url).
    static ContactCard create(const ContactDetails& details, const std::set<ContactDetailField>& fields);
    // A card that keeps the values of the chosen fields (the whole list for
    // phone and email) and leaves the others empty. It is encoded once, so
    // every card this returns can be encoded: FormatError "Invalid contact
    // card" for a uid that is not 24 base64url characters or nothing chosen
    // to share, "Contact card exceeds the application limit" past 4096 bytes.
    static ContactCard select(const ContactDetails& details, const std::set<ContactDetailField>& fields,
                              std::string uid);

    // The card frame; the errors of select().
    Bytes encode() const;
    // The card of a valid card frame; none for anything else (oversized,
    // another frame type, a malformed map or payload, values the rules
    // refuse, nothing shared). Never throws a FormatError.
    static std::optional<ContactCard> read(ByteView bytes);

    const std::string& uid() const { return m_uid; }
    const ContactDetails& details() const { return m_details; }

    bool operator==(const ContactCard&) const = default;

private:
    ContactCard(std::string uid, ContactDetails details);

    std::string m_uid;
    ContactDetails m_details;
};

}  // namespace ulvox
