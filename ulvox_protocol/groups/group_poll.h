// Group polls: the poll a group post carries (its options and whether several
// may be chosen), the context that binds a vote to one poll of one group
// epoch, the member's signed vote and the view the screens show. Plain values:
// the group engine stores, sends and collects them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

class GroupPoll {
public:
    static constexpr std::size_t kMinOptions = 2;
    static constexpr std::size_t kMaxOptions = 10;
    // Both limits count extended grapheme clusters, as a reader sees them.
    static constexpr std::size_t kMaxOptionClusters = 100;
    static constexpr std::size_t kMaxQuestionClusters = 255;
    static constexpr std::string_view kVoteLabel = "ulvox/group/poll/vote/v1";

    // The options as typed in the poll form, each trimmed first; none unless
    // they make a poll.
    static std::optional<GroupPoll> create(const std::vector<std::string>& options, bool multiple);
    // 2 to 10 pairwise different options, each a valid field of at most 100
    // clusters; none otherwise. Nothing is trimmed.
    static std::optional<GroupPoll> fromOptions(std::vector<std::string> options, bool multiple);
    // A received or stored poll map; none for anything else, never raises.
    static std::optional<GroupPoll> parse(const Value& value);
    static bool acceptsQuestion(std::string_view text);
    // The post kinds that carry a vote or a closing instead of a poll.
    static bool isControl(std::string_view kind);
    // Not empty, valid UTF-8, already trimmed, no line feed or carriage
    // return, and at most maxClusters grapheme clusters.
    static bool validField(std::string_view text, std::size_t maxClusters);

    const std::vector<std::string>& options() const { return m_options; }
    bool multiple() const { return m_multiple; }

    // {"options": [...], "multiple": bool}, in that order.
    Value toWire() const;
    // The compact JSON array that a vote signs under: label, group, epoch,
    // post and the SHA-256 of [question, poll map]. Changing any of them
    // invalidates every vote. ArgumentError for a question that is not UTF-8.
    std::string voteContext(std::string_view group, std::int64_t epoch, std::string_view post,
                            std::string_view question) const;

    bool operator==(const GroupPoll&) const = default;

private:
    GroupPoll(std::vector<std::string> options, bool multiple) : m_options(std::move(options)), m_multiple(multiple) {}

    std::vector<std::string> m_options;
    bool m_multiple = false;
};

struct GroupPollVote {
    // 2^53 - 1: revisions stay exact in every JSON reader.
    static constexpr std::int64_t kMaxRevision = 9'007'199'254'740'991;

    // The voter's member commitment, never its device identifier.
    std::string member;
    std::int64_t revision = 0;
    // Bit i chooses option i; 0 withdraws the vote.
    std::int64_t choices = 0;
    // Standard base64 of the voter's Ed25519 signature over the body.
    std::string signature;

    // [context as a JSON string, member, revision, choices] as compact JSON:
    // the text the voter signs.
    static std::string body(std::string_view context, std::string_view member, std::int64_t revision,
                            std::int64_t choices);
    static GroupPollVote sign(const MeshIdentity& identity, std::string_view context, std::string member,
                              std::int64_t revision, std::int64_t choices);
    // Whether the signature holds for this context under the voter's public
    // keys; never raises.
    bool verify(std::string_view context, const ValueMap& publicKeys) const noexcept;

    // A vote wire list read against the poll it answers; the signature is
    // checked for form only. None for anything else, never raises.
    static std::optional<GroupPollVote> parse(const Value& value, const GroupPoll& poll);
    // [member, revision, choices, signature].
    Value toWire() const;
    // ^[A-Za-z0-9_-]{43}=$: a padded base64url SHA-256, as member commitments
    // and epoch digests are written.
    static bool isCommitment(std::string_view text);

    bool operator==(const GroupPollVote&) const = default;
};

// What a poll looks like on screen: the poll, whether its author closed it,
// and each member's current choices.
struct GroupPollView {
    GroupPoll poll;
    bool closed = false;
    std::map<std::string, std::int64_t> votes;
};

}  // namespace ulvox
