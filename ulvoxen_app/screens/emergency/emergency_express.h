// The quick-message flow of the emergency tab: choose a contact or a group,
// then one of the fixed express messages, then send it. The recipients are
// the contacts this user may write to and the private groups in which this
// user and at least one other member have joined; the message travels as
// its text in the sender's language with its express code beside it, so
// that every receiver reads it in its own. The flow never throws: a failed
// send ends in one short message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QString>

#include "ulvox_protocol/groups/express_message.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {

class AppServices;

struct ExpressContactView {
    std::string id;
    std::string name;
    bool consent = false;
};

struct ExpressGroupView {
    std::string id;
    std::string name;
    std::int64_t epoch = 0;
    // The group engine holds the group and the contact rules allow it.
    bool known = false;
    bool permitted = false;
    bool accepted = false;
    bool declined = false;
    bool joinedByLocal = false;
    bool rosterHasLocal = false;
    // Some joined member is someone else.
    bool otherJoined = false;
};

// Contacts with conversation consent, in their order, then the groups this
// user has joined with somebody else, in theirs.
std::vector<PrivateTarget> expressTargets(const std::vector<ExpressContactView>& contacts,
                                          const std::vector<ExpressGroupView>& groups);

// What the flow needs of the application; the screens bind the registry's
// services, tests their own.
class EmergencyExpressPort {
public:
    virtual ~EmergencyExpressPort() = default;
    virtual bool canCommunicate() const = 0;
    virtual std::vector<ExpressContactView> contacts() const = 0;
    virtual std::vector<ExpressGroupView> groups() const = 0;
    virtual bool hasConversationConsent(const std::string& contactId) const = 0;
    // The screen the flow started from is still shown.
    virtual bool screenShown() const = 0;
    // The recipient dialog: the index of the chosen target, none when
    // cancelled or dismissed.
    virtual QCoro::Task<std::optional<std::size_t>> chooseTarget(std::vector<PrivateTarget> targets) = 0;
    virtual QCoro::Task<std::optional<ExpressMessage>> pickMessage(QString recipient) = 0;
    virtual QCoro::Task<std::optional<Message>> sendMessage(std::string body, PrivateTarget contact,
                                                            std::int64_t express) = 0;
    virtual QCoro::Task<void> postGroup(std::string body, PrivateTarget group, std::int64_t express) = 0;
    virtual void showMessage(const QString& text) = 0;
};

inline constexpr const char* kExpressConsentWithdrawn = "Conversation no longer permitted";
inline constexpr const char* kExpressNotQueued = "Message not queued";

QCoro::Task<void> runEmergencyExpress(EmergencyExpressPort& port, AppLocalizations texts);

inline constexpr const char* kExpressRecipientDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Emergency/ExpressRecipientDialog.qml";

// The flow over the registry's transport and message services; completes
// when it ends. Nothing without a screen.
QCoro::Task<void> showEmergencyExpress(AppServices& services);

}  // namespace ulvox
