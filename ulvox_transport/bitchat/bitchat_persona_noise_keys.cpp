#include "ulvox_transport/bitchat/bitchat_persona_noise_keys.h"

#include <functional>
#include <utility>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr const char* kRetiredGeneration = "Retired Bitchat generation";

// What the persona's key use and the loan share: the copied key pair and the
// signal that ends the use.
struct LoanState {
    std::shared_ptr<crypto::X25519KeyPair> keyPair;
    SharedResult<void> released;
};

// The persona's key use: copies the key pair, then holds the use open until
// the loan is returned.
QCoro::Task<void> holdNoiseKey(std::shared_ptr<LoanState> state, BitchatKeyPair& key) {
    if (key.kind() != BitchatKeyPair::Kind::x25519 || key.destroyed()) throw StateError("Bitchat persona not ready");
    auto copy = std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(key.secretKey()));
    if (copy->publicKey != key.publicKey()) {
        copy->privateKey.wipe();
        throw StateError("Bitchat persona not ready");
    }
    state->keyPair = std::move(copy);
    const SharedResult<void> released = state->released;
    co_await released;
}

class PersonaNoiseKeyLoan : public BitchatNoiseKeyLoan {
public:
    PersonaNoiseKeyLoan(std::shared_ptr<LoanState> state, SharedResult<void> use)
        : m_state(std::move(state)), m_use(std::move(use)) {}
    ~PersonaNoiseKeyLoan() override {
        // The borrower's session ends with the loan: its copy of the secret
        // goes now, even if a holder still points at the key pair.
        m_state->keyPair->privateKey.wipe();
        m_state->released.complete();
    }
    PersonaNoiseKeyLoan(const PersonaNoiseKeyLoan&) = delete;
    PersonaNoiseKeyLoan& operator=(const PersonaNoiseKeyLoan&) = delete;

    std::shared_ptr<const crypto::X25519KeyPair> staticKeyPair() const override { return m_state->keyPair; }

private:
    std::shared_ptr<LoanState> m_state;
    // The persona's key use, which ends once the release is seen.
    SharedResult<void> m_use;
};

}  // namespace

BitchatPersonaNoiseKeys::BitchatPersonaNoiseKeys(std::shared_ptr<BitchatPersonaGeneration> generation)
    : m_generation(std::move(generation)) {
    if (!m_generation) throw ArgumentError("Bitchat Noise keys need their generation");
}

bool BitchatPersonaNoiseKeys::live() { return m_generation->current() && m_generation->snapshot() != nullptr; }

std::optional<Bytes> BitchatPersonaNoiseKeys::personaPeerId() {
    const auto snapshot = m_generation->snapshot();
    if (!snapshot) return std::nullopt;
    return snapshot->peerId;
}

std::unique_ptr<BitchatNoiseKeyLoan> BitchatPersonaNoiseKeys::borrowNoiseKey() {
    if (!live()) throw StateError(kRetiredGeneration);
    const auto state = std::make_shared<LoanState>();
    std::function<QCoro::Task<void>(BitchatKeyPair&)> body = [state](BitchatKeyPair& key) {
        return holdNoiseKey(state, key);
    };
    // The persona lends synchronously up to the wait for the release, so the
    // key is here now or the use has already failed.
    SharedResult<void> use = SharedResult<void>::fromTask(m_generation->withNoiseKey<void>(std::move(body)));
    if (use.isFailed()) std::rethrow_exception(use.error());
    if (!state->keyPair || use.isFinished()) {
        state->released.complete();
        throw StateError(kRetiredGeneration);
    }
    return std::make_unique<PersonaNoiseKeyLoan>(state, std::move(use));
}

}  // namespace ulvox::bitchat
