// What the people list reads of the community policy: the profiles it
// hides, as lists its readers can follow. The service graph registers the
// community policy under this role.
#pragma once

#include <string>
#include <vector>

#include <QBindable>

namespace ulvox {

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

}  // namespace ulvox
