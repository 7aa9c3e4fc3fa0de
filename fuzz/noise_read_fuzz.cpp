// Feeds arbitrary bytes to NoiseXX::readMessage at each handshake index. The
// first input byte picks the reader: 0 a new responder, 1 an initiator that
// wrote message 0, 2 a responder that read message 0 and wrote message 1.
// Only ulvox::Error and its subclasses may escape, and a failed read must leave the
// state destroyed.
#include <cstddef>
#include <cstdint>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_xx.h"

namespace {

using ulvox::crypto::X25519KeyPair;

struct Keys {
    X25519KeyPair initiatorStatic = X25519KeyPair::fromPrivateKey(ulvox::Bytes(32, 0x11));
    X25519KeyPair responderStatic = X25519KeyPair::fromPrivateKey(ulvox::Bytes(32, 0x22));
    X25519KeyPair initiatorEphemeral = X25519KeyPair::fromPrivateKey(ulvox::Bytes(32, 0x33));
    X25519KeyPair responderEphemeral = X25519KeyPair::fromPrivateKey(ulvox::Bytes(32, 0x44));
    ulvox::Bytes prologue = ulvox::toBytes("ulvox/noise/v4:fuzz");
};

const Keys& keys() {
    static const Keys instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Keys& k = keys();
    const int index = data[0] % 3;
    const ulvox::ByteView message(data + 1, size - 1);

    auto initiator = ulvox::NoiseXX::create(k.initiatorEphemeral.copy(), true, k.prologue, k.initiatorStatic);
    auto responder = ulvox::NoiseXX::create(k.responderEphemeral.copy(), false, k.prologue, k.responderStatic);
    ulvox::NoiseXX* reader = responder.get();
    if (index >= 1) {
        const ulvox::Bytes message0 = initiator->writeMessage();
        reader = initiator.get();
        if (index == 2) {
            responder->readMessage(message0);
            responder->writeMessage();
            reader = responder.get();
        }
    }

    try {
        const ulvox::Bytes payload = reader->readMessage(message);
        if (reader->messageIndex() != index + 1) __builtin_trap();
        // A message 0 carries an arbitrary ephemeral key: answering it runs
        // the first DH against it.
        if (index == 0) reader->writeMessage();
    } catch (const ulvox::Error&) {
        if (!reader->destroyed()) __builtin_trap();
    }
    return 0;
}
