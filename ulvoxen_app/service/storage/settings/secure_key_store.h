// SecureKeyStore: the platform's store of small secrets (the Secret Service
// on Linux, through QtKeychain, once that backend is built). Values are
// secret text held in wipeable memory as UTF-8 bytes. The local file vault
// uses a store whose entries stay on this device and are readable only
// after the first unlock of the session; the store given to it must be one.
#pragma once

#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class SecureKeyStore {
public:
    virtual ~SecureKeyStore() = default;
    // The entry's value, or none when the store answers that it has none.
    virtual QCoro::Task<std::optional<SecretBytes>> read(std::string key) = 0;
    virtual QCoro::Task<void> write(std::string key, SecretBytes value) = 0;
    // Whether an entry exists, even one that cannot be read now.
    virtual QCoro::Task<bool> containsKey(std::string key) = 0;
};

}  // namespace ulvox
