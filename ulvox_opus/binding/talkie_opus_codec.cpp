/*
 * Binds the encoder and decoder to a codec library opened at run time. A process-wide table holds
 * one function set per library name; each constructor takes its function pointers from that set,
 * then creates its native handle. Calls check the handle and the length first, and only then go
 * through the stored pointers. The two tables have their own locks, but an encoder or decoder has
 * none, so sharing one object between threads needs locking by the caller.
 */
#include "ulvox_opus/binding/talkie_opus_codec.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "ulvox_opus/codec/encoder_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace detail {

// The codec library's functions for one library name, each looked up at its
// first use and remembered, found or not, for the life of the process. The
// library is never unloaded: encoders and decoders may outlive any owner.
struct TalkieOpusFunctions {
    explicit TalkieOpusFunctions(std::string name) : library(std::move(name)) {}

    template <typename Function>
    Function resolve(const char* symbol) const {
        // Held through lookUp as well, which changes the mutable open state although these methods
        // are const.
        const std::lock_guard guard(lock);
        auto found = symbols.find(symbol);
        // A null result is stored too, so a missing symbol is searched for once. If lookUp throws
        // because the library did not open, no entry is made.
        if (found == symbols.end()) found = symbols.emplace(symbol, lookUp(symbol)).first;
        if (found->second == nullptr) {
            throw StateError("Opus codec unavailable: " + library + " has no " + symbol);
        }
        return reinterpret_cast<Function>(found->second);
    }

    std::string library;

private:
    void* lookUp(const char* symbol) const {
        if (!opened) {
            // Set before the attempt, so a failed open is not retried: later lookups throw again
            // with the remembered openFailure.
            opened = true;
            handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* why = dlerror();
                openFailure = why != nullptr ? why : library;
            }
        }
        if (handle == nullptr) throw StateError("Opus codec unavailable: " + openFailure);
        return dlsym(handle, symbol);
    }

    mutable std::mutex lock;
    mutable bool opened = false;
    mutable void* handle = nullptr;
    mutable std::string openFailure;
    mutable std::map<std::string, void*, std::less<>> symbols;
};

}  // namespace detail

namespace {

using DecoderCreateFunction = decltype(&opus_decoder_create);

const detail::TalkieOpusFunctions& functionsOf(const std::string& library) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<detail::TalkieOpusFunctions>, std::less<>> libraries;
    const std::lock_guard guard(lock);
    // Entries are never erased and each set sits behind its own pointer, so the returned reference
    // stays valid after the lock is released.
    auto& entry = libraries[library];
    if (!entry) entry = std::make_unique<detail::TalkieOpusFunctions>(library);
    return *entry;
}

constexpr std::size_t kMaxPacketBytes = 1276;

[[noreturn]] void lengthRefused(const char* name, std::size_t length) {
    throw ArgumentError("Invalid argument (" + std::string(name) + "): " + std::to_string(length));
}

}  // namespace

// The declarations of the header are libopus's own.
static_assert(std::is_same_v<decltype(&opus_encode),
                             std::int32_t (*)(OpusEncoder*, const std::int16_t*, int, unsigned char*, std::int32_t)>);
// The pointer from dlsym is cast without any check, so a signature that differs from the declared
// one has to stop the build here.
static_assert(std::is_same_v<decltype(&opus_decode),
                             int (*)(OpusDecoder*, const unsigned char*, std::int32_t, std::int16_t*, int, int)>);

