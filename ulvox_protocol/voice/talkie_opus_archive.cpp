/*
 * Writes talkie Opus packets into a small Ogg file and reads such a file back, accepting only a
 * narrow form of the container. The writer first proves that the packets end where the sample
 * count says, then emits a header page, a tags page and audio pages, the last one flagged as the
 * end. The reader walks the pages in order, checks sequence number, lacing, checksum and position,
 * and takes the sample count from the final granule minus the pre-skip. Positions count at 48 kHz
 * while samples count at 16 kHz, hence the factor of 3.
 */
#include "ulvox_protocol/voice/talkie_opus_archive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr std::size_t kPageHeaderBytes = 27;
constexpr std::size_t kMaxLacingValues = 255;
constexpr std::uint32_t kSerialNumber = 1;
constexpr std::uint8_t kFlagBeginning = 2;
constexpr std::uint8_t kFlagEnd = 4;
// Magic, version, channel count, pre-skip, rate, gain and mapping family: 8 + 1 + 1 + 2 + 4 + 2 +
// 1 = 19.
constexpr std::size_t kHeadBytes = 19;
constexpr std::uint32_t kInputSampleRate = 16000;
constexpr std::string_view kHeadMagic = "OpusHead";
constexpr std::string_view kTagsMagic = "OpusTags";
constexpr std::string_view kVendor = kTalkieOpusVendor;

// Built at compile time, highest bit first and without reflection, as Ogg asks; the common
// reflected CRC-32 table would give other checksums.
constexpr std::array<std::uint32_t, 256> makeChecksumTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t index = 0; index < 256; ++index) {
        std::uint32_t value = index << 24;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 0x80000000U) != 0 ? (value << 1) ^ 0x04C11DB7U : value << 1;
        }
        table[index] = value;
    }
    return table;
}

constexpr auto kChecksumTable = makeChecksumTable();

std::uint32_t updateChecksum(std::uint32_t crc, ByteView bytes) {
    for (const auto byte : bytes) crc = (crc << 8) ^ kChecksumTable[((crc >> 24) ^ byte) & 0xFF];
    return crc;
}

// The checksum of a page whose own checksum field counts as zero.
std::uint32_t pageChecksum(ByteView page) {
    // Feeds four zeros in place of bytes 22 to 25, so the reader can check a page without altering
    // or copying it. The page must have at least 26 bytes.
    constexpr std::array<std::uint8_t, 4> zero{};
    const auto head = updateChecksum(updateChecksum(0, page.first(22)), zero);
    return updateChecksum(head, page.subspan(26));
}

