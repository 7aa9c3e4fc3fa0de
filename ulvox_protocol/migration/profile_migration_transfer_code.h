// The transfer code a receiving device shows for each of its local
// addresses and the source scans: "ulvox-profile-transfer:" followed by the
// application-invitation link of the receiver's migration link.
#pragma once

#include <string>
#include <string_view>

#include "ulvox_protocol/lan/app_invitation_qr.h"

namespace ulvox {

class ProfileMigrationTransferCode {
public:
    static constexpr std::string_view kPrefix = "ulvox-profile-transfer:";
    static constexpr const char* kCodeRequired = "Profile transfer code required";

    static std::string encode(const AppInvitationQr& link);
    // FormatError kCodeRequired unless the text begins with the prefix
    // exactly; the invitation link's own format errors for the rest.
    static AppInvitationQr parse(std::string_view code);
};

}  // namespace ulvox
