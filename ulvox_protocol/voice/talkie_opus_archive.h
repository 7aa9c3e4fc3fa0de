// The Ogg Opus archive of a talkie voice clip: Ogg pages (RFC 3533) holding
// an "OpusHead" packet, an "OpusTags" packet and the clip's 20 ms Opus
// packets, with granule positions counted at 48 kHz (RFC 7845).
//
// The writer produces one narrow, deterministic profile: the same packets,
// lookahead and sample count always give the same bytes, so a receiver that
// rebuilds a clip from its packets can prove it identical by its digest. The
// reader accepts only that profile (one stream with serial number 1, exactly
// these two header packets, pages that end on packet boundaries), however the
// audio packets are spread over pages, and refuses anything else with a
// format error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

inline constexpr int kTalkieOpusUnitsPerPacket = 960;
inline constexpr int kTalkieOpusSamplesPerPacket = 320;
inline constexpr std::size_t kTalkieOpusMaxPacketBytes = 1276;
inline constexpr int kTalkieOpusMaxLookahead48k = 65535;
inline constexpr const char* kTalkieOpusVendor = "Ulvoxen";

// What a checked archive holds. The packets are views into the bytes given
// to the reader: keep those alive and unchanged while using them.
struct TalkieOpusArchiveContents {
    int lookahead48k = 0;
    std::vector<ByteView> packets;
    std::int64_t samples = 0;
};

// Writes the archive of packets (1..1276 bytes each) whose codec delay is
// lookahead48k (0..65535, a multiple of 3, in 48 kHz units) and which record
// `samples` samples at 16 kHz; the last packet must hold the clip's end.
// Throws ArgumentError for arguments outside those bounds.
Bytes archiveTalkieOpus(std::span<const ByteView> packets, int lookahead48k, std::int64_t samples);
Bytes archiveTalkieOpus(std::span<const Bytes> packets, int lookahead48k, std::int64_t samples);

// Checks an archive of at most maximumSamples (>= 1, else ArgumentError)
// recorded samples and returns its contents, or throws a FormatError naming
// the first problem; it never returns part of an archive.
TalkieOpusArchiveContents readTalkieOpusArchive(ByteView bytes, std::int64_t maximumSamples);

// The Ogg page checksum: CRC-32 with the generator 0x04C11DB7, initial value
// 0, most significant bit first and no final XOR.
std::uint32_t oggChecksum(ByteView bytes);

}  // namespace ulvox
