// Byte containers: plain bytes, read-only views and wipeable secret bytes,
// and the range check every reader and writer of offsets uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvox {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text) {
    const auto view = asBytes(text);
    return Bytes(view.begin(), view.end());
}

inline std::string toString(ByteView bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    Bytes out;
    out.reserve(total);
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// True when the `length` bytes at `offset` lie within `size` bytes. Written
// as a difference after the offset is known to be within, so that no offset
// or length (INT64_MAX, negative) can overflow the check itself.
constexpr bool rangeWithin(std::int64_t offset, std::int64_t length, std::int64_t size) {
    return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

// Secret material. The buffer is wiped with libsodium's non-elidable zeroing
// and released on destruction, on wipe() and when it is overwritten by a move.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    explicit SecretBytes(ByteView bytes);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    SecretBytes copy() const { return SecretBytes(view()); }
    std::uint8_t* data() { return m_data; }
    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    ByteView view() const { return {m_data, m_size}; }
    std::span<std::uint8_t> span() { return {m_data, m_size}; }
    // Overwrites and releases the secret; the holder is empty afterwards.
    void wipe();

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

// Constant-time equality: equal length, then every position is visited.
bool sameBytes(ByteView a, ByteView b);

// Overwrites ordinary memory that held a secret.
void wipeMemory(std::span<std::uint8_t> bytes);

}  // namespace ulvox
