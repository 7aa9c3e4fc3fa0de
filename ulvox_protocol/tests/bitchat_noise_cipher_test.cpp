/*
 * Checks a ChaCha20-Poly1305 cipher in its two modes. The framed one writes a four-byte counter
 * before each message and accepts messages out of order within a replay window; the unframed one
 * takes the nonce from its own counter. The rule behind many of these tests is that a nonce is
 * spent only once a message has passed its checks, so a forged or refused message does not block
 * the genuine one. Retirement and running out of nonces, in contrast, close a cipher for good.
 */
#include "ulvox_protocol/bitchat/bitchat_noise_cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {

// Declared outside the unnamed namespace, since inside it this would be a different type from the
// one a header can name.
struct BitchatNoiseCipherTestAccess {
    // Moves the counter directly, because reaching the last nonce by encrypting would take more
    // than four billion messages.
    static void setCounter(BitchatNoiseCipher& cipher, std::uint64_t counter) { cipher.m_counter = counter; }
};

namespace {

using test::expectError;

// Shared by the ciphers and by framedAt, so that bytes built by hand open in a real cipher.
const Bytes kKey(32, 0x5c);

// A sending and a receiving cipher over one key, with a liveness switch the
// test can turn off.
struct CipherPair {
    bool live = true;
    // Both callbacks hold a pointer to this struct, so a pair must not be copied or moved. The two
    // ciphers share the switch and the key, but each has its own counter and state.
    BitchatNoiseCipher send{kKey, [this] { return live; }};
    BitchatNoiseCipher receive{kKey, [this] { return live; }};
};

// The framed ciphertext of `plaintext` under nonce `nonce`, written by a
// cipher whose counter is moved there by encrypting throwaway messages.
Bytes framedAt(std::uint64_t nonce, ByteView plaintext) {
    // Seals the text directly under the given nonce, without a cipher object, so messages can be
    // made in any order and a nonce can be used twice.
    Bytes out(4);
    // The prefix is big-endian: nonce 1 gives 00 00 00 01. Only the low 32 bits fit.
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(nonce >> (8 * (3 - i)));
    std::array<std::uint8_t, 12> aeadNonce{};
    // The AEAD nonce is four zero bytes and then the number as 64-bit little-endian: nonce 1 puts
    // 01 at offset 4.
    for (std::size_t i = 0; i < 8; ++i) aeadNonce[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    const Bytes sealed = crypto::chachaEncrypt(kKey, aeadNonce, plaintext, {});
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

TEST(BitchatNoiseCipher, FramedEncryptionPutsTheCounterInFront) {
    CipherPair pair;
    const Bytes first = pair.send.encrypt(Bytes{1, 2, 3});
    // Four bytes of counter, three of text and a 16-byte tag.
    ASSERT_EQ(first.size(), 23u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(first, framedAt(0, Bytes{1, 2, 3}));
    const Bytes second = pair.send.encrypt(Bytes{1, 2, 3});
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 4), (Bytes{0, 0, 0, 1}));
    // The second message is opened first, and the earlier one must still pass.
    EXPECT_EQ(pair.receive.decrypt(second), (Bytes{1, 2, 3}));
    EXPECT_EQ(pair.receive.decrypt(first), (Bytes{1, 2, 3}));
}

TEST(BitchatNoiseCipher, UnframedCipherIsTheHandshakeCipherState) {
    BitchatNoiseCipher send(
        kKey, [] { return true; }, false);
    BitchatNoiseCipher receive(
        kKey, [] { return true; }, false);
    const Bytes aad = toBytes("hash");
    const Bytes ciphertext = send.encrypt(toBytes("abc"), aad);
    // Three bytes of text and the tag. There is no prefix, so both sides have to count in step.
    ASSERT_EQ(ciphertext.size(), 19u);
    std::array<std::uint8_t, 12> zero{};
    EXPECT_EQ(ciphertext, crypto::chachaEncrypt(kKey, zero, toBytes("abc"), aad));
    EXPECT_EQ(receive.decrypt(ciphertext, aad), toBytes("abc"));
    EXPECT_EQ(receive.counter(), 1u);
    // The refusal is about the mode and not about the bytes: an unframed cipher takes no private
    // files in either direction.
    expectError<StateError>([&] { (void)receive.decryptWithPrivateFile(ciphertext, {}, [] {}); },
                            "Private files require a transport cipher");
    expectError<StateError>([&] { (void)send.encryptPrivateFile(Bytes(3)); },
                            "Private files require a transport cipher");
    // 15 bytes can't hold a tag. At the other end, 65536 is one more than a 16-bit length can
    // express.
    expectError<FormatError>([&] { (void)receive.decrypt(Bytes(15)); }, "Invalid Bitchat ciphertext");
    expectError<FormatError>([&] { (void)receive.decrypt(Bytes(65536)); }, "Invalid Bitchat ciphertext");
}

TEST(BitchatNoiseCipher, KeyOfAnotherLengthIsRefused) {
    expectError<FormatError>([] { BitchatNoiseCipher cipher(Bytes(31), [] { return true; }); },
                             "Invalid Bitchat cipher key");
}

// The replay window, as a table of nonces received in order and whether each
// is accepted.
TEST(BitchatNoiseCipher, ReplayWindowAcceptsOutOfOrderOnce) {
    struct Step {
        std::uint64_t nonce;
        bool accepted;
    };
    // A nonce passes if it is at most 1023 behind the highest one and has not been seen. With 2000
    // as the highest, 977 is 1023 behind and passes, while 976 is 1024 behind and fails. The last
    // row moves by more than 64 places and must still remember 0 and 1 as well as leave the unseen
    // 5 open.
    const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
        {"5 3 4 3", {{5, true}, {3, true}, {4, true}, {3, false}}},
        {"1029 after 5", {{5, true}, {1029, true}, {5, false}, {6, true}, {1029, false}}},
        {"window edge", {{2000, true}, {977, true}, {976, false}, {2000, false}}},
        {"jump beyond window", {{0, true}, {5000, true}, {0, false}, {3977, true}, {3976, false}}},
        {"shift across words",
         {{0, true}, {1, true}, {70, true}, {1, false}, {0, false}, {69, true}, {5, true}, {5, false}, {70, false}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        // A new receiver for each row, since the window would otherwise carry over.
        CipherPair pair;
        for (const auto& step : steps) {
            const Bytes text = toBytes("n" + std::to_string(step.nonce));
            if (step.accepted) {
                EXPECT_EQ(pair.receive.decrypt(framedAt(step.nonce, text)), text) << step.nonce;
            } else {
                // The message is sealed correctly, so the nonce alone is the reason for the
                // refusal.
                expectError<FormatError>([&] { (void)pair.receive.decrypt(framedAt(step.nonce, text)); },
                                         "Bitchat Noise replay");
            }
        }
    }
}

TEST(BitchatNoiseCipher, TamperedTagConsumesNothing) {
    CipherPair pair;
    const Bytes good = framedAt(7, toBytes("payload"));
    Bytes forged = good;
    // The last byte belongs to the tag, so the text and the nonce in front are unchanged.
    forged.back() ^= 1;
    expectError<AuthenticationError>([&] { (void)pair.receive.decrypt(forged); }, AuthenticationError::kMessage);
    EXPECT_FALSE(pair.receive.highestReceived());
    EXPECT_EQ(pair.receive.counter(), 0u);
    EXPECT_FALSE(pair.receive.closed());
    // The genuine message has the same nonce 7 as the forged one. Had the forgery marked it as
    // seen, this would fail as a replay.
    EXPECT_EQ(pair.receive.decrypt(good), toBytes("payload"));
    EXPECT_EQ(pair.receive.highestReceived(), 7u);
    // Wrong associated data is a forgery as well.
    expectError<AuthenticationError>([&] { (void)pair.receive.decrypt(framedAt(8, toBytes("x")), toBytes("aad")); },
                                     AuthenticationError::kMessage);
    // Nonce 8 is still free after the failed attempt with other associated data.
    EXPECT_EQ(pair.receive.decrypt(framedAt(8, toBytes("x"))), toBytes("x"));
}

TEST(BitchatNoiseCipher, SizeLimits) {
    CipherPair pair;
    // The least framed message has 4 + 16 = 20 bytes, so 19 is one too few.
    expectError<FormatError>([&] { (void)pair.receive.decrypt(Bytes(19)); }, "Invalid Bitchat ciphertext");
    expectError<FormatError>([&] { (void)pair.receive.decrypt(Bytes(65540)); }, "Invalid Bitchat ciphertext");
    // One byte more than the largest private file gives: 4 + 1 + 1179707 + 16 = 1179728.
    expectError<FormatError>([&] { (void)pair.receive.decryptWithPrivateFile(Bytes(1179729), {}, [] {}); },
                             "Invalid Bitchat ciphertext");
    // A text that is too large is the sender's own mistake and raises another type of error than
    // bad input on the receiving side. The counter does not move.
    expectError<ArgumentError>([&] { (void)pair.send.encrypt(Bytes(65520)); }, "Bitchat Noise plaintext too large");
    EXPECT_EQ(pair.send.counter(), 0u);
    // The largest ordinary plaintext gives the largest ordinary ciphertext.
    const Bytes largest = pair.send.encrypt(Bytes(65519, 0x41));
    // 65519 + 4 + 16 bytes, one below the size refused above.
    EXPECT_EQ(largest.size(), 65539u);
    EXPECT_EQ(pair.receive.decrypt(largest), Bytes(65519, 0x41));
    // The smallest framed ciphertext is an empty plaintext.
    EXPECT_TRUE(pair.receive.decrypt(pair.send.encrypt({})).empty());
}

TEST(BitchatNoiseCipher, PrivateFilesPassOnlyAsFiles) {
    CipherPair pair;
    // A 1 MiB file packet travels as a private file.
    const Bytes file(1 << 20, 0x33);
    const Bytes sealed = pair.send.encryptPrivateFile(file);
    // Besides the counter and the tag there is one extra byte in front of the file, the 0x20
    // checked below.
    ASSERT_EQ(sealed.size(), 4 + 1 + file.size() + 16);
    // The ordinary call refuses this size, and the nonce stays free, so the same bytes open in the
    // next call.
    expectError<FormatError>([&] { (void)pair.receive.decrypt(sealed); }, "Invalid Bitchat ciphertext");
    const Bytes opened = pair.receive.decryptWithPrivateFile(sealed, {}, [] {});
    ASSERT_EQ(opened.size(), file.size() + 1);
    EXPECT_EQ(opened[0], 0x20);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), opened.begin() + 1));

