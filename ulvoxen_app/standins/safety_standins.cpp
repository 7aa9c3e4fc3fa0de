#include "ulvoxen_app/standins/safety_standins.h"
