// PermissionService: whether every run-time permission the platform requires
// is granted. Linux requires none, so the answer there is true without
// asking the platform anything; the statuses of the permissions another
// platform requires come from a PermissionStatusSource.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

class PermissionStatusSource {
public:
    virtual ~PermissionStatusSource() = default;
    // Whether the permission is granted now.
    virtual QCoro::Task<bool> isGranted(std::string permission) = 0;
};

class PermissionService {
public:
    // The permissions this platform requires at run time: none on Linux.
    static std::vector<std::string> platformRequiredPermissions();

    // `statuses` may be null only when nothing is required; otherwise
    // ArgumentError.
    explicit PermissionService(std::shared_ptr<PermissionStatusSource> statuses = nullptr,
                               std::vector<std::string> required = platformRequiredPermissions());
    ~PermissionService();

    // True when nothing is required; otherwise asks for each required
    // permission in order and answers false at the first one not granted.
    QCoro::Task<bool> hasRequiredPermissions();

private:
    std::shared_ptr<PermissionStatusSource> m_statuses;
    std::vector<std::string> m_required;
};

}  // namespace ulvox
