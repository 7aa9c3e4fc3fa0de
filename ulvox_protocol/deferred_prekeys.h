// Deferred prekeys: how a device can be reached while it is absent. While
// two contacts are connected each hands the other a signed lot of X25519
// public prekeys (eight one-time prekeys and a refuge prekey); later the
// holder seals texts, file offers and file media to them for the absent
// issuer. This file holds the public prekey, the signed lot, the
// fingerprints that bind a lot to its issuer and holder, and the carrier
// frame in which every deferred object travels, with its classification by
// operation. Issuing, storing and consuming lots and keeping the private
// prekeys belong to the private-messaging service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

// The kind of prekey a packet was sealed to; the value is the wire index.
enum class DeferredPrekeyLevel : std::uint8_t { oneTime = 0, refuge = 1 };

// What a carrier holds; the value is the wire code.
enum class DeferredPrekeyOperation : std::uint8_t { lot = 0, text = 1, offer = 2, block = 3, finish = 4 };

class DeferredPublicPrekey {
public:
    static constexpr std::int64_t kMaxId = 4294967295;
    static constexpr std::size_t kKeySize = 32;

    // FormatError "Invalid deferred prekey" unless the id is 1 to 2^32 - 1
    // and the key holds 32 bytes.
    DeferredPublicPrekey(std::int64_t id, ByteView publicKey);

    std::int64_t id() const { return m_id; }
    const Bytes& publicKey() const { return m_publicKey; }
    // The wire form [id, publicKey].
    Value wire() const;

    bool operator==(const DeferredPublicPrekey&) const = default;

private:
    friend class DeferredPrekeyBundle;
    // FormatError "Invalid deferred prekey" for anything but [integer, bytes]
    // that passes the constructor's check.
    static DeferredPublicPrekey read(const Value& wire);

    std::int64_t m_id;
    Bytes m_publicKey;
};

// One signed lot, as issued and as received.
class DeferredPrekeyBundle {
public:
    static constexpr std::size_t kPrekeyCount = 8;
    static constexpr std::int64_t kMaxNumber = 9007199254740991;  // 2^53 - 1

    // Signs a lot for the holder whose public keys are given. FormatError
    // "Invalid deferred prekey lot" when the lot check fails and "Invalid
    // account signing key" for a key map without a usable "signing" key.
    static DeferredPrekeyBundle sign(const MeshIdentity& issuer, std::int64_t number,
                                     std::span<const DeferredPublicPrekey> prekeys, const ValueMap& holderKeys,
                                     const DeferredPublicPrekey& refuge);

    // Accepts a lot only when it names this issuer and this local identity as
    // its two parties, passes the lot check and carries the issuer's
    // signature. The parties are compared before the signature is checked.
    static DeferredPrekeyBundle verify(ByteView frame, const ValueMap& issuerKeys, const MeshIdentity& local);

    std::int64_t number() const { return m_number; }
    const DeferredPublicPrekey& refuge() const { return m_refuge; }
    const std::vector<DeferredPublicPrekey>& prekeys() const { return m_prekeys; }
    // The complete signed carrier, as sent and as received.
    const Bytes& frame() const { return m_frame; }

private:
    DeferredPrekeyBundle(std::int64_t number, DeferredPublicPrekey refuge, std::vector<DeferredPublicPrekey> prekeys,
                         Bytes frame);

    // The lot check: FormatError "Invalid deferred prekey lot" unless the
    // number is 1 to 2^53 - 1, there are exactly 8 prekeys and the 9
    // identifiers and the 9 keys are pairwise distinct.
    static void validate(std::int64_t number, const DeferredPublicPrekey& refuge,
                         std::span<const DeferredPublicPrekey> prekeys);

    std::int64_t m_number;
    DeferredPublicPrekey m_refuge;
    std::vector<DeferredPublicPrekey> m_prekeys;
    Bytes m_frame;
};

// The carrier shared by every deferred object: a frame of type 6 whose packed
// map is {"type": "deferred", "deferredPrekeys": canonical CBOR of a tuple
// [1, operation code, ...]}.
class DeferredPrekeys {
public:
    static constexpr std::size_t kCarrierLimit = 16384;
    // A carrier that arrived over a direct session may be twice as large.
    static constexpr std::size_t kDirectCarrierLimit = 32768;
    // Version and lengths of the tuples of the carrier, shared by the lots and
    // the packets sealed to their prekeys.
    static constexpr std::int64_t kTupleVersion = 1;
    static constexpr std::size_t kPrekeyPacketTupleSize = 8;
    static constexpr std::size_t kMediaTupleSize = 6;

    // Classifies a carrier by its tuple's length and code. FormatError
    // "Unknown deferred application operation" for any other tuple, and the
    // carrier errors of reading.
    static DeferredPrekeyOperation operation(ByteView carrier, bool direct = false);

private:
    friend class DeferredPrekeyBundle;
    friend class DeferredPrekeyPacket;
    friend class DeferredFileOffer;
    friend class DeferredMediaPacket;

    static Bytes frame(const ValueList& tuple);
    // FormatError "Deferred application exceeds its carrier", "Invalid
    // deferred application frame", "Invalid deferred application" and those
    // of tuple().
    static ValueList read(ByteView carrier, std::size_t maximum = kCarrierLimit);
    // FormatError "Invalid deferred application tuple" unless the bytes are
    // canonical CBOR of an array.
    static ValueList tuple(ByteView bytes);
    // SHA-256 of the 32-byte "signing" key of a public-key map. FormatError
    // "Invalid account signing key" unless "signing" is 44 characters of
    // base64 that decode to 32 bytes.
    static Bytes fingerprint(const ValueMap& publicKeys);
    // Whether a value is the integer given.
    static bool isInteger(const Value& value, std::int64_t expected);
};

}  // namespace ulvox
