// LoadingController: keeps the root screen on its spinner while the service
// graph is still being built. It is the first component of every graph; the
// graph builder clears `loading` as its very last step.
#pragma once

#include <QProperty>

#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class LoadingController : public AppComponent {
    Q_OBJECT
public:
    explicit LoadingController(AppServices& services);
    ~LoadingController() override;

    QProperty<bool> loading{true};
};

}  // namespace ulvox
