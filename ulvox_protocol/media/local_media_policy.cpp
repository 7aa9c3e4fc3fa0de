// The local media policies: addresses, candidates and descriptions.
#include "ulvox_protocol/media/local_media_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/lan_address_policy.h"

namespace ulvox {
namespace {

// Vets SDP text and candidate lines by splitting them into views and matching tokens against an
// allow-list. The checks stack: one-way Opus calls one-way audio, which calls the plain audio
// check, which hands candidate lines to acceptsCandidate and every address to localAddress. The
// monitor video check cuts a description into its session lines and two media sections, then
// rebuilds each section as a one-section audio description to reuse that stack. No state survives
// a call, and the views point into the caller's text, which must outlive them.
constexpr std::size_t kMediaMaxText = 65536;

bool mediaAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Folds ASCII letters only and ignores the locale, so bytes above 127 pass through unchanged.
char mediaLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string mediaLowered(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), mediaLower);
    return lowered;
}

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal
// instead of being read out of range.
bool mediaStartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Decimal digits only, `minimum` to `maximum` of them.
bool mediaDigits(std::string_view text, std::size_t minimum, std::size_t maximum) {
    return text.size() >= minimum && text.size() <= maximum &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks neither digits nor overflow: callers must run mediaDigits first. The longest run admitted
// before a call here is ten digits, which fits 64 bits easily.
std::uint64_t mediaNumber(std::string_view text) {
    std::uint64_t value = 0;
    for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// One to five digits, `lowest` to 65535.
bool mediaPortFrom(std::string_view text, std::uint64_t lowest) {
    return mediaDigits(text, 1, 5) && mediaNumber(text) >= lowest && mediaNumber(text) <= 65535;
}

// Characters of the alphabet A-Z, a-z, 0-9 and `extra`, `minimum` to `maximum` of them.
bool mediaWord(std::string_view text, std::size_t minimum, std::size_t maximum, std::string_view extra) {
    return text.size() >= minimum && text.size() <= maximum && std::all_of(text.begin(), text.end(), [extra](char c) {
               return mediaAlnum(c) || extra.find(c) != std::string_view::npos;
           });
}

// Keeps empty tokens: "a  b" gives "a", "" and "b", and an empty text gives one empty token. The
// SDP checks count on this, since a doubled space then changes the token count or leaves an empty
// token that fails its own check.
std::vector<std::string_view> mediaSplitSingle(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        const auto space = text.find(' ', start);
        tokens.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return tokens;
}

// Skips empty tokens, unlike mediaSplitSingle: "a  b" gives just "a" and "b". Only the space
// separates, so a tab stays inside its token and fails that token's check.
std::vector<std::string_view> mediaSplitRuns(std::string_view text) {
    std::vector<std::string_view> tokens;
    tokens.reserve(8);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto space = text.find(' ', start);
        const auto end = space == std::string_view::npos ? text.size() : space;
        if (end > start) tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// Folds only the first argument; the second must already be lower-case or it can't match.
bool mediaEqualsFolded(std::string_view text, std::string_view lowered) {
    return text.size() == lowered.size() &&
           std::equal(text.begin(), text.end(), lowered.begin(), [](char a, char b) { return mediaLower(a) == b; });
}

// Accepts one label before ".local", in any case and with one optional final dot: "Cam-1.local."
// passes. "a.b.local" fails because a dot isn't a label character.
bool mediaLocalName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    constexpr std::string_view suffix = ".local";
    // Demanding more than the suffix's own length keeps the label non-empty, which the front() and
    // back() calls below need.
    if (name.size() <= suffix.size() || mediaLowered(name.substr(name.size() - suffix.size())) != suffix) return false;
    const auto label = name.substr(0, name.size() - suffix.size());
    return label.size() <= 63 && mediaAlnum(label.front()) && mediaAlnum(label.back()) &&
           std::all_of(label.begin(), label.end(), [](char c) { return mediaAlnum(c) || c == '-'; });
}

bool mediaSizeOk(std::string_view description) {
    // UTF-8 never has fewer bytes than characters: the byte bound covers both.
    return !description.empty() && description.size() <= kMediaMaxText &&
           description.find('\0') == std::string_view::npos;
}

// Lines split at LF with an optional CR before it; none when a CR remains.
std::optional<std::vector<std::string_view>> mediaLines(std::string_view description) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = description.find('\n', start);
        auto line = description.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only one CR directly before the LF is dropped. Any other would let a parser that breaks
        // lines at CR see lines that these checks had read as part of another.
        if (line.find('\r') != std::string_view::npos) return std::nullopt;
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

bool mediaIpVersion(std::string_view token) { return token == "IP4" || token == "IP6"; }

// Expects the hash name, one space, then hex pairs joined by colons. The name is matched in lower
// case only, while the hex digits may be of either case.
bool mediaFingerprint(std::string_view value) {
    const auto tokens = mediaSplitSingle(value);
    if (tokens.size() != 2) return false;
    std::size_t bytes = 0;
    if (tokens[0] == "sha-256") bytes = 32;
    if (tokens[0] == "sha-384") bytes = 48;
    if (tokens[0] == "sha-512") bytes = 64;
    const auto hex = tokens[1];
    // N bytes take 2N digits and N-1 colons, so sha-256 needs 32 * 3 - 1 = 95 characters. An
    // unknown hash leaves bytes at 0 and is refused before the subtraction could wrap.
    if (bytes == 0 || hex.size() != bytes * 3 - 1) return false;
    for (std::size_t at = 0; at < hex.size(); ++at) {
        const char c = hex[at];
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // Within each group of three, positions 0 and 1 are digits and position 2 is the colon.
        // The length check above makes the text end on a digit.
        if (at % 3 == 2 ? c != ':' : !digit) return false;
    }
    return true;
}

// Judges one key and value after the fixed part of a candidate. An unknown key refuses the whole
// candidate, so a new extension has to be listed here first. The related address may be
// unspecified and its port 0, which the candidate's own address and port may not.
bool mediaExtension(std::string_view key, std::string_view value, bool numericAddressesOnly) {
    if (key == "raddr") return LocalMediaPolicy::localAddress(value, true, numericAddressesOnly);
    if (key == "rport") return mediaPortFrom(value, 0);
    if (key == "tcptype") return value == "active" || value == "passive" || value == "so";
    if (key == "generation" || key == "network-id" || key == "network-cost") return mediaDigits(value, 1, 10);
    if (key == "ufrag") return mediaWord(value, 1, 256, "+/");
    return false;
}

bool mediaDirection(std::string_view line) {
    return line == "a=sendonly" || line == "a=recvonly" || line == "a=sendrecv" || line == "a=inactive";
}

bool mediaIdentifier(std::string_view text) { return mediaWord(text, 1, 256, "_-"); }

}  // namespace

// The explicit empty test is needed because find_first_not_of also reports npos for an empty text.
bool LocalMediaPolicy::mediaSectionId(std::string_view mid) {
    return !mid.empty() && mid.size() <= 256 &&
           mid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
               std::string_view::npos;
}

// Order matters: the unspecified addresses and local names are settled first, as neither would
// count as a private numeric address. What remains must parse as IPv4 or IPv6 before its range is
// judged.
bool LocalMediaPolicy::localAddress(std::string_view address, bool placeholder, bool numericAddressesOnly) {
    if (placeholder && (address == "0.0.0.0" || address == "::")) return true;
    if (!numericAddressesOnly && mediaLocalName(address)) return true;
    if (std::any_of(address.begin(), address.end(), [](char c) { return c == '%' || c == '/' || c == '@'; })) {
        return false;
    }
    if (address.find(':') != std::string_view::npos) {
        // inet_pton stops at the first NUL, so without this test text after one would go unparsed.
        // The copy below supplies the terminator that a string_view lacks.
        if (address.find('\0') != std::string_view::npos) return false;
        const std::string terminated(address);
        in6_addr parsed{};
        if (inet_pton(AF_INET6, terminated.c_str(), &parsed) != 1) return false;
    } else if (!parseDottedIpv4(address)) {
        return false;
    }
    // Up to here only the syntax is known to be right; this call decides whether the address is a
    // local one.
    return isPrivateLanAddress(address);
}

bool LocalMediaPolicy::acceptsCandidate(std::string_view candidate, bool numericAddressesOnly) {
    // One pass over the bytes: find_first_of with a set scans the set for every byte.
    if (candidate.size() > kMediaMaxText ||
        std::any_of(candidate.begin(), candidate.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
        return false;
    }
    // Takes both forms, the SDP line with "a=" and the bare candidate. The prefix is removed
    // before trimming, so blanks in front of "a=" make the candidate fail.
    if (mediaStartsWith(candidate, "a=")) candidate.remove_prefix(2);
    const auto first = candidate.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    candidate = candidate.substr(first, candidate.find_last_not_of(" \t") - first + 1);
    const auto tokens = mediaSplitRuns(candidate);
    if (tokens.size() < 8 || tokens.size() % 2 != 0) return false;
    constexpr std::string_view foundationPrefix = "candidate:";
    if (!mediaStartsWith(tokens[0], foundationPrefix) ||
        !mediaWord(tokens[0].substr(foundationPrefix.size()), 1, 32, "+/")) {
        return false;
    }
    const bool tcp = mediaEqualsFolded(tokens[2], "tcp");
    if (tokens[1] != "1" || (!tcp && !mediaEqualsFolded(tokens[2], "udp"))) return false;
    // Ten digits can reach 9999999999, so the priority is also held to the unsigned 32-bit
    // maximum.
    if (!mediaDigits(tokens[3], 1, 10) || mediaNumber(tokens[3]) > 4294967295ULL) return false;
    if (!localAddress(tokens[4], false, numericAddressesOnly) || !mediaPortFrom(tokens[5], 1)) return false;
    if (tokens[6] != "typ" || tokens[7] != "host") return false;
    // Without extensions only UDP can pass, because a TCP candidate must state its tcptype.
    if (tokens.size() == 8) return !tcp;
    std::set<std::string_view> keys;
    for (std::size_t at = 8; at < tokens.size(); at += 2) {
        // insert reports a repeated key, which is refused so that two values can't compete.
        // Reading at + 1 stays in range thanks to the even token count.
        if (!keys.insert(tokens[at]).second || !mediaExtension(tokens[at], tokens[at + 1], numericAddressesOnly)) {
            return false;
        }
    }
    return !tcp || keys.contains("tcptype");
}

// Walks all lines once, session and media alike, so a fingerprint or "a=rtcp-mux" counts at either
// level. Kinds of line not named here pass unexamined; a caller that cares about another attribute
// has to check it itself.
bool LocalMediaPolicy::acceptsAudioDescription(std::string_view description, bool numericAddressesOnly) {
    if (!mediaSizeOk(description)) return false;
    const auto lines = mediaLines(description);
    if (!lines) return false;
    int media = 0;
    bool fingerprint = false;
    bool rtcpMux = false;
    for (const auto line : *lines) {
        if (mediaStartsWith(line, "m=")) {
            const auto tokens = mediaSplitSingle(line.substr(2));
            // Counts media sections of any kind, so a second one fails even if it isn't audio.
            // Four tokens guarantee at least one format entry, and port 0 is still allowed at this
            // level.
            if (++media > 1 || tokens.size() < 4 || tokens[0] != "audio" || !mediaPortFrom(tokens[1], 0) ||
                (tokens[2] != "UDP/TLS/RTP/SAVPF" && tokens[2] != "TCP/TLS/RTP/SAVPF")) {
                return false;
            }
        } else if (mediaStartsWith(line, "a=candidate:")) {
            if (!acceptsCandidate(line, numericAddressesOnly)) return false;
        } else if (mediaStartsWith(line, "c=")) {
            const auto tokens = mediaSplitSingle(line.substr(2));
            if (tokens.size() != 3 || tokens[0] != "IN" || !mediaIpVersion(tokens[1]) ||
                !localAddress(tokens[2], true, numericAddressesOnly)) {
                return false;
            }
        } else if (mediaStartsWith(line, "a=rtcp:")) {
            const auto tokens = mediaSplitSingle(line.substr(7));
            const bool lonePort = tokens.size() == 1 && mediaPortFrom(tokens[0], 0);
            const bool full = tokens.size() == 4 && mediaPortFrom(tokens[0], 0) && tokens[1] == "IN" &&
                              mediaIpVersion(tokens[2]) && localAddress(tokens[3], true, numericAddressesOnly);
            if (!lonePort && !full) return false;
        } else if (mediaStartsWith(line, "a=remote-candidates:")) {
            const auto tokens = mediaSplitSingle(line.substr(20));
            // Entries are triples of component, address and port. An empty list still splits into
            // one empty token, and 1 % 3 refuses it.
            if (tokens.empty() || tokens.size() % 3 != 0) return false;
            for (std::size_t at = 0; at < tokens.size(); at += 3) {
                if (tokens[at] != "1" || !localAddress(tokens[at + 1], false, numericAddressesOnly) ||
                    !mediaPortFrom(tokens[at + 2], 1)) {
                    return false;
                }
            }
        } else if (mediaStartsWith(line, "a=fingerprint:")) {
            if (!mediaFingerprint(line.substr(14))) return false;
            // Several fingerprints may appear, but each has to be well formed: one bad line
            // refuses the description even after a good one.
            fingerprint = true;
        } else if (line == "a=rtcp-mux") {
            rtcpMux = true;
        }
    }
    return media == 1 && fingerprint && rtcpMux;
}

bool LocalMediaPolicy::acceptsOneWayAudioDescription(std::string_view description, bool sending,
                                                     bool numericAddressesOnly) {
    if (!acceptsAudioDescription(description, numericAddressesOnly)) return false;
    bool seenMedia = false;
    int directions = 0;
    // The check above has already split this text successfully, so the optional holds a value and
    // the "m=" line has its four tokens.
    const auto lines = mediaLines(description);
    for (const auto line : *lines) {
        if (mediaStartsWith(line, "m=")) {
            if (mediaSplitSingle(line.substr(2))[1] == "0") return false;
            seenMedia = true;
        } else if (mediaDirection(line)) {
            // A direction before the "m=" line, a second direction or the opposite one is refused.
            // With sending true, "a=sendonly" is the only one that passes; even "a=sendrecv"
            // fails.
            if (!seenMedia || ++directions > 1 || line != (sending ? "a=sendonly" : "a=recvonly")) return false;
        }
    }
    return directions == 1;
}

bool LocalMediaPolicy::acceptsOneWayOpusDescription(std::string_view description, bool sending,
                                                    bool numericAddressesOnly) {
    if (!acceptsOneWayAudioDescription(description, sending, numericAddressesOnly)) return false;
    std::optional<std::string> payload;
    int rtpmaps = 0;
    bool mapped = false;
    const auto lines = mediaLines(description);
    for (const auto line : *lines) {
        if (mediaStartsWith(line, "m=audio ")) {
            const auto tokens = mediaSplitSingle(line.substr(2));
            // Exactly four tokens mean exactly one payload type, here limited to the dynamic range
            // 96 to 127. Refusing a leading zero leaves one spelling per number, which matters
            // since the mapping below is compared as text.
            if (tokens.size() != 4 || !mediaDigits(tokens[3], 2, 3) || tokens[3][0] == '0' ||
                mediaNumber(tokens[3]) < 96 || mediaNumber(tokens[3]) > 127) {
                return false;
            }
            payload = std::string(tokens[3]);
        } else if (mediaStartsWith(line, "a=rtpmap:")) {
            // The payload is known only after the "m=audio" line, so a mapping placed before it is
            // refused, as is a second mapping.
            if (++rtpmaps > 1 || !payload) return false;
            // For payload 111 the line must read "a=rtpmap:111 opus/48000/2" in full; folding lets
            // "OPUS" pass too.
            mapped = mediaLowered(line) == "a=rtpmap:" + *payload + " opus/48000/2";
        }
    }
    return payload && rtpmaps == 1 && mapped;
}

// Tells only whether a video line is present, not whether the description is acceptable. Text with
// a stray CR answers false.
bool LocalMonitorVideoPolicy::hasVideo(std::string_view description) {
    const auto lines = mediaLines(description);
    return lines && std::any_of(lines->begin(), lines->end(),
                                [](std::string_view line) { return mediaStartsWith(line, "m=video "); });
}

// Checks run from structure to detail: two sections in order, then each section alone, then the
// bundle and the video codec. The later steps index into the sections without testing again, so
// they must stay behind the earlier ones.
bool LocalMonitorVideoPolicy::accepts(std::string_view description, bool sending, bool video, bool forLiveVideo) {
    if (!video) {
        return !forLiveVideo && LocalMediaPolicy::acceptsOneWayAudioDescription(description, sending, false);
    }
    if (!mediaSizeOk(description)) return false;
    const auto lines = mediaLines(description);
    if (!lines) return false;
    std::vector<std::string_view> session;
    std::vector<std::vector<std::string_view>> sections;
    for (const auto line : *lines) {
        if (mediaStartsWith(line, "m=")) {
            // Stops at a third "m=" line before storing it. Each section is created by its own
            // "m=" line, so element 0 of a section always exists and is that line.
            if (sections.size() == 2) return false;
            sections.emplace_back();
        }
        (sections.empty() ? session : sections.back()).push_back(line);
    }
    if (sections.size() != 2 || !mediaStartsWith(sections[0][0], "m=audio ") ||
        !mediaStartsWith(sections[1][0], "m=video ")) {
        return false;
    }
    // A media identifier belongs to a section: one among the session lines
    // would be read as a remote section's and name none of them.
    for (const auto line : session) {
        if (mediaStartsWith(line, "a=mid:")) return false;
    }
    std::vector<std::string> mids;
    for (std::size_t index = 0; index < 2; ++index) {
        const auto& section = sections[index];
        std::optional<std::string_view> mid;
        for (const auto line : section) {
            if (!mediaStartsWith(line, "a=mid:")) continue;
            if (mid) return false;
            mid = line.substr(6);
        }
        if (!mid || !mediaIdentifier(*mid)) return false;
        mids.emplace_back(*mid);
        // Rebuilds a full description from the session lines and this one section. A session-level
        // fingerprint therefore serves both sections, while a session-level direction fails both.
        std::string single;
        for (const auto line : session) single.append(line).append("\r\n");
        for (std::size_t at = 0; at < section.size(); ++at) {
            if (at == 0 && mediaStartsWith(section[at], "m=video ")) {
                // The audio checks refuse any media but audio, so the video line is relabelled:
                // "m=video 9 ..." is judged as "m=audio 9 ...". Only this temporary copy changes,
                // and the codec check below reads the original lines.
                single.append("m=audio ").append(section[at].substr(8));
            } else {
                single.append(section[at]);
            }
            if (at + 1 < section.size()) single.append("\r\n");
        }
        const bool passes =
            forLiveVideo ? (index == 0 ? LocalMediaPolicy::acceptsOneWayOpusDescription(single, sending, true)
                                       : LocalMediaPolicy::acceptsOneWayAudioDescription(single, sending, true))
                         : LocalMediaPolicy::acceptsOneWayAudioDescription(single, sending, false);
        if (!passes) return false;
    }
    if (mids[0] == mids[1]) return false;
    int bundles = 0;
    for (const auto line : session) {
        if (!mediaStartsWith(line, "a=group:BUNDLE")) continue;
        // The line has to match in full, audio identifier first: with mids "0" and "1" only
        // "a=group:BUNDLE 0 1" passes.
        if (++bundles > 1 || line != "a=group:BUNDLE " + mids[0] + " " + mids[1]) return false;
    }
    if (bundles != 1) return false;
    const auto videoTokens = mediaSplitSingle(sections[1][0].substr(2));
    std::set<std::string_view> payloads;
    // Tokens 0 to 2 are media, port and protocol; payload types start at 3. Repeats are refused so
    // that the final count comparison means something.
    for (std::size_t at = 3; at < videoTokens.size(); ++at) {
        if (!mediaDigits(videoTokens[at], 1, 3) || mediaNumber(videoTokens[at]) > 127 ||
            !payloads.insert(videoTokens[at]).second) {
            return false;
        }
    }
    if (payloads.empty()) return false;
    std::set<std::string> mapped;
    for (const auto line : sections[1]) {
        if (!mediaStartsWith(line, "a=rtpmap:")) continue;
        const auto rest = line.substr(9);
        const auto space = rest.find(' ');
        constexpr std::string_view clock = "/90000";
        if (space == std::string_view::npos) return false;
        const auto type = rest.substr(0, space);
        const auto codec = rest.substr(space + 1);
        // Requiring more than the suffix keeps the name non-empty and the subtraction from
        // wrapping: "VP8/90000" has 9 characters, less 6 leaves "VP8".
        if (codec.size() <= clock.size() || codec.substr(codec.size() - clock.size()) != clock) return false;
        const auto name = codec.substr(0, codec.size() - clock.size());
        // Each mapping must name a listed payload, once, and be VP8. Retransmission or
        // error-correction formats are thus refused, not skipped.
        if (!mediaDigits(type, 1, 10) || !mediaWord(name, 1, kMediaMaxText, "_-") || !payloads.contains(type) ||
            !mapped.insert(std::string(type)).second || mediaLowered(name) != "vp8") {
            return false;
        }
    }
    // Mapped types are distinct and all come from the payload list, so equal counts mean that no
    // payload lacks a mapping. With payloads 96 and 97 and only 96 mapped, 1 against 2 refuses.
    return mapped.size() == payloads.size();
}

}  // namespace ulvox
