// Feeds arbitrary bytes to the reader of a language pack member's container
// of named files, as an unpacked member of a planted or damaged pack would
// hold them. Only the container's refusal may come out; a container that
// reads names each file once, safely for a folder, and its files cover the
// input exactly, so writing them back gives the input itself.
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "shell/translation/translation_member_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    using namespace ulvox::translation_engine;
    try {
        const auto files = readMemberContainer({data, size});
        require(!files.empty() && files.size() <= kMaxContainerFiles);
        std::set<std::string> names;
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> copy;
        for (const auto& file : files) {
            require(isContainerName(file.name) && names.insert(file.name).second);
            require(file.name.find('/') == std::string::npos && file.name != "." && file.name != "..");
            copy.emplace_back(file.name, std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end()));
        }
        const auto written = writeMemberContainer(copy);
        require(written == std::vector<std::uint8_t>(data, data + size));
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
