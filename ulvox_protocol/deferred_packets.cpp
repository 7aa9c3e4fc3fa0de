/*
 * Seals application frames into carriers for a contact and opens them again. Texts and offers get
 * a one-off key from an ephemeral X25519 pair and one of the contact's prekeys; media parts get
 * theirs from the transfer key that the offer delivered, so the offer has to be opened first.
 * Reading and opening are separate steps: read checks the shape and fills the fields without a
 * key, the caller uses them to find the key, and open decrypts. Both sides build the context bytes
 * through the same helpers, because a difference of one byte makes decryption fail.
 */
#include "ulvox_protocol/deferred_packets.h"

#include <string_view>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {
namespace {

// The two labels go into key derivation and keep prekey packet keys and media keys apart. Changing
// one makes packets sealed under the old label impossible to open.
constexpr std::string_view kSealedLabel = "ulvox/private/deferred-prekeys/sealed/v1";
constexpr std::string_view kMediaLabel = "ulvox/private/deferred-prekeys/media/v1";
// These codes sit in the second slot of the tuple, where media packets carry 3 or 4, so a carrier
// of one kind is refused by the reader of another.
constexpr std::int64_t kTextOperation = 1;
constexpr std::int64_t kOfferOperation = 2;
constexpr std::size_t kKeySize = 32;
// An empty application frame (its 8-byte header) and the tag.
constexpr std::size_t kMinSealed = BinaryCodec::kHeaderSize + crypto::kTagSize;

// Overwrites a plaintext copy when it goes out of scope, whatever the path.
class WipeOnExit {
public:
    // Keeps a reference, so declare the guard after the buffer: locals are destroyed in reverse
    // order, and the wipe has to run while the buffer still exists.
    explicit WipeOnExit(Bytes& bytes) : m_bytes(bytes) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipeMemory(m_bytes); }

private:
    Bytes& m_bytes;
};

// The same for every byte string of a decoded or encoded offer.
class WipeItemsOnExit {
public:
    explicit WipeItemsOnExit(ValueList& items) : m_items(items) {}
    WipeItemsOnExit(const WipeItemsOnExit&) = delete;
    WipeItemsOnExit& operator=(const WipeItemsOnExit&) = delete;
    // Reaches the top-level byte strings of the list; a nested list is not entered. That is enough
    // for an offer, which is a flat pair of key and application.
    ~WipeItemsOnExit() {
        for (auto& item : m_items) {
            if (auto* bytes = item.bytes()) wipeMemory(*bytes);
        }
    }

private:
    ValueList& m_items;
};

// A parse error becomes false, so that callers can clean up and throw their own message.
// Exceptions that are not an Error still pass through.
bool isApplicationFrame(ByteView bytes) {
    try {
        return BinaryCodec::parse(bytes).type == static_cast<int>(BinaryFrameType::applicationFrame);
    } catch (const Error&) {
        return false;
    }
}

// Both bounds are inclusive, and a value of another kind gives false instead of an error.
bool isIntegerIn(const Value& value, std::int64_t low, std::int64_t high) {
    const auto* integer = value.integer();
    return integer != nullptr && *integer >= low && *integer <= high;
}

bool isBytesOf(const Value& value, std::size_t size) {
    const auto* bytes = value.bytes();
    return bytes != nullptr && bytes->size() == size;
}

bool isBytesOfAtLeast(const Value& value, std::size_t size) {
    const auto* bytes = value.bytes();
    return bytes != nullptr && bytes->size() >= size;
}

Bytes fresh(std::size_t size) { return crypto::randomBytes(size); }

