/*
 * Builds polls and votes from typed or received values and refuses malformed ones by returning
 * none. Typed options and wire maps both end in fromOptions, which applies the rules for a poll. A
 * poll's voteContext condenses the question and the options into a text, and GroupPollVote signs
 * and verifies a body that contains it. Reading a vote checks form alone, so a received vote needs
 * parse against its poll and then verify with that poll's context.
 */
#include "ulvox_protocol/groups/group_poll.h"

#include <algorithm>
#include <set>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

namespace {

bool isPollBase64UrlCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isPollBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// ^[A-Za-z0-9+/]{86}==$ and no stray bits before the padding.
bool isPollSignatureText(std::string_view text) {
    // A 64-byte signature takes 86 digits and two pads. The size test comes first so that the
    // range below stays inside the text. The digits carry 516 bits for 512, and the canonical
    // decode refuses a last digit whose four spare bits are set, so one signature has one text.
    if (text.size() != 88 || text.substr(86) != "==") return false;
    if (!std::all_of(text.begin(), text.begin() + 86, isPollBase64Character)) return false;
    return decodeCanonicalBase64(text).has_value();
}

}  // namespace

bool GroupPoll::validField(std::string_view text, std::size_t maxClusters) {
    if (text.empty() || !isValidUtf8(text)) return false;
    // Trimming takes away from the ends alone, so equal sizes prove that the text was already
    // trimmed.
    if (trimWhiteSpace(text).size() != text.size()) return false;
    if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) return false;
    // A cluster takes at least one byte, so a short text needs no count.
    return text.size() <= maxClusters || countGraphemeClusters(text) <= maxClusters;
}

std::optional<GroupPoll> GroupPoll::create(const std::vector<std::string>& options, bool multiple) {
    std::vector<std::string> trimmed;
    trimmed.reserve(options.size());
    // Trimming comes before the comparison in fromOptions, so "Yes" and " Yes" count as the same
    // option and make no poll.
    for (const auto& option : options) trimmed.emplace_back(trimWhiteSpace(option));
    return fromOptions(std::move(trimmed), multiple);
}

std::optional<GroupPoll> GroupPoll::fromOptions(std::vector<std::string> options, bool multiple) {
    if (options.size() < kMinOptions || options.size() > kMaxOptions) return std::nullopt;
    // The comparison is by bytes: "Yes" and "yes" are two options. The count was limited just
    // before, so the set stays small.
    const std::set<std::string> distinct(options.begin(), options.end());
    if (distinct.size() != options.size()) return std::nullopt;
    for (const auto& option : options) {
        if (!validField(option, kMaxOptionClusters)) return std::nullopt;
    }
    return GroupPoll(std::move(options), multiple);
}

std::optional<GroupPoll> GroupPoll::parse(const Value& value) {
    const ValueMap* map = value.map();
    if (map == nullptr) return std::nullopt;
    const Value* multiple = map->find("multiple");
    if (multiple == nullptr || multiple->boolean() == nullptr) return std::nullopt;
    const Value* options = map->find("options");
    if (options == nullptr || options->list() == nullptr) return std::nullopt;
    const auto& list = *options->list();
    // fromOptions tests the count again, but testing it here avoids copying the texts of an
    // oversized list. Other keys in the map are ignored and toWire does not write them back.
    if (list.size() < kMinOptions || list.size() > kMaxOptions) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const auto& option : list) {
        if (option.text() == nullptr) return std::nullopt;
        texts.push_back(*option.text());
    }
    return fromOptions(std::move(texts), *multiple->boolean());
}

bool GroupPoll::acceptsQuestion(std::string_view text) { return validField(text, kMaxQuestionClusters); }

bool GroupPoll::isControl(std::string_view kind) { return kind == "pollVote" || kind == "pollClose"; }

Value GroupPoll::toWire() const {
    ValueList options;
    options.reserve(m_options.size());
    for (const auto& option : m_options) options.emplace_back(option);
    ValueMap map;
    // voteContext hashes this map as JSON, so the order of the two keys and of the options is part
    // of what voters sign. Changing it would invalidate existing votes.
    map.set(Value("options"), Value(std::move(options)));
    map.set(Value("multiple"), Value(m_multiple));
    return Value(std::move(map));
}

std::string GroupPoll::voteContext(std::string_view group, std::int64_t epoch, std::string_view post,
                                   std::string_view question) const {
    // The question and the poll go in as one JSON array, so quoting keeps their borders apart, and
    // the digest keeps the context short however long the options are.
    const std::string described = toJsonText(Value(ValueList{Value(question), toWire()}));
    const std::string digest = hexEncode(crypto::sha256(asBytes(described)));
    return toJsonText(Value(ValueList{Value(kVoteLabel), Value(group), Value(epoch), Value(post), Value(digest)}));
}

bool GroupPollVote::isCommitment(std::string_view text) {
    return text.size() == 44 && text.back() == '=' && std::all_of(text.begin(), text.end() - 1, isPollBase64UrlCharacter);
}

std::string GroupPollVote::body(std::string_view context, std::string_view member, std::int64_t revision,
                                std::int64_t choices) {
    return toJsonText(Value(ValueList{Value(context), Value(member), Value(revision), Value(choices)}));
}

GroupPollVote GroupPollVote::sign(const MeshIdentity& identity, std::string_view context, std::string member,
                                  std::int64_t revision, std::int64_t choices) {
    // The body must be built before member is moved into the result below. Revision and choices
    // are signed as given; keeping them in the range that parse accepts is up to the caller.
    std::string signature = identity.sign(body(context, member, revision, choices));
    return GroupPollVote{std::move(member), revision, choices, std::move(signature)};
}

bool GroupPollVote::verify(std::string_view context, const ValueMap& publicKeys) const noexcept {
    try {
        // Nothing here links the keys to the member named in the vote: the caller has to pass the
        // keys that belong to that member.
        return MeshIdentity::verify(body(context, member, revision, choices), signature, publicKeys);
    } catch (const std::exception&) {
        // Only a context or member that is not UTF-8 gets here: no signature
        // can hold for a text that cannot be written.
        return false;
    }
}

std::optional<GroupPollVote> GroupPollVote::parse(const Value& value, const GroupPoll& poll) {
    const auto* list = value.list();
    if (list == nullptr || list->size() != 4) return std::nullopt;
    const auto* member = (*list)[0].text();
    if (member == nullptr || !isCommitment(*member)) return std::nullopt;
    const auto* revision = (*list)[1].integer();
    if (revision == nullptr || *revision < 1 || *revision > kMaxRevision) return std::nullopt;
    const auto* choices = (*list)[2].integer();
    // One bit per option: three options give a bound of 8, so choices run from 0 to 7. With at
    // most ten options the shift stays far below 63.
    const std::int64_t bound = std::int64_t{1} << poll.options().size();
    if (choices == nullptr || *choices < 0 || *choices >= bound) return std::nullopt;
    // Clearing the lowest set bit leaves 0 when at most one was set: 4 & 3 is 0 and passes, 5 & 4
    // is 4 and is refused. 0 passes too, so a single-choice vote can be withdrawn.
    if (!poll.multiple() && (*choices & (*choices - 1)) != 0) return std::nullopt;
    const auto* signature = (*list)[3].text();
    if (signature == nullptr || !isPollSignatureText(*signature)) return std::nullopt;
    return GroupPollVote{*member, *revision, *choices, *signature};
}

Value GroupPollVote::toWire() const {
    return Value(ValueList{Value(member), Value(revision), Value(choices), Value(signature)});
}

}  // namespace ulvox
