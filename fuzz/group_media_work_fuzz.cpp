// Feeds arbitrary journal rows to the restore of group media works.
//
// Input: a JSON object {"id": row id, "row": stored JSON text}. Only the
// protocol's own errors may come out, and a work that restores writes a
// row that restores to the same row again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_transport/groups/media/group_media_work.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const auto input = fuzz::jsonInput(data, size);
    if (!input || !input->isMap()) return 0;
    const auto* id = input->map()->get("id").text();
    const auto* row = input->map()->get("row").text();
    if (id == nullptr || row == nullptr) return 0;
    std::optional<GroupMediaWork> work;
    fuzz::refuseOnlyWithOwnErrors([&] { work.emplace(GroupMediaWork::restore(*id, *row)); });
    if (!work) return 0;
    fuzz::require(work->packet.id() == *id && work->packet.header().fields().route.has_value());
    const std::string written = work->toJson();
    fuzz::require(GroupMediaWork::restore(*id, written).toJson() == written);
    return 0;
}
