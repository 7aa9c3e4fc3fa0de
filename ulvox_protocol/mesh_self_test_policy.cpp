/*
 * Maps the media of a self-test to names, masks and permitted links, and builds and checks the
 * texts that identify a run's packets. The enum's own value serves as the mask, so the link check
 * and the packet identifier work from the same number. The functions keep no state and can be
 * called in any order.
 */
#include "ulvox_protocol/mesh_self_test_policy.h"

#include <string>

#include "ulvox_protocol/encoding.h"

namespace ulvox {

const char* selfTestMediumName(SelfTestMedium medium) {
    switch (medium) {
        case SelfTestMedium::bluetooth: return "bluetooth";
        case SelfTestMedium::localNetwork: return "localNetwork";
        case SelfTestMedium::mixed: return "mixed";
    }
    return "mixed";
}

std::optional<SelfTestMedium> selfTestMediumFromMask(std::int64_t value) {
    switch (value) {
        case 1: return SelfTestMedium::bluetooth;
        case 2: return SelfTestMedium::localNetwork;
        case 3: return SelfTestMedium::mixed;
        default: return std::nullopt;
    }
}

bool selfTestPermits(SelfTestMedium medium, MeshLinkMedium link) {
    // Mixed is 3, so both bit tests pass; bluetooth is 1, and 1 & 2 is 0, which refuses a local
    // network link.
    const int mask = selfTestMediumMask(medium);
    switch (link) {
        case MeshLinkMedium::bluetooth: return (mask & 1) != 0;
        case MeshLinkMedium::localNetwork: return (mask & 2) != 0;
        case MeshLinkMedium::unspecified:
        case MeshLinkMedium::accelerator: return false;
    }
    return false;
}

std::string MeshSelfTestPolicy::packetId(std::string_view alias, std::string_view token, std::uint32_t sequence,
                                         SelfTestMedium medium, bool reply) {
    // Sequence 7 of a mixed run, as a reply, ends in ":7:3:r".
    std::string id = "st:";
    id.append(alias).append(":").append(token).append(":");
    id += std::to_string(sequence) + ":" + std::to_string(selfTestMediumMask(medium)) + ":" + (reply ? "r" : "p");
    return id;
}

bool MeshSelfTestPolicy::validToken(std::string_view value) {
    if (value.size() != kTokenLength) return false;
    for (const char c : value) {
        const bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    const auto decoded = tryBase64Decode(std::string(value) + "==");
    if (!decoded || decoded->size() != kTokenBytes) return false;
    // 22 characters carry 132 bits and 16 bytes only 128, so a token ending in B instead of A
    // differs only in spare bits and is refused here.
    return base64UrlEncode(*decoded) == value;
}

}  // namespace ulvox
