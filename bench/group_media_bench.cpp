// The readers that every group media parcel and every AAC voice clip pass,
// against the bound of the work they cannot avoid. Reading a parcel of the
// largest size (16384 bytes) against one bare canonical CBOR decode of the
// same bytes: ours decodes the body a second time and checks the header.
// Inspecting a clip of the local budget (262144 bytes) against one SHA-256 of
// it, a pass over every byte: ours copies the clip once and walks its boxes
// and sample tables.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "bound_ratio.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/media/aac_container_inspection.h"

namespace {

using ulvox::Bytes;
using ulvox::Value;
using ulvox::ValueList;
using ulvox::ValueMap;

// A block parcel with the largest sealed data, padded to exactly the bound
// with a key the reader does not look at.
Bytes largestParcel() {
    ulvox::GroupMediaHeader::Fields fields;
    fields.groupId = "GroupGroupGroupGroupGrou";
    fields.epoch = 3;
    fields.sender = std::string(64, 'a');
    fields.recipient = std::string(64, 'b');
    fields.postId = "post-1";
    fields.kind = "block";
    const auto encode = [&](std::size_t padding) {
        ValueMap body = ulvox::GroupMediaHeader(fields).toMap();
        body.set(Value(std::int64_t{8}), Value(Bytes(32, 8)));
        body.set(Value(std::int64_t{9}), Value(Bytes(8192, 9)));
        body.set(Value(std::int64_t{12}), Value(Bytes(padding, 0)));
        return ulvox::CanonicalCbor::encode(
            Value(ValueList{Value(ulvox::CanonicalCbor::encode(Value(body))), Value(Bytes(64, 6))}));
    };
    std::size_t padding = 0;
    Bytes parcel = encode(padding);
    for (int round = 0; round < 4 && parcel.size() != ulvox::GroupMediaParcel::kMaxBytes; ++round) {
        padding += ulvox::GroupMediaParcel::kMaxBytes - parcel.size();
        parcel = encode(padding);
    }
    if (parcel.size() != ulvox::GroupMediaParcel::kMaxBytes) throw std::runtime_error("parcel not at the bound");
    return parcel;
}

// The 165-frame clip GStreamer made, with a "free" box filling it to the
// local budget.
Bytes largestClip() {
    std::ifstream file(std::filesystem::path(ULVOX_TESTDATA_DIR) / "aac" / "mono_16000_165_frames.m4a",
                       std::ios::binary);
    Bytes clip((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (clip.empty()) throw std::runtime_error("testdata/aac is missing");
    const std::size_t rest = 262'144 - clip.size();
    clip.resize(262'144, 0);
    const std::size_t at = clip.size() - rest;
    for (int i = 0; i < 4; ++i) clip[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rest >> (24 - 8 * i));
    std::copy_n("free", 4, clip.begin() + static_cast<std::ptrdiff_t>(at + 4));
    return clip;
}

void BM_ParcelReadAgainstCborDecode(benchmark::State& state) {
    const Bytes parcel = largestParcel();
    ulvox::bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(ulvox::GroupMediaParcel::parse(parcel)); },
        [&] { benchmark::DoNotOptimize(ulvox::CanonicalCbor::decode(parcel)); });
}

void BM_ClipInspectionAgainstSha256(benchmark::State& state) {
    const Bytes clip = largestClip();
    ulvox::bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(ulvox::LocalAacClip::inspect(clip)); },
        [&] { benchmark::DoNotOptimize(ulvox::crypto::sha256(clip)); });
}

}  // namespace

BENCHMARK(BM_ParcelReadAgainstCborDecode);
BENCHMARK(BM_ClipInspectionAgainstSha256);
