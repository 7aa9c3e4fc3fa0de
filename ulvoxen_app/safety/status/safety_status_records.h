// The stored forms of the safety status: the one pending request (record
// "pending") and the notice of groups that could never be reached (record
// "notice"), both JSON texts in the feature-record namespace
// "safety_status", and the per-group token that names this request's post
// in a group so that a post made before a restart is recognised.
//
// The readers take text written by an earlier run (or a damaged database):
// they refuse what this service would never have written with a FormatError
// and bound every list, so a stored request always loads within the same
// limits a send observes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox::safety {

inline constexpr const char* kNamespace = "safety_status";
inline constexpr const char* kPendingRecord = "pending";
inline constexpr const char* kNoticeRecord = "notice";
inline constexpr const char* kSelectionPreference = "safety_group_selection_v1";

// At most this many groups are chosen, addressed by one request, and named
// in a notice.
inline constexpr std::size_t kMaxGroups = 32;
// The status text's bound in UTF-8 bytes.
inline constexpr std::size_t kMaxTextBytes = 2048;

inline constexpr const char* kInvalidSavedRequest = "Invalid saved safety request";

struct SafetyNotice {
    // Group names in the order they were added.
    std::vector<std::string> groups;
    bool expired = false;

    bool operator==(const SafetyNotice&) const = default;
};

struct SafetyTarget {
    std::string groupId;
    std::int64_t epoch = 0;

    bool operator==(const SafetyTarget&) const = default;
};

struct SafetyRequest {
    std::string owner;
    std::string token;
    ProtocolTime created{};
    std::string text;
    // In the order they were addressed; delivered groups leave one by one.
    std::vector<SafetyTarget> targets;
    // The group names at send time.
    std::vector<std::pair<std::string, std::string>> names;

    std::optional<std::string> nameOf(const std::string& groupId) const;
    bool operator==(const SafetyRequest&) const = default;
};

// FormatError kInvalidSavedRequest for anything but an object whose
// `created` is a time, whose `token` has the token form, whose `text` is
// a text of at most kMaxTextBytes, whose `targets` map at most kMaxGroups
// group ids to non-negative integers and whose `names` (optional) map ids
// to texts. The owner is read as it stands; the caller compares it.
SafetyRequest parseSafetyRequest(std::string_view json);
std::string safetyRequestJson(const SafetyRequest& request);

// The first kMaxGroups texts of `groups`; `expired` only when it is exactly
// true. FormatError "Invalid saved safety notice" when the text is not a
// JSON object or `groups` is present and not a list.
SafetyNotice parseSafetyNotice(std::string_view json);
std::string safetyNoticeJson(const SafetyNotice& notice);

// The first 18 bytes of SHA-256 over "<token>:<groupId>", base64url: the
// token of this request's post in that group.
std::string safetyGroupToken(const std::string& requestToken, const std::string& groupId);

}  // namespace ulvox::safety
