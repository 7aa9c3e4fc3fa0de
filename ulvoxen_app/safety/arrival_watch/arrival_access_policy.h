// ArrivalAccessPolicy: whose received check-ins this device keeps and
// alarms on. `revoked` says the sender is no longer accepted at all (its
// entry is suppressed for good); `permits` says a check-in may be shown and
// alarmed now. It reads the application through ArrivalAccessFacts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/model/private_target.h"

namespace ulvox::arrival {

// How a group stands for the local member and a check-in's author.
struct ArrivalGroupStanding {
    bool accepted = false;
    bool declined = false;
    bool localJoined = false;
    bool authorJoined = false;
    bool authorInRoster = false;
};

class ArrivalAccessFacts {
public:
    virtual ~ArrivalAccessFacts() = default;

    // The age gate allows use and the community terms are accepted.
    virtual bool mayKeepAlarms() const = 0;
    // The contact-access setting restricts contacts.
    virtual bool contactsRestricted() const = 0;
    virtual bool authorizedContact(const std::string& author) const = 0;
    virtual bool blacklisted(const std::string& author) const = 0;
    virtual bool showsProfile(const std::string& author) const = 0;
    virtual bool contentHidden(const std::string& contentId) const = 0;
    virtual bool knownIdentity(const std::string& author) const = 0;
    virtual bool groupsReady() const = 0;
    virtual bool groupQuarantined(const std::string& groupId) const = 0;
    // The transport's contact restriction is selected.
    virtual bool contactRestrictionSelected() const = 0;
    virtual bool groupPermitted(const std::string& groupId) const = 0;
    // None when the group engine holds no such group.
    virtual std::optional<ArrivalGroupStanding> group(const std::string& groupId,
                                                      const std::string& author) const = 0;
};

class ArrivalAccessPolicy {
public:
    explicit ArrivalAccessPolicy(std::shared_ptr<ArrivalAccessFacts> facts) : m_facts(std::move(facts)) {}

    bool revoked(const ArrivalOrigin& origin) const;
    bool permits(const ArrivalOrigin& origin) const;

private:
    std::shared_ptr<ArrivalAccessFacts> m_facts;
};

}  // namespace ulvox::arrival
