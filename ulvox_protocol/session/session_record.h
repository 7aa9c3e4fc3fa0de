// The records of a connected secure session: each sessionRecord frame
// carries one packed content map (session_content.h) sealed under the Noise
// cipher of its direction. The cipher's counter is the nonce, so a record
// opens only in its place in the stream: a replayed, reordered or altered
// record fails authentication.
#pragma once

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class NoiseCipher;

class SessionRecord {
public:
    // The sessionRecord frame around a ciphertext of the sending cipher.
    static Bytes frame(ByteView ciphertext);
    // The content map of a received record's payload under the receiving
    // cipher. AuthenticationError for a record that does not open at the
    // cipher's counter and FormatError "Invalid Noise ciphertext length"
    // outside 16 to 65535 bytes, after which the cipher is spent (StateError
    // "Noise cipher unavailable"); the codec's errors for a plaintext that is
    // no packed map.
    static ValueMap open(NoiseCipher& cipher, ByteView payload);
};

}  // namespace ulvox
