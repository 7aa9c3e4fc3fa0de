// For tests that run themselves again in a child (under dbus-run-session,
// for instance): the path of this test executable and a word quoted for
// /bin/sh.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

namespace ulvox::test {

// The running executable's path, or empty when /proc cannot tell it.
inline std::string ownExecutable() {
    char path[4096];
    const auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

// `text` as one single-quoted shell word.
inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char character : text) {
        if (character == '\'') {
            quoted += "'\\''";
        } else {
            quoted += character;
        }
    }
    return quoted + "'";
}

}  // namespace ulvox::test
