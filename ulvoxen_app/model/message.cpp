/*
 * Turns private messages into their JSON form and back, fills in their defaults and ids, and
 * defines how two of them compare and hash. Reading goes through fromJson, which uses the typed
 * key readers below, drops extras that do not fit the message and ends in normalize(). Writing
 * goes through toJson, which tests the extras again, because the fields are public and can be set
 * in combinations the JSON form does not carry. Quotes pass through parseReplyTo in both
 * directions. Equality and the hash at the end must cover the same fields, so a change to one
 * needs the same change to the other.
 */
#include "ulvoxen_app/model/message.h"

#include <algorithm>
#include <array>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"

namespace ulvox {

namespace {

// The position of a name is the numeric value of its MessageStatus, so the order must match the
// enum: "pending" is 0, "cancelled" is 12. The names are also what the JSON form holds; after a
// rename, older records would no longer match and would read as pending.
constexpr std::array<std::string_view, 13> kStatusNames{
    "pending", "encrypting", "encrypted",      "sending",     "sent",    "delivered", "read",
    "failed",  "decrypted",  "waitingForFile", "downloading", "relayed", "cancelled"};
// Same rule as above for MessageType: "chat" is 0, "text" is 4, "contactCard" is 6.
constexpr std::array<std::string_view, 7> kTypeNames{"chat", "ack", "ping", "pong", "text", "file", "contactCard"};
// Shared by privateContactCardId, which writes the prefix, and fromJson, which refuses ids that
// start with it.
constexpr std::string_view kContactCardIdPrefix = "contact-card:";

// The index of the matching name becomes the enum value, so "sent" at index 4 gives
// MessageStatus::sent. The match is exact, including case.
template <typename Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t index = 0; index < N; ++index) {
        if (names[index] == name) return static_cast<Enum>(index);
    }
    return std::nullopt;
}

// --- reading the JSON form -----------------------------------------------------

[[noreturn]] void throwMessageKeyType(std::string_view key, std::string_view expected, const Value& found) {
    // Gives for example: Expected text for "toId", got, followed by the kind found. Since the
    // function does not return, callers can dereference their pointer right after the check.
    std::string text = "Expected ";
    text.append(expected).append(" for \"").append(key).append("\", got ").append(kindName(found.kind()));
    throw TypeError(text);
}

// The reference points into the map, so it must not outlive the JSON value being read.
const std::string& messageRequiredText(const ValueMap& map, std::string_view key) {
    const auto& value = map.get(key);
    const auto* text = value.text();
    if (text == nullptr) throwMessageKeyType(key, "text", value);
    return *text;
}

// Absent and null read as none; any other kind but text is refused.
std::optional<std::string> messageOptionalText(const ValueMap& map, std::string_view key) {
    const auto& value = map.get(key);
    if (value.isNull()) return std::nullopt;
    const auto* text = value.text();
    if (text == nullptr) throwMessageKeyType(key, "text or null", value);
    return *text;
}

std::optional<std::int64_t> messageOptionalInteger(const ValueMap& map, std::string_view key) {
    const auto& value = map.get(key);
    if (value.isNull()) return std::nullopt;
    const auto* integer = value.integer();
    if (integer == nullptr) throwMessageKeyType(key, "integer or null", value);
    return *integer;
}

// Null (or absent) means false.
bool messageOptionalFlag(const ValueMap& map, std::string_view key) {
    const auto& value = map.get(key);
    if (value.isNull()) return false;
    const auto* flag = value.boolean();
    if (flag == nullptr) throwMessageKeyType(key, "bool or null", value);
    return *flag;
}

// Absent or null gives none, but a text that is present has to parse: the decoder's error passes
// through to the caller of fromJson.
std::optional<MessageTime> messageOptionalTime(const ValueMap& map, std::string_view key) {
    const auto text = messageOptionalText(map, key);
    if (!text) return std::nullopt;
    return decodeMessageTimestamp(*text);
}

// The first key's text, else the fallback key's; a value of another kind
// under either key is refused, and neither holding text leaves none.
std::optional<std::string> messageAliasedText(const ValueMap& map, std::string_view key, std::string_view older) {
    // An empty text counts as found: with fromDisplayName "" and fromUsername "Ann" the result is
    // "", which normalize() later turns into the unknown sender name.
    if (auto text = messageOptionalText(map, key)) return text;
    return messageOptionalText(map, older);
}

// Tests presence, not validity: a location that later fails to parse still counts as held and
// still rules out a quote or an express code.
bool messageKeyHolds(const ValueMap& map, std::string_view key) { return !map.get(key).isNull(); }

