/*
 * Hands the service registry to AppComponent; `loading` starts true in its class.
 */
#include "ulvoxen_app/app/loading_controller.h"

namespace ulvox {

LoadingController::LoadingController(AppServices& services) : AppComponent(services) {}

LoadingController::~LoadingController() = default;

}  // namespace ulvox
