// The tables of the small status views: the colour of a device's status
// dot, the icon and label of a message's delivery state and when the bubble
// shows it, and the six private reactions with their symbols and labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <QString>

#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class AppLocalizations;
struct AppThemeData;

// The dot's fill: online the primary colour, nearby the first signal colour,
// offline and all the on-surface-variant colour.
std::uint32_t statusIndicatorColor(DeviceStatus status, const AppThemeData& theme);

// Icon names are the kit's icon set.
struct MessageStatusView {
    const char* icon;
    QString label;
};
MessageStatusView messageStatusView(MessageStatus status, const AppLocalizations& texts);
// The bubble's indicator: always for the own messages, for a received one
// only while it waits for its file, downloads or failed.
bool showsMessageStatus(bool sentByThisDevice, MessageStatus status);

struct ReactionView {
    PrivateReactionChoice choice;
    // The emoji, drawn with a colour-emoji font.
    QString symbol;
    QString label;
    // "reaction-choice-" and the choice's name.
    QString key;
};
inline constexpr PrivateReactionChoice kReactionChoices[] = {
    PrivateReactionChoice::thumbsUp,  PrivateReactionChoice::heart, PrivateReactionChoice::laugh,
    PrivateReactionChoice::surprised, PrivateReactionChoice::sad,   PrivateReactionChoice::thanks};
ReactionView reactionView(PrivateReactionChoice choice, const AppLocalizations& texts);
std::string_view reactionChoiceName(PrivateReactionChoice choice);
// The picker button's tooltip: "Remove reaction" on the current choice.
QString reactionTooltip(PrivateReactionChoice choice, std::optional<PrivateReactionChoice> current,
                        const AppLocalizations& texts);

}  // namespace ulvox
