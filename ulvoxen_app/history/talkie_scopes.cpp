/*
 * Decides for each kind of room which messages are its clips and whether an erasure reaches them.
 * Private rooms compare device ids, group rooms rely on the "group:" prefix built in the
 * constructor, and the public room looks at its channel and one flag.
 */
#include "ulvoxen_app/history/talkie_scopes.h"

#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/history/message_history_scope.h"

namespace ulvox {

PrivateTalkieScope::PrivateTalkieScope(std::string localDeviceId, std::string peerDeviceId)
    : TalkieScope(std::move(localDeviceId)), m_peerDeviceId(std::move(peerDeviceId)) {}

bool PrivateTalkieScope::contains(const Message& message) const {
    return message.fromDeviceId == m_peerDeviceId && message.toDeviceId == localDeviceId();
}

bool PrivateTalkieScope::affectsHistory(const MessageHistoryScope& scope, const TalkieTracks& tracks) const {
    if (scope.allPrivate) return true;
    if (scope.groups) return false;
    if (scope.affectsPrivate(localDeviceId(), m_peerDeviceId)) return true;
    // Reached when the devices are absent or differ; an empty `tracks` counts as holding nothing.
    if (scope.messageId) return tracks && tracks(*scope.messageId);
    return false;
}

namespace {

std::string checkedTalkieGroupId(std::string groupId) {
    const auto length = utf16Length(groupId);
    // A ':' would make ids ambiguous: group "a" with clip "b:c" and group "a:b" with clip "c"
    // would both give "group:a:b:c".
    if (length < 1 || length > GroupTalkieScope::kMaxGroupIdLength || groupId.find(':') != std::string::npos) {
        throw ArgumentError("groupId");
    }
    return groupId;
}

}  // namespace

GroupTalkieScope::GroupTalkieScope(std::string localDeviceId, std::string groupId)
    : TalkieScope(std::move(localDeviceId)),
      m_groupId(checkedTalkieGroupId(std::move(groupId))),
      m_conversation("group:" + m_groupId) {}

std::string GroupTalkieScope::messageId(std::string_view clipId) const {
    std::string id = m_conversation;
    id += ':';
    id += clipId;
    return id;
}

bool GroupTalkieScope::isOwnMessageId(std::string_view id) const {
    // The strict size test guarantees that the character read next exists. Requiring ':' there
    // keeps group "1" from claiming "group:12:x".
    return id.size() > m_conversation.size() && id.substr(0, m_conversation.size()) == m_conversation &&
           id[m_conversation.size()] == ':';
}

bool GroupTalkieScope::contains(const Message& message) const {
    return message.toDeviceId == m_conversation && isOwnMessageId(message.uniqueId) &&
           message.fromDeviceId != localDeviceId();
}

bool GroupTalkieScope::affectsHistory(const MessageHistoryScope& scope, const TalkieTracks&) const {
    // Without this flag, neither a message id nor a pair of devices counts for a group.
    if (!scope.groups) return false;
    if (scope.allPrivate) return true;
    if (scope.messageId) return isOwnMessageId(*scope.messageId);
    return scope.namesDevices(localDeviceId(), m_conversation);
}

bool PublicTalkieScope::contains(const Message& message) const { return message.toDeviceId == kChannel; }

bool PublicTalkieScope::affectsHistory(const MessageHistoryScope& scope, const TalkieTracks&) const {
    return scope.publicHistory;
}

}  // namespace ulvox
