// Group attachment bindings and their write intents: every construction
// check at its bound and one past it, as one table, and the stored record
// read back or refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment_binding.h"

namespace ulvox {
namespace {

// Both bindings and tables use the same valid descriptor, so a refusal can only come from the
// binding's own strings. Each call builds an equal value, which lets the restored attachment be
// compared with a fresh one through toJson.
GroupAttachment attachment() { return GroupAttachment(std::string(64, 'b'), std::string("image/png"), "a.png", false, 10); }

// Takes a string as the unit because é is two bytes in UTF-8, and std::string(count, char) can
// only repeat a single byte. A count of 0 gives an empty string.
std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t index = 0; index < count; ++index) out += unit;
    return out;
}

TEST(GroupAttachmentBindingTest, ChecksEveryMemberAtItsBound) {
    // An empty error means the binding must build; otherwise the row names the exact message
    // expected.
    struct Case {
        const char* name;
        std::string group;
        std::string reference;
        std::string author;
        std::string recipient;
        std::optional<std::string> error;
    };
    // With é the byte count and the unit count differ, so a row shows which of them a limit uses.
    // 64 of them are 128 bytes and still pass as a group, so the group is measured in units; 128
    // of them plus "x" are only 129 units but 257 bytes, one past the reference's bound.
    const std::string e = "\xc3\xa9";  // é: two UTF-8 bytes, one UTF-16 unit
    // A group is refused with two different messages: too long or holding a colon gives
    // kInvalidGroup, empty or holding a bar gives kInvalidBinding. The reference may hold colons,
    // since the id puts it last and the group before it cannot contain one. The last two rows
    // break several rules at once and so fix the order of the checks: group length, then
    // reference, then the members.
    const Case cases[] = {
        {"64 units of group", repeat("g", 64), "r", "a", "b", std::nullopt},
        {"64 units of é in the group", repeat(e, 64), "r", "a", "b", std::nullopt},
        {"65 units of group", repeat("g", 65), "r", "a", "b", GroupAttachmentBinding::kInvalidGroup},
        {"a colon in the group", "g:1", "r", "a", "b", GroupAttachmentBinding::kInvalidGroup},
        {"an empty group", "", "r", "a", "b", GroupAttachmentBinding::kInvalidBinding},
        {"a bar in the group", "g|1", "r", "a", "b", GroupAttachmentBinding::kInvalidBinding},
        {"256 bytes of reference", "g", repeat(e, 128), "a", "b", std::nullopt},
        {"257 bytes of reference", "g", repeat(e, 128) + "x", "a", "b", GroupAttachmentBinding::kInvalidBinding},
        {"an empty reference", "g", "", "a", "b", GroupAttachmentBinding::kInvalidBinding},
        {"a bar in the reference", "g", "a|b", "a", "b", GroupAttachmentBinding::kInvalidBinding},
        {"a colon in the reference", "g", "author:token", "a", "b", std::nullopt},
        {"128 units of author", "g", "r", repeat(e, 128), "b", std::nullopt},
        {"129 units of author", "g", "r", repeat("a", 129), "b", GroupAttachmentBinding::kInvalidMember},
        {"a bar in the author", "g", "r", "a|b", "b", GroupAttachmentBinding::kInvalidMember},
        {"an empty recipient", "g", "r", "a", "", GroupAttachmentBinding::kInvalidMember},
        {"129 units of recipient", "g", "r", "a", repeat("b", 129), GroupAttachmentBinding::kInvalidMember},
        {"the group before the reference", repeat("g", 65), "", "", "", GroupAttachmentBinding::kInvalidGroup},
        {"the reference before the author", "g", "", "", "", GroupAttachmentBinding::kInvalidBinding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor takes author, group, recipient, reference, while the table lists group,
        // reference, author, recipient. All four are strings, so a swap would still compile. The
        // lambda delays the throw until expectError runs it.
        const auto build = [&] { return GroupAttachmentBinding(attachment(), c.author, c.group, c.recipient, c.reference); };
        if (c.error) {
            test::expectError<FormatError>(build, *c.error);
        } else {
            const GroupAttachmentBinding binding = build();
            // For group "g" and reference "author:token" the conversation is "group:g" and the id
            // "group:g:author:token".
            EXPECT_EQ(binding.conversation(), "group:" + c.group);
            EXPECT_EQ(binding.id(), "group:" + c.group + ":" + c.reference);
        }
    }
}

TEST(GroupAttachmentWriteTest, RestoresTheRecordItsBindingWrote) {
    const GroupAttachmentBinding binding(attachment(), "alice", "g1", "me", "alice:AAAAAAAAAAAAAAAAAAAAAAAA");
    const std::string data = binding.writeIntentData("/files/a.png");
    // 104 is the length of the text up to the recipient's closing quote: 13 for the version, 13
    // for the group, 45 for the reference, 17 for the author and 16 for the recipient. It must
    // change with any of these values. The comparison also fixes the order of the keys.
    EXPECT_EQ(data.substr(0, 104),
              R"({"version":1,"group":"g1","reference":"alice:AAAAAAAAAAAAAAAAAAAAAAAA","author":"alice","recipient":"me")");
    const GroupAttachmentWrite write = GroupAttachmentWrite::restore(binding.id(), data);
    EXPECT_EQ(write.path(), "/files/a.png");
    // The restored write gives back the same text it was read from, byte for byte.
    EXPECT_EQ(write.data(), data);
    EXPECT_EQ(write.binding().id(), binding.id());
    // The author "alice" is not the recipient "me", so the binding is incoming; the next test has
    // "me" as both and expects outgoing.
    EXPECT_FALSE(write.binding().outgoing());
    EXPECT_EQ(write.binding().attachment().toJson(), attachment().toJson());
}

TEST(GroupAttachmentWriteTest, RefusesRecordsOfAnotherShapeOrId) {
    const GroupAttachmentBinding binding(attachment(), "me", "g1", "me", "me:t");
    const std::string good = binding.writeIntentData("/files/a.png");
    // Edits only the first match. The attachment's own JSON also holds a version of 1, but the
    // record's version comes first in the text, so that one is changed. The searched text must
    // occur in the record: otherwise find returns npos and replace throws std::out_of_range.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string out = good;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    struct Case {
        const char* name;
        std::string id;
        std::string text;
        std::string error;
    };
    // The NUL is written as a JSON escape, so it exists only after parsing. In the last row the
    // edited group would also give another id, "group:g:1:me:t", yet kInvalidGroup is expected:
    // the binding's checks run before the ids are compared, and their message comes through
    // unchanged.
    const Case cases[] = {
        {"not JSON", binding.id(), "{", GroupAttachmentWrite::kUnavailable},
        {"version 2", binding.id(), replaced(R"("version":1)", R"("version":2)"), GroupAttachmentWrite::kUnavailable},
        {"an empty path", binding.id(), replaced("/files/a.png", ""), GroupAttachmentWrite::kUnavailable},
        {"a NUL in the path", binding.id(), replaced("/files/a.png", "/files/a\\u0000"),
         GroupAttachmentWrite::kUnavailable},
        {"a text attachment", binding.id(),
         R"({"version":1,"group":"g1","reference":"me:t","author":"me","recipient":"me","attachment":"x","path":"/p"})",
         GroupAttachmentWrite::kUnavailable},
        {"a number author", binding.id(), replaced(R"("author":"me")", R"("author":1)"),
         GroupAttachmentWrite::kUnavailable},
        {"another id", "group:g1:other", good, GroupAttachmentWrite::kUnbound},
        {"a binding that breaks its checks", binding.id(), replaced(R"("group":"g1")", R"("group":"g:1")"),
         GroupAttachmentBinding::kInvalidGroup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { GroupAttachmentWrite::restore(c.id, c.text); }, c.error);
    }
    // The unedited record with its own id is accepted, so the refusals above come from the edits
    // and not from the base text.
    EXPECT_TRUE(GroupAttachmentWrite::restore(binding.id(), good).binding().outgoing());
}

}  // namespace
}  // namespace ulvox
