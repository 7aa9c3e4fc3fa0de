// A persona generation as the Noise code sees it: a static key it lends out,
// a live switch, a retired state whose loans fail as the persona code's do,
// and a count of loans still out.
#pragma once

#include <functional>
#include <memory>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_noise_key_source.h"

namespace ulvox::bitchat {

class FakeNoiseKeySource : public BitchatNoiseKeySource {
public:
    explicit FakeNoiseKeySource(std::uint8_t seed = 0x11)
        : m_static(
              std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, seed)))) {}

    bool live() override {
        if (throwOnLive) throw std::runtime_error("generation check failed");
        return isLive;
    }

    std::unique_ptr<BitchatNoiseKeyLoan> borrowNoiseKey() override {
        if (!isLive) throw StateError("Retired Bitchat generation");
        if (onBorrow) onBorrow();
        return std::make_unique<Loan>(*this);
    }

    std::optional<Bytes> personaPeerId() override {
        if (!hasSnapshot) return std::nullopt;
        const Bytes digest = crypto::sha256(m_static->publicKey);
        return Bytes(digest.begin(), digest.begin() + 8);
    }

    const std::shared_ptr<const crypto::X25519KeyPair>& staticKeyPair() const { return m_static; }
    int loansOut() const { return m_loansOut; }

    bool isLive = true;
    bool throwOnLive = false;
    bool hasSnapshot = true;
    std::function<void()> onBorrow;

private:
    class Loan : public BitchatNoiseKeyLoan {
    public:
        explicit Loan(FakeNoiseKeySource& source) : m_source(source) { ++m_source.m_loansOut; }
        ~Loan() override { --m_source.m_loansOut; }
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;
        std::shared_ptr<const crypto::X25519KeyPair> staticKeyPair() const override { return m_source.m_static; }

    private:
        FakeNoiseKeySource& m_source;
    };

    std::shared_ptr<const crypto::X25519KeyPair> m_static;
    int m_loansOut = 0;
};

}  // namespace ulvox::bitchat
