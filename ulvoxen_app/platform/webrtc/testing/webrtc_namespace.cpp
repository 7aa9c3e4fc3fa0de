/*
 * Runs the current gtest case a second time in a new network namespace and turns the child's exit
 * status into expectations of the outer test. The script sets an environment variable for the
 * inner run, so the same call returns true there and the test body goes on.
 */
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"

#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

namespace ulvox::test {

namespace {

constexpr const char* kChildFlag = "ULVOX_WEBRTC_NAMESPACE_CHILD";

}  // namespace

bool enterWebRtcNamespace() {
    if (qEnvironmentVariableIsSet(kChildFlag)) return true;
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("true")}) != 0) {
        ADD_FAILURE() << "network namespaces are not available here";
        return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter is suite, dot, name, so the child runs this one case and not the whole binary.
    const QString filter = QString::fromStdString(std::string(info->test_suite_name()) + "." + info->name());
    const QString script = QStringLiteral(R"script(
set -eu
ip link set lo up
# Nothing but lo may exist here: ICE must never reach another interface.
if [ "$(ip -o link show | wc -l)" != 1 ]; then echo "namespace has more than lo"; exit 3; fi
export GST_PLUGIN_FEATURE_RANK=audiotestsrc:MAX,videotestsrc:MAX
# Full stacks under LeakSanitizer: the DTLS element's per-thread OpenSSL state
# is told apart by its module, past OpenSSL's own frames.
export LSAN_OPTIONS="${LSAN_OPTIONS:-}:fast_unwind_on_malloc=0"
ULVOX_WEBRTC_NAMESPACE_CHILD=1 "$1" --gtest_filter="$2"
)script");
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                                            QStringLiteral("sh"), QCoreApplication::applicationFilePath(), filter});
    const bool finished = child.waitForFinished(240000);
    const std::string output = child.readAll().toStdString();
    EXPECT_TRUE(finished) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    // False even when the child passed: this process is still outside the namespace, so its caller
    // has to skip the test body.
    return false;
}

}  // namespace ulvox::test
