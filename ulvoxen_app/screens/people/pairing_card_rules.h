// The rules of the pairing card, decided without a window: the one-line
// title of a pending connection request, the explanation the card shows,
// its answer area for each kind of request and busy state, and the labels
// and measured width of the conversation actions that decide whether they
// stack. The card (PairingCardController) and the verification page read
// them; QML only lays out what they decide.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QFont>
#include <QString>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {

// What the card answers for; the first matching row wins: verification
// only, then sent by this device, then in person, else an incoming
// conversation request.
enum class PairingRequestKind { conversation, inPerson, outgoing, verification };

PairingRequestKind pairingRequestKind(const PeerConnectionRequest::Fields& request);

// The request's title: "Verify {name} in person", "Connect with {name}",
// "Chat request sent to {name}" or "{name} would like to chat with you".
QString connectionRequestTitle(const PeerConnectionRequest::Fields& request, const AppLocalizations& texts);

// The explanation the card shows when none is given to it.
QString pairingExplanation(const PeerConnectionRequest::Fields& request, const AppLocalizations& texts);

// One button of the answer area. `action` names what it runs: "accept",
// "reject", "block" (the block flow), "mismatch" (the mismatch flow) or
// "confirm" (confirmVerification).
struct PairingAnswerButton {
    QString key;
    QString label;
    QString variant;
    QString action;
    bool operator==(const PairingAnswerButton&) const = default;
};

struct PairingAnswerArea {
    // The conversation actions stand in for everything below.
    bool conversationActions = false;
    // "Waiting for the other person…" above the buttons.
    bool waiting = false;
    // The consent button "Chat" above the row (an in-person request).
    bool chat = false;
    // The wrapping row aligned to the end, in order.
    std::vector<PairingAnswerButton> row;
};

PairingAnswerArea pairingAnswerArea(PairingRequestKind kind, bool busy, bool introduced, const AppLocalizations& texts);

// The conversation actions: Block (unless an introduction), the reject
// label and the accept label.
struct ConversationActionLabels {
    bool block = false;
    QString blockLabel;
    QString rejectLabel;
    QString acceptLabel;
};

ConversationActionLabels conversationActionLabels(bool withBlock, bool anonymous, const AppLocalizations& texts);

// The theme's large label font at a text scale (the buttons' font).
QFont labelLargeFont(double textScale);
// The label's width on one line in that font.
double measureLabelLarge(const QString& label, double textScale);

// The width the actions need on one row: 128 with Block (88 without) plus
// each shown label measured on one line.
double conversationActionsWidth(const ConversationActionLabels& labels,
                                const std::function<double(const QString&)>& measure);

// Stacked when the need exceeds the width allowed; an unbounded or
// undefined width never stacks.
bool conversationActionsStacked(double needed, std::optional<double> maxWidth);

}  // namespace ulvox