// The key of a prekey packet: X25519 of one side's pair and the other
// side's public key, bound to the packet's context.
SecretBytes prekeyPacketKey(ByteView ownPrivateKey, ByteView otherPublicKey, ByteView context) {
    // Both sides reach the same secret from opposite halves: the sender passes the ephemeral
    // private key and the prekey's public key, the recipient the prekey's private key and the
    // ephemeral public key.
    const SecretBytes shared = crypto::x25519(ownPrivateKey, otherPublicKey);
    // A low-order public key yields zero whatever the private key is, so the result would be a
    // secret known to everybody.
    if (crypto::isAllZero(shared.view())) throw FormatError("Invalid deferred shared secret");
    return crypto::hkdfSha256(shared.view(), context, asBytes(kSealedLabel), kKeySize);
}

// These six fields travel in clear and also open the context. Their order is the wire order that
// read relies on, so change both together.
ValueList prekeyPacketHeader(std::int64_t operation, DeferredPrekeyLevel level, std::int64_t lot,
                             std::int64_t prekeyId, const Bytes& ephemeralKey) {
    return ValueList{
        DeferredPrekeys::kTupleVersion, operation, static_cast<std::int64_t>(level), lot, prekeyId, ephemeralKey};
}

// Takes the header by value, so the caller's tuple does not grow by the three fields added here.
// Those are not sent: the recipient supplies them from its own keys and the sender's. Sender comes
// before recipient, so a packet sent the other way has a different context.
Bytes prekeyPacketContext(ValueList header, const Bytes& senderFingerprint, const Bytes& recipientFingerprint,
                          const Bytes& prekeyPublicKey) {
    header.emplace_back(senderFingerprint);
    header.emplace_back(recipientFingerprint);
    header.emplace_back(prekeyPublicKey);
    return CanonicalCbor::encode(header);
}

// The index and the part are in the context, which is also an input of the key. Blocks 0 and 1 of
// one transfer therefore have different keys, and neither opens in the other's place.
Bytes mediaContext(DeferredMediaPart part, ByteView transferId, std::int64_t index, const Bytes& senderFingerprint,
                   const Bytes& recipientFingerprint) {
    return CanonicalCbor::encode(ValueList{DeferredPrekeys::kTupleVersion, static_cast<std::int64_t>(part),
                                           Bytes(transferId.begin(), transferId.end()), index, senderFingerprint,
                                           recipientFingerprint});
}

SecretBytes mediaKey(const SecretBytes& transferKey, ByteView context) {
    return crypto::hkdfSha256(transferKey.view(), context, asBytes(kMediaLabel), kKeySize);
}

std::size_t mediaLimit(bool direct) {
    return direct ? DeferredPrekeys::kDirectCarrierLimit : DeferredPrekeys::kCarrierLimit;
}

}  // namespace

Bytes DeferredPrekeyPacket::seal(ByteView plaintext, const DeferredPublicPrekey& prekey, DeferredPrekeyLevel level,
                                 std::int64_t lot, std::int64_t operation, const ValueMap& recipientKeys,
                                 const MeshIdentity& sender) {
    // The plaintext bound is a first filter and does not promise a fit. A plaintext of 16384 bytes
    // passes here, but its 16-byte tag alone takes it past the 16384-byte carrier, so the check at
    // the end throws.
    if (lot < 1 || lot > DeferredPrekeyBundle::kMaxNumber || plaintext.size() > kMaxPlaintext) {
        throw FormatError("Invalid deferred reservation");
    }
    const Bytes senderFingerprint = DeferredPrekeys::fingerprint(sender.publicKeys());
    const Bytes recipientFingerprint = DeferredPrekeys::fingerprint(recipientKeys);
    // A new pair for each packet gives each its own key. The private half does not leave this
    // function, so the sender cannot derive the key again from the carrier.
    const auto ephemeral = crypto::X25519KeyPair::generate();

    ValueList tuple = prekeyPacketHeader(operation, level, lot, prekey.id(), ephemeral.publicKey);
    // Built before the nonce and the ciphertext are appended, since the context covers the six
    // header fields and not those two.
    const Bytes context = prekeyPacketContext(tuple, senderFingerprint, recipientFingerprint, prekey.publicKey());
    const SecretBytes key = prekeyPacketKey(ephemeral.privateKey.view(), prekey.publicKey(), context);
    Bytes nonce = fresh(crypto::kNonceSize);
    Bytes sealed = crypto::chachaEncrypt(key.view(), nonce, plaintext, context);
    tuple.emplace_back(std::move(nonce));
    tuple.emplace_back(std::move(sealed));

    Bytes carrier = DeferredPrekeys::frame(tuple);
    if (carrier.size() > DeferredPrekeys::kCarrierLimit) throw FormatError("Deferred packet exceeds its carrier");
    return carrier;
}