void putLittleEndian(Bytes& out, std::size_t offset, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void appendLittleEndian(Bytes& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t readLittleEndian(ByteView bytes, std::size_t offset, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

bool startsWith(ByteView bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

[[noreturn]] void outOfRange(const char* name, std::int64_t value, std::int64_t low, std::int64_t high) {
    throw ArgumentError("Invalid value (" + std::string(name) + "): not in range " + std::to_string(low) + ".." +
                        std::to_string(high) + ": " + std::to_string(value));
}

[[noreturn]] void invalidArgument(const char* name, std::int64_t value) {
    throw ArgumentError("Invalid argument (" + std::string(name) + "): " + std::to_string(value));
}

// Appends one page whose packets all begin and end in it. The caller must keep the lacing values
// at 255 or fewer, since their count is cast to one byte.
void appendPage(Bytes& out, std::uint8_t flags, std::uint32_t granule, std::uint32_t sequence,
                std::span<const ByteView> packets) {
    std::size_t lacing = 0;
    std::size_t data = 0;
    for (const auto packet : packets) {
        // A packet is coded as runs of 255 and a last value below 255 that ends it: 600 bytes give
        // 255, 255, 90, and 510 give 255, 255, 0. Hence the + 1 even for exact multiples.
        lacing += packet.size() / 255 + 1;
        data += packet.size();
    }
    const std::size_t start = out.size();
    out.reserve(start + kPageHeaderBytes + lacing + data);
    const std::array<std::uint8_t, 6> capture{'O', 'g', 'g', 'S', 0, flags};
    out.insert(out.end(), capture.begin(), capture.end());
    appendLittleEndian(out, granule, 8);
    appendLittleEndian(out, kSerialNumber, 4);
    appendLittleEndian(out, sequence, 4);
    appendLittleEndian(out, 0, 4);
    out.push_back(static_cast<std::uint8_t>(lacing));
    for (const auto packet : packets) {
        out.insert(out.end(), packet.size() / 255, 255);
        out.push_back(static_cast<std::uint8_t>(packet.size() % 255));
    }
    for (const auto packet : packets) out.insert(out.end(), packet.begin(), packet.end());
    // Computed while the field at offset 22 still holds the zeros written above, then patched in;
    // start matters because out may already hold earlier pages.
    putLittleEndian(out, start + 22, oggChecksum(ByteView(out).subspan(start)), 4);
}

Bytes headPacket(int lookahead48k) {
    Bytes head(kHeadMagic.begin(), kHeadMagic.end());
    head.push_back(1);
    head.push_back(1);
    appendLittleEndian(head, static_cast<std::uint64_t>(lookahead48k), 2);
    appendLittleEndian(head, kInputSampleRate, 4);
    appendLittleEndian(head, 0, 2);
    head.push_back(0);
    return head;
}

Bytes tagsPacket() {
    Bytes tags(kTagsMagic.begin(), kTagsMagic.end());
    appendLittleEndian(tags, kVendor.size(), 4);
    tags.insert(tags.end(), kVendor.begin(), kVendor.end());
    appendLittleEndian(tags, 0, 4);
    return tags;
}

// The pre-skip of a valid head.
int readHead(ByteView packet) {
    if (packet.size() != kHeadBytes || !startsWith(packet, kHeadMagic) || packet[8] != 1 || packet[9] != 1 ||
        packet[18] != 0) {
        throw FormatError("Invalid talkie Opus header");
    }
    const auto preSkip = static_cast<int>(readLittleEndian(packet, 10, 2));
    if (preSkip % 3 != 0 || readLittleEndian(packet, 12, 4) != kInputSampleRate ||
        readLittleEndian(packet, 16, 2) != 0) {
        throw FormatError("Unsupported talkie Opus format");
    }
    return preSkip;
}

// The exact size check makes the later offsets valid and leaves no room for user comments, whose
// count must be 0.
void readTags(ByteView packet) {
    if (packet.size() != 16 + kVendor.size() || !startsWith(packet, kTagsMagic) ||
        !startsWith(packet.subspan(12), kVendor)) {
        throw FormatError("Invalid talkie Opus tags");
    }
    if (readLittleEndian(packet, 8, 4) != kVendor.size() || readLittleEndian(packet, 12 + kVendor.size(), 4) != 0) {
        throw FormatError("Unexpected talkie Opus tags");
    }
}

}  // namespace

std::uint32_t oggChecksum(ByteView bytes) { return updateChecksum(0, bytes); }

Bytes archiveTalkieOpus(std::span<const ByteView> packets, int lookahead48k, std::int64_t samples) {
    if (packets.empty() || samples <= 0) throw ArgumentError("Recorded PCM and Opus packets are required");
    if (lookahead48k < 0 || lookahead48k > kTalkieOpusMaxLookahead48k) {
        outOfRange("lookahead48k", lookahead48k, 0, kTalkieOpusMaxLookahead48k);
    }
    if (lookahead48k % 3 != 0) invalidArgument("lookahead48k", lookahead48k);
    // Sample counts beyond any packet list's reach are refused here before
    // the end position can overflow.
    const auto count = static_cast<std::int64_t>(packets.size());
    const std::int64_t capacity = count * kTalkieOpusUnitsPerPacket;
    if (samples > capacity) throw ArgumentError("Packets do not end in the original PCM range");
    const std::int64_t end = lookahead48k + 3 * samples;
    // The end must lie inside the last packet. If a packet spanned 960 units, a lookahead of 312
    // and 1000 samples would end at 3312 and need 4 packets: 2880 < 3312 <= 3840.
    if (!(capacity - kTalkieOpusUnitsPerPacket < end && end <= capacity)) {
        throw ArgumentError("Packets do not end in the original PCM range");
    }
    // appendPage takes a 32-bit granule and the reader refuses a larger one. Earlier pages finish
    // below end, so this check covers their casts too.
    if (end > 0xFFFFFFFFLL) throw ArgumentError("Packets do not end in the original PCM range");

    Bytes out;
    const Bytes head = headPacket(lookahead48k);
    const Bytes tags = tagsPacket();
    const std::array<ByteView, 1> headPage{head};
    const std::array<ByteView, 1> tagsPage{tags};
    appendPage(out, kFlagBeginning, 0, 0, headPage);
    appendPage(out, 0, 0, 1, tagsPage);

    std::uint32_t sequence = 2;
    std::size_t pageStart = 0;
    std::size_t lacing = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto length = packets[i].size();
        if (length < 1 || length > kTalkieOpusMaxPacketBytes) {
            outOfRange("packet.length", static_cast<std::int64_t>(length), 1, kTalkieOpusMaxPacketBytes);
        }
        const std::size_t needed = length / 255 + 1;
        // A page is closed before the packet that would not fit, so no packet spans two pages.
        // Packets of 300 bytes take two values each, so 127 of them fill a page with 254.
        if (lacing + needed > kMaxLacingValues) {
            appendPage(out, 0, static_cast<std::uint32_t>(i * kTalkieOpusUnitsPerPacket), sequence++,
                       packets.subspan(pageStart, i - pageStart));
            pageStart = i;
            lacing = 0;
        }
        lacing += needed;
    }
    // Never empty, because a flush in the loop leaves packet i waiting. Its granule is the true
    // end instead of the full packet capacity, which tells the reader where the sound stops inside
    // the last packet.
    appendPage(out, kFlagEnd, static_cast<std::uint32_t>(end), sequence, packets.subspan(pageStart));
    return out;
}

Bytes archiveTalkieOpus(std::span<const Bytes> packets, int lookahead48k, std::int64_t samples) {
    std::vector<ByteView> views(packets.begin(), packets.end());
    return archiveTalkieOpus(std::span<const ByteView>(views), lookahead48k, samples);
}

TalkieOpusArchiveContents readTalkieOpusArchive(ByteView bytes, std::int64_t maximumSamples) {
    if (maximumSamples < 1) invalidArgument("maximumSamples", maximumSamples);
    // No archive holds more audio than its own bytes can carry, so a larger
    // maximum reads as this one and the limits below cannot overflow.
    maximumSamples = std::min<std::int64_t>(maximumSamples, std::int64_t{1} << 48);
    TalkieOpusArchiveContents contents;
    std::int64_t preSkip = 0;
    std::size_t offset = 0;
    // index is both the loop count and the sequence number the page must carry, so a lost,
    // repeated or swapped page is refused.
    for (std::uint32_t index = 0; offset < bytes.size(); ++index) {
        const ByteView rest = bytes.subspan(offset);
        if (rest.size() < kPageHeaderBytes || !startsWith(rest, "OggS") || rest[4] != 0 ||
            readLittleEndian(rest, 14, 4) != kSerialNumber || readLittleEndian(rest, 18, 4) != index) {
            throw FormatError("Invalid talkie Ogg page");
        }
        if (readLittleEndian(rest, 10, 4) != 0) throw FormatError("Talkie granule exceeds its limit");
        const auto granule = static_cast<std::int64_t>(readLittleEndian(rest, 6, 4));
        const std::uint8_t flags = rest[5];
        const std::size_t segments = rest[26];
        if (segments < 1 || rest.size() - kPageHeaderBytes < segments) throw FormatError("Invalid talkie Ogg segments");
        const bool flagsFit = index == 0   ? flags == kFlagBeginning
                              : index == 1 ? flags == 0
                                           : flags == 0 || flags == kFlagEnd;
        if (!flagsFit) throw FormatError("Invalid talkie Ogg segments");

        const ByteView lacing = rest.subspan(kPageHeaderBytes, segments);
        std::size_t dataEnd = kPageHeaderBytes + segments;
        std::size_t packetStart = dataEnd;
        for (const auto value : lacing) {
            // The page's length is only known by adding up its lacing, so bounds are tested at
            // each step, before the subspan below relies on them.
            dataEnd += value;
            if (dataEnd > rest.size() || dataEnd - packetStart > kTalkieOpusMaxPacketBytes) {
                throw FormatError("Invalid talkie Opus packet size");
            }
            if (value == 255) continue;
            const ByteView packet = rest.subspan(packetStart, dataEnd - packetStart);
            packetStart = dataEnd;
            if (packet.empty()) throw FormatError("Empty talkie Opus packet");
            if (index == 0) {
                preSkip = readHead(packet);
            } else if (index == 1) {
                readTags(packet);
            } else {
                const auto before = static_cast<std::int64_t>(contents.packets.size());
                // Tested before the packet is added: it is refused when the earlier ones already
                // cover the longest allowed sound plus the pre-skip.
                if (before * kTalkieOpusUnitsPerPacket >= 3 * maximumSamples + preSkip) {
                    throw FormatError("Talkie recording exceeds its limit");
                }
                contents.packets.push_back(packet);
            }
        }

        const ByteView page = rest.first(dataEnd);
        // A last value of 255 would mean a packet that continues on the next page, and the loop
        // has not stored it. The checksum comes this late because it needs dataEnd; a mismatch
        // throws, so the packets collected so far are not returned.
        if (lacing.back() == 255 || (index < 2 && segments != 1) ||
            pageChecksum(page) != readLittleEndian(page, 22, 4)) {
            throw FormatError("Incomplete or corrupt talkie Ogg page");
        }

        const std::int64_t position = static_cast<std::int64_t>(contents.packets.size()) * kTalkieOpusUnitsPerPacket;
        offset += dataEnd;
        if (flags == kFlagEnd) {
            const std::int64_t duration = granule - preSkip;
            // Nothing may follow the end page, and its granule must fall inside the last packet. A
            // granule of 3312 with a pre-skip of 312 leaves 3000 units, so 1000 samples.
            if (offset != bytes.size() || granule <= position - kTalkieOpusUnitsPerPacket || granule > position ||
                duration < 1 || duration % 3 != 0 || duration / 3 > maximumSamples) {
                throw FormatError("Invalid talkie recording duration");
            }
            contents.lookahead48k = static_cast<int>(preSkip);
            contents.samples = duration / 3;
            return contents;
        }
        if (granule != position) throw FormatError("Wrong talkie Ogg position");
    }
    // Reached by empty input, or when the bytes run out before a page with the end flag.
    throw FormatError("Unfinished talkie recording");
}

}  // namespace ulvox
