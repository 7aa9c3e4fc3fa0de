// The mesh self-test's pure rules: the media under test with their bit masks,
// which link a medium may use, the identifiers of probe and reply packets,
// and the shape of a run's token (16 random bytes as unpadded base64url).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

// The bit mask is the value: 1 Bluetooth, 2 local network, 3 both.
enum class SelfTestMedium : std::uint8_t { bluetooth = 1, localNetwork = 2, mixed = 3 };

// The media a mesh link runs over, as its transport declares it when it
// attaches the link; only Bluetooth and the local network are ever tested.
enum class MeshLinkMedium : std::uint8_t { unspecified, bluetooth, localNetwork, accelerator };

inline constexpr int selfTestMediumMask(SelfTestMedium medium) { return static_cast<int>(medium); }
const char* selfTestMediumName(SelfTestMedium medium);

// The medium whose mask equals value, or none.
std::optional<SelfTestMedium> selfTestMediumFromMask(std::int64_t value);

// Whether a link of that medium may carry a probe of this medium.
bool selfTestPermits(SelfTestMedium medium, MeshLinkMedium link);

class MeshSelfTestPolicy {
public:
    static constexpr std::size_t kTokenLength = 22;
    static constexpr std::size_t kTokenBytes = 16;

    // "st:" alias ":" token ":" sequence ":" mask ":" ("r" reply | "p" probe).
    static std::string packetId(std::string_view alias, std::string_view token, std::uint32_t sequence,
                                SelfTestMedium medium, bool reply);
    // Exactly 22 base64url characters decoding to 16 bytes whose unpadded
    // encoding is the same text (the unused low bits are zero).
    static bool validToken(std::string_view value);
};

}  // namespace ulvox
