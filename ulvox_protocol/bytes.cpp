/*
 * Manages the lifetime of secret buffers, and compares and wipes memory through libsodium. A
 * SecretBytes is the sole owner of its allocation: moves hand the pointer over, and both
 * destruction and overwriting go through wipe(), which zeroes before it frees.
 */
#include "ulvox_protocol/bytes.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

#include "ulvox_protocol/crypto.h"

namespace ulvox {

SecretBytes::SecretBytes(std::size_t size) : m_size(size) {
    crypto::ensureInitialized();
    if (size == 0) return;
    // Ordinary heap memory, wiped on release: libsodium's guarded pages cost
    // several system calls per secret, and a handshake makes dozens of them.
    m_data = new std::uint8_t[size]();
}

SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
    // An empty secret has no allocation, so the copy is skipped rather than given a null pointer.
    if (!bytes.empty()) std::memcpy(m_data, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Without this test a self-move would wipe the secret before taking it over.
    if (this != &other) {
        wipe();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
    if (m_data != nullptr) {
        sodium_memzero(m_data, m_size);
        delete[] m_data;
    }
    // Resetting both fields lets wipe() run again, as the destructor does after an explicit call,
    // without a second delete.
    m_data = nullptr;
    m_size = 0;
}

bool sameBytes(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipeMemory(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace ulvox
