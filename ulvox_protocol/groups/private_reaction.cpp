/*
 * Converts a reaction to and from its three-item list and wraps that list in a typed map for an
 * application frame. Outgoing data goes from toWire through encodeFrame; incoming data goes from
 * readFrameMap to parse, which holds the length and range checks. Input that breaks a rule gives
 * nullopt.
 */
#include "ulvox_protocol/groups/private_reaction.h"

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox {

std::string privateReactionChoiceText(PrivateReactionChoice choice) {
    static constexpr std::array<const char*, kPrivateReactionChoiceCount> kNames = {
        "thumbsUp", "heart", "laugh", "surprised", "sad", "thanks"};
    // The names must stay in enum order, since the value is the index; at() throws
    // std::out_of_range for a value cast from beyond the last one.
    return std::string("PrivateReactionChoice.") + kNames.at(static_cast<std::size_t>(choice));
}

Value PrivateReaction::toWire() const {
    return Value(ValueList{Value(message), Value(revision),
                           choice.has_value() ? Value(static_cast<std::int64_t>(*choice)) : Value()});
}

std::optional<PrivateReaction> PrivateReaction::parse(const Value& value) {
    const auto* list = value.list();
    if (list == nullptr || list->size() != 3) return std::nullopt;
    const auto* target = (*list)[0].text();
    const auto* revision = (*list)[1].integer();
    if (target == nullptr || revision == nullptr) return std::nullopt;
    if (!isValidUtf8(*target)) return std::nullopt;
    // Counted in UTF-16 units, so an emoji outside the basic plane takes two: 64 of them fit the
    // limit of 128, 65 do not.
    const auto length = utf16Length(*target);
    if (length < 1 || length > kMaxTargetLength) return std::nullopt;
    if (*revision < 1 || *revision > kMaxRevision) return std::nullopt;
    PrivateReaction reaction{*target, *revision, std::nullopt};
    const auto& choice = (*list)[2];
    // Null is a withdrawal, so it returns here, before the integer test below would reject it.
    if (choice.isNull()) return reaction;
    const auto* index = choice.integer();
    // Checked before the cast: 5 becomes thanks, 6 is refused.
    if (index == nullptr || *index < 0 || *index >= static_cast<std::int64_t>(kPrivateReactionChoiceCount))
        return std::nullopt;
    reaction.choice = static_cast<PrivateReactionChoice>(*index);
    return reaction;
}

Bytes PrivateReaction::encodeFrame() const {
    ValueMap map;
    map.set(Value("type"), Value("reaction"));
    map.set(Value("payload"), toWire());
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

std::optional<PrivateReaction> PrivateReaction::readFrameMap(const ValueMap& map) {
    const Value* type = map.find("type");
    if (type == nullptr || type->text() == nullptr || *type->text() != "reaction") return std::nullopt;
    const Value* payload = map.find("payload");
    return payload == nullptr ? std::nullopt : parse(*payload);
}

}  // namespace ulvox
