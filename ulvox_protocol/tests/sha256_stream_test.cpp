// The incremental SHA-256: any split of the input gives the one-shot digest.
#include "ulvox_protocol/crypto.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/encoding.h"

namespace ulvox {
namespace {

TEST(Sha256Stream, AnySplitGivesTheOneShotDigest) {
    Bytes input(100'000);
    for (std::size_t index = 0; index < input.size(); ++index) input[index] = static_cast<std::uint8_t>(index * 7);
    for (const std::size_t piece : {1u, 63u, 64u, 65u, 16384u, 100'000u}) {
        crypto::Sha256Stream stream;
        for (std::size_t start = 0; start < input.size(); start += piece) {
            stream.update(ByteView(input).subspan(start, std::min(piece, input.size() - start)));
        }
        EXPECT_EQ(stream.finish(), crypto::sha256(input)) << piece;
    }
}

TEST(Sha256Stream, KnownDigests) {
    // FIPS 180-2, appendix B.1 ("abc"), and the digest of empty input.
    crypto::Sha256Stream abc;
    abc.update(asBytes("a"));
    abc.update(asBytes("bc"));
    EXPECT_EQ(hexEncode(abc.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    crypto::Sha256Stream empty;
    empty.update({});
    EXPECT_EQ(hexEncode(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ulvox
