// Datagrams of a secure session.
#include "ulvox_protocol/session/session_datagram.h"

#include <limits>
#include <utility>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"

namespace ulvox {

namespace {

constexpr std::size_t kDatagramSequenceSize = 8;

// Reads eight bytes without testing the length, so read checks the size before calling this. The
// first byte is the lowest: 2, 1 and six zeros give 2 + 1 * 256 = 258.
std::uint64_t datagramSequenceFromBytes(ByteView bytes) {
    std::uint64_t sequence = 0;
    // Widening to 64 bits comes before the shift, because a byte promoted to int cannot be shifted
    // by up to 56 bits.
    for (std::size_t i = 0; i < kDatagramSequenceSize; ++i) sequence |= std::uint64_t{bytes[i]} << (8 * i);
    return sequence;
}

}  // namespace

Bytes sessionSequenceBytes(std::uint64_t sequence) {
    Bytes bytes(kDatagramSequenceSize);
    for (std::size_t i = 0; i < kDatagramSequenceSize; ++i) bytes[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return bytes;
}

SessionDatagram SessionDatagram::read(ByteView frame) {
    ParsedFrame parsed{};
    // Only the text of the error changes here: a frame that does not parse and a frame of another
    // type end in the same message.
    try {
        parsed = BinaryCodec::parse(frame);
    } catch (const FormatError&) {
        throw FormatError(kInvalidSessionDatagram);
    }
    if (parsed.type != static_cast<int>(BinaryFrameType::sessionDatagram)) throw FormatError(kInvalidSessionDatagram);
    ValueMap datagram;
    try {
        datagram = BinaryCodec::decodeMap(parsed.payload);
    } catch (const FormatError&) {
        throw FormatError(kInvalidSessionDatagramBinding);
    }
    // These pointers look into `datagram`, so the return statement copies the text and the data
    // out before the map goes away.
    const auto* session = datagram.get("session").text();
    const auto* sequence = datagram.get("sequence").bytes();
    const auto* data = datagram.get("data").bytes();
    if (!session || !sequence || sequence->size() != kDatagramSequenceSize || !data) {
        throw FormatError(kInvalidSessionDatagramBinding);
    }
    return SessionDatagram{*session, datagramSequenceFromBytes(*sequence), *data};
}

Bytes SessionDatagram::write() const {
    const ValueMap datagram{{"session", session}, {"sequence", sessionSequenceBytes(sequence)}, {"data", data}};
    return BinaryCodec::frame(BinaryFrameType::sessionDatagram, BinaryCodec::encodeMap(datagram));
}

SessionDatagram SessionDatagram::seal(NoiseCipher& cipher, std::string session, ByteView data) {
    // The counter is read before encrypt advances it: at counter 5 the datagram carries sequence
    // 5, and both the nonce and the binding use 5.
    SessionDatagram datagram{std::move(session), cipher.counter(), {}};
    // The binding takes datagram.session, since the `session` parameter has already been moved
    // from.
    datagram.data = cipher.encrypt(data, binding(datagram.session, datagram.sequence));
    return datagram;
}

Bytes SessionDatagram::open(NoiseCipher& cipher) const {
    // Sequences beyond the cipher's nonce range cannot authenticate.
    if (sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        cipher.destroy();
        throw AuthenticationError();
    }
    // The range check above keeps this cast from turning negative. The nonce comes from the
    // datagram, so datagrams lost before it do not stop it from opening.
    return cipher.decrypt(data, binding(session, sequence), static_cast<std::int64_t>(sequence));
}

Bytes SessionDatagram::binding(const std::string& session, std::uint64_t sequence) {
    return BinaryCodec::encodeMap(ValueMap{{"session", session}, {"sequence", sessionSequenceBytes(sequence)}});
}

}  // namespace ulvox