// Every function an object needs is looked up before it holds a handle, so
// no half-made object survives and close can always free what it made.
TalkieOpusEncoder::TalkieOpusEncoder(const std::string& library) {
    const auto& functions = functionsOf(library);
    const auto create = functions.resolve<UlvoxOpusEncoderCreate>(kOpusEncoderCreateSymbol);
    m_encode = functions.resolve<Encode>("opus_encode");
    m_destroy = functions.resolve<Destroy>("opus_encoder_destroy");
    opus_int32 lookahead = 0;
    opus_int32 error = 0;
    OpusEncoder* handle = create(kTalkieOpusSampleRate, kTalkieOpusBitrate, &lookahead, &error);
    if (handle == nullptr) throw StateError("Opus encoder: " + std::to_string(error));
    m_handle = handle;
    // The factory reports the delay in 16 kHz samples; a lookahead of 104 becomes 312.
    m_lookahead48k = 3 * lookahead;
}

TalkieOpusEncoder::~TalkieOpusEncoder() { close(); }

Bytes TalkieOpusEncoder::encode(std::span<const std::int16_t> frame) {
    if (m_handle == nullptr) throw StateError("Opus encoder closed");
    if (frame.size() != kTalkieOpusFrameSamples) lengthRefused("frame.length", frame.size());
    std::array<std::int16_t, kTalkieOpusFrameSamples> samples{};
    // Copies a fixed 640 bytes, which relies on the length check above.
    std::memcpy(samples.data(), frame.data(), sizeof(samples));
    std::array<unsigned char, kTalkieOpusEncodedMaxBytes> out{};
    const int written =
        m_encode(m_handle, samples.data(), kTalkieOpusFrameSamples, out.data(), kTalkieOpusEncodedMaxBytes);
    // Negative values are libopus error codes. The upper bound also keeps the copy below inside
    // the buffer.
    if (written < 1 || written > kTalkieOpusEncodedMaxBytes) {
        throw StateError("Opus encode: " + std::to_string(written));
    }
    return Bytes(out.begin(), out.begin() + written);
}

void TalkieOpusEncoder::close() {
    if (m_handle == nullptr) return;
    // The member is cleared before the handle is freed, so a second close, or the destructor after
    // close, finds null and does not free twice.
    m_destroy(std::exchange(m_handle, nullptr));
}

TalkieOpusDecoder::TalkieOpusDecoder(const std::string& library) {
    const auto& functions = functionsOf(library);
    const auto create = functions.resolve<DecoderCreateFunction>("opus_decoder_create");
    m_decode = functions.resolve<Decode>("opus_decode");
    m_destroy = functions.resolve<Destroy>("opus_decoder_destroy");
    int error = 0;
    OpusDecoder* handle = create(kTalkieOpusSampleRate, 1, &error);
    if (handle == nullptr) throw StateError("Opus decoder: " + std::to_string(error));
    m_handle = handle;
}

TalkieOpusDecoder::~TalkieOpusDecoder() { close(); }

std::vector<std::int16_t> TalkieOpusDecoder::decode(std::optional<ByteView> packet) {
    if (m_handle == nullptr) throw StateError("Opus decoder closed");
    // An empty packet must be refused here, since libopus takes length 0 as a lost frame and would
    // conceal it instead of failing.
    if (packet && (packet->empty() || packet->size() > kMaxPacketBytes)) {
        lengthRefused("packet.length", packet->size());
    }
    std::vector<std::int16_t> samples(kTalkieOpusFrameSamples);
    // No packet: a null pointer and length 0 make the codec conceal a frame.
    const unsigned char* data = packet ? packet->data() : nullptr;
    const auto length = packet ? static_cast<std::int32_t>(packet->size()) : 0;
    // The last argument, 0, leaves forward error correction off.
    const int decoded = m_decode(m_handle, data, length, samples.data(), kTalkieOpusFrameSamples, 0);
    // A shorter packet is an error too: 10 ms of sound decodes to 160 samples and throws "Opus
    // decode: 160".
    if (decoded != kTalkieOpusFrameSamples) throw StateError("Opus decode: " + std::to_string(decoded));
    return samples;
}

void TalkieOpusDecoder::close() {
    if (m_handle == nullptr) return;
    m_destroy(std::exchange(m_handle, nullptr));
}

}  // namespace ulvox
