// Deferred packets: what a device leaves for an absent contact. A text
// (DeferredTextPacket) or the offer of a file with its transfer key
// (DeferredFileOffer) is sealed to one of the contact's deferred public
// prekeys with a fresh ephemeral X25519 key; the file's blocks
// (DeferredMediaPacket) are sealed with keys derived from the transfer key
// that the offer carried. Every packet travels in the deferred carrier frame
// and binds both parties' fingerprints, the lot, the prekey and the block into
// its associated data and key derivation, so it cannot be replayed between
// other parties or for another lot, prekey or block. Which lot and prekey to
// use, and what to do with what opens, is the private-messaging service's
// business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

// The common body of texts and offers, sealed to one prekey of a lot. The
// receiver reads the lot, prekey id and level to find the private prekey.
class DeferredPrekeyPacket {
public:
    static constexpr std::size_t kMaxPlaintext = 16384;

    std::int64_t operation() const { return m_operation; }
    DeferredPrekeyLevel level() const { return m_level; }
    std::int64_t lot() const { return m_lot; }
    std::int64_t prekeyId() const { return m_prekeyId; }
    const Bytes& ephemeralKey() const { return m_ephemeralKey; }
    const Bytes& nonce() const { return m_nonce; }
    // The ciphertext followed by its 16-byte tag.
    const Bytes& sealed() const { return m_sealed; }

private:
    friend class DeferredTextPacket;
    friend class DeferredFileOffer;

    DeferredPrekeyPacket() = default;

    // FormatError "Invalid deferred reservation" for a lot number outside 1
    // to 2^53 - 1 or a plaintext above 16384 bytes, "Deferred packet exceeds
    // its carrier" when the carrier would pass 16384 bytes.
    static Bytes seal(ByteView plaintext, const DeferredPublicPrekey& prekey, DeferredPrekeyLevel level,
                      std::int64_t lot, std::int64_t operation, const ValueMap& recipientKeys,
                      const MeshIdentity& sender);
    // FormatError "Invalid deferred prekey frame" for any tuple but a well
    // formed one of the expected operation.
    static DeferredPrekeyPacket read(ByteView carrier, std::int64_t expectedOperation);
    Bytes open(const crypto::X25519KeyPair& prekey, const MeshIdentity& local, const ValueMap& senderKeys) const;

    std::int64_t m_operation = 0;
    DeferredPrekeyLevel m_level = DeferredPrekeyLevel::oneTime;
    std::int64_t m_lot = 0;
    std::int64_t m_prekeyId = 0;
    Bytes m_ephemeralKey;
    Bytes m_nonce;
    Bytes m_sealed;
};

// A text whose plaintext is one application frame (type 6).
class DeferredTextPacket {
public:
    // FormatError "Deferred text requires an application frame" unless the
    // application is a frame of type 6, and the errors of sealing.
    static Bytes seal(ByteView application, const DeferredPublicPrekey& prekey, DeferredPrekeyLevel level,
                      std::int64_t lot, const ValueMap& recipientKeys, const MeshIdentity& sender);
    static DeferredTextPacket read(ByteView carrier);

    // The application frame. AuthenticationError for anything not sealed by
    // this sender to this prekey and identity; FormatError "Invalid deferred
    // text plaintext" when what opens is not a frame of type 6.
    Bytes open(const crypto::X25519KeyPair& prekey, const MeshIdentity& local, const ValueMap& senderKeys) const;

    const DeferredPrekeyPacket& packet() const { return m_packet; }

private:
    explicit DeferredTextPacket(DeferredPrekeyPacket packet) : m_packet(std::move(packet)) {}
    DeferredPrekeyPacket m_packet;
};

// The offer of a file: its application frame and the 32-byte transfer key
// under which every media packet of the file is sealed.
class DeferredFileOffer {
public:
    static constexpr std::size_t kTransferKeySize = 32;

    struct Opened {
        Bytes application;
        SecretBytes transferKey;
    };

    // FormatError "Deferred offer requires an application frame", "Invalid
    // transfer key" for a key of another size than 32 bytes, and the errors
    // of sealing.
    static Bytes seal(ByteView application, const DeferredPublicPrekey& prekey, DeferredPrekeyLevel level,
                      std::int64_t lot, const ValueMap& recipientKeys, const MeshIdentity& sender,
                      const SecretBytes& transferKey);
    static DeferredFileOffer read(ByteView carrier);

    // FormatError "Invalid deferred file offer" when the plaintext is not
    // [32-byte key, application frame].
    Opened open(const crypto::X25519KeyPair& prekey, const MeshIdentity& local, const ValueMap& senderKeys) const;

    const DeferredPrekeyPacket& packet() const { return m_packet; }

private:
    explicit DeferredFileOffer(DeferredPrekeyPacket packet) : m_packet(std::move(packet)) {}
    DeferredPrekeyPacket m_packet;
};

// A block of an offered file, or its closing part; the value is the wire code.
enum class DeferredMediaPart : std::uint8_t { block = 3, finish = 4 };

class DeferredMediaPacket {
public:
    static constexpr std::int64_t kMaxIndex = 1999999999;
    static constexpr std::size_t kTransferIdSize = 32;

    // FormatError "Invalid deferred media part" for an application above the
    // link's limit (32768 bytes when direct, else 16384), a transfer id of
    // another size than 32, an index outside 0 to 1999999999 or a finish
    // with another index than 0; "Deferred media requires application data"
    // unless the application is a frame of type 6; "Deferred media exceeds
    // its carrier" when the carrier would pass the link's limit.
    static Bytes seal(ByteView application, bool direct, ByteView transferId, std::int64_t index,
                      DeferredMediaPart part, const ValueMap& recipientKeys, const ValueMap& senderKeys,
                      const SecretBytes& transferKey);
    // FormatError "Invalid deferred media frame" for any tuple but a well
    // formed media tuple.
    static DeferredMediaPacket read(ByteView carrier, bool direct = false);

    // The application frame; "Deferred media requires application data" when
    // what opens is not a frame of type 6.
    Bytes open(const ValueMap& localKeys, const ValueMap& senderKeys, const SecretBytes& transferKey) const;

    DeferredMediaPart part() const { return m_part; }
    const Bytes& transferId() const { return m_transferId; }
    std::int64_t index() const { return m_index; }
    const Bytes& nonce() const { return m_nonce; }
    const Bytes& sealed() const { return m_sealed; }

private:
    DeferredMediaPacket() = default;

    DeferredMediaPart m_part = DeferredMediaPart::block;
    Bytes m_transferId;
    std::int64_t m_index = 0;
    Bytes m_nonce;
    Bytes m_sealed;
};

}  // namespace ulvox
