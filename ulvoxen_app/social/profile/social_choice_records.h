// The two small records of sociable mode and the public photo, each a typed
// value with a strict reader:
//  - the sociable choice, record "local" of "sociable_mode_v1:" + owner:
//    {"version": 1, "owner", "token", "enabled"} in that key order;
//  - the public photo withdrawal intent, record "withdrawal" of
//    "public_profile_photo_v1:" + owner: {"version": 1, "owner"}; stored
//    while a withdrawal has begun and not finished.
// Readers refuse text above 65536 UTF-16 code units before parsing it.
#pragma once

#include <string>
#include <string_view>

namespace ulvox {

inline constexpr const char* kSociableChoicePrefix = "sociable_mode_v1:";
inline constexpr const char* kSociableChoiceId = "local";
inline constexpr const char* kPublicPhotoPrefix = "public_profile_photo_v1:";
inline constexpr const char* kPublicPhotoWithdrawalId = "withdrawal";

struct SociableChoice {
    bool enabled = false;
    // A request token, new at every change; the public photo approval is
    // bound to it.
    std::string token;

    // FormatError "Invalid inventory ID" for a token of another form.
    static SociableChoice make(bool enabled, std::string token);
    // FormatError "Oversized local sociable choice" above 65536 characters,
    // the JSON reader's error for text that is no JSON, "Unavailable local
    // sociable choice" for another shape, version or owner, and "Invalid
    // inventory ID" for a malformed token.
    static SociableChoice read(std::string_view text, std::string_view owner);
    std::string write(std::string_view owner) const;

    bool operator==(const SociableChoice&) const = default;
};

struct PublicPhotoWithdrawal {
    // FormatError "Unavailable public photo withdrawal" for anything but the
    // record of `owner`.
    static void read(std::string_view text, std::string_view owner);
    static std::string write(std::string_view owner);
};

}  // namespace ulvox
