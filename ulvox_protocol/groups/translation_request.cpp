/*
 * Checks a translation request, converts it to and from its list form, and hashes it for use as a
 * key. fromWire tests only the list's shape and item types itself, then leaves the tag and version
 * rules to valid, which calls isLanguageTag for both tags.
 */
#include "ulvox_protocol/groups/translation_request.h"

namespace ulvox {

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

bool TranslationRequest::isLanguageTag(std::string_view text) {
    // The longest form is 3 + 5 + 3 characters, as in "yue-Hant-HK".
    if (text.size() > 11) return false;
    std::size_t at = 0;
    while (at < text.size() && isLower(text[at])) ++at;
    if (at < 2 || at > 3) return false;
    // Script: "-" then one upper-case and three lower-case letters.
    if (text.size() - at >= 5 && text[at] == '-' && isUpper(text[at + 1]) && isLower(text[at + 2]) &&
        isLower(text[at + 3]) && isLower(text[at + 4])) {
        at += 5;
    }
    // Region: "-" then two upper-case letters.
    if (text.size() - at == 3 && text[at] == '-' && isUpper(text[at + 1]) && isUpper(text[at + 2])) at += 3;
    // Both optional parts advance the position only on a full match, so leftover text fails here:
    // "zh-Hant-TW" moves 2, 7, 10 and passes, while "en-us" stops at 2 of 5.
    return at == text.size();
}

bool TranslationRequest::valid() const {
    return source != target && isLanguageTag(source) && isLanguageTag(target) && version >= 1 && version <= kMaxVersion;
}

Value TranslationRequest::toWire() const { return Value(ValueList{Value(source), Value(target), Value(version)}); }

std::optional<TranslationRequest> TranslationRequest::fromWire(const Value& value) {
    const auto* list = value.list();
    if (list == nullptr || list->size() != 3) return std::nullopt;
    const auto* source = (*list)[0].text();
    const auto* target = (*list)[1].text();
    const auto* version = (*list)[2].integer();
    if (source == nullptr || target == nullptr || version == nullptr) return std::nullopt;
    TranslationRequest request{*source, *target, *version};
    if (!request.valid()) return std::nullopt;
    return request;
}

}  // namespace ulvox

std::size_t std::hash<ulvox::TranslationRequest>::operator()(const ulvox::TranslationRequest& request) const noexcept {
    // The combination of boost::hash_combine: each field shifts what came before.
    std::size_t seed = std::hash<std::string>{}(request.source);
    // Mixing in the running seed makes order count, so en to de and de to en normally hash
    // differently. std::hash results can vary between library implementations, so the value suits
    // in-memory tables, not storage.
    const auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::string>{}(request.target));
    combine(std::hash<std::int64_t>{}(request.version));
    return seed;
}
