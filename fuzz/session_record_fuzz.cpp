// Feeds arbitrary bytes to a connected secure session's readers of what
// arrives on its link: control frames, Noise records opened under the
// receiving cipher and read as content messages, and datagrams opened under
// their sequence and binding. The ciphers of both directions use fixed keys,
// so committed seeds sealed under them open.
//
// Input: the first byte picks the mode.
//   even  the rest is a frame as the link delivers it
//   odd   a datagram sealed under the peer's cipher at any sequence: a
//         session name (length byte, then its bytes), the sequence (8 bytes),
//         then the data
// Only the protocol's own errors may come out. A record opens only in its
// place in the stream and only in its direction, and its content sealed
// again opens to the same map (keys in any order); a datagram opens only
// under its own session and sequence, never past the cipher's nonce range,
// to the data sealed.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/noise_xx.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session/session_datagram.h"
#include "ulvox_protocol/session/session_hello.h"
#include "ulvox_protocol/session/session_record.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::NoiseCipher;
using ulvox::SecretBytes;
using ulvox::SessionDatagram;
using ulvox::SessionRecord;
using ulvox::ValueMap;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::refuseOnlyWithOwnErrors;
using ulvox::fuzz::require;

// The key of the peer-to-local direction, and of the other direction.
NoiseCipher recordCipher(bool otherDirection = false) {
    return NoiseCipher(SecretBytes(Bytes(32, otherDirection ? 0x62 : 0x61)));
}

std::optional<ValueMap> openRecord(NoiseCipher& cipher, ByteView payload) {
    try {
        return SessionRecord::open(cipher, payload);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

void readRecord(ByteView payload) {
    NoiseCipher receiver = recordCipher();
    const auto content = openRecord(receiver, payload);
    if (!content) return;
    // Sealed for the first place in this direction: the same bytes again,
    // one place on, or in the other direction never open.
    require(!openRecord(receiver, payload));
    NoiseCipher otherDirection = recordCipher(true);
    require(!openRecord(otherDirection, payload));
    refuseOnlyWithOwnErrors([&] {
        const auto kind = ulvox::sessionContentKind(*content);
        (void)ulvox::readSessionContent(kind, *content);
    });
    // The codec fuzz target holds encoding to its promises; a map packed
    // back past a record's limit is not sealed again here.
    Bytes encoded;
    try {
        encoded = ulvox::BinaryCodec::encodeMap(*content);
    } catch (const ulvox::Error&) {
        return;
    }
    if (encoded.size() > NoiseCipher::kMaxPlaintext) return;
    NoiseCipher sender = recordCipher();
    const Bytes again = SessionRecord::frame(sender.encrypt(encoded));
    NoiseCipher fresh = recordCipher();
    const auto reopened = openRecord(fresh, ulvox::BinaryCodec::parse(again).payload);
    // Packing may put keys in another order.
    require(reopened && ulvox::equalIgnoringKeyOrder(ulvox::Value(*reopened), ulvox::Value(*content)));
}

std::optional<Bytes> openDatagram(const SessionDatagram& datagram) {
    NoiseCipher cipher = recordCipher();
    try {
        return datagram.open(cipher);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

void readDatagram(ByteView frame) {
    std::optional<SessionDatagram> datagram;
    refuseOnlyWithOwnErrors([&] { datagram = SessionDatagram::read(frame); });
    if (!datagram) return;
    require(SessionDatagram::read(datagram->write()) == *datagram);
    if (!openDatagram(*datagram)) return;
    SessionDatagram otherSession = *datagram;
    otherSession.session += "-2";
    require(!openDatagram(otherSession));
    SessionDatagram otherSequence = *datagram;
    otherSequence.sequence ^= 1;
    require(!openDatagram(otherSequence));
}

void readFrame(ByteView bytes) {
    if (!ulvox::BinaryCodec::isBinary(bytes)) return;
    ulvox::ParsedFrame frame{};
    try {
        frame = ulvox::BinaryCodec::parse(bytes);
    } catch (const ulvox::Error&) {
        return;
    }
    switch (static_cast<ulvox::BinaryFrameType>(frame.type)) {
        case ulvox::BinaryFrameType::sessionControl:
            refuseOnlyWithOwnErrors(
                [&] { (void)ulvox::readSessionControl(ulvox::BinaryCodec::decodeMap(frame.payload)); });
            break;
        case ulvox::BinaryFrameType::sessionRecord: readRecord(frame.payload); break;
        case ulvox::BinaryFrameType::sessionDatagram: readDatagram(bytes); break;
        default: break;
    }
}

// A datagram from the peer, sealed by hand at any sequence: a Noise nonce is
// four zero bytes and the sequence, least significant byte first.
void sealDatagramByHand(FuzzInput& input) {
    SessionDatagram datagram;
    datagram.session = input.text(input.byte());
    datagram.sequence = input.number();
    const ByteView plaintext = input.rest();
    // Sessions are named by the caller: only texts reach the wire.
    if (!ulvox::isValidUtf8(datagram.session) || plaintext.size() > NoiseCipher::kMaxPlaintext) return;
    Bytes nonce(4, 0);
    const Bytes sequence = ulvox::sessionSequenceBytes(datagram.sequence);
    nonce.insert(nonce.end(), sequence.begin(), sequence.end());
    datagram.data = ulvox::crypto::chachaEncrypt(Bytes(32, 0x61), nonce, plaintext,
                                                 SessionDatagram::binding(datagram.session, datagram.sequence));
    const auto opened = openDatagram(datagram);
    if (datagram.sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        require(!opened);
    } else {
        require(opened == Bytes(plaintext.begin(), plaintext.end()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    if (input.byte() % 2 == 0) {
        readFrame(input.rest());
    } else {
        sealDatagramByHand(input);
    }
    return 0;
}
