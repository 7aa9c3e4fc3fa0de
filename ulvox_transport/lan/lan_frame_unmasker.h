// LanFrameUnmasker: the frame gate's reader of what a LAN client sends. It
// follows the client's WebSocket frames after the request head, shows each
// frame head to the gate as it completes, and hands the WebSocket server the
// same frames unmasked: the head without its masking key, the payload
// XORed with it eight bytes at a time. Qt's own unmasking goes a byte at a
// time and took an eighth of a LAN session's processor time; a server
// WebSocket takes unmasked frames as they are. What reaches the client's
// peer is unchanged: the client still masks every frame on the wire.
// Pure bytes, without Qt, so that it can be fuzzed on its own. Internal to
// lan/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ulvox {

// One WebSocket frame head, taken a byte at a time as reads split it: the
// two first bytes, the extended length and the masking key. Both ways
// through the frame gate read their frame heads with it.
class LanFrameHead {
public:
    // Takes the head's next byte; true once it completes the head, whose
    // fields then hold until the next byte taken starts another.
    bool take(std::uint8_t byte);

    std::uint8_t first() const { return m_bytes[0]; }
    std::uint8_t second() const { return m_bytes[1]; }
    bool masked() const { return (m_bytes[1] & 0x80) != 0; }
    std::uint64_t payloadLength() const { return m_payload; }
    // The bytes taken of the head so far (all of it once whole).
    std::size_t size() const { return m_size; }
    std::span<const std::uint8_t> lengthBytes() const;
    // Empty for an unmasked frame.
    std::span<const std::uint8_t> key() const;

private:
    std::size_t lengthByteCount() const;

    std::array<std::uint8_t, 14> m_bytes{};
    std::size_t m_size = 0;
    bool m_whole = false;
    std::uint64_t m_payload = 0;
};

class LanFrameUnmasker {
public:
    // Whether a frame may pass, from its first two bytes and its payload
    // length; a refused frame stops the stream.
    using HeadCheck = std::function<bool(std::uint8_t first, std::uint8_t second, std::uint64_t length)>;

    // `headSize` bytes of request head come first and pass unchanged.
    explicit LanFrameUnmasker(std::size_t headSize) : m_raw(headSize) {}

    // What an unmasking in place needs before its input: a frame head split
    // across reads is written whole (without its key) where its last bytes
    // arrive, up to ten bytes of it, which may be more than that read holds.
    static constexpr std::size_t kRoomBefore = 14;

    // Appends to `out` what `chunk` carries for the server, up to the first
    // frame the check refuses; false once a frame was refused (and then
    // nothing more is taken). A frame without a mask is refused by the
    // gate's check; should one pass, it goes on as it came.
    bool take(std::span<const char> chunk, const HeadCheck& check, std::vector<char>& out);
    // take() without a copy: the input is `buffer` from kRoomBefore on, and
    // what it carries for the server is written over it from the buffer's
    // start (never past what is still to be read); answers its length.
    // refused() tells whether a frame was refused.
    std::size_t takeInPlace(std::span<char> buffer, const HeadCheck& check);
    bool refused() const { return m_refused; }

private:
    std::uint64_t m_raw;
    std::uint64_t m_payload = 0;
    std::array<std::uint8_t, 4> m_key{};
    bool m_masked = false;
    // Where in the key the next payload byte falls.
    std::size_t m_phase = 0;
    LanFrameHead m_head;
    bool m_refused = false;
};

}  // namespace ulvox
