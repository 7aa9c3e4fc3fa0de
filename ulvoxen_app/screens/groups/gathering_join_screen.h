// The gathering join screen as the rest of the application opens it, bound
// to the service graph's transport, contact access, picture picker and
// QR reader.
#pragma once

#include <optional>
#include <string>

#include <QCoroFwd>

namespace ulvox {

class AppServices;

// Pushes the join screen, for one group or for any gathering, and completes
// with the identifier of the group joined there, or none when it was left
// otherwise.
QCoro::Task<std::optional<std::string>> showGatheringJoin(AppServices& services, std::optional<std::string> group);

}  // namespace ulvox
