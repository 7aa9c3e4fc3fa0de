// Feeds arbitrary bytes to the frame parser and the packed-map reader, with
// file segments read both ways. A map that decodes must survive encoding and
// decoding again unchanged, up to key order, and pack into its frame as it
// packs alone. Every text of a decoded map
// goes through the base64 decoders too: the plain and the secret form agree,
// and a text they take is the standard encoding of what they made of it, up
// to the URL-safe characters.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace {

// With segments read as raw bytes, a "fileSegment" goes back out the way
// the file sender writes it, as a tag 22 value, and comes back as bytes;
// a segment that arrived as text in canonical base64 comes back as bytes too,
// unless it sits in a list.
void retagSegments(ulvox::Value& value, bool underSegment, bool outgoing) {
    if (underSegment && outgoing && value.isBytes()) {
        value = ulvox::Value(ulvox::CborBytesTag{22, *value.bytes()});
    } else if (underSegment && !outgoing && value.isText()) {
        if (auto bytes = ulvox::decodeCanonicalBase64(*value.text())) value = ulvox::Value(std::move(*bytes));
    } else if (auto* list = value.list()) {
        // Packing leaves texts in lists alone, but tags in lists pass through.
        for (auto& element : *list) retagSegments(element, underSegment && outgoing, outgoing);
    } else if (auto* map = value.map()) {
        for (auto& [key, entry] : *map) retagSegments(entry, key == ulvox::Value("fileSegment"), outgoing);
    }
}

bool isLimitError(const ulvox::Error& error) {
    const std::string message = error.what();
    return message == "CBOR packet too large" || message == "CBOR complexity exceeded";
}

void checkBase64(const ulvox::Value& value) {
    if (const auto* text = value.text()) {
        const auto plain = ulvox::tryBase64Decode(*text);
        const auto secret = ulvox::tryBase64DecodeSecret(*text);
        if (plain.has_value() != secret.has_value()) std::abort();
        if (!plain) return;
        if (!std::equal(plain->begin(), plain->end(), secret->view().begin(), secret->view().end())) std::abort();
        std::string standard = *text;
        std::replace(standard.begin(), standard.end(), '-', '+');
        std::replace(standard.begin(), standard.end(), '_', '/');
        if (ulvox::base64Encode(*plain) != standard) std::abort();
    } else if (const auto* list = value.list()) {
        for (const auto& element : *list) checkBase64(element);
    } else if (const auto* map = value.map()) {
        for (const auto& [key, entry] : *map) {
            checkBase64(key);
            checkBase64(entry);
        }
    }
}

ulvox::ValueMap roundTrip(const ulvox::ValueMap& map, bool fileSegmentsAsBytes) {
    ulvox::Value outgoing{map};
    if (fileSegmentsAsBytes) retagSegments(outgoing, false, true);
    const ulvox::Bytes packed = ulvox::BinaryCodec::encodeMap(*outgoing.map());
    // A map packed straight into its frame is the same frame as one packed
    // on its own and framed.
    const ulvox::Bytes framed = ulvox::BinaryCodec::frameMap(ulvox::BinaryFrameType::applicationFrame, *outgoing.map());
    if (framed != ulvox::BinaryCodec::frame(ulvox::BinaryFrameType::applicationFrame, packed)) std::abort();
    return ulvox::BinaryCodec::decodeMap(packed, fileSegmentsAsBytes);
}

void readMap(ulvox::ByteView payload, bool fileSegmentsAsBytes) {
    ulvox::ValueMap map;
    try {
        map = ulvox::BinaryCodec::decodeMap(payload, fileSegmentsAsBytes);
    } catch (const ulvox::Error&) {
        return;
    }
    ulvox::Value expected{map};
    checkBase64(expected);
    if (fileSegmentsAsBytes) retagSegments(expected, false, false);
    try {
        const auto again = roundTrip(map, fileSegmentsAsBytes);
        if (!ulvox::equalIgnoringKeyOrder(ulvox::Value(again), expected)) std::abort();
        // Once in canonical order and form, the round trip changes nothing.
        if (!(roundTrip(again, fileSegmentsAsBytes) == again)) std::abort();
    } catch (const ulvox::Error& error) {
        // Packing may legitimately grow a map that sat at the limits: an
        // unknown id comes back as a longer "#" text key, and base64 sent as
        // plain text in a byte field goes out as a tag (two items, not one).
        if (!isLimitError(error)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView input(data, size);
    ulvox::ByteView payload = input;
    try {
        const auto frame = ulvox::BinaryCodec::parse(input);
        if (frame.type < 1 || frame.type > 255 || frame.payload.size() + 8 != size) std::abort();
        payload = frame.payload;
    } catch (const ulvox::Error&) {
        // Unframed input still exercises the map reader.
    }
    readMap(payload, false);
    readMap(payload, true);
    return 0;
}
