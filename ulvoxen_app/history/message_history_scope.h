// MessageHistoryScope: what one erasure of message history covers (every
// private conversation, group history, public history, one private
// conversation or one message), and the questions features ask it to learn
// whether the erasure reaches their own state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

struct MessageHistoryScope {
    bool allPrivate = false;
    bool groups = false;
    bool publicHistory = false;
    // The two devices of a private conversation, or the sender and addressee
    // of the one message of a message scope (none when it was not found).
    std::optional<std::string> firstDeviceId;
    std::optional<std::string> secondDeviceId;
    // The unique id of the one message the erasure covers.
    std::optional<std::string> messageId;

    // Every private conversation, group history and public history.
    static MessageHistoryScope allHistory();
    static MessageHistoryScope publicHistoryOnly();
    static MessageHistoryScope privateConversation(std::string firstDeviceId, std::string secondDeviceId);
    // A message that was not found is named by its id alone.
    static MessageHistoryScope message(std::string messageId, std::optional<std::string> senderId = std::nullopt,
                                       std::optional<std::string> addresseeId = std::nullopt);

    // Whether the erasure reaches private history between a and b (a whole
    // conversation or one of its messages).
    bool affectsPrivate(std::string_view a, std::string_view b) const;
    // Whether it erases the whole conversation between a and b.
    bool affectsPrivateConversation(std::string_view a, std::string_view b) const;
    // Whether the scope names both devices (in either order).
    bool namesDevices(std::string_view a, std::string_view b) const;

    bool operator==(const MessageHistoryScope&) const = default;
};

}  // namespace ulvox
