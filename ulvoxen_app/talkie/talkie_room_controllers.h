// The three kinds of talkie room, each a TalkieController over its own
// scope, so that the registry holds at most one open room of each kind: the
// public room of the people around, the room of one private group and the
// room of one private conversation. Only the public room adds state: the
// public area's listening scope of its screen, which fetches voice clips
// only while the room may hear.
#pragma once

#include <memory>

#include <QMetaObject>

#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/talkie/talkie_controller.h"

namespace ulvox {

class AreaVoiceListeningScope;

class PublicTalkieController final : public TalkieController {
    Q_OBJECT
public:
    // The parts' listening starts off: the public room is heard by choice.
    PublicTalkieController(TalkieControllerParts parts, std::shared_ptr<AreaVoiceListeningScope> listeningScope);
    ~PublicTalkieController() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    AreaVoiceListeningScope* listeningScope() const { return m_listeningScope.get(); }

private:
    void followHearing();

    std::shared_ptr<AreaVoiceListeningScope> m_listeningScope;
    QMetaObject::Connection m_selfChanges;
};

// The parts' scope must be the group's (GroupTalkieScope refuses a bad
// "groupId"); a group room has no live mode.
class GroupTalkieController final : public TalkieController {
    Q_OBJECT
public:
    static constexpr const char* kNotAGroupRoom = "Not a group talkie scope";
    explicit GroupTalkieController(TalkieControllerParts parts);
};

class PrivateTalkieController final : public TalkieController {
    Q_OBJECT
public:
    static constexpr const char* kNotAPrivateRoom = "Not a private talkie scope";
    explicit PrivateTalkieController(TalkieControllerParts parts);
};

// The message under which the public room handles a public voice post:
// received, from the author's profile id and name, to "public:voice", a
// push-to-talk file named by the post id, at the post's local receive time.
Message publicTalkieMessage(const AreaPost& post);

}  // namespace ulvox
