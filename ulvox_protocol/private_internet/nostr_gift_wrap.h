// NIP-59 gift wrap as private internet uses it: an unsigned rumor (kind 14)
// that carries the parcel, sealed (kind 13) by the sender's send key and
// wrapped (kind 1059) by a single-use key, each inner layer NIP-44
// encrypted into the next. `address` reads where a wrap goes and when it
// expires without any key; `open` checks every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/private_internet/nostr_event.h"

namespace ulvox::private_internet {

class Nip44V2;
class PrivateInternetCurve;

inline constexpr const char* kNostrParcelLimit = "Nostr parcel exceeds its limit";
inline constexpr const char* kInvalidNostrReservation = "Invalid Nostr parcel reservation";
inline constexpr const char* kNostrPublisherDistinct = "Nostr publisher must be a distinct key";
inline constexpr const char* kInvalidNostrWrap = "Invalid Nostr wrap";
inline constexpr const char* kInvalidNostrRecipientOrPublisher = "Invalid Nostr recipient or publisher";
inline constexpr const char* kInvalidNostrSeal = "Invalid Nostr seal";
inline constexpr const char* kInvalidNostrRumor = "Invalid Nostr rumor";
inline constexpr const char* kInvalidNostrParcelEncoding = "Invalid Nostr parcel encoding";
inline constexpr const char* kInvalidNostrParcel = "Invalid Nostr parcel";

inline constexpr std::int64_t kGiftWrapKind = 1059;
inline constexpr std::int64_t kSealKind = 13;
inline constexpr std::int64_t kRumorKind = 14;
inline constexpr std::size_t kMaximumNostrParcel = 10525;
// The longest rumor content: base64 of the largest NIP-44 plaintext.
inline constexpr std::size_t kMaximumRumorContent = 87380;
// How far a wrap's expiration may lie after its rumor.
inline constexpr std::int64_t kMaximumWrapLifetime = 86400;

// The five fresh 32-byte values one wrap uses, drawn by the caller in this
// order and wiped by it afterwards.
struct NostrParcelReservation {
    SecretBytes wrapSecret;
    SecretBytes sealAuxiliary;
    SecretBytes rumorNonce;
    SecretBytes wrapAuxiliary;
    SecretBytes sealNonce;

    // Five values from the secure random source.
    static NostrParcelReservation draw();
    void wipe();
};

// Where a wrap goes and when it expires, read without a key.
struct NostrWrapAddress {
    std::int64_t expiration = 0;
    std::string recipient;
};

struct NostrOpenedParcel {
    std::int64_t expiration = 0;
    Bytes packet;
};

class NostrGiftWrap {
public:
    NostrGiftWrap(std::shared_ptr<const PrivateInternetCurve> curve, std::shared_ptr<const Nip44V2> nip44,
                  std::size_t parcelLimit = kMaximumNostrParcel);

    // The signed kind-1059 event. FormatError kNostrParcelLimit,
    // kInvalidNostrReservation, kNostrPublisherDistinct, or the layers' own.
    NostrEvent wrap(std::int64_t expiration, std::int64_t rumorTime, ByteView parcel,
                    const NostrParcelReservation& reservation, ByteView recipientKey, std::int64_t sealTime,
                    ByteView senderSecret, std::int64_t wrapTime) const;

    // Nothing unless kind 1059, signed, exactly a "p" tag with a key and an
    // "expiration" tag in canonical decimal from 1 to 2^53 - 1. The
    // signature is not verified here.
    static std::optional<NostrWrapAddress> address(const NostrEvent& event);

    NostrOpenedParcel open(const NostrEvent& event, ByteView expectedSender, std::int64_t now,
                           ByteView recipientSecret) const;

    std::size_t parcelLimit() const { return m_parcelLimit; }

private:
    std::shared_ptr<const PrivateInternetCurve> m_curve;
    std::shared_ptr<const Nip44V2> m_nip44;
    std::size_t m_parcelLimit;
};

}  // namespace ulvox::private_internet
