#include "ulvox_protocol/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

template <typename Json>
Json convertToJson(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return Json(nullptr);
        case Value::Kind::Bool: return Json(*value.boolean());
        case Value::Kind::Integer: return Json(*value.integer());
        case Value::Kind::Real: {
            // nlohmann would write NaN and infinities as null, losing them.
            if (!std::isfinite(*value.real())) throw ArgumentError("Cannot convert a non-finite real to JSON");
            return Json(*value.real());
        }
        case Value::Kind::Text: return Json(*value.text());
        case Value::Kind::ByteArray: throw ArgumentError("Cannot convert bytes to JSON");
        case Value::Kind::Tag: throw ArgumentError("Cannot convert a tag to JSON");
        case Value::Kind::List: {
            Json array = Json::array();
            for (const auto& item : *value.list()) array.push_back(convertToJson<Json>(item));
            return array;
        }
        case Value::Kind::Map: {
            Json object = Json::object();
            for (const auto& [key, item] : *value.map()) {
                const std::string* name = key.text();
                if (name == nullptr) throw ArgumentError("Cannot convert a map with a non-text key to JSON");
                object[*name] = convertToJson<Json>(item);
            }
            return object;
        }
    }
    throw ArgumentError("Cannot convert an unknown value to JSON");
}

template <typename Json>
Value convertFromJson(const Json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::null: return Value();
        case nlohmann::json::value_t::boolean: return Value(json.template get<bool>());
        case nlohmann::json::value_t::number_integer: return Value(json.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = json.template get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value(static_cast<double>(number));
            }
            return Value(static_cast<std::int64_t>(number));
        }
        case nlohmann::json::value_t::number_float: return Value(json.template get<double>());
        case nlohmann::json::value_t::string: return Value(json.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            ValueList list;
            list.reserve(json.size());
            for (const auto& item : json) list.push_back(convertFromJson(item));
            return Value(std::move(list));
        }
        case nlohmann::json::value_t::object: {
            ValueMap map;
            map.reserve(json.size());
            for (auto it = json.begin(); it != json.end(); ++it) map.append(Value(it.key()), convertFromJson(it.value()));
            return Value(std::move(map));
        }
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: break;
    }
    throw ArgumentError("Not a JSON value");
}

}  // namespace

nlohmann::json toJson(const Value& value) { return convertToJson<nlohmann::json>(value); }

nlohmann::ordered_json toOrderedJson(const Value& value) { return convertToJson<nlohmann::ordered_json>(value); }

Value fromJson(const nlohmann::json& json) { return convertFromJson(json); }

Value fromJson(const nlohmann::ordered_json& json) { return convertFromJson(json); }

namespace {

nlohmann::ordered_json parseTree(std::string_view text, bool uniqueKeys) {
    using Event = nlohmann::ordered_json::parse_event_t;
    // The keys seen so far in each object still open, innermost last.
    std::vector<std::vector<std::string>> openObjects;
    // Conversion and the tree's own teardown walk the nesting recursively, so
    // a deep enough array from a peer would exhaust the stack: stop it here.
    const nlohmann::ordered_json::parser_callback_t check = [&](int depth, Event event,
                                                               nlohmann::ordered_json& parsed) {
        const bool opens = event == Event::object_start || event == Event::array_start;
        if (opens && depth >= kMaxJsonDepth) throw FormatError("Invalid JSON");
        if (!uniqueKeys) return true;
        if (event == Event::object_start) {
            openObjects.emplace_back();
        } else if (event == Event::object_end) {
            openObjects.pop_back();
        } else if (event == Event::key) {
            auto& keys = openObjects.back();
            const auto& key = parsed.get_ref<const std::string&>();
            // Objects in stored and signed texts are small, so a scan beats a set.
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                throw FormatError("Duplicate JSON object key");
            }
            keys.push_back(key);
        }
        return true;
    };
    try {
        return nlohmann::ordered_json::parse(text, check);
    } catch (const nlohmann::ordered_json::exception&) {
        // Syntax errors and numbers out of range alike. The parser's message
        // quotes the text, which may be secret, so it is not passed on.
        throw FormatError("Invalid JSON");
    }
}

}  // namespace

nlohmann::ordered_json parseJsonTree(std::string_view text) { return parseTree(text, false); }

Value parseJson(std::string_view text) { return fromJson(parseTree(text, false)); }

Value parseSignedJson(std::string_view text) { return fromJson(parseTree(text, true)); }

std::string toJsonText(const Value& value) {
    const auto json = toOrderedJson(value);
    try {
        return json.dump();
    } catch (const nlohmann::ordered_json::type_error&) {
        throw ArgumentError("Cannot convert invalid UTF-8 text to JSON");
    }
}

}  // namespace ulvox
