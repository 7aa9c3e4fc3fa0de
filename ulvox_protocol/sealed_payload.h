// Sealing for one recipient key (ephemeral X25519, HKDF-SHA256 and
// ChaCha20-Poly1305 bound to a caller context) and the signed sealed payload
// that also authenticates the sender's identity, addressee and alias.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;

class SealedPayload {
public:
    static constexpr std::size_t kMaxPrivateBytes = 16384;
    static constexpr std::size_t kMaxGroupBytes = 8164;

    // Each variant seals for the "recipient" key of a public-key map and
    // returns the sealed map {"key", "data"}.
    static ValueMap sealBytes(const ValueMap& recipientKeys, ByteView plaintext, std::string_view context);
    static ValueMap seal(const ValueMap& recipientKeys, std::string_view plaintext, std::string_view context);
    static ValueMap sealGroupMedia(const ValueMap& recipientKeys, ByteView plaintext, std::string_view context);
    static ValueMap sealRoomKey(const ValueMap& recipientKeys, ByteView plaintext, std::string_view context);

    static Bytes openBytes(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context);
    static std::string open(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context);
    static Bytes openGroupMedia(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context);
    static Bytes openRoomKey(const MeshIdentity& identity, const ValueMap& sealed, std::string_view context);

private:
    static ValueMap sealWith(std::string_view label, std::size_t limit, const ValueMap& recipientKeys,
                             ByteView plaintext, std::string_view context);
    static Bytes openWith(std::string_view label, std::size_t limit, const MeshIdentity& identity,
                          const ValueMap& sealed, std::string_view context);
};

// A sender as the receiver's contact book knows it.
template <typename Contact>
struct KnownSender {
    Contact contact;
    ValueMap publicKeys;
};

class SignedSealedPayload {
public:
    SignedSealedPayload(std::string sealingContext, std::string signatureLabel);

    // Private packets between contacts.
    static SignedSealedPayload privatePackets();
    // Packets carried inside a tunnel, bound to the tunnel's binding text.
    static SignedSealedPayload tunnel(std::string_view binding);

    const std::string& sealingContext() const { return m_sealingContext; }
    const std::string& signatureLabel() const { return m_signatureLabel; }

    ValueMap seal(const MeshIdentity& sender, ByteView payload, std::string_view addresseeId,
                  const ValueMap& addresseeKeys, const ValueMap& senderProfile, std::string_view discoveryAlias) const;
    // The sealed map as a frame of type signedSealed.
    Bytes sealFrame(const MeshIdentity& sender, ByteView payload, std::string_view addresseeId,
                    const ValueMap& addresseeKeys, const ValueMap& senderProfile,
                    std::string_view discoveryAlias) const;

    using DiscoveryCheck = std::function<bool(const Value& discovery)>;
    template <typename Contact>
    using SenderLookup = std::function<std::optional<KnownSender<Contact>>(const std::string& senderId)>;

    // Opens, then checks that the sender is the known contact with the same
    // keys, that the packet names this receiver, that the alias is accepted and
    // that the signature holds. Returns the payload and the contact.
    template <typename Contact>
    std::pair<Bytes, Contact> open(const DiscoveryCheck& discoveryCheck, const SenderLookup<Contact>& lookup,
                                   const MeshIdentity& receiver, std::string_view receiverId,
                                   const ValueMap& sealed) const {
        std::optional<Contact> found;
        auto keys = [&](const std::string& senderId) -> std::optional<ValueMap> {
            auto known = lookup(senderId);
            if (!known) return std::nullopt;
            found.emplace(std::move(known->contact));
            return std::move(known->publicKeys);
        };
        Bytes payload = openChecked(discoveryCheck, keys, receiver, receiverId, sealed);
        return {std::move(payload), std::move(*found)};
    }

    // Parses a frame of type signedSealed and opens it, accepting only the
    // expected discovery alias.
    template <typename Contact>
    std::pair<Bytes, Contact> openFrame(const SenderLookup<Contact>& lookup, const MeshIdentity& receiver,
                                        ByteView frame, std::string_view receiverId,
                                        std::string_view expectedDiscovery) const {
        const ValueMap sealed = sealedMapOfFrame(frame);
        const std::string expected(expectedDiscovery);
        DiscoveryCheck check = [expected](const Value& discovery) {
            const auto* text = discovery.text();
            return text != nullptr && *text == expected;
        };
        return open<Contact>(check, lookup, receiver, receiverId, sealed);
    }

private:
    using KeyLookup = std::function<std::optional<ValueMap>(const std::string& senderId)>;
    Bytes openChecked(const DiscoveryCheck& discoveryCheck, const KeyLookup& lookup, const MeshIdentity& receiver,
                      std::string_view receiverId, const ValueMap& sealed) const;
    static ValueMap sealedMapOfFrame(ByteView frame);

    std::string m_sealingContext;
    std::string m_signatureLabel;
};

}  // namespace ulvox
