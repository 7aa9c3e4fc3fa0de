// Feeds arbitrary text to the reader of the translation pack manifest, as a
// damaged or altered build asset would hold it. Only the manifest's own
// format errors may come out; a manifest that reads gives packs whose
// members add up to the pack, whose directions are all different, and whose
// routes hold one pack, or two through English.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/translation/translation_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto catalogue = ulvox::TranslationCatalogue::fromManifest(text);
        require(!catalogue.packs().empty());
        std::set<ulvox::TranslationDirection> directions;
        for (const auto& pack : catalogue.packs()) {
            require(directions.insert(pack.direction).second);
            require(pack.members.size() == 3 || pack.members.size() == 4);
            std::int64_t compressed = 0;
            std::int64_t unpacked = 0;
            for (const auto& member : pack.members) {
                compressed += member.compressedBytes;
                unpacked += member.data.bytes();
            }
            require(compressed == pack.data.bytes() && unpacked <= ulvox::kMaxTranslationBytes);
            require(catalogue.holds(pack) && catalogue.packNamed(pack.fileName()) == pack);
            for (const auto& other : catalogue.packs()) {
                const auto route = catalogue.route({pack.direction.source, other.direction.target});
                require(!route || route->size() == 1 || (route->size() == 2 && route->front().direction.target == "en"));
            }
        }
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}