DeferredPrekeyPacket DeferredPrekeyPacket::read(ByteView carrier, std::int64_t expectedOperation) {
    const ValueList tuple = DeferredPrekeys::read(carrier);
    // The size test comes first because the later terms index the tuple. The sealed part needs at
    // least 24 bytes, 8 for an empty frame's header and 16 for the tag.
    const bool valid = tuple.size() == DeferredPrekeys::kPrekeyPacketTupleSize &&
                       DeferredPrekeys::isInteger(tuple[0], DeferredPrekeys::kTupleVersion) &&
                       DeferredPrekeys::isInteger(tuple[1], expectedOperation) && isIntegerIn(tuple[2], 0, 1) &&
                       isIntegerIn(tuple[3], 1, DeferredPrekeyBundle::kMaxNumber) &&
                       isIntegerIn(tuple[4], 1, DeferredPublicPrekey::kMaxId) && isBytesOf(tuple[5], kKeySize) &&
                       isBytesOf(tuple[6], crypto::kNonceSize) && isBytesOfAtLeast(tuple[7], kMinSealed);
    if (!valid) throw FormatError("Invalid deferred prekey frame");

    DeferredPrekeyPacket packet;
    packet.m_operation = expectedOperation;
    // The range check above limits the level to 0 or 1 before the cast.
    packet.m_level = static_cast<DeferredPrekeyLevel>(*tuple[2].integer());
    packet.m_lot = *tuple[3].integer();
    packet.m_prekeyId = *tuple[4].integer();
    packet.m_ephemeralKey = *tuple[5].bytes();
    packet.m_nonce = *tuple[6].bytes();
    packet.m_sealed = *tuple[7].bytes();
    return packet;
}

// The caller must pass the pair that belongs to the packet's lot, level and prekey id. The context
// is rebuilt from the fields as read, with the sender's keys first as in seal, so a changed field
// or a wrong pair makes decryption fail.
Bytes DeferredPrekeyPacket::open(const crypto::X25519KeyPair& prekey, const MeshIdentity& local,
                                 const ValueMap& senderKeys) const {
    const Bytes senderFingerprint = DeferredPrekeys::fingerprint(senderKeys);
    const Bytes recipientFingerprint = DeferredPrekeys::fingerprint(local.publicKeys());
    const Bytes context =
        prekeyPacketContext(prekeyPacketHeader(m_operation, m_level, m_lot, m_prekeyId, m_ephemeralKey),
                            senderFingerprint, recipientFingerprint, prekey.publicKey);
    const SecretBytes key = prekeyPacketKey(prekey.privateKey.view(), m_ephemeralKey, context);
    return crypto::chachaDecrypt(key.view(), m_nonce, m_sealed, context);
}

Bytes DeferredTextPacket::seal(ByteView application, const DeferredPublicPrekey& prekey, DeferredPrekeyLevel level,
                               std::int64_t lot, const ValueMap& recipientKeys, const MeshIdentity& sender) {
    if (!isApplicationFrame(application)) throw FormatError("Deferred text requires an application frame");
    return DeferredPrekeyPacket::seal(application, prekey, level, lot, kTextOperation, recipientKeys, sender);
}

