#include "ulvoxen_app/model/message.h"

#include <array>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

namespace {

constexpr std::array<std::string_view, 13> kStatusNames{
    "pending", "encrypting", "encrypted",      "sending",     "sent",    "delivered", "read",
    "failed",  "decrypted",  "waitingForFile", "downloading", "relayed", "cancelled"};
constexpr std::array<std::string_view, 7> kTypeNames{"chat", "ack", "ping", "pong", "text", "file", "contactCard"};

template <typename Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t index = 0; index < N; ++index) {
        if (names[index] == name) return static_cast<Enum>(index);
    }
    return std::nullopt;
}

// Decodes one UTF-8 code point at text[at], advancing at; invalid bytes read
// as themselves so that they count as non-space.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 1;
    if (at + length > text.size() || length == 1) {
        ++at;
        return lead;
    }
    char32_t code = lead & (0xff >> (length + 1));
    for (std::size_t index = 1; index < length; ++index) {
        code = (code << 6) | (static_cast<unsigned char>(text[at + index]) & 0x3f);
    }
    at += length;
    return code;
}

// The white space that trimming removes: ASCII controls 9-13, space, and the
// Unicode space separators, line and paragraph separators and the BOM.
bool isWhiteSpace(char32_t code) {
    if ((code >= 0x09 && code <= 0x0d) || code == 0x20 || code == 0x85 || code == 0xa0 || code == 0x1680) return true;
    if (code >= 0x2000 && code <= 0x200a) return true;
    return code == 0x2028 || code == 0x2029 || code == 0x202f || code == 0x205f || code == 0x3000 || code == 0xfeff;
}

}  // namespace

std::string_view messageStatusName(MessageStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

std::optional<MessageStatus> messageStatusFromName(std::string_view name) {
    return fromName<MessageStatus>(kStatusNames, name);
}

std::string_view messageTypeName(MessageType type) { return kTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<MessageType> messageTypeFromName(std::string_view name) {
    return fromName<MessageType>(kTypeNames, name);
}

Message& Message::normalize() {
    if (fromDisplayName.empty()) fromDisplayName = kUnknownSender;
    if (toDisplayName.empty()) toDisplayName = kUnknownRecipient;
    if (messageType != MessageType::file) ptt = false;
    return *this;
}

Message Message::create(Message draft) {
    draft.normalize();
    if (draft.uniqueId.empty()) draft.uniqueId = newToken();
    return draft;
}

bool Message::hasOrdinaryText() const {
    if (messageType != MessageType::chat && messageType != MessageType::text) return false;
    if (sos || sosUpdate || location || arrival) return false;
    return message.has_value() && !isBlankText(*message);
}

std::optional<TranslationRequest> Message::translationRequest() const {
    if (!requestedTranslation || !hasOrdinaryText() || express.has_value() || !requestedTranslation->valid())
        return std::nullopt;
    return requestedTranslation;
}

std::optional<std::string> parseReplyTo(const std::optional<std::string>& value, std::string_view ownUniqueId) {
    if (!value || !isValidUtf8(*value)) return std::nullopt;
    const auto length = utf16Length(*value);
    if (length < 1 || length > Message::kMaxReplyToLength || *value == ownUniqueId) return std::nullopt;
    return value;
}

std::string privateContactCardId(std::string_view senderDevice, std::string_view cardId) {
    const std::string json = toJsonText(Value(ValueList{Value(senderDevice), Value(cardId)}));
    return "contact-card:" + hexEncode(crypto::sha256(asBytes(json)));
}

bool isBlankText(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!isWhiteSpace(nextCodePoint(text, at))) return false;
    }
    return true;
}

}  // namespace ulvox
