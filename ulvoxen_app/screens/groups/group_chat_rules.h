// The rule tables of the group conversation as plain functions over the
// engine's records: whether sending is allowed, which messages show (an
// SOS's own updates fold into it), which may be quoted or reacted to, the
// entries of the actions menu and the compact and roomy layouts. The
// controller asks them at every change of the group; nothing here holds
// state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QVariant>

#include "ulvox_protocol/groups/private_group.h"

namespace ulvox {

class Value;
class ValueMap;

// The community policy's and the blacklist's answers for one message.
struct GroupMessageFilters {
    std::function<bool(const ValueMap& message)> shows;
    std::function<bool(const std::string& memberId)> blacklisted;
};

struct GroupSendingInputs {
    const PrivateGroup* group = nullptr;
    bool groupsReady = false;
    bool canCommunicate = false;
    bool permitted = false;
    std::string localId;
};

// Groups available, the group exists, is permitted and accepted, the local
// member has joined and at least one other member has too.
bool groupSendingAllowed(const GroupSendingInputs& inputs);

// The messages the policy shows, in stored order, without the updates of
// an SOS that is itself in the conversation from the same author.
std::vector<GroupEntryMap> shownGroupMessages(const std::vector<GroupEntryMap>& messages,
                                              const std::function<bool(const ValueMap&)>& shows);

// The quotable rule, in its order: no attachment, plain text only, no SOS,
// safety, location, arrival or SOS update, a text that is not blank, not
// expired at `nowMs` (the engine keeps "expires" in protocol milliseconds,
// and its own quote check compares in them), shown by the policy, author
// not blacklisted.
bool groupMessageQuotable(const ValueMap& message, std::int64_t nowMs, const GroupMessageFilters& filters);

// The text of a message key, or empty.
std::string groupText(const ValueMap& message, const char* key);

// The actions menu.
struct GroupMenuInputs {
    bool includeMembers = false;
    bool sendingAllowed = false;
    bool translationPreferences = false;
    bool accepted = false;
    bool mediaAvailable = false;
    bool mayHost = false;
    bool mayWithdraw = false;
    bool canCreatePoll = false;
    bool canOpenLiveVideo = false;
    bool contactsRestricted = false;
};

// The entries' values in menu order: "members", "notifications",
// "translation", "gatheringCode", "gatheringAnnouncement",
// "withdrawAnnouncement", "poll", "talkie", "liveVideo", "meeting", "leave".
std::vector<std::string> groupMenuEntries(const GroupMenuInputs& inputs);

// The keyboard is up and less than 200 pixels remain above it.
bool groupChatCompact(double screenHeight, double keyboardInset, double topInset);
// At least 200 pixels remain below the app bar and above the composer at
// its largest.
bool groupChatRoomy(double screenHeight, double keyboardInset, double verticalInsets);
// The largest composer: 30 % of the screen height within 96..180.
double groupComposerMaximumHeight(double screenHeight);

// The list has no position yet or sits less than 96 pixels from its newest
// end.
bool groupNearNewestEnd(std::optional<double> offset);

// A message record for QML: maps, lists, texts, numbers and booleans as
// their QVariant forms; bytes as QByteArray.
QVariant groupValueToVariant(const Value& value);
QVariantMap groupRecordToVariant(const ValueMap& message);

}  // namespace ulvox
