/*
 * Classifies a request URI against the paths of one invitation's token. Malformed input is refused
 * first, the exact token paths are compared next, and the remainder is split between refused paths
 * and client files.
 */
#include "ulvoxen_app/app_invitations/app_sharing_web_paths.h"

#include <algorithm>
#include <string>

#include <QUrl>

namespace ulvox {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool validPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // A percent sign is refused rather than decoded, so "/a%2Fb" does not get as far as its
    // segments.
    if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        // For "/a/../b" the segments are "a" and then "..", which refuses it; an empty segment
        // passes.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

AppSharingWebPath appSharingWebPath(const QUrl& uri, std::string_view token) {
    if (token.empty() || !uri.isValid() || uri.hasQuery() || uri.hasFragment()) return AppSharingWebPath::refused;
    // The path as the browser wrote it: escapes stay escapes.
    const std::string path = uri.path(QUrl::FullyEncoded).toStdString();
    if (!validPath(path)) return AppSharingWebPath::refused;
    const bool originForm = uri.scheme().isEmpty() && uri.authority().isEmpty();
    const std::string app = "/ulvox/app/" + std::string(token);
    if (path == "/ulvox/invite/" + std::string(token)) return AppSharingWebPath::landing;
    if (path == app + "/babyphone-parent.html") {
        return originForm ? AppSharingWebPath::parentScreen : AppSharingWebPath::refused;
    }
    if (path == app + "/android.apk") return originForm ? AppSharingWebPath::package : AppSharingWebPath::refused;
    if (path == "/ulvox/client/" + std::string(token)) return AppSharingWebPath::clientStart;
    // A token path with the wrong token ends here: what is left under "/ulvox/" is refused, not
    // taken for a client file.
    if (path == "/" || path == "/index.html" || startsWith(path, "/ulvox/")) return AppSharingWebPath::refused;
    return AppSharingWebPath::clientFile;
}

}  // namespace ulvox
