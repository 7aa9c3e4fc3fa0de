// Bitchat private sessions against their bounds.
//
// Framed transport: one encryption and one decryption through the window,
// against libsodium's ChaCha20-Poly1305 (IETF) sealing and opening the same
// bytes with no framing, window or checks. 255 bytes is an ordinary private
// payload; 64 KiB is above the ordinary limit, so it travels as a private
// file (the file type byte in front), as private images and voice notes do.
//
// Handshake: both sides of a whole Noise XX handshake with fresh ephemeral
// keys, against its unavoidable work run raw through libsodium: the two key
// generations (random scalar, fixed-base multiplication) and the six X25519
// agreements (ee, es, se on each side).
//
// Each benchmark runs ours and its bound alternately and prints
// ratio = bound / ours.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>

#include "bound_ratio.h"
#include "raw_x25519.h"
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_protocol/crypto.h"

namespace {

using ulvox::Bytes;
using ulvox::bitchat::BitchatNoiseCipher;
using ulvox::bitchat::BitchatNoiseSession;
using ulvox::crypto::X25519KeyPair;

void BM_FramedRoundTripAgainstLibsodium(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool asFile = size > BitchatNoiseCipher::kMaxPlaintext;
    const Bytes key(32, 0x42);
    BitchatNoiseCipher send(key, [] { return true; });
    BitchatNoiseCipher receive(key, [] { return true; });
    const Bytes message(size, 0x5a);
    // The bound seals exactly the plaintext the cipher seals.
    const std::size_t plainSize = size + (asFile ? 1 : 0);
    Bytes plain(plainSize, 0x5a);
    Bytes sealed(plainSize + crypto_aead_chacha20poly1305_ietf_ABYTES);
    Bytes opened(plainSize);
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    std::uint64_t counter = 0;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            if (asFile) {
                const Bytes framed = send.encryptPrivateFile(message);
                benchmark::DoNotOptimize(receive.decryptWithPrivateFile(framed, {}, [] {}).data());
            } else {
                const Bytes framed = send.encrypt(message);
                benchmark::DoNotOptimize(receive.decrypt(framed).data());
            }
        },
        [&] {
            ++counter;
            for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
            unsigned long long sealedLength = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealedLength, plain.data(), plain.size(), nullptr,
                                                      0, nullptr, nonce, key.data());
            unsigned long long openedLength = 0;
            if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &openedLength, nullptr, sealed.data(),
                                                          sealedLength, nullptr, 0, nonce, key.data()) != 0) {
                state.SkipWithError("libsodium refused its own ciphertext");
            }
            benchmark::DoNotOptimize(opened.data());
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_FramedRoundTripAgainstLibsodium)->Arg(255)->Arg(65536);

void BM_HandshakeAgainstSixAgreementsAndTwoKeyGenerations(benchmark::State& state) {
    const auto initiatorStatic = std::make_shared<const X25519KeyPair>(X25519KeyPair::generate());
    const auto responderStatic = std::make_shared<const X25519KeyPair>(X25519KeyPair::generate());
    // Two key generations and six agreements.
    ulvox::bench::RawX25519 raw;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            auto initiatorEphemeral = std::make_shared<const X25519KeyPair>(X25519KeyPair::generate());
            auto responderEphemeral = std::make_shared<const X25519KeyPair>(X25519KeyPair::generate());
            BitchatNoiseSession initiator([] { return true; }, initiatorEphemeral, true, initiatorStatic);
            BitchatNoiseSession responder([] { return true; }, responderEphemeral, false, responderStatic);
            responder.readMessage(initiator.writeMessage());
            initiator.readMessage(responder.writeMessage());
            responder.readMessage(initiator.writeMessage());
            benchmark::DoNotOptimize(initiator.sendCipher());
            benchmark::DoNotOptimize(responder.sendCipher());
        },
        [&] { raw.run(2, 6, true); });
}
BENCHMARK(BM_HandshakeAgainstSixAgreementsAndTwoKeyGenerations);

}  // namespace
