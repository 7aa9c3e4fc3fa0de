// Feeds arbitrary values, decoded from canonical CBOR as a group post or a
// stored group record carries them, to the lenient readers of group values:
// polls, votes, mentions, reactions, gathering settings and replay windows.
//
// Input: canonical CBOR of the value. Only the codec's own errors, and the
// replay window's refusal of a damaged stored window, may come out. Every
// value that reads writes back to what was read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/group_replay_window.h"
#include "ulvox_protocol/groups/private_reaction.h"

namespace {

void readGroupValue(const ulvox::Value& value) {
    using namespace ulvox;
    if (const auto poll = GroupPoll::parse(value)) {
        fuzz::require(GroupPoll::parse(poll->toWire()) == poll);
    }
    const auto single = GroupPoll::fromOptions({"a", "b", "c"}, false);
    if (const auto vote = GroupPollVote::parse(value, *single)) {
        fuzz::require(vote->toWire() == value);
        fuzz::require((vote->choices & (vote->choices - 1)) == 0);
    }
    const GroupMention::NicknameLookup names = [](std::string_view member) -> std::optional<std::string> {
        if (member.size() == 44 && member[0] == 'A') return std::string("Ada");
        return std::nullopt;
    };
    for (const char* text : {"@Ada @Ada", "x \U0001F44B\U0001F3FD @Ada", ""}) {
        const auto mentions = GroupMention::read(value, text, names);
        fuzz::require(mentions.size() <= GroupMention::kMaxMentions);
    }
    if (const auto reaction = PrivateReaction::parse(value)) fuzz::require(reaction->toWire() == value);
    if (const auto gathering = GroupGathering::parse(value)) {
        const auto again = GroupGathering::parse(gathering->toWire());
        fuzz::require(again && again->toWire() == gathering->toWire());
    }
    if (const auto* window = value.map()) {
        try {
            for (const std::int64_t sequence : {std::int64_t{1}, std::int64_t{1024}, GroupReplayWindow::kMaxSequence}) {
                if (const auto next = GroupReplayWindow::advance(window, sequence)) {
                    fuzz::require(!GroupReplayWindow::advance(&*next, sequence));
                }
            }
        } catch (const FormatError& error) {
            fuzz::require(std::string(error.what()) == "Invalid group replay window");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<ulvox::Value> value;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { value = ulvox::CanonicalCbor::decode(ulvox::ByteView(data, size)); });
    if (value) readGroupValue(*value);
    return 0;
}