    // An oversized ciphertext whose plaintext is not a file is refused and
    // its nonce is not spent.
    const Bytes notFile = framedAt(40, Bytes(70000 - 20, 0x01));
    ASSERT_EQ(notFile.size(), 70000u);
    expectError<FormatError>([&] { (void)pair.receive.decryptWithPrivateFile(notFile, {}, [] {}); },
                             "Oversized Bitchat non-file payload");
    const Bytes emptyFileAt40 = framedAt(40, Bytes{0x20});
    // Nonce 40 is still free. The marker byte alone counts as a file with no content.
    EXPECT_EQ(pair.receive.decryptWithPrivateFile(emptyFileAt40, {}, [] {}), Bytes{0x20});

    expectError<FormatError>([&] { (void)pair.send.encryptPrivateFile(Bytes(1179708)); },
                             "Bitchat private file too large");
    EXPECT_EQ(pair.send.encryptPrivateFile(Bytes(1179707)).size(), 1179728u);
}

TEST(BitchatNoiseCipher, OriginChecksGuardTheCommit) {
    CipherPair pair;
    const Bytes message = framedAt(3, toBytes("hello"));
    // The check's own text "gone" is replaced by a fixed message. The nonce is not recorded, which
    // is why the same message can be opened again below.
    expectError<StateError>([&] { (void)pair.receive.decrypt(message, {}, [] { throw StateError("gone"); }); },
                            "Bitchat original ingress retired");
    EXPECT_FALSE(pair.receive.highestReceived());
    EXPECT_FALSE(pair.receive.closed());

    // The private-file check is asked only for files: first because of the
    // size, or after the body because the plaintext begins 0x20.
    int fileChecks = 0;
    const BitchatNoiseOriginCheck refuseFiles = [&fileChecks] {
        ++fileChecks;
        throw StateError("no files");
    };
    // The text begins with "h", so the file check is not asked, even in the call that permits
    // files.
    EXPECT_EQ(pair.receive.decryptWithPrivateFile(message, {}, refuseFiles), toBytes("hello"));
    EXPECT_EQ(fileChecks, 0);
    const Bytes smallFile = framedAt(4, Bytes{0x20, 9});
    expectError<StateError>([&] { (void)pair.receive.decryptWithPrivateFile(smallFile, {}, refuseFiles); },
                            "Bitchat original private file retired");
    // Asked once, after decryption, because this message is too small to be known as a file by its
    // size.
    EXPECT_EQ(fileChecks, 1);
    // The refused file leaves 3 as the highest nonce, so nonce 4 is accepted in the next call.
    EXPECT_EQ(pair.receive.highestReceived(), 3u);
    EXPECT_EQ(pair.receive.decryptWithPrivateFile(smallFile, {}, [] {}), (Bytes{0x20, 9}));
}

