/*
 * Builds translation packs in memory, along with the manifest text that describes them. Each
 * member is compressed and joined to one file while its sizes and digest are recorded, so
 * descriptor and bytes agree. The manifest uses the field names that
 * TranslationCatalogue::fromManifest reads.
 */
#include "ulvoxen_app/translation/tests/translation_test_support.h"

#include <zlib.h>

#include <stdexcept>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::test {

Bytes gzipBytes(const Bytes& content) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    Bytes out(deflateBound(&stream, static_cast<uLong>(content.size())) + 32);
    stream.next_in = const_cast<Bytef*>(content.data());
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // A single call must finish the stream, which is why the buffer was sized from deflateBound.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Empty input throws ArgumentError, since TranslationData needs at least one byte.
TranslationData describeBytes(const Bytes& bytes) {
    return TranslationData(static_cast<std::int64_t>(bytes.size()), hexEncode(crypto::sha256(bytes)));
}

MadePack makePack(const std::string& source, const std::string& target, const std::vector<Bytes>& members,
                  std::int64_t version) {
    MadePack made;
    std::vector<TranslationMember> described;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto stored = gzipBytes(members[i]);
        made.file.insert(made.file.end(), stored.begin(), stored.end());
        // The position in the list decides the component. The compressed sizes add up to the size
        // of the file, as the catalogue requires of a manifest.
        described.push_back({static_cast<TranslationComponent>(i), static_cast<std::int64_t>(stored.size()),
                             describeBytes(members[i])});
    }
    made.pack = TranslationPack{{source, target}, version, describeBytes(made.file), std::move(described)};
    return made;
}

std::string manifestOf(const std::vector<TranslationPack>& packs) {
    std::string out = "[";
    for (const auto& pack : packs) {
        // Before the first pack the text is just "[", of length 1, so no comma is written.
        if (out.size() > 1) out += ",";
        out += R"({"source": ")" + pack.direction.source + R"(", "target": ")" + pack.direction.target +
               R"(", "version": )" + std::to_string(pack.version) + R"(, "bytes": )" +
               std::to_string(pack.data.bytes()) + R"(, "sha256": ")" + pack.data.sha256() + R"(", "members": [)";
        for (std::size_t i = 0; i < pack.members.size(); ++i) {
            const auto& member = pack.members[i];
            if (i) out += ",";
            out += R"({"component": ")" + std::string(translationComponentName(member.component)) +
                   R"(", "compressedBytes": )" + std::to_string(member.compressedBytes) + R"(, "bytes": )" +
                   std::to_string(member.data.bytes()) + R"(, "sha256": ")" + member.data.sha256() + R"("})";
        }
        out += "]}";
    }
    return out + "]";
}

}  // namespace ulvox::test
