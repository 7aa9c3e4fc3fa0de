// Inventory identifiers and mesh pairing ids.
//
// InventoryIds packs up to 24 short random identifiers (24 base64url
// characters each, the form of a token) into one compact standard-base64
// text for inventories and control messages, and unpacks what a peer sent.
// MeshPairing::newSessionId names one mesh pairing attempt.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvox {

class Value;

class InventoryIds {
public:
    static constexpr std::size_t kMaxIds = 24;
    static constexpr std::size_t kIdBytes = 18;
    static constexpr std::size_t kIdLength = 24;
    static constexpr std::size_t kMaxPackedLength = 576;

    // Whether text matches ^[A-Za-z0-9_-]{24}$.
    static bool isValid(std::string_view text);
    // FormatError "Inventory limit exceeded" past 24 identifiers and
    // "Invalid inventory ID" for an identifier of another form.
    static std::string pack(std::span<const std::string> ids);
    // Refuses anything but the exact text pack would write: FormatError
    // "Invalid packed inventory", "Invalid base64" or "Invalid packed
    // inventory length".
    static std::vector<std::string> unpack(const Value& packed);
};

class MeshPairing {
public:
    static constexpr std::size_t kSessionIdBytes = 24;
    // 24 secure random bytes as base64url: 32 characters, no padding.
    static std::string newSessionId();
};

}  // namespace ulvox
