/*
 * Turns typed text into the one form a moment may carry, or throws. The raw length is checked
 * first, then the breaks are unified, each line is sanitized on its own, and the lines are joined
 * again and trimmed. The limits on bytes, graphemes and lines are applied to that result, because
 * cleaning can change all three counts.
 */
#include "ulvoxen_app/social/moments/moment_draft_text.h"

#include <algorithm>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/signed_moment.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

// Every line break of the text as LF: CR LF, CR, VT, FF, NEL, LS, PS.
std::string unifiedBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\r') {
            out.push_back('\n');
            // Swallows the LF of a CR LF pair, so "a\r\nb" becomes two lines and not three.
            if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
        } else if (byte == 0x0B || byte == 0x0C) {
            out.push_back('\n');
        } else if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
            out.push_back('\n');
            // Skips the second byte of the two-byte break; left in, it would be a stray
            // continuation byte.
            ++at;
        } else if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
            out.push_back('\n');
            at += 2;
        } else {
            out.push_back(text[at]);
        }
    }
    return out;
}

std::string trimmedSpaces(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\n')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\n')) --last;
    return text.substr(first, last - first);
}

}  // namespace

MomentDraftText MomentDraftText::prepare(std::string_view typed) {
    if (utf16Length(typed) > SignedMoment::kMaxTextUnits) throw FormatError(kOversized);
    const std::string unified = unifiedBreaks(typed);
    std::string joined;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = unified.find('\n', start);
        const std::string_view line =
            std::string_view(unified).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The sanitizer gets one line at a time without its break, so the breaks in joined are
        // exactly those of unified.
        joined += sanitizeNickname(line, std::nullopt);
        if (end == std::string::npos) break;
        joined.push_back('\n');
        start = end + 1;
    }
    std::string text = trimmedSpaces(joined);
    // Lines are counted as breaks plus one: 12 LFs left after trimming make 13 lines, which still
    // passes.
    if (text.empty() || text.size() > SignedMoment::kMaxTextBytes ||
        countGraphemeClusters(text) > SignedMoment::kMaxTextGraphemes ||
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1 > SignedMoment::kMaxTextLines ||
        !SignedMoment::validText(text)) {
        throw FormatError(kInvalid);
    }
    return MomentDraftText(std::move(text));
}

}  // namespace ulvox
