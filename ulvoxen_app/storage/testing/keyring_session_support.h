// Runs suites of this test executable again inside a private session bus
// (dbus-run-session) with an unlocked gnome-keyring-daemon and its own home
// and XDG folders in a temporary folder, so the real Secret Service can be
// used as root on a machine without a desktop. The suites find `marker` set
// in their environment there.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"

namespace ulvox::test {

void runSuitesInsidePrivateKeyring(const std::string& filter, const char* marker);

}  // namespace ulvox::test
