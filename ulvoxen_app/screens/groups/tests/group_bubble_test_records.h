// Group messages for the bubble's and the polls' tests: a group of three
// (Olga owns it, Ben and Chiara) and message entries built key by key, as
// the engine stores them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"

namespace ulvox::test {

inline std::shared_ptr<PrivateGroup> bubbleGroup(const std::string& name = "Hikers", std::int64_t epoch = 1) {
    const std::string manifest = R"({"id":"group-1","name":")" + name + R"(","owner":"olga","epoch":)" +
                                 std::to_string(epoch) +
                                 R"(,"members":[{"id":"olga","name":"Olga"},{"id":"ben","name":"Ben"},)"
                                 R"({"id":"chiara","name":"Chiara"}]})";
    auto group = std::make_shared<PrivateGroup>(manifest, "sig-" + std::to_string(epoch));
    group->accepted = true;
    group->joined = {"olga", "ben", "chiara"};
    return group;
}

// A message entry: id, author, time, text, then the extra keys in order.
inline GroupEntryMap bubbleEntry(const std::string& id, const std::string& author, std::int64_t timeMs,
                                 const std::string& text, std::vector<std::pair<std::string, Value>> extra = {}) {
    ValueMap map;
    map.append(Value("id"), Value(id));
    map.append(Value("author"), Value(author));
    map.append(Value("time"), Value(timeMs));
    map.append(Value("text"), Value(text));
    for (auto& [key, value] : extra) map.append(Value(key), std::move(value));
    return std::make_shared<const ValueMap>(std::move(map));
}

inline Value statusMap(std::vector<std::pair<std::string, std::string>> statuses) {
    ValueMap map;
    for (auto& [member, status] : statuses) map.append(Value(member), Value(status));
    return Value(std::move(map));
}

inline Value photoAttachment(std::int64_t version = 1) {
    ValueMap json = GroupAttachment(std::string(64, 'a'), std::string("image/png"), "photo.png", false, 48213).toJson();
    json.set(Value("version"), Value(version));
    return Value(std::move(json));
}

inline Value sosUpdateValue(const std::string& ref, const std::string& status) {
    return Value(ValueMap{{Value("ref"), Value(ref)}, {Value("status"), Value(status)}});
}

}  // namespace ulvox::test
