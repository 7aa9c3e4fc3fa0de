/*
 * Opens the loader through AppUi and removes it by popping the root navigator, so each hide must
 * match one earlier show.
 */
#include "ulvoxen_app/screens/kit/quick_loading_overlay.h"

#include <QUrl>

#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

QuickLoadingOverlay::QuickLoadingOverlay(std::shared_ptr<AppUi> ui) : m_ui(std::move(ui)) {}

void QuickLoadingOverlay::show() { m_ui->openDialog(QUrl(QString::fromLatin1(kLoaderUrl))); }

void QuickLoadingOverlay::hide() { screensRootOf(*m_ui).navigator().pop(); }

}  // namespace ulvox