// An absent messageType matches no name here, although fromJson later defaults the field itself to
// text.
bool messageTypeIs(const ValueMap& map, std::string_view name) {
    const auto* type = map.get("messageType").text();
    return type != nullptr && *type == name;
}

Value messageOptional(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }
Value messageOptional(const std::optional<std::int64_t>& number) { return number ? Value(*number) : Value(); }
Value messageOptional(const std::optional<MessageTime>& time) { return time ? Value(isoTimeText(*time)) : Value(); }

// The result depends on the order of the calls, so swapping two different values, such as the two
// device ids, normally gives a different hash.
void messageHashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// at() throws std::out_of_range for a value cast from outside the enum instead of reading past the
// table.
std::string_view messageStatusName(MessageStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

std::string messageStatusText(MessageStatus status) {
    std::string text = "MessageStatus.";
    text.append(messageStatusName(status));
    return text;
}

std::optional<MessageStatus> messageStatusFromName(std::string_view name) {
    return fromName<MessageStatus>(kStatusNames, name);
}

std::string_view messageTypeName(MessageType type) { return kTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<MessageType> messageTypeFromName(std::string_view name) {
    return fromName<MessageType>(kTypeNames, name);
}

// Running it twice changes nothing more. It relies on messageType being final, since a ptt flag is
// cleared on any type but file.
Message& Message::normalize() {
    if (fromDisplayName.empty()) fromDisplayName = kUnknownSender;
    if (toDisplayName.empty()) toDisplayName = kUnknownRecipient;
    if (messageType != MessageType::file) ptt = false;
    return *this;
}

Message Message::create(Message draft) {
    draft.normalize();
    // An id that is already set is kept, so passing a finished message through create() again does
    // not give it a new identity.
    if (draft.uniqueId.empty()) {
        // A message text that is present wins even when empty; the file name is the seed only when
        // there is no text at all.
        draft.uniqueId =
            generateUniqueId(draft.message ? *draft.message : draft.fileName.value_or(std::string()), draft.dateTime);
    }
    return draft;
}

// The hashed text looks like "7,0,255,...:hello:1000", and the result has 64 digits. The random
// values make two calls with the same seed and time differ, so an id cannot be recomputed from the
// message and has to be stored with it.
std::string Message::generateUniqueId(std::string_view seed, MessageTime dateTime) {
    std::string text;
    for (const auto value : crypto::randomBytes(8)) {
        if (!text.empty()) text.push_back(',');
        text.append(std::to_string(value));
    }
    text.push_back(':');
    text.append(seed);
    text.push_back(':');
    text.append(std::to_string(dateTime.time_since_epoch().count()));
    return hexEncode(crypto::sha256(asBytes(text)));
}

// Gate for quotes in toJson and for translation requests. A blank or missing text fails it even
// when the type fits.
bool Message::hasOrdinaryText() const {
    if (messageType != MessageType::chat && messageType != MessageType::text) return false;
    if (sos || sosUpdate || location || arrival) return false;
    return message.has_value() && !isBlankText(*message);
}

// Read the request through this method rather than from requestedTranslation, which may hold one
// that does not apply. toJson and copyWith both do so.
std::optional<TranslationRequest> Message::translationRequest() const {
    if (!requestedTranslation || !hasOrdinaryText() || express.has_value() || !requestedTranslation->valid())
        return std::nullopt;
    return requestedTranslation;
}

// A final status of info leaves the SOS open, as does a missing one.
bool Message::sosEnded() const { return sos && sosFinalStatus && *sosFinalStatus != AuthorUpdateStatus::info; }

// Sorting makes both directions share one id: from "b" to "a" and from "a" to "b" both give "a@b".
std::string Message::conversationId() const {
    const auto& first = std::min(fromDeviceId, toDeviceId);
    const auto& second = std::max(fromDeviceId, toDeviceId);
    return first + "@" + second;
}

bool Message::belongsToConversation(std::string_view a, std::string_view b) const {
    return (fromDeviceId == a && toDeviceId == b) || (fromDeviceId == b && toDeviceId == a);
}

// normalize() is not run again: none of the replaceable fields is a name, the type or ptt, so its
// rules still hold in the copy if they held here.
Message Message::copyWith(const MessageChanges& changes) const {
    Message copy = *this;
    // Evaluated on this message before the replacements. That is sound because no replacement
    // touches the text, type or extras the rule looks at.
    copy.requestedTranslation = translationRequest();
    if (messageType != MessageType::contactCard) copy.contactCard.reset();
    if (changes.sent) copy.sent = *changes.sent;
    // An empty optional means no change, so copyWith can set or replace an optional field but
    // cannot clear it.
    if (changes.id) copy.id = changes.id;
    if (changes.isDelivered) copy.isDelivered = *changes.isDelivered;
    if (changes.isRead) copy.isRead = *changes.isRead;
    if (changes.privateReactions) copy.privateReactions = *changes.privateReactions;
    if (changes.readAt) copy.readAt = changes.readAt;
    if (changes.retryCount) copy.retryCount = *changes.retryCount;
    if (changes.status) copy.status = *changes.status;
    if (changes.deliveredAt) copy.deliveredAt = changes.deliveredAt;
    if (changes.fileName) copy.fileName = changes.fileName;
    if (changes.filePath) copy.filePath = changes.filePath;
    if (changes.fileSize) copy.fileSize = changes.fileSize;
    if (changes.fileHash) copy.fileHash = changes.fileHash;
    if (changes.filePayloadId) copy.filePayloadId = changes.filePayloadId;
    return copy;
}

Value Message::toJson() const {
    ValueMap map;
    // Room for the largest form: 25 keys are written every time and 9 more depend on the message,
    // 34 in all.
    map.reserve(36);
    map.append(Value("sent"), Value(sent));
    map.append(Value("toDeviceId"), Value(toDeviceId));
    map.append(Value("fromDeviceId"), Value(fromDeviceId));
    map.append(Value("fromDisplayName"), Value(fromDisplayName));
    map.append(Value("toDisplayName"), Value(toDisplayName));
    map.append(Value("message"), messageOptional(message));
    // The quote is checked again on writing, so a replyTo set directly on the record is left out
    // when it is empty, too long or names the message itself.
    if (hasOrdinaryText()) {
        if (const auto quote = parseReplyTo(replyTo, uniqueId)) map.append(Value("replyTo"), Value(*quote));
    }
    if (const auto request = translationRequest()) map.append(Value("translationRequest"), request->toWire());
    if (location) map.append(Value("location"), location->toJson());
    if (arrival) map.append(Value("arrival"), arrival->toJson());
    if (sos) map.append(Value("sos"), Value(true));
    const bool text = messageType == MessageType::text;
    // An author update may share a message with a location only while its status is info; a
    // resolved or false alarm update with a location is not written. fromJson applies the same
    // rule, so change both together.
    if (sosUpdate && text && !sos && !arrival && (!location || sosUpdate->status == AuthorUpdateStatus::info)) {
        map.append(Value("sosUpdate"), sosUpdate->toJson());
    }
    // An express code needs a plain text message with none of the other extras; the author update
    // rules it out here even if that update was itself left out above.
    if (express && text && !sos && !sosUpdate && !location && !arrival) map.append(Value("express"), Value(*express));
    map.append(Value("dateTime"), Value(encodeMessageTimestamp(dateTime)));
    map.append(Value("id"), messageOptional(id));
    map.append(Value("isDelivered"), Value(isDelivered));
    map.append(Value("isRead"), Value(isRead));
    map.append(Value("retryCount"), Value(retryCount));
    map.append(Value("messageHash"), messageOptional(messageHash));
    map.append(Value("status"), Value(messageStatusName(status)));
    map.append(Value("uniqueId"), Value(uniqueId));
    map.append(Value("deliveredAt"), messageOptional(deliveredAt));
    map.append(Value("readAt"), messageOptional(readAt));
    map.append(Value("messageType"), Value(messageTypeName(messageType)));
    map.append(Value("fileName"), messageOptional(fileName));
    map.append(Value("filePath"), messageOptional(filePath));
    map.append(Value("fileSize"), messageOptional(fileSize));
    if (fileHash) map.append(Value("fileHash"), Value(*fileHash));
    if (ptt) map.append(Value("ptt"), Value(true));
    map.append(Value("filePayloadId"), messageOptional(filePayloadId));
    // The older keys repeat the device ids and names, so a reader that knows only them still gets
    // both ends of the message.
    map.append(Value("toId"), Value(toDeviceId));
    map.append(Value("toUsername"), Value(toDisplayName));
    map.append(Value("fromId"), Value(fromDeviceId));
    map.append(Value("fromUsername"), Value(fromDisplayName));
    return Value(std::move(map));
}

Message Message::fromJson(const Value& json) {
    const ValueMap& map = json.asMap();
    const auto* uniqueIdText = map.get("uniqueId").text();
    // Checked before any field is read, and by either sign: a record of type text whose id starts
    // with the contact card prefix is refused too.
    if (messageTypeIs(map, "contactCard") ||
        (uniqueIdText != nullptr && uniqueIdText->starts_with(kContactCardIdPrefix))) {
        throw FormatError("Contact cards require a dedicated channel");
    }

    Message message;
    // The older keys stand in only where the current key holds no text.
    auto to = messageOptionalText(map, "toDeviceId");
    // toId is required only when toDeviceId is absent or null. With neither, the TypeError names
    // toId.
    message.toDeviceId = to ? std::move(*to) : messageRequiredText(map, "toId");
    auto from = messageOptionalText(map, "fromDeviceId");
    message.fromDeviceId = from ? std::move(*from) : messageRequiredText(map, "fromId");
    message.fromDisplayName = messageAliasedText(map, "fromDisplayName", "fromUsername").value_or(std::string());
    message.toDisplayName = messageAliasedText(map, "toDisplayName", "toUsername").value_or(std::string());

    const auto& sent = map.get("sent");
    // Unlike isDelivered and isRead, this flag has no default: absent or null is refused.
    if (!sent.isBool()) throwMessageKeyType("sent", "bool", sent);
    message.sent = sent.isTrue();
    message.message = messageOptionalText(map, "message");

    // Any value but true reads as no SOS, with no error for a wrong kind.
    const bool sos = map.get("sos").isTrue();
    const bool hasLocation = messageKeyHolds(map, "location");
    const bool hasArrival = messageKeyHolds(map, "arrival");
    const bool hasUpdate = messageKeyHolds(map, "sosUpdate");
    const bool text = messageTypeIs(map, "text");
    // Looks at the raw keys, because the message's own fields are not filled in yet. A record
    // without messageType gets no quote even though its type becomes text.
    if ((text || messageTypeIs(map, "chat")) && !sos && !hasLocation && !hasArrival && !hasUpdate) {
        const auto* quote = map.get("replyTo").text();
        if (quote != nullptr) {
            // Without an id in the JSON the quote is compared with an empty one; parseReplyTo
            // refuses an empty quote anyway.
            message.replyTo = parseReplyTo(*quote, uniqueIdText == nullptr ? std::string_view() : *uniqueIdText);
        }
    }
    // Kept without testing whether it applies; translationRequest() decides that each time it is
    // asked.
    message.requestedTranslation = TranslationRequest::fromWire(map.get("translationRequest"));
    message.location = SharedLocation::tryParse(map.get("location"));
    message.arrival = ArrivalCheckIn::tryParse(map.get("arrival"));
    message.sos = sos;
    auto update = AuthorUpdate::tryParse(map.get("sosUpdate"));
    // Tests that the location and arrival keys are held, not that they parsed, so a malformed
    // arrival also drops the update.
    if (update && !sos && (!hasLocation || update->status == AuthorUpdateStatus::info) && !hasArrival && text) {
        message.sosUpdate = std::move(update);
    }
    if (const auto* express = map.get("express").integer();
        express != nullptr && !sos && !hasUpdate && !hasLocation && !hasArrival && text) {
        message.express = *express;
    }
    message.dateTime = decodeMessageTimestamp(messageRequiredText(map, "dateTime"));
    message.id = messageOptionalInteger(map, "id");
    message.isDelivered = messageOptionalFlag(map, "isDelivered");
    message.isRead = messageOptionalFlag(map, "isRead");
    message.retryCount = messageOptionalInteger(map, "retryCount").value_or(0);
    message.messageHash = messageOptionalText(map, "messageHash");
    const auto* status = map.get("status").text();
    // An unknown status name falls back to pending instead of failing the whole record.
    message.status =
        status == nullptr ? MessageStatus::pending : messageStatusFromName(*status).value_or(MessageStatus::pending);
    message.uniqueId = messageOptionalText(map, "uniqueId").value_or(std::string());
    message.deliveredAt = messageOptionalTime(map, "deliveredAt");
    message.readAt = messageOptionalTime(map, "readAt");
    const auto* type = map.get("messageType").text();
    // An unknown type name is read as text, but the checks above used the raw name, so such a
    // message carries no quote, author update or express code.
    message.messageType = type == nullptr ? MessageType::text : messageTypeFromName(*type).value_or(MessageType::text);
    message.fileName = messageOptionalText(map, "fileName");
    message.filePath = messageOptionalText(map, "filePath");
    message.fileSize = messageOptionalInteger(map, "fileSize");
    message.fileHash = messageOptionalText(map, "fileHash");
    message.filePayloadId = messageOptionalInteger(map, "filePayloadId");
    message.ptt = map.get("ptt").isTrue();
    // Must follow the text, file name and time, which feed the id. Reading the same JSON twice
    // without a uniqueId gives two different ids. An empty text counts as given and stays empty.
    if (map.get("uniqueId").isNull()) {
        // Generated from the text, else the file name, as the record would.
        message.uniqueId =
            generateUniqueId(message.message ? *message.message : message.fileName.value_or(""), message.dateTime);
    }
    // Runs last because it needs the final names and type: a ptt of true on a text message is
    // cleared here.
    message.normalize();
    return message;
}

std::string Message::toString() const {
    std::string text = "Message{id: ";
    text.append(id ? std::to_string(*id) : "null")
        .append(", sent: ")
        .append(sent ? "true" : "false")
        .append(", fromDisplayName: ")
        .append(fromDisplayName)
        .append(", toDisplayName: ")
        .append(toDisplayName)
        .append(", message: ")
        .append(message ? *message : "null")
        .append(", status: ")
        .append(messageStatusText(status))
        .append(", conversationId: ")
        .append(conversationId())
        .append("}");
    return text;
}

bool Message::operator==(const Message& other) const {
    // Comparing presence first makes the dereferences valid: past it, either both are empty and !a
    // ends the test, or both hold a value.
    const auto sameUpdate = [](const std::optional<AuthorUpdate>& a, const std::optional<AuthorUpdate>& b) {
        return a.has_value() == b.has_value() && (!a || (a->reference == b->reference && a->status == b->status));
    };
    return id == other.id && sent == other.sent && fromDeviceId == other.fromDeviceId &&
           toDeviceId == other.toDeviceId && message == other.message && ptt == other.ptt &&
           sameUpdate(sosUpdate, other.sosUpdate) && sosFinalStatus == other.sosFinalStatus &&
           sosFinalAt == other.sosFinalAt && dateTime == other.dateTime;
}

std::optional<std::string> parseReplyTo(const std::optional<std::string>& value, std::string_view ownUniqueId) {
    // Validity is tested first, so the length below is only taken of well-formed text.
    if (!value || !isValidUtf8(*value)) return std::nullopt;
    const auto length = utf16Length(*value);
    // Length counts UTF-16 units, not bytes: 128 letters "é" fit although they take 256 bytes,
    // while 65 emoji of two units each make 130 and are refused. An accepted quote is returned
    // unchanged, without trimming.
    if (length < 1 || length > Message::kMaxReplyToLength || *value == ownUniqueId) return std::nullopt;
    return value;
}

std::string privateContactCardId(std::string_view senderDevice, std::string_view cardId) {
    // Hashing a JSON list keeps the boundary between the parts: ["ab","c"] and ["a","bc"] give
    // different ids, which plain joining would not. Nothing random goes in, so the same sender and
    // card give the same id each time.
    const std::string json = toJsonText(Value(ValueList{Value(senderDevice), Value(cardId)}));
    return std::string(kContactCardIdPrefix) + hexEncode(crypto::sha256(asBytes(json)));
}

}  // namespace ulvox

// Equal messages must hash equally, so only fields that operator== compares may be added. Status
// and uniqueId are left out there and therefore here as well.
std::size_t std::hash<ulvox::Message>::operator()(const ulvox::Message& message) const noexcept {
    std::size_t seed = 0;
    const auto add = [&seed](std::size_t value) { ulvox::messageHashCombine(seed, value); };
    add(std::hash<std::optional<std::int64_t>>{}(message.id));
    add(std::hash<bool>{}(message.sent));
    add(std::hash<std::string>{}(message.fromDeviceId));
    add(std::hash<std::string>{}(message.toDeviceId));
    add(std::hash<std::optional<std::string>>{}(message.message));
    add(std::hash<bool>{}(message.ptt));
    add(message.sosUpdate ? std::hash<std::string>{}(message.sosUpdate->reference) : 0);
    // The added 1 keeps a status with value 0 apart from a missing update, which contributes 0.
    add(message.sosUpdate ? static_cast<std::size_t>(message.sosUpdate->status) + 1 : 0);
    add(message.sosFinalStatus ? static_cast<std::size_t>(*message.sosFinalStatus) + 1 : 0);
    add(message.sosFinalAt ? std::hash<std::int64_t>{}(message.sosFinalAt->time_since_epoch().count()) : 0);
    add(std::hash<std::int64_t>{}(message.dateTime.time_since_epoch().count()));
    return seed;
}
