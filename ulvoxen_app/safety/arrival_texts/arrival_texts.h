// The texts of arrival check-ins. arrivalMessage is the text every revision
// of a trip carries to the contacts (older applications show only it), so
// the screens and the trip's notification buttons build it the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/model/private_target.h"

namespace ulvox {

class AppLocalizations;

// "Check-in cancelled", "Arrival confirmed", or "I will confirm my arrival
// in N min. ..." with the minutes rounded up in plain digits; a note follows
// after an empty line.
std::string arrivalMessage(const AppLocalizations& texts, const ArrivalCheckIn& checkIn);

// "N min" for the duration in whole minutes, rounded up.
QString arrivalMinutes(const AppLocalizations& texts, std::chrono::microseconds duration);

// The trimmed text as a signed base-10 integer, the digits of the Arabic-
// Indic, Extended Arabic-Indic, Devanagari, Bengali, Gurmukhi, Tamil and
// Telugu blocks read as ASCII ones; none for anything else.
std::optional<std::int64_t> parseArrivalMinutes(const QString& text);

// What became of one delivery: not delivered, abandoned, received by some
// members of a group ("Received by 2 of 3"), received, or waiting.
QString arrivalDeliveryLabel(const AppLocalizations& texts, const ArrivalDelivery& delivery,
                             const std::vector<std::shared_ptr<const PrivateGroup>>& groups);

}  // namespace ulvox
