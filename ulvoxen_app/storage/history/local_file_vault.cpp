// The local file vault: key reads in call order, key creation and adoption
// guarded by the scope record, and the close that waits for lent keys.
#include "ulvoxen_app/storage/history/local_file_vault.h"

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {
namespace {

constexpr std::size_t kKeyBytes = 32;

QCoro::Task<void> completedAtOnce() { co_return; }

// The key store's Base64 text as key bytes; none unless it decodes to 32.
// Read in place and decoded into wipeable memory: neither the text nor the
// key passes through an ordinary string or buffer.
std::optional<SecretBytes> decodeKey(const SecretBytes& text) {
    auto key = tryBase64DecodeSecret(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!key || key->size() != kKeyBytes) return std::nullopt;
    return key;
}

std::string scopeOf(const SecretBytes& key) { return "1:" + hexEncode(crypto::sha256(key.view())); }

}  // namespace

LocalFileVault::LocalFileVault(FeatureStore& features, SecureKeyStore& keyStore, ConfirmDeviceWrite confirmDeviceWrite)
    : m_features(features),
      m_keyStore(keyStore),
      m_confirmDeviceWrite(confirmDeviceWrite ? std::move(confirmDeviceWrite) : ConfirmDeviceWrite(&completedAtOnce)) {}

LocalFileVault::~LocalFileVault() = default;

SharedResult<LocalFileVault::SharedKey> LocalFileVault::queueKeyRead(bool create) {
    return m_keyQueue.run([this, create]() -> QCoro::Task<SharedKey> { return readKey(create); });
}

QCoro::Task<LocalFileVault::SharedKey> LocalFileVault::readKey(bool create) {
    const auto state = m_state;
    if (state->closed) throw StateError(kClosed);
    auto scopeRead = m_features.read(std::string(kScopeNamespace), std::string(kScopeId));
    const auto scope = co_await scopeRead;
    auto text = co_await m_keyStore.read(kKeyEntry);

    if (!text) {
        if (!create || scope || state->closed) throw StateError("Local file vault unavailable");
        // Named: GCC 12 loses the awaiting coroutine when a task made in a
        // condition is awaited there (a crash, or it never resumes).
        auto containing = m_keyStore.containsKey(kKeyEntry);
        if (co_await containing) throw StateError("Local file vault unavailable");
        SecretBytes generated(kKeyBytes);
        crypto::randomFill(generated.span());
        text.emplace(base64EncodeSecret(generated.view()));
        generated.wipe();
        auto written = text->copy();
        co_await m_keyStore.write(kKeyEntry, std::move(written));
    }

    auto decoded = decodeKey(*text);
    if (!decoded || state->closed) throw StateError("Local file key unavailable");
    const auto key = std::make_shared<SecretBytes>(std::move(*decoded));
    const auto expected = scopeOf(*key);
    if (scope == expected) co_return key;

    if (scope || !create) throw StateError("Local file vault scope changed");
    co_await m_confirmDeviceWrite();
    const auto again = co_await m_keyStore.read(kKeyEntry);
    if (!again || !sameBytes(again->view(), text->view()) || state->closed) {
        throw StateError("Local file key write unavailable");
    }
    auto scopeWrite = m_features.put(std::string(kScopeNamespace), std::string(kScopeId), expected);
    co_await scopeWrite;
    co_return key;
}

QCoro::Task<void> LocalFileVault::onClose() {
    closeLifecycle();
    m_state->closed = true;
    if (!m_closing) m_closing = SharedResult<void>::fromTask(m_active.close());
    auto closing = *m_closing;
    co_await closing;
}

}  // namespace ulvox
