/*
 * Writes contact details as a JSON array whose positions carry the meaning, and reads them back
 * under strict checks. Decoding goes from the outside in: parse, array size, version, the type of
 * each element, then the rules of ContactDetails itself. Format failures at every stage end in the
 * same FormatError, so a caller sees one message whatever was wrong.
 */
#include "ulvoxen_app/model/local_contact_details_record.h"

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

constexpr std::size_t kElementCount = 8;

[[noreturn]] void refuse() { throw FormatError(kInvalidLocalContactDetails); }

const std::string& textAt(const nlohmann::ordered_json& array, std::size_t index) {
    // The index must be in range, because operator[] on a constant JSON array does not check it.
    // The decoder compares the size with kElementCount first.
    const auto& element = array[index];
    if (!element.is_string()) refuse();
    return element.get_ref<const std::string&>();
}

std::vector<std::string> textsAt(const nlohmann::ordered_json& array, std::size_t index) {
    const auto& element = array[index];
    if (!element.is_array()) refuse();
    std::vector<std::string> texts;
    texts.reserve(element.size());
    for (const auto& value : element) {
        // One element that is not a string refuses the whole list; nothing is skipped or
        // converted.
        if (!value.is_string()) refuse();
        texts.push_back(value.get<std::string>());
    }
    return texts;
}

}  // namespace

std::string encodeLocalContactDetails(const ContactDetails& details) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    // The push order is the format: the decoder reads the phones at index 4 and the e-mails at
    // index 5. Moving or adding an element changes what stored records mean and calls for a new
    // version and element count.
    array.push_back(kLocalContactDetailsVersion);
    array.push_back(details.displayName());
    array.push_back(details.givenName());
    array.push_back(details.familyName());
    array.push_back(details.phones());
    array.push_back(details.emails());
    array.push_back(details.organization());
    array.push_back(details.note());
    return array.dump();
}

ContactDetails decodeLocalContactDetails(std::string_view text) {
    nlohmann::ordered_json array;
    try {
        array = parseJsonTree(text);
    } catch (const FormatError&) {
        refuse();
    }
    if (!array.is_array() || array.size() != kElementCount) refuse();
    // A real 1.0 is another writer's number, not this format's version.
    const auto& version = array[0];
    // The type test must come first, since get on a text element would throw the JSON library's
    // own exception instead of FormatError.
    if (!version.is_number_integer() || version.get<std::int64_t>() != kLocalContactDetailsVersion) refuse();
    ContactDetails::Fields fields{
        .displayName = textAt(array, 1),
        .givenName = textAt(array, 2),
        .familyName = textAt(array, 3),
        .phones = textsAt(array, 4),
        .emails = textsAt(array, 5),
        .organization = textAt(array, 6),
        .note = textAt(array, 7),
    };
    try {
        return ContactDetails(fields);
    } catch (const FormatError&) {
        refuse();
    }
}

}  // namespace ulvox
