// Test helpers of the application tests without storage dependencies: a
// scoped process time zone and literals with embedded NUL bytes, beside the
// shared temporary folder and error expectations.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"

namespace ulvox::test {

// Sets the process time zone for one test (a POSIX rule: no zone data needed).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) m_previous = previous;
        setenv("TZ", zone, 1);
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
    ~ScopedTimeZone() {
        if (m_previous) {
            setenv("TZ", m_previous->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> m_previous;
};

// The whole literal as text, embedded NUL bytes included.
template <std::size_t N>
std::string literalText(const char (&text)[N]) {
    return std::string(text, N - 1);
}

}  // namespace ulvox::test
