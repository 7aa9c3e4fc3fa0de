// Which of a hosted invitation's paths a browser's request names. The
// request URI comes from anyone on the network: a query, a fragment, an
// escape, a backslash or a dot segment refuses it, as does a path outside
// the table, so nothing a browser writes reaches another file. The parent
// screen and the package are answered only in origin form (no scheme, no
// authority).
#pragma once

#include <string_view>

class QUrl;

namespace ulvox {

enum class AppSharingWebPath {
    refused,
    // "/ulvox/invite/" and the token.
    landing,
    // "/ulvox/app/", the token and "/babyphone-parent.html".
    parentScreen,
    // "/ulvox/app/", the token and "/android.apk": streamed.
    package,
    // "/ulvox/client/" and the token.
    clientStart,
    // Any other path outside "/ulvox/", but "/" and "/index.html".
    clientFile,
};

AppSharingWebPath appSharingWebPath(const QUrl& uri, std::string_view token);

}  // namespace ulvox