TEST(BitchatNoiseCipher, NotLiveSessionRetiresTheCipher) {
    CipherPair pair;
    const Bytes message = pair.send.encrypt(toBytes("x"));
    pair.live = false;
    // The call that finds the session gone reports "retired" and closes the cipher; later calls
    // get "unavailable".
    expectError<StateError>([&] { (void)pair.receive.decrypt(message); }, "Bitchat cipher retired");
    EXPECT_TRUE(pair.receive.closed());
    expectError<StateError>([&] { (void)pair.receive.decrypt(message); }, "Bitchat cipher unavailable");
    // The sender was not touched by the receiver's closing. It notices the switch at its own next
    // use.
    expectError<StateError>([&] { (void)pair.send.encrypt(toBytes("x")); }, "Bitchat cipher retired");
    expectError<StateError>([&] { (void)pair.send.encrypt(toBytes("x")); }, "Bitchat cipher unavailable");

    // A liveness test that throws counts as not live.
    BitchatNoiseCipher throwing(kKey, []() -> bool { throw std::runtime_error("owner gone"); });
    expectError<StateError>([&] { (void)throwing.encrypt({}); }, "Bitchat cipher retired");
}

TEST(BitchatNoiseCipher, ReentrantCallIsRefused) {
    BitchatNoiseCipher* self = nullptr;
    std::optional<std::string> inner;
    BitchatNoiseCipher cipher(kKey, [&] {
        if (self != nullptr && !inner) {
            // The nested call runs while the outer one is still asking for liveness. "none" would
            // mean that it was let through.
            inner = test::errorOf<StateError>([&] { (void)self->encrypt({}); }).value_or("none");
        }
        return true;
    });
    self = &cipher;
    (void)cipher.encrypt(toBytes("a"));
    EXPECT_EQ(inner, "Bitchat cipher unavailable");
    // Only the outer message has used a nonce.
    EXPECT_EQ(cipher.counter(), 1u);
}

