// The frame gate's unmasking reader.
#include "ulvox_transport/lan/lan_frame_unmasker.h"

#include <algorithm>
#include <cstring>

namespace ulvox {

std::size_t LanFrameHead::lengthByteCount() const {
    const std::uint8_t code = m_bytes[1] & 0x7fu;
    return code == 126 ? 2 : code == 127 ? 8 : 0;
}

bool LanFrameHead::take(std::uint8_t byte) {
    if (m_whole) {
        m_whole = false;
        m_size = 0;
    }
    m_bytes[m_size++] = byte;
    if (m_size < 2) return false;
    const std::size_t lengthBytes = lengthByteCount();
    if (m_size < 2 + lengthBytes + (masked() ? 4 : 0)) return false;
    m_payload = m_bytes[1] & 0x7fu;
    if (lengthBytes > 0) {
        m_payload = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) m_payload = m_payload << 8 | m_bytes[2 + i];
    }
    m_whole = true;
    return true;
}

std::span<const std::uint8_t> LanFrameHead::lengthBytes() const {
    return std::span<const std::uint8_t>(m_bytes).subspan(2, lengthByteCount());
}

std::span<const std::uint8_t> LanFrameHead::key() const {
    return std::span<const std::uint8_t>(m_bytes).subspan(2 + lengthByteCount(), masked() ? 4 : 0);
}

bool LanFrameUnmasker::take(std::span<const char> chunk, const HeadCheck& check, std::vector<char>& out) {
    if (m_refused) return false;
    const std::size_t start = out.size();
    out.resize(start + kRoomBefore);
    out.insert(out.end(), chunk.begin(), chunk.end());
    const std::size_t kept = takeInPlace(std::span<char>(out).subspan(start), check);
    out.resize(start + kept);
    return !m_refused;
}

std::size_t LanFrameUnmasker::takeInPlace(std::span<char> buffer, const HeadCheck& check) {
    if (m_refused || buffer.size() <= kRoomBefore) return 0;
    // Written at `to`, read at `at`: `to` stays behind `at` (a head that
    // completes gives back fewer bytes than it took, but for one split
    // across reads, which the room before the input covers), so that every
    // byte is read before anything is written over it.
    char* to = buffer.data();
    const char* at = buffer.data() + kRoomBefore;
    const char* const end = buffer.data() + buffer.size();
    while (at != end) {
        const auto left = static_cast<std::uint64_t>(end - at);
        if (m_raw > 0) {
            const auto taken = static_cast<std::size_t>(std::min(left, m_raw));
            std::memmove(to, at, taken);
            to += taken;
            at += taken;
            m_raw -= taken;
            continue;
        }
        if (m_payload > 0) {
            const auto taken = static_cast<std::size_t>(std::min(left, m_payload));
            if (m_masked) {
                // The key from the current phase on, twice: a word of it
                // lines up with every eight payload bytes from here. Each
                // word is read whole before it is written, at or behind
                // where it was read.
                std::uint8_t keyBytes[8];
                for (std::size_t i = 0; i < 8; ++i) keyBytes[i] = m_key[(m_phase + i) % 4];
                std::uint64_t key;
                std::memcpy(&key, keyBytes, sizeof(key));
                std::size_t i = 0;
                for (; i + 8 <= taken; i += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, at + i, sizeof(word));
                    word ^= key;
                    std::memcpy(to + i, &word, sizeof(word));
                }
                for (; i < taken; ++i) to[i] = static_cast<char>(at[i] ^ keyBytes[i % 8]);
                m_phase = (m_phase + taken) % 4;
            } else {
                std::memmove(to, at, taken);
            }
            to += taken;
            at += taken;
            m_payload -= taken;
            continue;
        }
        if (!m_head.take(static_cast<std::uint8_t>(*at++))) continue;
        if (!check(m_head.first(), m_head.second(), m_head.payloadLength())) {
            m_refused = true;
            break;
        }
        m_payload = m_head.payloadLength();
        m_masked = m_head.masked();
        *to++ = static_cast<char>(m_head.first());
        // An unmasked frame (which the gate's check refuses) goes on as it came.
        *to++ = static_cast<char>(m_masked ? m_head.second() & 0x7f : m_head.second());
        const auto length = m_head.lengthBytes();
        to = std::copy(length.begin(), length.end(), to);
        if (!m_masked) continue;
        const auto key = m_head.key();
        std::copy(key.begin(), key.end(), m_key.begin());
        m_phase = 0;
    }
    return static_cast<std::size_t>(to - buffer.data());
}

}  // namespace ulvox
