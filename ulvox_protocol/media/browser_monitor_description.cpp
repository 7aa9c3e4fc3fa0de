// Fingerprints and candidate cleaning of the browser monitor's descriptions.
#include "ulvox_protocol/media/browser_monitor_description.h"

#include <vector>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/media/local_media_policy.h"

namespace ulvox {
namespace {
namespace browser_sdp {

// Takes the one certificate fingerprint that a whole description agrees on, and cleans offers
// whose candidates are not all acceptable. fingerprint first needs LocalMonitorVideoPolicy to
// accept the text, then compares the fingerprint in force for each media section. ownedOffer tries
// the offer unchanged; if that fails, it drops the refused candidate lines and passes the rest
// through fingerprint again, so both ways to a result end in the same check.
constexpr std::string_view kFingerprintPrefix = "a=fingerprint:sha-256 ";

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The fingerprint in lower case when the line is exactly
// "a=fingerprint:sha-256 " and 32 colon-separated hexadecimal pairs.
std::optional<std::string> fingerprintOf(std::string_view line) {
    if (!line.starts_with(kFingerprintPrefix)) return std::nullopt;
    const std::string_view hex = line.substr(kFingerprintPrefix.size());
    // 32 pairs and 31 colons make 95 characters.
    if (hex.size() != 32 * 3 - 1) return std::nullopt;
    std::string out;
    for (std::size_t at = 0; at < hex.size(); ++at) {
        const char c = hex[at];
        // Counting from 0, the colons stand at 2, 5 and so on up to 92.
        if (at % 3 == 2) {
            if (c != ':') return std::nullopt;
            continue;
        }
        if (!hexDigit(c)) return std::nullopt;
        // One letter case lets sections that differ only in case compare equal.
        out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view sdp) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    // The <= gives a text ending in a newline a last empty line: "a\r\nb\n" becomes "a", "b" and
    // "". The views point into sdp, which must outlive them.
    while (at <= sdp.size()) {
        const std::size_t end = sdp.find('\n', at);
        std::string_view line = sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out;
}

// The fifth space-separated word of a candidate line: its address.
std::string_view addressOf(std::string_view line) {
    std::size_t at = 0;
    // Four steps over a run of spaces lead to the fifth word; a line with fewer words gives an
    // empty view.
    for (int word = 0; word < 4; ++word) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return {};
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return {};
    }
    const std::size_t end = line.find(' ', at);
    return line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

}  // namespace browser_sdp
}  // namespace

std::optional<Bytes> BrowserMonitorDescription::fingerprint(std::string_view sdp, bool offer, bool video) {
    using namespace browser_sdp;
    if (!LocalMonitorVideoPolicy::accepts(sdp, offer, video)) return std::nullopt;
    // Slot 0 holds the fingerprint given before the first "m=" line, and each such line opens a
    // slot of its own.
    std::vector<std::optional<std::string>> slots(1);
    bool candidate = false;
    for (const std::string_view line : lines(sdp)) {
        if (line.starts_with("m=")) {
            slots.emplace_back();
        } else if (line.starts_with("a=fingerprint:")) {
            std::optional<std::string> found = fingerprintOf(line);
            // A malformed fingerprint, or a second one in the same slot, fails the whole
            // description instead of being skipped.
            if (!found || slots.back()) return std::nullopt;
            slots.back() = std::move(found);
        } else if (line.starts_with("a=candidate:")) {
            candidate = true;
        }
    }
    const std::size_t sections = slots.size() - 1;
    if (!candidate || sections != (video ? 2u : 1u)) return std::nullopt;
    const std::optional<std::string>& chosen = slots[1] ? slots[1] : slots[0];
    if (!chosen) return std::nullopt;
    for (std::size_t at = 1; at < slots.size(); ++at) {
        // A section without its own fingerprint takes the one from slot 0. With A in slot 0, none
        // in section 1 and B in section 2, chosen is A and B differs, so the result is none.
        const std::optional<std::string>& own = slots[at] ? slots[at] : slots[0];
        if (own != chosen) return std::nullopt;
    }
    return hexDecode(*chosen);
}

std::optional<BrowserMonitorOffer> BrowserMonitorDescription::ownedOffer(std::string_view sdp, bool video) {
    using namespace browser_sdp;
    if (std::optional<Bytes> found = fingerprint(sdp, true, video)) {
        return BrowserMonitorOffer{std::move(*found), std::string(sdp)};
    }
    // The whole text is bounded before any line is examined, and a carriage return at the very end
    // has no newline to belong to.
    if (sdp.size() > 65536 || !isValidUtf8(sdp) || utf16Length(sdp) > 65536 ||
        sdp.find('\0') != std::string_view::npos || sdp.ends_with('\r')) {
        return std::nullopt;
    }
    std::vector<std::string_view> kept;
    bool dropped = false;
    bool qualified = false;
    std::size_t at = 0;
    while (at <= sdp.size()) {
        const std::size_t end = sdp.find('\n', at);
        const std::string_view line =
            sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // The checks use look, without its line ending, while line keeps the "\r" so that kept
        // lines go back byte for byte.
        std::string_view look = line;
        if (look.ends_with('\r')) look.remove_suffix(1);
        if (look.find('\r') != std::string_view::npos) return std::nullopt;
        if (!look.starts_with("a=candidate:")) {
            kept.push_back(line);
        } else if (!LocalMediaPolicy::acceptsCandidate(look)) {
            dropped = true;
        } else {
            kept.push_back(line);
            if (!qualified) {
                const std::string_view address = addressOf(look);
                // At least one kept candidate must have a colon-free address that localAddress
                // accepts; once found, later lines are not asked.
                qualified = address.find(':') == std::string_view::npos &&
                            LocalMediaPolicy::localAddress(address, false, true);
            }
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    // With nothing dropped, the cleaned text would equal the one that has already failed.
    if (!dropped || !qualified) return std::nullopt;
    std::string cleaned;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Newlines go only between lines; a kept empty last line restores the final newline.
        if (i) cleaned += '\n';
        cleaned += kept[i];
    }
    std::optional<Bytes> found = fingerprint(cleaned, true, video);
    if (!found) return std::nullopt;
    return BrowserMonitorOffer{std::move(*found), std::move(cleaned)};
}

}  // namespace ulvox
