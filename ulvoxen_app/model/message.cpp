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

}  // namespace ulvox
