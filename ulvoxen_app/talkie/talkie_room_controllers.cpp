/*
 * Makes sure that each kind of room is built over its own kind of scope, and ties the public
 * room's hearing to its listening scope. The scope check runs while the base's argument is
 * prepared, so a wrong scope throws before any controller state exists. From onInit to onClose,
 * each change of the public controller passes a fresh mayHear() answer to the listening scope.
 */
#include "ulvoxen_app/talkie/talkie_room_controllers.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_voice_listening_scope.h"
#include "ulvoxen_app/history/talkie_scopes.h"

namespace ulvox {
namespace {

// A missing scope fails the cast too, so it is refused here with ArgumentError before the base
// constructor can test for it. The returned reference points to the derived constructor's own
// parameter, which lives until that constructor ends.
template <typename Scope>
TalkieControllerParts&& scoped(TalkieControllerParts&& parts, const char* refusal) {
    if (!dynamic_cast<const Scope*>(parts.scope.get())) throw ArgumentError(refusal);
    return std::move(parts);
}

TalkieControllerParts&& publicParts(TalkieControllerParts&& parts) {
    if (!dynamic_cast<const PublicTalkieScope*>(parts.scope.get())) throw ArgumentError("Not a public talkie scope");
    parts.initiallyListening = false;
    return std::move(parts);
}

}  // namespace

PublicTalkieController::PublicTalkieController(TalkieControllerParts parts,
                                               std::shared_ptr<AreaVoiceListeningScope> listeningScope)
    : TalkieController(publicParts(std::move(parts))), m_listeningScope(std::move(listeningScope)) {}

PublicTalkieController::~PublicTalkieController() { disconnect(m_selfChanges); }

void PublicTalkieController::onInit() {
    TalkieController::onInit();
    m_selfChanges = connect(this, &AppLifecycle::changed, this, [this] { followHearing(); });
    // The connection reports only later changes, so the state reached in the base onInit is passed
    // on once by hand.
    followHearing();
}

void PublicTalkieController::followHearing() {
    if (m_listeningScope) m_listeningScope->context(mayHear());
}

QCoro::Task<void> PublicTalkieController::onClose() {
    // The scope is closed and the link cut before the wait, so changes made while the base closes
    // no longer reach the scope. When a failed close is run again, these steps run again as well.
    if (m_listeningScope) m_listeningScope->close();
    disconnect(m_selfChanges);
    co_await TalkieController::onClose();
}

GroupTalkieController::GroupTalkieController(TalkieControllerParts parts)
    : TalkieController(scoped<GroupTalkieScope>(std::move(parts), kNotAGroupRoom)) {}

PrivateTalkieController::PrivateTalkieController(TalkieControllerParts parts)
    : TalkieController(scoped<PrivateTalkieScope>(std::move(parts), kNotAPrivateRoom)) {}

Message publicTalkieMessage(const AreaPost& post) {
    Message message;
    message.sent = false;
    message.fromDeviceId = post.author.id;
    message.fromDisplayName = post.author.name;
    message.toDeviceId = std::string(PublicTalkieScope::kChannel);
    message.toDisplayName.clear();
    message.uniqueId = post.id;
    message.messageType = MessageType::file;
    message.ptt = true;
    message.dateTime = post.receivedAt;
    return message;
}

}  // namespace ulvox
