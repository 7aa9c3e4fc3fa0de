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
    const char* at = chunk.data();
    const char* const end = chunk.data() + chunk.size();
    out.reserve(out.size() + chunk.size());
    while (at != end) {
        const auto left = static_cast<std::uint64_t>(end - at);
        if (m_raw > 0) {
            const auto taken = static_cast<std::size_t>(std::min(left, m_raw));
            out.insert(out.end(), at, at + taken);
            at += taken;
            m_raw -= taken;
            continue;
        }
        if (m_payload > 0) {
            const auto taken = static_cast<std::size_t>(std::min(left, m_payload));
            const std::size_t start = out.size();
            out.resize(start + taken);
            char* to = out.data() + start;
            std::memcpy(to, at, taken);
            if (m_masked) {
                // The key from the current phase on, twice: a word of it
                // lines up with every eight payload bytes from here.
                std::uint8_t keyBytes[8];
                for (std::size_t i = 0; i < 8; ++i) keyBytes[i] = m_key[(m_phase + i) % 4];
                std::uint64_t key;
                std::memcpy(&key, keyBytes, sizeof(key));
                std::size_t i = 0;
                for (; i + 8 <= taken; i += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, to + i, sizeof(word));
                    word ^= key;
                    std::memcpy(to + i, &word, sizeof(word));
                }
                for (; i < taken; ++i) to[i] = static_cast<char>(to[i] ^ keyBytes[i % 8]);
                m_phase = (m_phase + taken) % 4;
            }
            at += taken;
            m_payload -= taken;
            continue;
        }
        if (!m_head.take(static_cast<std::uint8_t>(*at++))) continue;
        if (!check(m_head.first(), m_head.second(), m_head.payloadLength())) {
            m_refused = true;
            return false;
        }
        m_payload = m_head.payloadLength();
        m_masked = m_head.masked();
        out.push_back(static_cast<char>(m_head.first()));
        // An unmasked frame (which the gate's check refuses) goes on as it came.
        out.push_back(static_cast<char>(m_masked ? m_head.second() & 0x7f : m_head.second()));
        const auto length = m_head.lengthBytes();
        out.insert(out.end(), length.begin(), length.end());
        if (!m_masked) continue;
        const auto key = m_head.key();
        std::copy(key.begin(), key.end(), m_key.begin());
        m_phase = 0;
    }
    return true;
}

}  // namespace ulvox
