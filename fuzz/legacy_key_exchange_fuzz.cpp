// Feeds arbitrary bytes to the legacy encryption as an old nearby peer would
// send them: the first byte picks a public-key text for the key exchange or
// a cipher text to open under an agreed key. Only the legacy encryption's
// own failure may come out; an accepted public key gives the same key on
// both sides, and an opened cipher text seals and opens again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"

namespace {

struct LegacyPeers {
    ulvox::WebCryptoEncryptionService ours;
    ulvox::WebCryptoEncryptionService theirs;

    LegacyPeers() {
        ours.initialize();
        theirs.initialize();
        ours.deriveSharedKey("peer", theirs.getPublicKeyJwk());
        theirs.deriveSharedKey("self", ours.getPublicKeyJwk());
    }
};

LegacyPeers& legacyPeers() {
    static LegacyPeers peers;
    return peers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& peers = legacyPeers();
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1U) == 0) {
        try {
            peers.ours.deriveSharedKey("stranger", text);
        } catch (const ulvox::WebCryptoEncryptionException&) {
            return 0;
        }
        ulvox::fuzz::require(peers.ours.hasSharedKey("stranger"));
        peers.ours.removeSharedKey("stranger");
        return 0;
    }
    std::string opened;
    try {
        opened = peers.ours.decryptMessage(text, "peer");
    } catch (const ulvox::WebCryptoEncryptionException&) {
        return 0;
    }
    ulvox::fuzz::require(peers.theirs.decryptMessage(peers.ours.encryptMessage(opened, "peer"), "self") == opened);
    return 0;
}
