/*
 * Builds, checks and serializes the context posted with a notification and the command that
 * answers it. The constructors hold the rules and throw ArgumentError; the parse functions check
 * field types, convert names and times, then run the same constructors and turn the error into an
 * empty result. A command contains its context and is judged against it: permits decides on the
 * kind, and the labels of the choices and extensions give the input its meaning. Times are written
 * as whole milliseconds.
 */
#include "ulvoxen_app/model/notification_action.h"

#include <algorithm>
#include <array>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/model/record_fields.h"

namespace ulvox {

namespace {

// Both name tables are indexed by the enumerator's value, so their order must follow the enums.
// The names are the serialized form: renaming one makes records written earlier unreadable. The
// table sizes also serve as the range test for enum values in the constructors.
constexpr std::array<std::string_view, 3> kNotificationScopeNames{"contact", "group", "journey"};
constexpr std::array<std::string_view, 6> kNotificationKindNames{"reply", "read", "coming", "where", "confirm",
                                                                 "extend"};
constexpr std::array<std::int64_t, 3> kNotificationExtensionSeconds{900, 1800, 3600};

// 1 to `maximum` UTF-16 code units, none of them U+0000-U+001F or U+007F.
bool notificationTextFits(const std::string& text, std::size_t maximum) {
    // Testing single bytes is enough for UTF-8, because every byte of a multi-byte character is
    // 0x80 or higher. The cast matters where char is signed: such bytes would be negative there,
    // count as below 0x20 and get every non-ASCII text refused.
    return std::none_of(text.begin(), text.end(),
                        [](char c) {
                            const auto byte = static_cast<unsigned char>(c);
                            return byte < 0x20 || byte == 0x7f;
                        }) &&
           record_fields::textFits(text, 1, maximum);
}

// Checks the text of each label as well as its uniqueness. Labels must be unique because toJson
// uses them as map keys and a command's input is resolved by label. Comparing all pairs stays
// cheap since the constructor tests the option count first: 12 labels need 66 comparisons.
template <typename Options>
bool notificationLabelsDistinct(const Options& options) {
    for (std::size_t index = 0; index < options.size(); ++index) {
        if (!notificationTextFits(options[index].first, NotificationActionContext::kMaxLabelLength)) return false;
        for (std::size_t other = 0; other < index; ++other) {
            if (options[other].first == options[index].first) return false;
        }
    }
    return true;
}

// The upper bound also keeps the conversion to microseconds within 64 bits: 8.64e15 ms become
// 8.64e18 µs, below the limit of about 9.22e18. Values from outside must therefore pass this test
// before notificationTimeFromMilliseconds sees them.
bool notificationMillisecondsInRange(std::int64_t milliseconds) {
    return milliseconds >= 0 && milliseconds <= NotificationActionContext::kMaxMilliseconds;
}

ProtocolTime notificationTimeFromMilliseconds(std::int64_t milliseconds) {
    return ProtocolTime(std::chrono::milliseconds(milliseconds));
}

// A map of at most 12 labelled integers, each value read by `read`.
template <typename Option, typename Read>
std::optional<std::vector<std::pair<std::string, Option>>> readNotificationOptions(const Value& value, Read read) {
    // One bad entry refuses the whole map instead of being dropped, so the user's options are
    // never silently reduced. A value that is no map is refused too; toJson writes both option
    // maps even when they are empty. Duplicate labels are left to the constructor.
    const auto* map = value.map();
    if (map == nullptr || map->size() > NotificationActionContext::kMaxOptions) return std::nullopt;
    std::vector<std::pair<std::string, Option>> options;
    for (const auto& [key, entry] : *map) {
        const auto* label = key.text();
        const auto* integer = entry.integer();
        if (label == nullptr || integer == nullptr) return std::nullopt;
        auto option = read(*integer);
        if (!option) return std::nullopt;
        options.emplace_back(*label, *option);
    }
    return options;
}

}  // namespace

std::int64_t notificationMilliseconds(ProtocolTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A value outside the enum makes at() throw std::out_of_range instead of reading past the table.
// Contexts cannot hold such a value, since their constructor tests the scope.
std::string_view notificationScopeName(NotificationScope scope) {
    return kNotificationScopeNames.at(static_cast<std::size_t>(scope));
}

std::optional<NotificationScope> notificationScopeFromName(std::string_view name) {
    return record_fields::enumFromName<NotificationScope>(kNotificationScopeNames, name);
}

std::string_view notificationActionKindName(NotificationActionKind kind) {
    return kNotificationKindNames.at(static_cast<std::size_t>(kind));
}

std::optional<NotificationActionKind> notificationActionKindFromName(std::string_view name) {
    return record_fields::enumFromName<NotificationActionKind>(kNotificationKindNames, name);
}

NotificationActionContext::NotificationActionContext(NotificationScope scope, std::string owner, std::string target,
                                                     std::string reference, ProtocolTime issuedAt,
                                                     std::int64_t revision,
                                                     std::optional<std::string> targetFingerprint, bool sos,
                                                     Choices choices, Extensions extensions)
    : m_scope(scope),
      m_owner(std::move(owner)),
      m_target(std::move(target)),
      m_reference(std::move(reference)),
      m_revision(revision),
      m_issuedAt(issuedAt),
      m_targetFingerprint(std::move(targetFingerprint)),
      m_sos(sos),
      m_choices(std::move(choices)),
      m_extensions(std::move(extensions)) {
    const bool journey = scope == NotificationScope::journey;
    // The checks read the members because the string and vector parameters have been moved from by
    // now. issuedAt is compared with the epoch in addition to the millisecond range, since half a
    // millisecond before the epoch truncates to 0 ms and would pass the range alone. A choice must
    // survive the way to its code and back, so that parse can read what toJson writes. The option
    // counts come before the label checks, which compare all pairs.
    const bool valid =
        static_cast<std::size_t>(scope) < kNotificationScopeNames.size() &&
        notificationTextFits(m_owner, kMaxIdentifierLength) && notificationTextFits(m_target, kMaxIdentifierLength) &&
        notificationTextFits(m_reference, kMaxLabelLength) && revision >= 0 &&
        notificationMillisecondsInRange(notificationMilliseconds(issuedAt)) && issuedAt >= ProtocolTime{} &&
        (!m_targetFingerprint || notificationTextFits(*m_targetFingerprint, kMaxIdentifierLength)) &&
        m_choices.size() <= kMaxOptions && m_extensions.size() <= kMaxOptions &&
        notificationLabelsDistinct(m_choices) && notificationLabelsDistinct(m_extensions) &&
        std::all_of(m_choices.begin(), m_choices.end(),
                    [](const auto& choice) { return expressMessageFromCode(expressMessageCode(choice.second)); }) &&
        std::all_of(m_extensions.begin(), m_extensions.end(),
                    [](const auto& extension) {
                        return std::find(kNotificationExtensionSeconds.begin(), kNotificationExtensionSeconds.end(),
                                         extension.second) != kNotificationExtensionSeconds.end();
                    }) &&
        (journey ? !sos && m_choices.empty() : m_extensions.empty());
    if (!valid) throw ArgumentError("Invalid notification action context");
}

bool NotificationActionContext::permits(NotificationActionKind kind) const {
    switch (kind) {
        case NotificationActionKind::confirm:
        case NotificationActionKind::extend:
            return m_scope == NotificationScope::journey;
        case NotificationActionKind::reply:
        case NotificationActionKind::read:
            return m_scope != NotificationScope::journey;
        case NotificationActionKind::coming:
        case NotificationActionKind::where:
            return m_scope != NotificationScope::journey && m_sos;
    }
    // A kind outside the enumerators matches no case and is refused.
    return false;
}

// An instant before issuedAt, as after the clock was set back, is not current either. Exactly 24
// hours after issuedAt the context has expired; one microsecond earlier it is still current.
bool NotificationActionContext::isCurrent(std::string_view owner, ProtocolTime now) const {
    return owner == m_owner && now >= m_issuedAt && now - m_issuedAt < kLifetime;
}

// Microseconds of issuedAt are lost here: 10.7 ms is written as 10. A context read back therefore
// equals the one written only if issuedAt was a whole millisecond.
Value NotificationActionContext::toJson() const {
    ValueMap choices;
    for (const auto& [label, express] : m_choices) choices.append(Value(label), Value(expressMessageCode(express)));
    ValueMap extensions;
    for (const auto& [label, seconds] : m_extensions) extensions.append(Value(label), Value(seconds));
    ValueMap map{{Value("version"), Value(kVersion)},
                 {Value("scope"), Value(notificationScopeName(m_scope))},
                 {Value("owner"), Value(m_owner)},
                 {Value("target"), Value(m_target)},
                 {Value("reference"), Value(m_reference)},
                 {Value("revision"), Value(m_revision)},
                 {Value("issuedAt"), Value(notificationMilliseconds(m_issuedAt))}};
    record_fields::appendPresent(map, "targetFingerprint", m_targetFingerprint);
    map.append(Value("sos"), Value(m_sos));
    map.append(Value("choices"), Value(std::move(choices)));
    map.append(Value("extensions"), Value(std::move(extensions)));
    return Value(std::move(map));
}

std::optional<NotificationActionContext> NotificationActionContext::parse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* version = map->get("version").integer();
    // Decided before the other fields are looked at, so a record of another version is refused
    // whatever else it holds.
    if (version == nullptr || *version != kVersion) return std::nullopt;
    const auto* owner = map->get("owner").text();
    const auto* target = map->get("target").text();
    const auto* reference = map->get("reference").text();
    const auto* revision = map->get("revision").integer();
    const auto* issuedAt = map->get("issuedAt").integer();
    const auto* sos = map->get("sos").boolean();
    const auto* scopeName = map->get("scope").text();
    if (owner == nullptr || target == nullptr || reference == nullptr || revision == nullptr ||
        issuedAt == nullptr || sos == nullptr || scopeName == nullptr)
        return std::nullopt;
    std::optional<std::string> fingerprint;
    if (!record_fields::readOptional(*map, "targetFingerprint", fingerprint)) return std::nullopt;
    const auto scope = notificationScopeFromName(*scopeName);
    // A code that names no express message yields none from the reader, which refuses the whole
    // context.
    auto choices = readNotificationOptions<ExpressMessage>(
        map->get("choices"), [](std::int64_t code) { return expressMessageFromCode(code); });
    auto extensions =
        readNotificationOptions<std::int64_t>(map->get("extensions"), [](std::int64_t seconds) {
            return std::find(kNotificationExtensionSeconds.begin(), kNotificationExtensionSeconds.end(), seconds) !=
                           kNotificationExtensionSeconds.end()
                       ? std::optional<std::int64_t>(seconds)
                       : std::nullopt;
        });
    // The range has to be tested here although the constructor tests it again: the constructor
    // only sees the time after its conversion to microseconds, when an oversized value would
    // already have overflowed.
    if (!scope || !choices || !extensions || !notificationMillisecondsInRange(*issuedAt)) return std::nullopt;
    // Lengths, control characters, distinct labels and the rules between scope, SOS and options
    // are checked by the constructor alone. A journey record with choices, for example, gets this
    // far and is turned into none by the catch.
    try {
        return NotificationActionContext(*scope, *owner, *target, *reference,
                                         notificationTimeFromMilliseconds(*issuedAt), *revision,
                                         std::move(fingerprint), *sos, std::move(*choices), std::move(*extensions));
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

// Input that is not valid UTF-8 is stored untrimmed only to be refused by the check in the body,
// so trimWhiteSpace works on valid text alone. The size limit applies to the trimmed input, so
// surrounding white space does not count against it.
NotificationCommand::NotificationCommand(std::string token, NotificationActionKind kind, std::string input,
                                         NotificationActionContext context, ProtocolTime gestureAt)
    : m_token(std::move(token)),
      m_kind(kind),
      m_input(isValidUtf8(input) ? std::string(trimWhiteSpace(input)) : std::move(input)),
      m_context(std::move(context)),
      m_gestureAt(gestureAt) {
    // Compared in milliseconds because that is the precision both times keep when serialized. With
    // issuedAt at 10.7 ms and a gesture at 10.2 ms, both count as 10 and the command is valid;
    // comparing microseconds would refuse it.
    const auto gesture = notificationMilliseconds(gestureAt);
    bool valid = isToken(m_token) && static_cast<std::size_t>(kind) < kNotificationKindNames.size() &&
                 isValidUtf8(m_input) && m_input.size() <= kMaxInputBytes && m_context.permits(kind) &&
                 gesture >= notificationMilliseconds(m_context.issuedAt()) &&
                 gesture <= NotificationActionContext::kMaxMilliseconds;
    // The input is judged only once the kind is known to be in range and permitted. Calling
    // extensionSeconds here is possible because the members it reads are already initialized.
    if (valid) {
        switch (kind) {
            case NotificationActionKind::reply:
                valid = !m_input.empty();
                break;
            case NotificationActionKind::extend:
                valid = extensionSeconds().has_value();
                break;
            default:
                valid = m_input.empty();
                break;
        }
    }
    if (!valid) throw ArgumentError("Invalid notification command");
}

// Labels are distinct, so the first match is the only one: with "30 min" mapped to 1800, the input
// "30 min" gives 1800. An extend command always has a result, as its constructor demands one. The
// other kinds give none: their input is empty and labels are not, or their scope has no
// extensions.
std::optional<std::int64_t> NotificationCommand::extensionSeconds() const {
    for (const auto& [label, seconds] : m_context.extensions()) {
        if (label == m_input) return seconds;
    }
    return std::nullopt;
}

std::optional<ExpressMessage> NotificationCommand::express() const {
    switch (m_kind) {
        case NotificationActionKind::coming:
            return ExpressMessage::coming;
        case NotificationActionKind::where:
            return ExpressMessage::where;
        case NotificationActionKind::reply:
            // The match is by text alone, so a reply typed exactly like a label counts as that
            // choice.
            for (const auto& [label, express] : m_context.choices()) {
                if (label == m_input) return express;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

Value NotificationCommand::toJson() const {
    return Value(ValueMap{{Value("token"), Value(m_token)},
                          {Value("kind"), Value(notificationActionKindName(m_kind))},
                          {Value("input"), Value(m_input)},
                          {Value("gestureAt"), Value(notificationMilliseconds(m_gestureAt))},
                          {Value("context"), m_context.toJson()}});
}

std::optional<NotificationCommand> NotificationCommand::parse(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return std::nullopt;
    const auto* token = map->get("token").text();
    const auto* input = map->get("input").text();
    const auto* gestureAt = map->get("gestureAt").integer();
    const auto* kindName = map->get("kind").text();
    if (token == nullptr || input == nullptr || gestureAt == nullptr || kindName == nullptr) return std::nullopt;
    // The nested context is validated in full first, because the command's kind and input can only
    // be judged against a valid one.
    auto context = NotificationActionContext::parse(map->get("context"));
    const auto kind = notificationActionKindFromName(*kindName);
    if (!context || !kind || !notificationMillisecondsInRange(*gestureAt)) return std::nullopt;
    // The constructor trims the input again, which changes nothing in a record toJson wrote. A
    // kind the context does not permit ends in the catch.
    try {
        return NotificationCommand(*token, *kind, *input, std::move(*context),
                                   notificationTimeFromMilliseconds(*gestureAt));
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

}  // namespace ulvox
