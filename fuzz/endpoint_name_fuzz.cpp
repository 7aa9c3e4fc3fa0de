// Feeds arbitrary text to the readers of the endpoint names that Nearby
// peers announce. They never fail; what they give back must fit the name it
// came from: the display name and the device identifier split it at its
// first "@", and the username is either the whole name (fewer than three
// "|"-separated parts) or the display name's text before its first "|".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/model/device_id_manager.h"

namespace {

using ulvox::fuzz::require;
namespace ids = ulvox::DeviceIdManager;

void checkEndpointName(std::string_view name) {
    const std::string display = ids::extractDisplayName(name);
    const auto deviceId = ids::extractDeviceIdFromName(name);
    if (deviceId) {
        require(display.find('@') == std::string::npos && display + "@" + *deviceId == name);
    } else {
        require(display == name);
    }

    const auto parsed = ids::parseDisplayName(name);
    const auto firstBar = display.find('|');
    const bool threeParts = firstBar != std::string::npos && display.find('|', firstBar + 1) != std::string::npos;
    if (threeParts) {
        require(parsed.username == display.substr(0, firstBar));
    } else {
        require(parsed.username == name && parsed.age == 0 && parsed.gender == ulvox::Gender::other);
    }

    const std::string temporary = ids::generateTemporaryId(name);
    require(temporary.size() == 11 && ids::isTemporary(temporary));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkEndpointName(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
