/*
 * Splits a text by measuring its grapheme clusters once and then cutting over cluster indexes;
 * byte offsets return only when the parts are copied out. A text within the limit becomes one part
 * without a suffix. Otherwise prepare repeats the cut until the room reserved for the suffix suits
 * the number of parts found, and only then writes the numbers.
 */
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"

#include <optional>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox::bitchat {
namespace {

constexpr std::size_t kPreviewLimit = 131072;

struct Cluster {
    std::size_t start = 0;
    std::size_t size = 0;
    bool whiteSpace = false;
};

bool allWhiteSpace(std::string_view cluster) {
    std::size_t at = 0;
    while (at < cluster.size()) {
        if (!isWhiteSpace(nextCodePoint(cluster, at))) return false;
    }
    return !cluster.empty();
}

std::string suffix(std::size_t index, std::size_t count) {
    return " (" + std::to_string(index) + "/" + std::to_string(count) + ")";
}

// Cuts the clusters greedily into parts of at most `budget` bytes, each
// ending just after its last white space when it does not end the text.
// Answers the cluster index where each part ends.
std::vector<std::size_t> cut(const std::vector<Cluster>& clusters, std::size_t budget) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    while (at < clusters.size()) {
        std::size_t size = 0;
        std::optional<std::size_t> afterWhiteSpace;
        std::size_t next = at;
        while (next < clusters.size() && size + clusters[next].size <= budget) {
            size += clusters[next].size;
            if (clusters[next].whiteSpace) afterWhiteSpace = next + 1;
            ++next;
        }
        // Not even one cluster fitted. Without the throw, at would stay where it is and the loop
        // would never end.
        if (next == at) throw FormatError("Bitchat text grapheme too long");
        // Moving back to the last white space still leaves at least one cluster in the part; a
        // part without any is cut where the budget ran out.
        if (next < clusters.size() && afterWhiteSpace) next = *afterWhiteSpace;
        ends.push_back(next);
        at = next;
    }
    return ends;
}

}  // namespace

BitchatTextPlan BitchatTextPlan::prepare(std::string_view text, std::size_t limit) {
    const bool valid = isValidUtf8(text);
    // Valid UTF-8 never has more UTF-16 units than bytes, so this test must come first or the byte
    // test would hide its message.
    if (valid && utf16Length(text) > kPreviewLimit) throw FormatError("Bitchat preview input too long");
    if (!valid || text.size() > kPreviewLimit) throw FormatError("Invalid Bitchat preview text");
    if (text.size() <= limit) return BitchatTextPlan(std::string(text), limit, {BitchatTextPart{std::string(text)}});

    std::vector<Cluster> clusters;
    for (const std::string_view cluster : graphemeClusters(text)) {
        clusters.push_back(Cluster{static_cast<std::size_t>(cluster.data() - text.data()), cluster.size(),
                                   allWhiteSpace(cluster)});
    }
    // The suffix's width depends on the part count, which depends on the
    // width: cut again with the larger count until the count holds.
    std::size_t assumed = 2;
    std::vector<std::size_t> ends;
    while (true) {
        // Two parts reserve 6 bytes for " (2/2)", leaving 93 of 99; ten parts reserve 8, leaving
        // 91.
        const std::size_t reserved = suffix(assumed, assumed).size();
        if (reserved >= limit) throw FormatError("Bitchat preview suffix too long");
        ends = cut(clusters, limit - reserved);
        // Fewer parts than assumed are fine, as their suffixes are no wider than the room
        // reserved. Otherwise assumed grows, so the loop ends.
        if (assumed >= ends.size()) break;
        assumed = ends.size();
    }
    std::vector<BitchatTextPart> parts;
    parts.reserve(ends.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const std::size_t start = clusters[from].start;
        const std::size_t end = ends[i] < clusters.size() ? clusters[ends[i]].start : text.size();
        parts.push_back(BitchatTextPart{std::string(text.substr(start, end - start)) + suffix(i + 1, ends.size())});
        from = ends[i];
    }
    return BitchatTextPlan(std::string(text), limit, std::move(parts));
}

}  // namespace ulvox::bitchat
