// Bounded inflation of received payloads, and Ed25519 over the preimage.
#include <new>

#include <zlib.h>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr std::size_t kPayloadInflationRatio = 1032;
constexpr int kBitchatRawDeflateWindow = -15;

// Inflates raw DEFLATE data into exactly limit bytes. The output holds one
// byte more than declared so that a stream that would outgrow its
// declaration is caught on its first extra byte, and zlib itself refuses a
// back reference before the start of the output; both give none, as does a
// stream that ends short or is cut off.
std::optional<Bytes> inflateBitchatBounded(ByteView data, std::size_t limit) {
    z_stream stream{};
    if (inflateInit2(&stream, kBitchatRawDeflateWindow) != Z_OK) throw std::bad_alloc();
    Bytes out(limit + 1);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_STREAM_END || produced != limit) return std::nullopt;
    out.resize(limit);
    return out;
}

}  // namespace

std::optional<Bytes> BitchatPayload::tryDecode(const BitchatFrame& frame) {
    const std::size_t ceiling = BitchatLimits::payloadCeiling(frame.type());
    if (!frame.isCompressed()) {
        const ByteView plain = frame.payloadSection();
        if (plain.size() > ceiling) return std::nullopt;
        return Bytes(plain.begin(), plain.end());
    }
    const std::optional<std::size_t> declared = frame.uncompressedSize();
    const std::optional<ByteView> data = frame.compressedPayload();
    if (!declared || !data || *declared < 1 || *declared > ceiling || data->empty() ||
        data->size() > kBitchatMaxPayload || kPayloadInflationRatio * data->size() < *declared) {
        return std::nullopt;
    }
    return inflateBitchatBounded(*data, *declared);
}

BitchatFrame BitchatSigning::sign(const BitchatFrame& frame, const std::function<bool()>& purposeCurrent,
                                  const crypto::Ed25519KeyPair& keyPair) {
    const auto requireCurrent = [&purposeCurrent] {
        if (!purposeCurrent || !purposeCurrent()) throw StateError("Retired Bitchat signing purpose");
    };
    requireCurrent();
    if (!frame.canAttachSignature()) throw StateError("Bitchat frame is not signable");
    requireCurrent();
    if (keyPair.publicKey.size() != 32 || keyPair.secretKey.size() != 64) {
        throw ArgumentError("Expected a Bitchat Ed25519 key");
    }
    const Bytes signature = crypto::ed25519Sign(keyPair, frame.signaturePreimage());
    requireCurrent();
    return frame.withSignature(signature);
}

bool BitchatSigning::verify(const BitchatFrame& frame, ByteView signingPublicKey) noexcept {
    try {
        const std::optional<ByteView> signature = frame.signature();
        if (!signature || signingPublicKey.size() != 32) return false;
        return crypto::ed25519Verify(*signature, frame.signaturePreimage(), signingPublicKey);
    } catch (...) {
        return false;
    }
}

}  // namespace ulvox::bitchat
