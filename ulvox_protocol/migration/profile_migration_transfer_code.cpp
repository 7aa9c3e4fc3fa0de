/*
 * Turns an invitation link into transfer code text and back by adding or stripping a fixed prefix;
 * the link type does the rest.
 */
#include "ulvox_protocol/migration/profile_migration_transfer_code.h"

#include "ulvox_protocol/errors.h"

namespace ulvox {

std::string ProfileMigrationTransferCode::encode(const AppInvitationQr& link) {
    return std::string(kPrefix) + link.encode();
}

AppInvitationQr ProfileMigrationTransferCode::parse(std::string_view code) {
    if (!code.starts_with(kPrefix)) throw FormatError(kCodeRequired);
    return AppInvitationQr::parse(code.substr(kPrefix.size()));
}

}  // namespace ulvox
