/*
 * Checks whether this machine can make the isolated Avahi namespace, and runs the current test
 * binary again inside it. A test first asks whether it is already the child, then whether a
 * namespace can be made, and then starts the run; a shell script sets up the bus and the daemon
 * before the tests begin.
 */
#include "ulvoxen_app/app/testing/avahi_namespace_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace ulvox::test {

// The mere presence of the variable counts, whatever its value; the script sets it for the child
// binary alone.
bool insideAvahiNamespace() { return qEnvironmentVariableIsSet(kAvahiChildFlag); }

std::string avahiNamespaceUnavailable() {
    for (const char* tool : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "mount"}) {
        // The second search covers the system folders, which are often missing from an ordinary
        // user's path although the tools are installed there.
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() &&
            QStandardPaths::findExecutable(QString::fromLatin1(tool),
                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                .isEmpty()) {
            return std::string(tool) + " is not installed";
        }
    }
    // Having the tool does not mean being allowed to use it, so a harmless command is run in a new
    // namespace. A failed start, ten seconds without an end and a nonzero exit code give the same
    // answer.
    QProcess probe;
    probe.start(QStringLiteral("unshare"),
                {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("true")});
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0) {
        return "unshare not permitted here (needs root or user namespaces)";
    }
    return {};
}

AvahiNamespaceRun runInAvahiNamespace(const QString& filter) {
    QTemporaryDir folder;
    if (!folder.isValid()) return {-1, "no temporary folder"};
    // Any failing setup step ends the script with a nonzero code. The wait for the daemon makes up
    // to 50 tries with 0.1 seconds between them, about five seconds, and then the tests run
    // regardless.
    const QString script = QStringLiteral(R"script(
set -eu
dir="$1"; binary="$2"; filter="$3"
ip link set lo up
ip link set lo multicast on
# Nothing but lo may exist here: multicast must never reach another interface.
if [ "$(ip -o link show | wc -l)" != 1 ]; then echo "namespace has more than lo"; exit 3; fi
# A private /run: the daemon's fixed pid and socket paths touch nothing outside.
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon
cat > "$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
cat > "$dir/avahi.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
EOF
dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid > "$dir/bus.pid"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
avahi-daemon -f "$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits > "$dir/avahi.log" 2>&1 &
avahi=$!
trap 'kill $avahi 2>/dev/null; kill $(cat "$dir/bus.pid") 2>/dev/null' EXIT
for i in $(seq 1 50); do
  if avahi-browse -pt _ulvoxen._tcp >/dev/null 2>&1; then break; fi
  sleep 0.1
done
ULVOX_AVAHI_NAMESPACE_CHILD=1 "$binary" --gtest_filter="$filter"
)script");
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The second sh fills $0, so the folder, the binary and the filter arrive as $1, $2 and $3.
    // Without it they would each shift by one.
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                 QStringLiteral("sh"), folder.path(), QCoreApplication::applicationFilePath(), filter});
    // Two minutes cover the setup and the tests together. The -1 marks a run without a result of
    // its own; otherwise the exit code is the script's, which ends with that of the test binary.
    if (!child.waitForFinished(120000)) return {-1, "the namespace run did not finish"};
    return {child.exitCode(), child.readAll().toStdString()};
}

}  // namespace ulvox::test
