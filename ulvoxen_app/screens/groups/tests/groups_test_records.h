// Group records for the group screens' tests: a manifest with the owner as
// its one member (a gathering's carries gathering settings), the local
// state set by the test, and messages as the engine stores them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"

namespace ulvox::test {

// Stored in the record as two flags. Pending is the state in which neither accepted nor declined
// is set.
enum class GroupState { pending, accepted, declined };

// Both optional fields can be absent, but they are stored differently: a missing time leaves its
// key out of the map, while a missing express code is written as null.
struct TestMessage {
    TestMessage(std::string messageId, std::string messageAuthor, std::optional<std::int64_t> at, std::string body,
                std::optional<std::int64_t> code = std::nullopt, bool wasRead = false)
        : id(std::move(messageId)), author(std::move(messageAuthor)), time(at), text(std::move(body)), express(code),
          read(wasRead) {}
    std::string id;
    std::string author;
    std::optional<std::int64_t> time;
    std::string text;
    std::optional<std::int64_t> express;
    bool read = false;
};

inline std::shared_ptr<const PrivateGroup> testGroup(const std::string& id, const std::string& name, GroupState state,
                                                     std::vector<TestMessage> messages = {}, bool gathering = false,
                                                     int joined = 1) {
    // The identifier and the name go into the JSON text as they are, so callers must pass strings
    // without quotes, backslashes or control characters.
    std::string manifest = R"({"id":")" + id + R"(","name":")" + name +
                           R"(","owner":"owner-1","epoch":1,"members":[{"id":"owner-1","name":"Olga"}])";
    // The commitment is 43 letters and one "=", 44 characters in all. The block is added before
    // the closing brace, so the event becomes a sibling of the members.
    if (gathering) {
        manifest += R"(,"event":{"version":1,"open":true,"routeCommitment":")" + std::string(43, 'A') +
                    R"(=","organizers":["owner-1"]})";
    }
    manifest += "}";
    auto group = std::make_shared<PrivateGroup>(manifest, "sig");
    group->accepted = state == GroupState::accepted;
    group->declined = state == GroupState::declined;
    group->invitationNames = {"Ben", "Chiara"};
    // With joined = 4 this adds member-0 to member-3. They are not added to the manifest, whose
    // one member stays the owner.
    for (int i = 0; i < joined; ++i) group->joined.push_back("member-" + std::to_string(i));
    for (const TestMessage& message : messages) {
        ValueMap map;
        map.append(Value("id"), Value(message.id));
        map.append(Value("author"), Value(message.author));
        if (message.time) map.append(Value("time"), Value(*message.time));
        map.append(Value("text"), Value(message.text));
        map.append(Value("express"), message.express ? Value(*message.express) : Value::null());
        map.append(Value("read"), Value(message.read));
        // Each message becomes its own immutable map, kept in the order the test gave.
        group->messages.push_back(std::make_shared<const ValueMap>(std::move(map)));
    }
    return group;
}

}  // namespace ulvox::test
