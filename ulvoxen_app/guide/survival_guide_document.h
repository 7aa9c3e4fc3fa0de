// The core survival guide document (version 1), compiled into the
// application: one JSON text of twenty sheets in French and English, parsed
// afresh each time the guide opens (SurvivalGuideCore::parse).
#pragma once

#include <string_view>

namespace ulvox {

std::string_view survivalGuideDocument();

}  // namespace ulvox
