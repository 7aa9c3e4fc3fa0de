// DnsSdText: the TXT record of a DNS-SD service (RFC 6763, section 6) as it
// arrives from the local network: a sequence of strings, each one length
// byte and that many bytes, "key=value" or a bare "key". Reading keeps the
// first occurrence of each key (later ones are ignored, as the RFC says),
// skips strings that start with "=", and bounds the record and the number
// of attributes. Keys compare without regard to ASCII case and are kept as
// received.
#pragma once

#include <cstddef>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/lan_announcement.h"

namespace ulvox::dns_sd_text {

// A TXT record never exceeds what one DNS message carries.
inline constexpr std::size_t kMaximumRecordBytes = 8900;
inline constexpr std::size_t kMaximumAttributes = 128;
inline constexpr const char* kInvalid = "Invalid DNS-SD text record";

// FormatError "Invalid DNS-SD text record" when a string runs past the end,
// the record is too long, or it holds too many attributes.
LanAttributes read(ByteView record);
// ArgumentError "Invalid DNS-SD text record" for a key that is empty or
// holds "=", or a string longer than 255 bytes.
Bytes write(const LanAttributes& attributes);

}  // namespace ulvox::dns_sd_text
