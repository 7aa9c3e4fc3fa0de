// The POSIX file layer's system calls (posix::SystemCalls) routed through an
// attached PowerLossDisk: opens that create or truncate, writes, fsyncs of
// files and folders, renames, deletions and folder creations under the
// disk's folder are journaled there, and refused with EIO once its power is
// out. fsync never reaches the kernel (the journal decides what survives).
// Everything else, and every path outside the folder, goes to the kernel.
#pragma once

namespace ulvox::test {

class PowerLossDisk;

// Installs the table (when no disk is attached) and reports to the disk.
void attachPowerLossPosixCalls(PowerLossDisk* disk);
// Stops reporting: files opened under the disk refuse every later change;
// the kernel's table comes back once no such file is open.
void detachPowerLossPosixCalls(PowerLossDisk* disk);

}  // namespace ulvox::test
