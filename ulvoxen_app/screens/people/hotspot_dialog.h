// showHotspotNetworkDialog: the question asked before a temporary Wi-Fi
// network may interrupt the device's own Wi-Fi (to speed up one file's
// transfer, or to create the invitation page's sharing network), and its
// two help variants. It answers true only when the user accepted while the
// need still stands; the end of the need, or the application leaving the
// foreground, closes it with false. This system has no hotspots, so only
// the invitation page and tests open it here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppLifecycleBinding;
class AppUi;

inline constexpr const char* kHotspotDialogUrl = "qrc:/qt-project.org/imports/Ulvoxen/People/HotspotNetworkDialog.qml";

enum class HotspotDialogVariant { sharingNetwork, networkProfileHelp, permissionHelp, fileTransfer };

struct HotspotDialogOptions {
    // Its completion, with a value or an error, closes the dialog with false.
    std::optional<SharedResult<void>> cancelled;
    // Selects the sharing-network variant and is its text.
    std::optional<QString> message;
    QString name;
    std::function<void(std::uint64_t route)> onOpened;
    bool permissionHelp = false;
    bool publicNetworkHelp = false;
    QString size;
};

struct HotspotDialogButton {
    QString key;
    QString label;
    QString variant;
    bool answer = false;
    bool operator==(const HotspotDialogButton&) const = default;
};

struct HotspotDialogContent {
    HotspotDialogVariant variant = HotspotDialogVariant::fileTransfer;
    QString title;
    QString text;
    // In their order; the sharing-network variant stacks them.
    std::vector<HotspotDialogButton> buttons;
};

HotspotDialogContent hotspotDialogContent(const HotspotDialogOptions& options, const AppLocalizations& texts);

QCoro::Task<bool> showHotspotNetworkDialog(AppUi& ui, AppLocalizations texts, std::function<bool()> current,
                                           HotspotDialogOptions options, AppLifecycleBinding& lifecycle);

}  // namespace ulvox
