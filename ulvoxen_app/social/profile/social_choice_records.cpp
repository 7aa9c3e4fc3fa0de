/*
 * Turns the sociable choice and the photo withdrawal into JSON text and back. The readers go from
 * the cheapest test to the finest, size, then syntax, then version and owner, and throw
 * FormatError instead of returning a partial value. Tokens pass one shared check in make, on
 * reading as well as on creation.
 */
#include "ulvoxen_app/social/profile/social_choice_records.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"

namespace ulvox {

namespace {

// A text of exactly this length still passes. 30000 emoji of four bytes each count as 60000 units
// and fit, though they take 120000 bytes.
constexpr std::size_t kRecordCharacters = 65536;
constexpr const char* kUnavailableChoice = "Unavailable local sociable choice";
constexpr const char* kUnavailableWithdrawal = "Unavailable public photo withdrawal";

// Characters as the stored text counts them: UTF-16 code units.
std::size_t characters(std::string_view text) { return isValidUtf8(text) ? utf16Length(text) : text.size(); }

// Null means the key is absent. The pointer leads into `json` and is valid only as long as that
// object.
const nlohmann::ordered_json* field(const nlohmann::ordered_json& json, const char* key) {
    const auto found = json.find(key);
    return found == json.end() ? nullptr : &*found;
}

// A version held as a string, a boolean or a floating-point number is refused, even if it looks
// like one.
bool isVersionOne(const nlohmann::ordered_json* version) {
    return version && version->is_number_integer() && version->get<std::int64_t>() == 1;
}

bool isOwner(const nlohmann::ordered_json* stored, std::string_view owner) {
    return stored && stored->is_string() && stored->get_ref<const std::string&>() == owner;
}

// Packs a list of one id only for the check that packing makes; the packed result is dropped.
void checkToken(const std::string& token) {
    const std::array<std::string, 1> ids{token};
    static_cast<void>(InventoryIds::pack(ids));
}

}  // namespace

SociableChoice SociableChoice::make(bool enabled, std::string token) {
    checkToken(token);
    return SociableChoice{enabled, std::move(token)};
}

SociableChoice SociableChoice::read(std::string_view text, std::string_view owner) {
    if (characters(text) > kRecordCharacters) throw FormatError("Oversized local sociable choice");
    const nlohmann::ordered_json json = parseJsonTree(text);
    if (!json.is_object()) throw FormatError(kUnavailableChoice);
    const auto* enabled = field(json, "enabled");
    const auto* token = field(json, "token");
    // The null tests stand before the type tests they protect. Further keys in the record are
    // ignored.
    if (!isVersionOne(field(json, "version")) || !isOwner(field(json, "owner"), owner) || !enabled ||
        !enabled->is_boolean() || !token || !token->is_string()) {
        throw FormatError(kUnavailableChoice);
    }
    return make(enabled->get<bool>(), token->get<std::string>());
}

// ordered_json keeps the order of insertion, so these lines fix the key order of the stored text.
std::string SociableChoice::write(std::string_view owner) const {
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["owner"] = std::string(owner);
    json["token"] = token;
    json["enabled"] = enabled;
    return json.dump();
}

void PublicPhotoWithdrawal::read(std::string_view text, std::string_view owner) {
    if (characters(text) > kRecordCharacters) throw FormatError(kUnavailableWithdrawal);
    nlohmann::ordered_json json;
    try {
        // Syntax errors are replaced by the one withdrawal message, whereas SociableChoice::read
        // lets the parser's own error through.
        json = parseJsonTree(text);
    } catch (const FormatError&) {
        throw FormatError(kUnavailableWithdrawal);
    }
    if (!json.is_object() || !isVersionOne(field(json, "version")) || !isOwner(field(json, "owner"), owner)) {
        throw FormatError(kUnavailableWithdrawal);
    }
}

std::string PublicPhotoWithdrawal::write(std::string_view owner) {
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["owner"] = std::string(owner);
    return json.dump();
}

}  // namespace ulvox
