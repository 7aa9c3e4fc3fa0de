/*
 * Turns file content payloads into PortableFilePart values and back. Reading takes the identifier
 * first, then picks the form by its keys: "chunks" before a true "done", and a single chunk for
 * the rest. The batch and single-chunk paths share one decoder, and a refused field leaves as a
 * FormatError, so no half-read part reaches the caller. The three factories fill a part and write
 * turns it into a map, both without checking the limits that the reader enforces.
 */
#include "ulvox_protocol/portable_file_part.h"

#include <set>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// Base64 text of one chunk, or none when the text is too long or malformed.
std::optional<Bytes> chunkBytes(const Value& field) {
    // The length is tested before decoding, so oversized text costs no decoding work. 8192
    // characters are 2048 groups of four, each giving three bytes: 6144 bytes at most. Malformed
    // text becomes an empty result, so each caller can throw the message of its own form.
    const auto* text = field.text();
    if (text == nullptr || text->size() > PortableFilePart::kMaxChunkTextLength) return std::nullopt;
    try {
        return base64Decode(*text);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

// The returned part has no identifier yet; read adds it for all three forms at its end.
PortableFilePart readBatch(const ValueMap& payload) {
    if (payload.contains("chunk") || payload.contains("done")) throw FormatError(PortableFilePart::kInvalidBatch);
    const auto* items = payload.get("chunks").list();
    if (items == nullptr || items->empty() || items->size() > PortableFilePart::kMaxBatchChunks) {
        throw FormatError(PortableFilePart::kInvalidBatch);
    }
    PortableFilePart part;
    part.kind = PortableFilePart::Kind::batch;
    std::set<std::int64_t> offsets;
    for (const auto& item : *items) {
        const auto* map = item.map();
        if (map == nullptr) throw FormatError(PortableFilePart::kInvalidBatch);
        const auto* offset = map->get("offset").integer();
        auto bytes = chunkBytes(map->get("data"));
        // insert reports false for an offset already seen, so offsets 0, 6144, 0 fail at the third
        // item. The null test comes first because the insert dereferences the pointer.
        if (offset == nullptr || !bytes || !offsets.insert(*offset).second) {
            throw FormatError(PortableFilePart::kInvalidBatch);
        }
        part.chunks.push_back({*offset, std::move(*bytes)});
    }
    return part;
}

}  // namespace

PortableFilePart PortableFilePart::chunk(std::string uniqueId, std::int64_t offset, Bytes bytes) {
    PortableFilePart part;
    part.kind = Kind::chunk;
    part.uniqueId = std::move(uniqueId);
    part.chunks.push_back({offset, std::move(bytes)});
    return part;
}

PortableFilePart PortableFilePart::batch(std::string uniqueId, std::vector<PortableFileChunk> chunks) {
    PortableFilePart part;
    part.kind = Kind::batch;
    part.uniqueId = std::move(uniqueId);
    part.chunks = std::move(chunks);
    return part;
}

PortableFilePart PortableFilePart::done(std::string uniqueId, std::string hash) {
    PortableFilePart part;
    part.kind = Kind::done;
    part.uniqueId = std::move(uniqueId);
    part.hash = std::move(hash);
    return part;
}

// Only the presence of a key counts, so {"done": false} is content too; read then treats it as a
// single chunk.
bool PortableFilePart::isContent(const ValueMap& payload) {
    return payload.contains("fileSegment") || payload.contains("chunk") || payload.contains("chunks") ||
           payload.contains("done");
}

std::string PortableFilePart::readUniqueId(const ValueMap& payload) {
    const auto* uniqueId = payload.get("uniqueId").text();
    if (uniqueId == nullptr || uniqueId->empty() || uniqueId->size() > kMaxUniqueIdLength) {
        throw FormatError(kInvalidIdentifier);
    }
    return *uniqueId;
}

PortableFilePart PortableFilePart::read(const ValueMap& payload) {
    auto uniqueId = readUniqueId(payload);
    PortableFilePart part;
    if (payload.contains("chunks")) {
        part = readBatch(payload);
    } else if (payload.get("done").isTrue()) {
        const auto* hash = payload.get("hash").text();
        if (hash == nullptr) throw FormatError(kInvalidChunk);
        part.kind = Kind::done;
        part.hash = *hash;
    } else {
        const auto* offset = payload.get("offset").integer();
        auto bytes = chunkBytes(payload.get("chunk"));
        if (offset == nullptr || !bytes) throw FormatError(kInvalidChunk);
        part.kind = Kind::chunk;
        part.chunks.push_back({*offset, std::move(*bytes)});
    }
    part.uniqueId = std::move(uniqueId);
    return part;
}

ValueMap PortableFilePart::write() const {
    switch (kind) {
        case Kind::done: return ValueMap{{"uniqueId", uniqueId}, {"done", true}, {"hash", hash}};
        case Kind::batch: {
            Value::List items;
            items.reserve(chunks.size());
            for (const auto& item : chunks) {
                items.emplace_back(ValueMap{{"offset", item.offset}, {"data", base64Encode(item.bytes)}});
            }
            return ValueMap{{"uniqueId", uniqueId}, {"chunks", std::move(items)}};
        }
        case Kind::chunk: break;
    }
    // front() needs an item, so a part of kind chunk must hold one before write is called; a
    // default-constructed part has that kind and an empty list.
    const auto& only = chunks.front();
    return ValueMap{{"uniqueId", uniqueId}, {"offset", only.offset}, {"chunk", base64Encode(only.bytes)}};
}

}  // namespace ulvox
