// What OpenSSL keeps per thread, released by the thread that used it.
#pragma once

namespace ulvox::crypto {

// Frees what OpenSSL keeps for the calling thread (its random generators).
// A job on a shared pool thread calls it when it ends: OpenSSL frees that
// state only when the thread ends, and a pool thread can end after
// OpenSSL's own clean-up at exit, which then leaves the state behind.
// OpenSSL sets it up again if the thread uses it later.
void releaseThreadState();

}  // namespace ulvox::crypto
