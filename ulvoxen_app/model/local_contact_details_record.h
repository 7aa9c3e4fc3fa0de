// The stored form of the user's own contact details: the JSON text of the
// array [1, display name, given name, family name, phones, e-mails,
// organization, note], kept by the contact details profile as one feature
// record on this device.
//
// The record is read as outside input: the database file may have been
// altered, so every read checks the whole shape and every value again.
#pragma once

#include <string>
#include <string_view>

#include "ulvox_protocol/social/contact_card.h"

namespace ulvox {

inline constexpr const char* kInvalidLocalContactDetails = "Invalid local contact details";

// The record's format version, its element 0.
inline constexpr int kLocalContactDetailsVersion = 1;

std::string encodeLocalContactDetails(const ContactDetails& details);

// FormatError "Invalid local contact details" for text that is not JSON,
// any shape but the eight elements above, a version other than the integer
// 1, or values the contact details refuse (more than five phones, a number
// that is not a phone, ...). Other failures pass unchanged.
ContactDetails decodeLocalContactDetails(std::string_view text);

}  // namespace ulvox
