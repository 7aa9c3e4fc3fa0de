// Test helpers without storage dependencies: a temporary folder per test, a
// scoped process time zone, and an expectation on an exception's type and
// exact text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ulvox::test {

// A fresh folder under the system's temporary directory, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-storage-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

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

// Runs body and expects an exception of type E whose what() is message.
template <typename E, typename Body>
void expectError(Body&& body, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "expected an exception: " << message;
    } catch (const E& error) {
        EXPECT_EQ(std::string(error.what()), message);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception " << error.what() << " instead of " << message;
    }
}

}  // namespace ulvox::test
