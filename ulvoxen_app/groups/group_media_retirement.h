// The stored form of a retired group post's media: one feature record of
// "group_media_retired" per post, whose data is {"v":1,"expires":<ms>}, the
// deadline until which the post's media stays refused. Plain C++ over the
// protocol's JSON, so that the reader can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ulvox::group_media_retirement {

inline constexpr const char* kNeedsRecovery = "Group media retirement record needs recovery";

// The record's data for the deadline.
std::string write(std::int64_t expires);
// The deadline. StateError kNeedsRecovery unless the text is a JSON object
// whose "v" is 1 and whose "expires" is an integer.
std::int64_t read(std::string_view data);

}  // namespace ulvox::group_media_retirement
