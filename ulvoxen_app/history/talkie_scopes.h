// The talkie scopes: which voice clips belong to one push-to-talk room (a
// private conversation, a group, the public channel) and whether an erasure
// of message history reaches that room's clips, so a room stops playing and
// queueing what is being erased.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ulvox {

struct Message;
struct MessageHistoryScope;

// Whether the caller's playback queue holds the message of this unique id
// (playing now or queued).
using TalkieTracks = std::function<bool(std::string_view messageId)>;

class TalkieScope {
public:
    explicit TalkieScope(std::string localDeviceId) : m_localDeviceId(std::move(localDeviceId)) {}
    virtual ~TalkieScope() = default;

    const std::string& localDeviceId() const { return m_localDeviceId; }
    // Whether the message is one of this room's clips.
    virtual bool contains(const Message& message) const = 0;
    // Whether an erasure of this scope reaches this room's clips.
    virtual bool affectsHistory(const MessageHistoryScope& scope, const TalkieTracks& tracks) const = 0;

protected:
    TalkieScope(const TalkieScope&) = default;
    TalkieScope& operator=(const TalkieScope&) = default;

private:
    std::string m_localDeviceId;
};

// The clips a peer sent to this device.
class PrivateTalkieScope : public TalkieScope {
public:
    PrivateTalkieScope(std::string localDeviceId, std::string peerDeviceId);

    const std::string& peerDeviceId() const { return m_peerDeviceId; }
    bool contains(const Message& message) const override;
    // A message scope outside this conversation still reaches a clip the
    // queue tracks: the clip is that message.
    bool affectsHistory(const MessageHistoryScope& scope, const TalkieTracks& tracks) const override;

private:
    std::string m_peerDeviceId;
};

// The clips other members sent to a group.
class GroupTalkieScope : public TalkieScope {
public:
    static constexpr std::size_t kMaxGroupIdLength = 64;

    // ArgumentError "groupId" for an empty id, one longer than 64 characters
    // (UTF-16 code units) or one containing ':'.
    GroupTalkieScope(std::string localDeviceId, std::string groupId);

    const std::string& groupId() const { return m_groupId; }
    // "group:" and the group id.
    const std::string& conversation() const { return m_conversation; }
    // The unique id of a clip of this group: the conversation, ':' and the clip id.
    std::string messageId(std::string_view clipId) const;
    bool contains(const Message& message) const override;
    bool affectsHistory(const MessageHistoryScope& scope, const TalkieTracks& tracks) const override;

private:
    // The conversation followed by ':', which every clip id of the group begins with.
    bool isOwnMessageId(std::string_view id) const;

    std::string m_groupId;
    std::string m_conversation;
};

// The clips of the public voice channel.
class PublicTalkieScope : public TalkieScope {
public:
    static constexpr std::string_view kChannel = "public:voice";

    using TalkieScope::TalkieScope;
    bool contains(const Message& message) const override;
    bool affectsHistory(const MessageHistoryScope& scope, const TalkieTracks& tracks) const override;
};

}  // namespace ulvox
