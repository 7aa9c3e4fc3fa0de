// Reading and storing one private prekey in the deferred prekey vault: the
// vault keeps the 32-byte X25519 private key (the seed) under a name, and
// the reader rebuilds the key pair from it. Every temporary copy of the key
// is wiped whether the vault call succeeded or failed.
#pragma once

#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/crypto.h"

namespace ulvox {

class DeferredPrekeyStorage;

// None when the vault holds nothing under the name; ArgumentError for a
// stored secret of another size than 32 bytes, and the vault's failures.
QCoro::Task<std::optional<crypto::X25519KeyPair>> readDeferredPrekey(DeferredPrekeyStorage& vault, std::string name);
QCoro::Task<void> storeDeferredPrekey(DeferredPrekeyStorage& vault, std::string name,
                                      const crypto::X25519KeyPair& keyPair);

}  // namespace ulvox
