#include "ulvoxen_app/media/live/local_media_sdp.h"


namespace ulvox {

namespace {

std::vector<std::string_view> splitLineBreaks(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

bool localDescriptionShape(std::string_view sdp) {
    return !sdp.empty() && sdp.size() <= kLocalDescriptionLimit && sdp.find('\0') == std::string_view::npos;
}

std::string withoutEmbeddedCandidates(std::string_view sdp) {
    std::string kept;
    kept.reserve(sdp.size());
    bool first = true;
    std::size_t start = 0;
    while (true) {
        const auto end = sdp.find('\n', start);
        const auto line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto bare = line;
        if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
        // A line with a carriage return inside is no candidate line; keep it as it is.
        const bool drop = bare.find('\r') == std::string_view::npos &&
                          (bare.starts_with("a=candidate:") || bare == "a=end-of-candidates");
        if (!drop) {
            if (!first) kept.push_back('\n');
            kept.append(line);
            first = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return kept;
}

std::vector<std::string> localVideoBindings(std::string_view sdp) {
    std::vector<std::string> bindings;
    for (const auto line : splitLineBreaks(sdp)) {
        if (line.starts_with("m=")) {
            bindings.emplace_back(line.substr(0, line.find(' ')));
        } else if (line.starts_with("a=group:BUNDLE ") || line.starts_with("a=mid:") ||
                   line.starts_with("a=ice-ufrag:") || line.starts_with("a=ice-pwd:") ||
                   line.starts_with("a=fingerprint:")) {
            bindings.emplace_back(line);
        }
    }
    return bindings;
}

std::vector<std::string> remoteMediaIds(std::string_view sdp) {
    std::vector<std::string> mids;
    for (const auto line : splitLineBreaks(sdp)) {
        if (line.starts_with("a=mid:")) mids.emplace_back(line.substr(6));
    }
    return mids;
}

std::size_t remoteCandidateSize(std::string_view candidate, const std::optional<std::string>& mid) {
    return candidate.size() + (mid ? mid->size() : 0);
}

bool acceptableMediaIdentifier(std::string_view identifier) {
    std::size_t characters = 0;
    for (const auto byte : identifier) {
        const auto code = static_cast<unsigned char>(byte);
        if (code <= 0x20 || code == 0x7F) return false;
        // Continuation bytes belong to the character before them.
        if ((code & 0xC0) != 0x80) ++characters;
    }
    return characters >= 1 && characters <= 256;
}

}  // namespace ulvox
