// Opening "My profile" in a graph: the page's port bound to the graph's
// social profile runtime (its profile service, photo choice and age), the
// public photo runtime attached to it at the opening, the login controller,
// the contact access service, the transport's clock and timers, and the
// platform's image picker; the page pushed as a route that ends when it
// closes. Nothing opens while no social profile runtime is registered.
#pragma once

#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QPointer>
#include <QString>

namespace ulvox {

class AppServices;
class AppUi;

inline constexpr const char* kSocialOwnProfilePageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Social/SocialOwnProfilePage.qml";
inline constexpr const char* kSocialProfilePreviewPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Social/SocialProfilePreviewPage.qml";

// The platform's picker of one image file, over the window of `view`; the
// path picked, or none.
class SocialPhotoPicker {
public:
    virtual ~SocialPhotoPicker();
    virtual QCoro::Task<std::optional<QString>> pickImage(QPointer<QObject> view) = 0;
};

// Completes when the page is closed (at once when it does not open).
QCoro::Task<void> showSocialOwnProfile(AppServices& services, AppUi& ui, std::shared_ptr<SocialPhotoPicker> picker);
// The same as a screen of the graph's navigator, not awaited; false when
// nothing opens.
bool openSocialOwnProfile(AppServices& services, std::shared_ptr<SocialPhotoPicker> picker);

}  // namespace ulvox
