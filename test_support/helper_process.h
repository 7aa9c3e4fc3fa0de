// For tests that start a helper process of their own (a relay script, a
// peer): the helper ends with the test process, however that ends.
//
// A helper that shares the test's error output (ForwardedErrorChannel) holds
// the pipe ctest reads. When the test process ends without its destructors
// running (a sanitizer report ends it with _exit, and so does a crash or a
// kill), nobody stops the helper: it waits on its socket for good, and ctest
// waits for the pipe to close until the test's time-out, so the report reads
// as a time-out. The kernel tells the helper instead (SIGTERM when the
// starting thread ends), which every helper here takes as its stop.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>

namespace ulvox::test {

// Call before `process.start()`, on the thread that lives as long as the
// test (the kernel watches the thread that forks, not the process).
inline void endWithThisProcess(QProcess& process) {
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The test may have ended between the fork and the line above.
        if (::getppid() != parent) ::_exit(1);
    });
}

}  // namespace ulvox::test