DeferredTextPacket DeferredTextPacket::read(ByteView carrier) {
    return DeferredTextPacket(DeferredPrekeyPacket::read(carrier, kTextOperation));
}

Bytes DeferredTextPacket::open(const crypto::X25519KeyPair& prekey, const MeshIdentity& local,
                               const ValueMap& senderKeys) const {
    Bytes application = m_packet.open(prekey, local, senderKeys);
    // Decryption says nothing about the kind of content, so the frame type is tested again here.
    // The rejected plaintext is wiped because the caller will not receive it.
    if (!isApplicationFrame(application)) {
        wipeMemory(application);
        throw FormatError("Invalid deferred text plaintext");
    }
    return application;
}

Bytes DeferredFileOffer::seal(ByteView application, const DeferredPublicPrekey& prekey, DeferredPrekeyLevel level,
                              std::int64_t lot, const ValueMap& recipientKeys, const MeshIdentity& sender,
                              const SecretBytes& transferKey) {
    if (!isApplicationFrame(application)) throw FormatError("Deferred offer requires an application frame");
    if (transferKey.size() != kTransferKeySize) throw FormatError("Invalid transfer key");
    // Built by moves only, so the one copy of the key is the one wiped.
    ValueList items;
    // Room for both items up front: a reallocation could copy the key and free the old buffer
    // without wiping it. An initializer list would copy its elements too.
    items.reserve(2);
    items.emplace_back(Bytes(transferKey.view().begin(), transferKey.view().end()));
    items.emplace_back(Bytes(application.begin(), application.end()));
    Value offer(std::move(items));
    // Guards the list inside the offer, since the items were moved there. It is declared after the
    // offer and so runs before the offer is destroyed.
    const WipeItemsOnExit wipeKeyCopy(*offer.list());
    // The encoding holds the transfer key a second time and needs its own guard. It also counts
    // against the plaintext limit: a 1000-byte application becomes 1 + 34 + 1003 = 1038 bytes.
    Bytes plaintext = CanonicalCbor::encode(offer);
    const WipeOnExit wipePlaintext(plaintext);
    return DeferredPrekeyPacket::seal(plaintext, prekey, level, lot, kOfferOperation, recipientKeys, sender);
}

DeferredFileOffer DeferredFileOffer::read(ByteView carrier) {
    return DeferredFileOffer(DeferredPrekeyPacket::read(carrier, kOfferOperation));
}

DeferredFileOffer::Opened DeferredFileOffer::open(const crypto::X25519KeyPair& prekey, const MeshIdentity& local,
                                                  const ValueMap& senderKeys) const {
    Bytes plaintext = m_packet.open(prekey, local, senderKeys);
    const WipeOnExit wipePlaintext(plaintext);
    // Throws if the plaintext is not an encoded list; the guard above still wipes the plaintext
    // then.
    ValueList offer = DeferredPrekeys::tuple(plaintext);
    const WipeItemsOnExit wipeKeyCopy(offer);
    // Another item count leaves both pointers null, so the one test below covers wrong count,
    // wrong kind and wrong size.
    const Bytes* key = offer.size() == 2 ? offer[0].bytes() : nullptr;
    const Bytes* application = offer.size() == 2 ? offer[1].bytes() : nullptr;
    if (key == nullptr || key->size() != kTransferKeySize || application == nullptr ||
        !isApplicationFrame(*application)) {
        throw FormatError("Invalid deferred file offer");
    }
    // Copies both items into the result before the guards wipe the originals on the way out.
    return Opened{*application, SecretBytes(*key)};
}

