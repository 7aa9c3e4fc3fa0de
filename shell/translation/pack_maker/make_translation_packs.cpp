// Makes one language pack per direction of the Apertium pairs installed
// under /usr/share/apertium, and the catalogue that describes them:
//   make_translation_packs OUTPUT_FOLDER [APERTIUM_DATA_FOLDER]
// writes OUTPUT_FOLDER/<source>_<target>_<version>.uvxlang and
// OUTPUT_FOLDER/catalogue.json. A direction whose files are not all there is
// left out; with none at all the catalogue is an empty list, which the
// application refuses, so it offers no translation.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/translation/translation_member_container.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace {

using Files = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// How a pair's mode line chains its stages.
enum class Shape {
    lexicalSelection,    // bilingual lookup, lexical selection, then transfer
    bilingualTransfer,   // the transfer reads the bilingual dictionary itself
    genitiveSelection,   // as lexicalSelection, after a genitive transfer
};

struct Direction {
    const char* source;
    const char* target;
    const char* folder;  // below the data folder
    const char* prefix;  // of the compiled files, such as fr-es
    const char* rules;   // of the rule files, such as apertium-fr-es.fr-es
    Shape shape;
};

// The version of every pack made from this Debian release's pairs.
constexpr std::int64_t kPackVersion = 1;

// The order here is the order of the catalogue's entries. Each direction is a row of its own with
// its own prefix, even where two share a folder.
const Direction kDirections[] = {
    {"fr", "es", "apertium-fr-es", "fr-es", "apertium-fr-es.fr-es", Shape::lexicalSelection},
    {"es", "fr", "apertium-fr-es", "es-fr", "apertium-fr-es.es-fr", Shape::lexicalSelection},
    {"es", "en", "apertium-eng-spa", "spa-eng", "apertium-eng-spa.spa-eng", Shape::lexicalSelection},
    {"en", "es", "apertium-eng-spa", "eng-spa", "apertium-eng-spa.eng-spa", Shape::genitiveSelection},
    {"en", "gl", "apertium-en-gl", "en-gl", "apertium-en-gl.en-gl", Shape::bilingualTransfer},
    {"gl", "en", "apertium-en-gl", "gl-en", "apertium-en-gl.gl-en", Shape::bilingualTransfer},
};

// No value means that the file could not be opened, which makePack takes as an incomplete pair. An
// empty file is a value of zero bytes.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& content) {
    z_stream stream{};
    // No name and no time in the header, so the same pair makes the same bytes.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the largest size that one pass can need, so the single Z_FINISH call
    // below can complete without a loop that enlarges the buffer.
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(content.size())) + 64);
    stream.next_in = const_cast<Bytef*>(content.data());
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    // The buffer was sized for the worst case; it is cut to the bytes really written while the
    // stream still holds that count.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string digest(const std::vector<std::uint8_t>& bytes) { return ulvox::hexEncode(ulvox::crypto::sha256(bytes)); }

// The JSON text and the file it describes travel together, so main can add the entry once the file
// is written.
struct MadePack {
    std::string entry;
    std::string fileName;
    std::vector<std::uint8_t> file;
};

