/*
 * Writes a retirement deadline as versioned JSON and reads it back, turning text that does not fit
 * into one StateError.
 */
#include "ulvoxen_app/groups/group_media_retirement.h"

#include <optional>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"

namespace ulvox::group_media_retirement {

std::string write(std::int64_t expires) {
    return toJsonText(Value(ValueMap{{"v", std::int64_t{1}}, {"expires", expires}}));
}

std::int64_t read(std::string_view data) {
    std::optional<Value> parsed;
    try {
        parsed = parseJson(data);
    } catch (const Error&) {
        throw StateError(kNeedsRecovery);
    }
    const ValueMap* map = parsed->map();
    const Value* version = map ? map->find("v") : nullptr;
    const Value* expires = map ? map->find("expires") : nullptr;
    // The version is tested along with the deadline, so a record of another form is refused rather
    // than half understood. A missing field and one of the wrong type fail alike.
    if (!version || !version->integer() || *version->integer() != 1 || !expires || !expires->integer()) {
        throw StateError(kNeedsRecovery);
    }
    return *expires->integer();
}

}  // namespace ulvox::group_media_retirement