Bytes DeferredMediaPacket::seal(ByteView application, bool direct, ByteView transferId, std::int64_t index,
                                DeferredMediaPart part, const ValueMap& recipientKeys, const ValueMap& senderKeys,
                                const SecretBytes& transferKey) {
    const std::size_t limit = mediaLimit(direct);
    // Blocks are numbered from 0, while the finish part has the fixed index 0. As with texts, an
    // application at the limit passes here and fails the carrier check below.
    if (application.size() > limit || transferId.size() != kTransferIdSize || index < 0 || index > kMaxIndex ||
        (part != DeferredMediaPart::block && index != 0)) {
        throw FormatError("Invalid deferred media part");
    }
    if (!isApplicationFrame(application)) throw FormatError("Deferred media requires application data");
    const Bytes context = mediaContext(part, transferId, index, DeferredPrekeys::fingerprint(senderKeys),
                                       DeferredPrekeys::fingerprint(recipientKeys));
    const SecretBytes key = mediaKey(transferKey, context);
    // Sealing the same part of a transfer again derives the same key, so the nonce has to be new:
    // ChaCha20 under a repeated key and nonce reveals how two plaintexts differ.
    Bytes nonce = fresh(crypto::kNonceSize);
    Bytes sealed = crypto::chachaEncrypt(key.view(), nonce, application, context);
    Bytes carrier = DeferredPrekeys::frame(ValueList{DeferredPrekeys::kTupleVersion, static_cast<std::int64_t>(part),
                                                     Bytes(transferId.begin(), transferId.end()), index,
                                                     std::move(nonce), std::move(sealed)});
    if (carrier.size() > limit) throw FormatError("Deferred media exceeds its carrier");
    return carrier;
}

// The flag must match the link the carrier came over. A 20000-byte carrier is accepted as direct,
// up to 32768 bytes, and refused otherwise, above 16384.
DeferredMediaPacket DeferredMediaPacket::read(ByteView carrier, bool direct) {
    const ValueList tuple = DeferredPrekeys::read(carrier, mediaLimit(direct));
    const bool shaped = tuple.size() == DeferredPrekeys::kMediaTupleSize &&
                        DeferredPrekeys::isInteger(tuple[0], DeferredPrekeys::kTupleVersion) &&
                        isIntegerIn(tuple[1], static_cast<std::int64_t>(DeferredMediaPart::block),
                                    static_cast<std::int64_t>(DeferredMediaPart::finish)) &&
                        isBytesOf(tuple[2], kTransferIdSize) && isIntegerIn(tuple[3], 0, kMaxIndex) &&
                        isBytesOf(tuple[4], crypto::kNonceSize) && isBytesOfAtLeast(tuple[5], kMinSealed);
    if (!shaped) throw FormatError("Invalid deferred media frame");
    const auto part = static_cast<DeferredMediaPart>(*tuple[1].integer());
    // The shape test accepts any index in range for both parts. Index 5 is fine for a block but
    // refused here for a finish, the same rule as in seal.
    if (part == DeferredMediaPart::finish && *tuple[3].integer() != 0) throw FormatError("Invalid deferred media frame");

    DeferredMediaPacket packet;
    packet.m_part = part;
    packet.m_transferId = *tuple[2].bytes();
    packet.m_index = *tuple[3].integer();
    packet.m_nonce = *tuple[4].bytes();
    packet.m_sealed = *tuple[5].bytes();
    return packet;
}

// Needs just the public keys of both sides, for the fingerprints; the secret is the transfer key.
// Part, transfer id and index come from the wire and go into key and context, so altering one
// makes decryption fail.
Bytes DeferredMediaPacket::open(const ValueMap& localKeys, const ValueMap& senderKeys,
                                const SecretBytes& transferKey) const {
    const Bytes context = mediaContext(m_part, m_transferId, m_index, DeferredPrekeys::fingerprint(senderKeys),
                                       DeferredPrekeys::fingerprint(localKeys));
    const SecretBytes key = mediaKey(transferKey, context);
    Bytes application = crypto::chachaDecrypt(key.view(), m_nonce, m_sealed, context);
    if (!isApplicationFrame(application)) {
        wipeMemory(application);
        throw FormatError("Deferred media requires application data");
    }
    return application;
}

}  // namespace ulvox
