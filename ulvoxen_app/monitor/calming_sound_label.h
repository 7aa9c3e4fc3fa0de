// The names of the calming sounds on screen.
#pragma once

#include <QString>

#include "ulvox_protocol/media/baby_monitor_link.h"

namespace ulvox {

class AppLocalizations;

QString calmingSoundLabel(const AppLocalizations& texts, BabyMonitorCalmingSound sound);

}  // namespace ulvox
