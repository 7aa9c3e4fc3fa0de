// What the people list reads of the contact services: the blocked devices,
// the profiles the community policy hides and the trusted peers, each as a
// list its readers can follow. Each service registers under its role here.
//
// FIXME: these roles stand in until the blacklist, the community policy and
// the trusted peers services register under them (or the devices controller
// reads those services directly).
#pragma once

#include <string>
#include <vector>

#include <QBindable>
#include <QCoroFwd>

namespace ulvox {

class BlockedDevices {
public:
    virtual ~BlockedDevices() = default;

    // The persisted blacklist: the blocked device identifiers.
    virtual QBindable<std::vector<std::string>> blacklist() = 0;
    virtual bool isBlacklisted(const std::string& deviceId) const = 0;
    // Adds the device to the persisted blacklist.
    virtual QCoro::Task<void> add(std::string deviceId) = 0;
};

class HiddenProfiles {
public:
    virtual ~HiddenProfiles() = default;

    // The hidden content identifiers ("profile:" and a device identifier
    // among them) and the muted authors.
    virtual QBindable<std::vector<std::string>> hiddenContent() = 0;
    virtual QBindable<std::vector<std::string>> mutedAuthorList() = 0;
    // False when the device's profile is hidden or the device is muted.
    virtual bool showsProfile(const std::string& deviceId) const = 0;
};

class TrustedPeerIds {
public:
    virtual ~TrustedPeerIds() = default;

    // The trusted device identifiers.
    virtual QBindable<std::vector<std::string>> trustedPeers() = 0;
};

}  // namespace ulvox
