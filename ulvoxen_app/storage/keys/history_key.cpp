// Reading, creating and unwrapping the history key.
#include "ulvoxen_app/storage/keys/history_key.h"

#include <exception>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/keys/wrapped_secret.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox {
namespace {

// Obtains the clear history key by reading its wrapped file and opening it with the wrapping key
// from the secure store. Whether the file exists decides what may be created: beside an existing
// file a missing wrapping key is an error, since a new one could not open it, while without a
// file, and if none is required, whatever is missing is drawn. Each new item is written, read back
// and compared before it is relied on. The label returned here goes into both wrapping and
// unwrapping, so stored files open only while it stays the same.
ByteView historyKeyDomain() {
    static const std::string_view domain(AppleHistoryKey::kDomain);
    return ByteView(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size());
}

// Only the boolean answer of a full comparison: a missing read-back differs.
bool historyKeySameBytes(ByteView stored, const std::optional<Bytes>& readBack) {
    return readBack.has_value() && sameBytes(stored, *readBack);
}

}  // namespace

QCoro::Task<std::optional<Bytes>> AppleHistoryKey::readFile() const {
    auto call = m_nativeUtils.invokeMethod("readHistoryKeyFile");
    const Value answer = co_await call;
    // Null alone means that there is no file. Absence can lead to a new key, so any other
    // unexpected answer throws instead.
    if (answer.isNull()) co_return std::nullopt;
    if (!answer.isBytes()) throw EncryptedHistoryUnavailable();
    std::optional<Bytes> file = answer.asBytes();
    co_return file;
}

QCoro::Task<SecretBytes> AppleHistoryKey::wrappingKey(bool mayCreate) const {
    auto reading = m_store->read(kWrappingKeyEntry);
    auto value = co_await reading;
    if (!value) {
        // An entry that exists but cannot be read is never replaced.
        auto checking = m_store->containsKey(kWrappingKeyEntry);
        if (co_await checking) throw EncryptedHistoryUnavailable();
        // The order of the two checks decides the error: only an entry confirmed absent is
        // reported as a missing key.
        if (!mayCreate) throw LocalHistoryKeyMissing();
        // Drawn in place: a temporary vector would be freed unwiped.
        SecretBytes random(WrappedSecret::kSecretSize);
        crypto::randomFill(random.span());
        SecretBytes text = base64EncodeSecret(random.view());
        random.wipe();
        auto writing = m_store->write(kWrappingKeyEntry, text.copy());
        co_await writing;
        auto confirming = m_store->read(kWrappingKeyEntry);
        auto confirmed = co_await confirming;
        if (!confirmed || !sameBytes(confirmed->view(), text.view())) throw EncryptedHistoryUnavailable();
        value = std::move(text);
    }
    auto key = WrappedSecret::decodeWrappingKey(value->view());
    if (!key) throw EncryptedHistoryUnavailable();
    SecretBytes result = std::move(*key);
    co_return result;
}

QCoro::Task<SecretBytes> AppleHistoryKey::readUnchecked(bool requireExisting) const {
    auto reading = readFile();
    auto file = co_await reading;
    // Checked before wrappingKey runs, so a required but absent file creates nothing in the secure
    // store.
    if (!file && requireExisting) throw LocalHistoryKeyMissing();
    auto obtaining = wrappingKey(!file.has_value());
    SecretBytes wrapping = co_await obtaining;
    if (!file) {
        // Drawn in place: a temporary vector would be freed unwiped.
        SecretBytes created(WrappedSecret::kSecretSize);
        crypto::randomFill(created.span());
        const Bytes wrapped = WrappedSecret::wrap(wrapping.view(), created.view(), historyKeyDomain());
        created.wipe();
        auto storing = m_nativeUtils.invokeMethod("storeHistoryKeyFile", Value(wrapped));
        co_await storing;
        auto rereading = readFile();
        file = co_await rereading;
        // The whole file is compared, and a missing one counts as different; past this point
        // `file` holds a value on both paths.
        if (!historyKeySameBytes(wrapped, file)) throw EncryptedHistoryUnavailable();
    }
    if (!WrappedSecret::wellFormed(*file)) throw EncryptedHistoryUnavailable();
    // A key created just now is also returned through unwrapping, which shows that the stored file
    // opens.
    SecretBytes key = WrappedSecret::unwrap(wrapping.view(), *file, historyKeyDomain());
    co_return key;
}

QCoro::Task<SecretBytes> AppleHistoryKey::read(bool requireExisting) const {
    try {
        auto reading = readUnchecked(requireExisting);
        SecretBytes key = co_await reading;
        co_return key;
    } catch (const LocalHistoryKeyMissing&) {
        throw;
    } catch (const EncryptedHistoryUnavailable&) {
        throw;
    } catch (const std::exception& error) {
        qCWarning(lcEncryptedHistory) << "history key unavailable:" << error.what();
    }
    // Reached only from the last handler, so a failed tag or a store error surfaces as this type,
    // with its cause only in the log.
    throw EncryptedHistoryUnavailable();
}

QCoro::Task<void> configureAppCryptography() { co_return; }

}  // namespace ulvox