TEST(BitchatNoiseCipher, NonceExhaustionClosesTheCipher) {
    CipherPair pair;
    BitchatNoiseCipherTestAccess::setCounter(pair.send, BitchatNoiseCipher::kMaxNonce);
    const Bytes last = pair.send.encrypt(toBytes("last"));
    // The highest usable nonce is 0xfffffffe; 0xffffffff is not sent.
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 4), (Bytes{0xff, 0xff, 0xff, 0xfe}));
    EXPECT_EQ(pair.receive.decrypt(last), toBytes("last"));
    // The failed attempt is what closes the sender, so the second one gets the general message for
    // a closed cipher.
    expectError<StateError>([&] { (void)pair.send.encrypt(toBytes("one more")); }, "Bitchat Noise nonce exhausted");
    EXPECT_TRUE(pair.send.closed());
    expectError<StateError>([&] { (void)pair.send.encrypt(toBytes("one more")); }, "Bitchat cipher unavailable");

    // A framed receiver still refuses the top nonce a second time.
    expectError<FormatError>([&] { (void)pair.receive.decrypt(last); }, "Bitchat Noise replay");

    // An unframed receiver past the last nonce closes as well.
    BitchatNoiseCipher send(
        kKey, [] { return true; }, false);
    BitchatNoiseCipher receive(
        kKey, [] { return true; }, false);
    // Without a prefix the receiver relies on its own counter, which now stands past the end. The
    // message itself is sealed under nonce 0, so the error shows that the counter is checked
    // before the tag.
    BitchatNoiseCipherTestAccess::setCounter(receive, BitchatNoiseCipher::kMaxNonce + 1);
    expectError<StateError>([&] { (void)receive.decrypt(send.encrypt(toBytes("x"))); },
                            "Bitchat Noise nonce exhausted");
    EXPECT_TRUE(receive.closed());
}

}  // namespace
}  // namespace ulvox::bitchat
