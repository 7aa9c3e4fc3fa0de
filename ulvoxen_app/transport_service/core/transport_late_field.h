// A member of the transport service that start-up sets: reading it before
// start-up fails instead of answering a default, and, unless it may be
// replaced, a second assignment fails too, so that a second start-up stops
// at its first step.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox::transport {

inline constexpr const char* kTransportNotInitialized = "Transport service is not initialized";
inline constexpr const char* kTransportAlreadyInitialized = "Transport service is already initialized";

template <typename T>
class TransportLateField {
public:
    const T& get() const {
        if (!m_value) throw StateError(kTransportNotInitialized);
        return *m_value;
    }
    T& get() {
        if (!m_value) throw StateError(kTransportNotInitialized);
        return *m_value;
    }
    bool isSet() const { return m_value.has_value(); }
    // StateError when it was set before.
    void set(T value) {
        if (m_value) throw StateError(kTransportAlreadyInitialized);
        m_value.emplace(std::move(value));
    }
    // For the one field whose failure path replaces it.
    void replace(T value) { m_value = std::move(value); }
    void reset() { m_value.reset(); }

private:
    std::optional<T> m_value;
};

}  // namespace ulvox::transport
