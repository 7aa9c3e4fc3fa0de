// What the emergency shell reads to announce an incoming SOS above every
// screen, and where its view button goes. The composition binds it over the
// login, the history, the transport's public area and groups, the contact
// policies and the notifications' navigation; tests fake it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

// One post of a private group as the shell judges it.
struct SosGroupPostView {
    std::string id;
    std::string author;
    std::string authorName;
    bool sos = false;
    // "resolved", "falseAlarm", "info", another text or none.
    std::optional<std::string> sosFinalStatus;
    bool read = false;
};

struct SosGroupView {
    std::string id;
    std::string name;
    bool permitted = true;
    bool accepted = false;
    bool declined = false;
    // The local device is among the joined members.
    bool joined = false;
    std::vector<SosGroupPostView> posts;
};

// Told when what the shell shows may have changed.
class EmergencyShellListener {
public:
    virtual ~EmergencyShellListener() = default;
    // The message repository reported a change: the private list is read again.
    virtual void messagesChanged() = 0;
    // Posts, groups, contacts or policies changed: the choice is made again.
    virtual void stateChanged() = 0;
};

// Ends the subscription when destroyed.
class EmergencyShellWatch {
public:
    virtual ~EmergencyShellWatch() = default;
};

class EmergencyShellSource {
public:
    virtual ~EmergencyShellSource() = default;

    // The login's gates and the local device identifier (empty when none).
    virtual bool canCommunicate() const = 0;
    virtual bool canShowSafetyAlerts() const = 0;
    virtual std::string localDeviceId() const = 0;

    // Unread incoming SOS addressed to this device, newest first, at most 128.
    virtual QCoro::Task<std::vector<Message>> incomingSos(std::string deviceId) = 0;

    virtual std::vector<AreaPost> visibleAreaPosts() const = 0;
    virtual bool isOwnAreaPost(const AreaPost& post) const = 0;
    virtual bool areaPostHidden(const std::string& postId) const = 0;

    virtual bool contactsRestricted() const = 0;
    virtual bool hasKnownIdentity(const std::string& deviceId) const = 0;
    virtual bool isAuthorizedContact(const std::string& deviceId) const = 0;
    virtual bool isBlacklisted(const std::string& deviceId) const = 0;
    virtual bool showsPrivateMessage(const Message& message) const = 0;
    virtual bool showsGroupMessage(const std::string& messageId, const std::string& author) const = 0;
    // The transport's private groups in their order.
    virtual std::vector<SosGroupView> groups() const = 0;

    // The preference "dismissed_public_sos"; a missing value is an empty list.
    virtual QCoro::Task<std::vector<std::string>> readDismissed() = 0;
    virtual QCoro::Task<void> writeDismissed(std::vector<std::string> ids) = 0;

    virtual std::unique_ptr<EmergencyShellWatch> watch(EmergencyShellListener& listener) = 0;

    // The view button's destinations.
    virtual void openPrivate(const std::string& senderId) = 0;
    virtual void openGroup(const std::string& groupId) = 0;
    virtual void openPublic(const std::string& postId) = 0;
};

}  // namespace ulvox
