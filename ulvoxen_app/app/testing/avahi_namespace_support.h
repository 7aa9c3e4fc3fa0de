// Runs Avahi tests inside a network namespace that holds nothing but the
// loopback interface, with a D-Bus system bus and an Avahi daemon of its own
// (allowed on lo only, without IPv6 or wide-area, their pid and socket files
// on a private /run), so multicast never reaches another interface and the
// daemon's fixed paths touch nothing outside. The test binary runs again in
// there with the child flag set and a filter naming the tests to run; the
// child tests skip everywhere else. CTest runs every test that makes such a
// namespace under one resource lock.
#pragma once

#include <string>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace ulvox::test {

inline constexpr const char* kAvahiChildFlag = "ULVOX_AVAHI_NAMESPACE_CHILD";

bool insideAvahiNamespace();

// Why the namespace cannot be made here, or empty when it can.
std::string avahiNamespaceUnavailable();

struct AvahiNamespaceRun {
    int exitCode = -1;
    std::string output;
};

// Runs the tests of this binary that match `filter` inside the namespace.
AvahiNamespaceRun runInAvahiNamespace(const QString& filter);

}  // namespace ulvox::test
