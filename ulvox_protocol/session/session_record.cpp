// Records of a secure session.
#include "ulvox_protocol/session/session_record.h"

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/noise_xx.h"

namespace ulvox {

Bytes SessionRecord::frame(ByteView ciphertext) {
    return BinaryCodec::frame(BinaryFrameType::sessionRecord, ciphertext);
}

ValueMap SessionRecord::open(NoiseCipher& cipher, ByteView payload) {
    // Decryption comes first, so the decoder sees only plaintext that authenticated; a failed
    // decrypt throws before any parsing.
    return BinaryCodec::decodeMap(cipher.decrypt(payload));
}

}  // namespace ulvox
