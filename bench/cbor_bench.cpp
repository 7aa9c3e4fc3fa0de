// Canonical CBOR and packed maps on a typical mesh envelope, side by side
// with libcbor building, serializing and loading the same packed map.
// BM_DecodeMapAgainstLibcborLoad runs the application map decode and
// libcbor's cbor_load of the same bytes alternately and prints ratio =
// libcbor / ours (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cbor.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "bound_ratio.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"

namespace {

using namespace ulvox;

// Fixed bytes, so each run and both encoders see the same data. Values wrap at 256: with seed 1
// the bytes run 1, 32, 63, and index 9 gives 280, stored as 24.
Bytes patterned(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    return bytes;
}

// A mesh envelope as the router holds it: identities as 64 hex digits,
// signature and data as standard base64, and a small nested profile.
struct Envelope {
    // The raw bytes are the single source for both sides: application() turns them into text,
    // buildLibcbor uses them directly. Different seeds keep the fields distinct.
    Bytes id = patterned(32, 1);
    Bytes to = patterned(32, 2);
    Bytes from = patterned(32, 3);
    Bytes signature = patterned(64, 4);  // 88 base64 characters
    Bytes data = patterned(300, 5);      // 400 base64 characters
    Bytes signing = patterned(32, 6);
    Bytes recipient = patterned(32, 7);

    // Binary fields are text here but byte strings in the packed form, so encodeMap also has to
    // turn hex and base64 back into bytes. That conversion is part of its measured time.
    ValueMap application() const {
        return ValueMap{
            {"version", 4},
            {"kind", "message"},
            {"id", hexEncode(id)},
            {"to", hexEncode(to)},
            {"from", hexEncode(from)},
            {"hops", 3},
            {"lifetimeMs", 600000},
            {"signature", base64Encode(signature)},
            {"data", base64Encode(data)},
            {"profile",
             ValueMap{{"name", "Ana"},
                      {"age", 31},
                      {"visible", true},
                      {"signing", base64Encode(signing)},
                      {"recipient", base64Encode(recipient)}}},
        };
    }
};

const Envelope& envelope() {
    static const Envelope value;
    return value;
}

// Written by our encoder and read by the decoders of both sides. Its size also serves as the byte
// count for all throughput figures.
const Bytes& packedBytes() {
    static const Bytes bytes = BinaryCodec::encodeMap(envelope().application());
    return bytes;
}

// --- libcbor: the same packed map, keys already in canonical order.

cbor_item_t* uintItem(std::uint64_t value) {
    // Canonical CBOR wants the shortest form, and libcbor keeps the width an item was built with.
    // So 31 becomes a uint8, while 600000 is above 65535 and needs a uint32.
    if (value <= 0xFF) return cbor_build_uint8(static_cast<std::uint8_t>(value));
    if (value <= 0xFFFF) return cbor_build_uint16(static_cast<std::uint16_t>(value));
    if (value <= 0xFFFFFFFF) return cbor_build_uint32(static_cast<std::uint32_t>(value));
    return cbor_build_uint64(value);
}

// Tags 22 and 23 are the standard CBOR hints for base64 and base16, so they record which text form
// the bytes come from. cbor_move gives up our reference, leaving the tag as sole owner.
cbor_item_t* taggedBytes(std::uint64_t tag, const Bytes& bytes) {
    return cbor_build_tag(tag, cbor_move(cbor_build_bytestring(bytes.data(), bytes.size())));
}

// The map takes its own references and cbor_move drops ours, so releasing the map frees everything
// in it. A caller must not release a value after passing it here.
void add(cbor_item_t* map, std::uint64_t key, cbor_item_t* value) {
    cbor_map_add(map, cbor_pair{cbor_move(uintItem(key)), cbor_move(value)});
}

// libcbor writes pairs in the order they were added, so keys must be added in ascending order to
// match the canonical bytes. The caller owns the returned map and releases it with cbor_decref.
cbor_item_t* buildLibcbor(const Envelope& e) {
    // A definite map has a fixed number of slots, so this count must change together with the add
    // calls below.
    cbor_item_t* profile = cbor_new_definite_map(5);
    add(profile, 5, taggedBytes(22, e.signing));
    add(profile, 6, taggedBytes(22, e.recipient));
    add(profile, 7, cbor_build_stringn("Ana", 3));
    add(profile, 8, uintItem(31));
    add(profile, 11, cbor_build_bool(true));

    // The numbers replace the field names: "version" is 0, "profile" is 3, "hops" is 37. Keys up
    // to 23 fit in one byte, 36 and 37 take two.
    cbor_item_t* map = cbor_new_definite_map(10);
    add(map, 0, uintItem(4));
    add(map, 1, cbor_build_stringn("message", 7));
    add(map, 2, taggedBytes(23, e.id));
    add(map, 3, profile);
    add(map, 12, taggedBytes(23, e.to));
    add(map, 13, taggedBytes(23, e.from));
    add(map, 15, taggedBytes(22, e.data));
    add(map, 16, uintItem(600000));
    add(map, 36, taggedBytes(22, e.signature));
    add(map, 37, uintItem(3));
    return map;
}

// The comparison only holds if both sides write the very same bytes.
void checkSameBytes() {
    // A static initializer runs once per process, so each libcbor benchmark can call this before
    // its loop at almost no cost.
    static const bool checked = [] {
        cbor_item_t* item = buildLibcbor(envelope());
        unsigned char* buffer = nullptr;
        std::size_t capacity = 0;
        const std::size_t length = cbor_serialize_alloc(item, &buffer, &capacity);
        const auto& ours = packedBytes();
        // Length is compared first, so memcmp never runs past the shorter buffer. A failed
        // serialization gives length 0 and counts as a mismatch.
        const bool same = length == ours.size() && std::memcmp(buffer, ours.data(), length) == 0;
        std::free(buffer);
        cbor_decref(&item);
        if (!same) {
            std::cerr << "libcbor and the canonical encoder disagree on the envelope\n";
            std::abort();
        }
        return true;
    }();
    (void)checked;
}

// --- Ours.

void BM_EncodeMap(benchmark::State& state) {
    // Built before the loop, so producing the hex and base64 text is not timed.
    const auto map = envelope().application();
    for (auto _ : state) benchmark::DoNotOptimize(BinaryCodec::encodeMap(map));
    // Rates count packed bytes, not the longer application text, which makes the figures of all
    // benchmarks here comparable.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packedBytes().size()));
}
BENCHMARK(BM_EncodeMap);

void BM_DecodeMap(benchmark::State& state) {
    const auto& bytes = packedBytes();
    for (auto _ : state) benchmark::DoNotOptimize(BinaryCodec::decodeMap(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeMap);

void BM_CanonicalEncode(benchmark::State& state) {
    // Starts from the already packed value, so this times the CBOR layer alone, without the
    // mapping of names and text that encodeMap adds. The gap to BM_EncodeMap is the cost of that
    // mapping.
    const auto packed = CanonicalCbor::decode(packedBytes());
    for (auto _ : state) benchmark::DoNotOptimize(CanonicalCbor::encode(packed));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packedBytes().size()));
}
BENCHMARK(BM_CanonicalEncode);

void BM_CanonicalDecode(benchmark::State& state) {
    const auto& bytes = packedBytes();
    for (auto _ : state) benchmark::DoNotOptimize(CanonicalCbor::decode(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_CanonicalDecode);

// --- libcbor.

void BM_LibcborBuildAndSerialize(benchmark::State& state) {
    checkSameBytes();
    const auto& e = envelope();
    for (auto _ : state) {
        // Building and releasing the item tree are both timed here; BM_LibcborSerialize leaves
        // them out, so the difference between the two is their cost.
        cbor_item_t* item = buildLibcbor(e);
        unsigned char* buffer = nullptr;
        std::size_t capacity = 0;
        benchmark::DoNotOptimize(cbor_serialize_alloc(item, &buffer, &capacity));
        std::free(buffer);
        cbor_decref(&item);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packedBytes().size()));
}
BENCHMARK(BM_LibcborBuildAndSerialize);

void BM_LibcborSerialize(benchmark::State& state) {
    checkSameBytes();
    // One tree serves all iterations, since serializing does not consume it. Only the output
    // buffer is made and freed each time.
    cbor_item_t* item = buildLibcbor(envelope());
    for (auto _ : state) {
        unsigned char* buffer = nullptr;
        std::size_t capacity = 0;
        benchmark::DoNotOptimize(cbor_serialize_alloc(item, &buffer, &capacity));
        std::free(buffer);
    }
    cbor_decref(&item);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packedBytes().size()));
}
BENCHMARK(BM_LibcborSerialize);

