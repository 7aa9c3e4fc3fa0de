// LargeFileRecord: what LargeFileInbox keeps of one large incoming file, as
// the JSON text of its feature record:
//
//   {"sender", "size", "hash", "name", "accepted", "received", "expires"[, "corruptions"]}
//
// "name" is null for a file offered without one, "received" the standard
// base64 of the file's block inventory, "expires" the offer's protocol time
// plus one day in milliseconds, and "corruptions" the number of failed digest
// checks, written once the first one failed. toJson writes the keys in this
// order, so a record written again reads byte for byte as before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

struct LargeFileRecord {
    std::string sender;
    std::int64_t size = 0;
    std::string hash;
    std::optional<std::string> name;
    bool accepted = false;
    std::string received;
    std::int64_t expires = 0;
    std::int64_t corruptions = 0;

    // FormatError "Invalid file chunk inventory" for text that is not a JSON
    // object holding every field with its type (other keys are ignored).
    static LargeFileRecord fromJson(std::string_view text);
    std::string toJson() const;

    bool operator==(const LargeFileRecord&) const = default;
};

}  // namespace ulvox
