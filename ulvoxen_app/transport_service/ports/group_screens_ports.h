// What the group and gathering screens take of the transport service: the
// group cells and entries, the gatherings, the group engine, the two contact
// book questions a member row asks, and the pairing reset that follows a
// member's block. The composition root registers the transport service's
// binding to it beside the service.
#pragma once

#include <string>

#include <QCoroFwd>

namespace ulvox {

class PrivateGroupEngine;

namespace transport {
class TransportGatherings;
class TransportGroupEntries;
class TransportGroups;
}  // namespace transport

class GroupScreensTransport {
public:
    virtual ~GroupScreensTransport() = default;

    virtual transport::TransportGroups& groupState() const = 0;
    virtual transport::TransportGroupEntries& groupEntries() const = 0;
    virtual transport::TransportGatherings& gatherings() const = 0;
    // StateError "Transport service is not initialized" before the service
    // was initialized.
    virtual PrivateGroupEngine& groupEngine() const = 0;
    // The contact book's answers; StateError before the service was
    // initialized.
    virtual bool isAuthorizedContact(const std::string& contactId) const = 0;
    virtual bool hasVerifiedFingerprint(const std::string& contactId, const std::string& fingerprint) const = 0;
    virtual QCoro::Task<void> resetPairing(std::string contactId) = 0;
};

}  // namespace ulvox