// Writes the stage list as text, gathers the files that it names, and stores both as four
// compressed members of one file. For French to Spanish the second stage line is "analyse
// fr-es.automorf.bin". Each file named in a stage line must also be in one of the four gathered
// groups, because readStageList refuses a name that the pack lacks.
std::optional<MadePack> makePack(const Direction& direction, const std::string& dataFolder) {
    const std::string folder = dataFolder + "/" + direction.folder + "/";
    const std::string p = direction.prefix;
    const std::string r = direction.rules;
    std::string stages = "deformat\nanalyse " + p + ".automorf.bin\ntag " + p + ".prob\npretransfer\n";
    std::vector<std::string> modelFiles = {p + ".prob",     r + ".t1x",     p + ".t1x.bin", r + ".t2x",
                                           p + ".t2x.bin", r + ".t3x", p + ".t3x.bin"};
    switch (direction.shape) {
        // Adds its one extra stage and then falls through, so the genitive transfer comes before
        // the bilingual lookup and the rest stays the same as for lexicalSelection.
        case Shape::genitiveSelection:
            stages += "transfer-untranslated " + r + ".genitive.t1x " + p + ".genitive.bin\n";
            modelFiles.push_back(r + ".genitive.t1x");
            modelFiles.push_back(p + ".genitive.bin");
            [[fallthrough]];
        case Shape::lexicalSelection:
            // The bilingual dictionary is named here but not added to modelFiles, since it is
            // stored in the shortlist member.
            stages += "bilingual " + p + ".autobil.bin\nlexical-selection " + p + ".autolex.bin\ntransfer " + r +
                      ".t1x " + p + ".t1x.bin\n";
            modelFiles.push_back(p + ".autolex.bin");
            break;
        case Shape::bilingualTransfer:
            // This transfer names three files where the ordinary one names two, matching the count
            // in its row of the stage table.
            stages += "transfer-with-bilingual " + r + ".t1x " + p + ".t1x.bin " + p + ".autobil.bin\n";
            break;
    }
    // The longest list, the genitive one, comes to 13 stages, within the 16 that kMaxStages
    // allows.
    stages += "interchunk " + r + ".t2x " + p + ".t2x.bin\npostchunk " + r + ".t3x " + p + ".t3x.bin\ngenerate " + p +
              ".autogen.bin\npost-generate " + p + ".autopgen.bin\nreformat\n";

    // Stops at the first file that cannot be read, so a group is either complete or absent.
    const auto gather = [&](const std::vector<std::string>& names) -> std::optional<Files> {
        Files files;
        for (const auto& name : names) {
            auto bytes = readFile(folder + name);
            if (!bytes) return std::nullopt;
            files.emplace_back(name, std::move(*bytes));
        }
        return files;
    };
    auto model = gather(modelFiles);
    auto shortlist = gather({p + ".autobil.bin"});
    auto source = gather({p + ".automorf.bin"});
    auto target = gather({p + ".autogen.bin", p + ".autopgen.bin"});
    // One missing file drops the whole direction, and main goes on with the next.
    if (!model || !shortlist || !source || !target) return std::nullopt;
    // The stage list is made here and not read from the folder, so it joins the model only after
    // the gathering, as its first file.
    model->insert(model->begin(), {"stages", std::vector<std::uint8_t>(stages.begin(), stages.end())});

    static const char* const kNames[] = {"model", "shortlist", "sourceVocabulary", "targetVocabulary"};
    MadePack made;
    std::string members;
    // Runs parallel to kNames: the same index gives a member's name and its files, so the two must
    // change together.
    const Files* parts[] = {&*model, &*shortlist, &*source, &*target};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto content = ulvox::translation_engine::writeMemberContainer(*parts[i]);
        const auto stored = gzip(content);
        // The members lie end to end with nothing between them, so their places follow from the
        // compressedBytes values: after members of 100 and 40 bytes the third begins at 140.
        made.file.insert(made.file.end(), stored.begin(), stored.end());
        if (i) members += ", ";
        // The digest and "bytes" describe the member before compression, while compressedBytes is
        // its share of the file.
        members += std::string(R"({"component": ")") + kNames[i] + R"(", "compressedBytes": )" +
                   std::to_string(stored.size()) + R"(, "bytes": )" + std::to_string(content.size()) +
                   R"(, "sha256": ")" + digest(content) + R"("})";
    }
    // French to Spanish at version 1 becomes fr_es_1.uvxlang.
    made.fileName = std::string(direction.source) + "_" + direction.target + "_" + std::to_string(kPackVersion) +
                    ".uvxlang";
    // Size and digest here cover the compressed file as a whole, so the entry can be put together
    // only after the last member is appended.
    made.entry = std::string(R"({"source": ")") + direction.source + R"(", "target": ")" + direction.target +
                 R"(", "version": )" + std::to_string(kPackVersion) + R"(, "bytes": )" +
                 std::to_string(made.file.size()) + R"(, "sha256": ")" + digest(made.file) +
                 R"(", "members": [)" + members + "]}";
    return made;
}

// Replaces an existing file. A path that cannot be opened, such as one in a folder that does not
// exist, leaves the stream failed, so the write does nothing and the result is false.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

// Exits with 2 for a wrong call and 1 for a failed write. Directions left out are no failure: the
// result is still 0.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_translation_packs OUTPUT_FOLDER [APERTIUM_DATA_FOLDER]\n");
        return 2;
    }
    const std::string output = argv[1];
    const std::string data = argc == 3 ? argv[2] : "/usr/share/apertium";
    std::string catalogue = "[";
    for (const auto& direction : kDirections) {
        const auto made = makePack(direction, data);
        if (!made) continue;
        if (!writeFile(output + "/" + made->fileName, made->file)) {
            std::fprintf(stderr, "cannot write %s\n", made->fileName.c_str());
            return 1;
        }
        // More than the opening bracket means that an entry is already there. Testing the text and
        // not the loop position keeps the commas right when the first directions are skipped.
        if (catalogue.size() > 1) catalogue += ",\n ";
        catalogue += made->entry;
    }
    catalogue += "]\n";
    // The catalogue is written last, so a new one never names a pack whose writing was reported as
    // failed.
    if (!writeFile(output + "/catalogue.json", std::vector<std::uint8_t>(catalogue.begin(), catalogue.end()))) {
        std::fprintf(stderr, "cannot write the catalogue\n");
        return 1;
    }
    return 0;
}
