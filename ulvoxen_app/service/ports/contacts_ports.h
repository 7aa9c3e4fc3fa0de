// What the application core reads from the contacts and pairing services:
// whether a device is blocked, what the community policy hides, the
// community rules the user accepted and the contact-access settings. The
// services themselves live with contacts; the core sees only these members.
#pragma once

#include <string>
#include <vector>

#include <QBindable>

namespace ulvox {

struct Message;

class BlacklistService {
public:
    virtual ~BlacklistService() = default;

    // Whether the persisted blacklist holds the device or member identifier.
    virtual bool isBlacklisted(const std::string& deviceId) const = 0;
};

class CommunityPolicyService {
public:
    virtual ~CommunityPolicyService() = default;

    // True when the stored community terms version is the current one.
    virtual QBindable<bool> termsAccepted() = 0;
    // True when the stored community terms version is the previous one.
    virtual QBindable<bool> previousTermsAccepted() = 0;
    // True once its settings have been read.
    virtual QBindable<bool> loaded() = 0;
    // The hidden content identifiers (message unique ids among them).
    virtual std::vector<std::string> hiddenContentIds() const = 0;
    // The muted authors' device identifiers.
    virtual std::vector<std::string> mutedAuthors() const = 0;
    // True for outgoing messages; for incoming ones false when the message's
    // unique id is hidden or its sender muted.
    virtual bool showsPrivateMessage(const Message& message) const = 0;
};

class ContactAccessService {
public:
    virtual ~ContactAccessService() = default;
    // True once the contact-access settings were read successfully; false
    // while loading and after a failed read.
    virtual QBindable<bool> loaded() = 0;
    // Whether contacts are restricted to in-person contacts.
    virtual bool restricted() const = 0;
};

}  // namespace ulvox
