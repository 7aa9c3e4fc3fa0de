// QuickLoadingOverlay: the loading overlay of one screen context on the
// kit's modal loader. show pushes the loader as a dialog route of the root
// navigator; hide closes the navigator's topmost route, whatever it is, as
// its callers expect (they call it once, while the loader is on top).
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/ports/nearby_ports.h"

namespace ulvox {

class AppUi;

class QuickLoadingOverlay final : public LoadingOverlay {
public:
    static constexpr const char* kLoaderUrl = "qrc:/qt-project.org/imports/Ulvoxen/Kit/LoadingOverlay.qml";

    explicit QuickLoadingOverlay(std::shared_ptr<AppUi> ui);

    void show() override;
    void hide() override;

private:
    std::shared_ptr<AppUi> m_ui;
};

}  // namespace ulvox