void BM_LibcborLoad(benchmark::State& state) {
    checkSameBytes();
    const auto& bytes = packedBytes();
    for (auto _ : state) {
        cbor_load_result result{};
        cbor_item_t* item = cbor_load(bytes.data(), bytes.size(), &result);
        // cbor_load returns null for input it cannot parse. After SkipWithError the loop must be
        // left by hand.
        if (item == nullptr) {
            state.SkipWithError("libcbor could not load the envelope");
            break;
        }
        benchmark::DoNotOptimize(item);
        // Frees the whole loaded tree inside the timed loop, just as BM_DecodeMap pays for
        // destroying its result.
        cbor_decref(&item);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_LibcborLoad);

void BM_DecodeMapAgainstLibcborLoad(benchmark::State& state) {
    checkSameBytes();
    const auto& bytes = packedBytes();
    bool loaded = true;
    ulvox::bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(BinaryCodec::decodeMap(bytes)); },
        [&] {
            cbor_load_result result{};
            cbor_item_t* item = cbor_load(bytes.data(), bytes.size(), &result);
            // The paired loop belongs to runAgainstBound and cannot be left from here, so a
            // failure is remembered and reported afterwards.
            loaded = loaded && item != nullptr;
            benchmark::DoNotOptimize(item);
            if (item != nullptr) cbor_decref(&item);
        },
        8);
    if (!loaded) state.SkipWithError("libcbor could not load the envelope");
}
BENCHMARK(BM_DecodeMapAgainstLibcborLoad);

}  // namespace
