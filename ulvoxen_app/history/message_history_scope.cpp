/*
 * Builds the scopes that an erasure can have and answers which private history each one reaches,
 * testing the flags before the pair of devices.
 */
#include "ulvoxen_app/history/message_history_scope.h"

#include <utility>

namespace ulvox {

MessageHistoryScope MessageHistoryScope::allHistory() {
    MessageHistoryScope scope;
    scope.allPrivate = true;
    scope.groups = true;
    scope.publicHistory = true;
    return scope;
}

MessageHistoryScope MessageHistoryScope::publicHistoryOnly() {
    MessageHistoryScope scope;
    scope.publicHistory = true;
    return scope;
}

MessageHistoryScope MessageHistoryScope::privateConversation(std::string firstDeviceId, std::string secondDeviceId) {
    MessageHistoryScope scope;
    scope.firstDeviceId = std::move(firstDeviceId);
    scope.secondDeviceId = std::move(secondDeviceId);
    return scope;
}

MessageHistoryScope MessageHistoryScope::message(std::string messageId, std::optional<std::string> senderId,
                                                 std::optional<std::string> addresseeId) {
    MessageHistoryScope scope;
    scope.messageId = std::move(messageId);
    scope.firstDeviceId = std::move(senderId);
    scope.secondDeviceId = std::move(addresseeId);
    return scope;
}

bool MessageHistoryScope::namesDevices(std::string_view a, std::string_view b) const {
    // A message scope known by its id alone has no devices and so matches no pair.
    if (!firstDeviceId || !secondDeviceId) return false;
    return (*firstDeviceId == a && *secondDeviceId == b) || (*firstDeviceId == b && *secondDeviceId == a);
}

bool MessageHistoryScope::affectsPrivate(std::string_view a, std::string_view b) const {
    if (allPrivate) return true;
    // Tested after allPrivate because allHistory() sets both flags and does reach private
    // conversations.
    if (groups) return false;
    return namesDevices(a, b);
}

bool MessageHistoryScope::affectsPrivateConversation(std::string_view a, std::string_view b) const {
    // For a message from a to b, affectsPrivate(a, b) is true but this answers false: the rest of
    // the conversation stays.
    if (messageId) return false;
    return affectsPrivate(a, b);
}

}  // namespace ulvox
