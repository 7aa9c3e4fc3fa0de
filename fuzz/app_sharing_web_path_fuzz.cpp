// Feeds arbitrary request URIs, as a browser on the network may send them,
// to the table of a hosted invitation's paths. Whatever it accepts has no
// query, fragment, escape, backslash or dot segment, is answered for this
// invitation's token only where the table names it, and the parent screen
// and the package only in origin form.
//
// Input: the URI text (UTF-8).
#include <cstddef>
#include <cstdint>
#include <string>

#include <QString>
#include <QUrl>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/app_invitations/app_sharing_web_paths.h"

namespace {

using ulvox::AppSharingWebPath;
using ulvox::fuzz::require;

constexpr const char* kToken = "tcy8BTzFQB2s1bgv_6Mfs18N";

bool hasDotSegment(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start) == std::string::npos ? path.size() : path.find('/', start);
        const std::string segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const QUrl uri(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    const AppSharingWebPath path = ulvox::appSharingWebPath(uri, kToken);
    require(ulvox::appSharingWebPath(uri, "") == AppSharingWebPath::refused);
    if (path == AppSharingWebPath::refused) return 0;
    const std::string written = uri.path(QUrl::FullyEncoded).toStdString();
    require(!uri.hasQuery() && !uri.hasFragment());
    require(!written.empty() && written.front() == '/');
    require(written.find('%') == std::string::npos && written.find('\\') == std::string::npos);
    require(!hasDotSegment(written));
    const std::string token(kToken);
    switch (path) {
        case AppSharingWebPath::landing: require(written == "/ulvox/invite/" + token); break;
        case AppSharingWebPath::parentScreen:
            require(written == "/ulvox/app/" + token + "/babyphone-parent.html");
            require(uri.scheme().isEmpty() && uri.authority().isEmpty());
            break;
        case AppSharingWebPath::package:
            require(written == "/ulvox/app/" + token + "/android.apk");
            require(uri.scheme().isEmpty() && uri.authority().isEmpty());
            break;
        case AppSharingWebPath::clientStart: require(written == "/ulvox/client/" + token); break;
        case AppSharingWebPath::clientFile:
            require(written != "/" && written != "/index.html" && written.rfind("/ulvox/", 0) != 0);
            break;
        case AppSharingWebPath::refused: break;
    }
    return 0;
}
