/*
 * Tests a loan in stages, the fields' form, then the path's text, then the file system, and throws
 * at the first mismatch, so a result exists only when every stage passed. The path is taken apart
 * from its end, and the pieces serve the later stages: the folders for the link checks and the
 * marker, the root for the lock file. The marker is the one file opened here, and it is closed
 * again; the lock descriptor stays the caller's.
 */
#include "ulvoxen_app/platform/monitor_recordings/recording_loan_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string_view>

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {
namespace {

constexpr const char* kRecordingsFolder = "UlvoxenRecordings";
constexpr const char* kMarkerName = ".owner";
// A marker is one short JSON line; anything longer is not one.
constexpr std::size_t kMarkerLimit = 4096;

// Never returns, so callers may use a pointer right after the check that refuses a null one.
[[noreturn]] void refuse(const std::string& reason) { throw PlatformException("loan-refused", reason); }

bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The reference points into the argument map, so it is valid only while that map lives unchanged.
const std::string& textField(const ValueMap& arguments, const char* key) {
    const Value* value = arguments.find(key);
    if (!value || !value->text()) refuse(std::string("Recording loan field missing: ") + key);
    return *value->text();
}

std::int64_t integerField(const ValueMap& arguments, const char* key) {
    const Value* value = arguments.find(key);
    if (!value || !value->integer()) refuse(std::string("Recording loan field missing: ") + key);
    return *value->integer();
}

// The last component and what stands before it.
std::pair<std::string, std::string> split(const std::string& path) {
    // "/data/audio.m4a" gives "/data" and "audio.m4a". A path whose last slash is its first
    // character is refused as well, so the part before the slash is never empty.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) refuse("Recording path outside the recordings folder");
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// lstat describes a link itself, not its target, so a link fails the callers' directory and
// regular file tests.
struct stat lstatOf(const std::string& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) refuse("Recording file unavailable");
    return status;
}

std::string readMarker(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) refuse("Recording ownership marker unavailable");
    std::string text;
    struct stat status{};
    // The size is taken from the open descriptor, so it belongs to the file that is read. The loop
    // tests the limit again in case the file grows meanwhile.
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::size_t>(status.st_size) <= kMarkerLimit) {
        std::array<char, 1024> chunk{};
        for (;;) {
            const ssize_t got = ::read(descriptor, chunk.data(), chunk.size());
            if (got <= 0) break;
            text.append(chunk.data(), static_cast<std::size_t>(got));
            if (text.size() > kMarkerLimit) break;
        }
    }
    ::close(descriptor);
    if (text.empty() || text.size() > kMarkerLimit) refuse("Recording ownership marker unavailable");
    return text;
}

}  // namespace

CheckedRecordingLoan checkRecordingLoan(const ValueMap& arguments, const std::string& fileId,
                                        const std::string& fileName) {
    const std::string& path = textField(arguments, "path");
    const std::string& account = textField(arguments, "fileAccount");
    const std::string& binding = textField(arguments, "fileBinding");
    const std::int64_t budget = integerField(arguments, "fileBudget");
    const std::int64_t lock = integerField(arguments, "fileLock");
    // The upper bound keeps the later cast of the lock to int from changing its value.
    if (!isLowerHex(account, 64) || !isLowerHex(binding, 64) || budget <= 0 || lock < 0 || lock > INT_MAX) {
        refuse("Recording loan fields invalid");
    }
    // System calls stop at a NUL while the string comparisons see the whole text, so a path
    // holding one is refused.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || fileId.empty() ||
        fileId.find('/') != std::string::npos || fileId == "." || fileId == "..") {
        refuse("Recording path outside the recordings folder");
    }
    // Four splits from the end: /r/UlvoxenRecordings/A/F/audio.m4a gives the file name, then F,
    // then A, then the folder's name, with /r left as the root.
    const auto [recordingDirectory, name] = split(path);
    const auto [accountDirectory, id] = split(recordingDirectory);
    const auto [recordingsFolder, accountName] = split(accountDirectory);
    const auto [root, folderName] = split(recordingsFolder);
    if (name != fileName || id != fileId || accountName != account || folderName != kRecordingsFolder) {
        refuse("Recording path outside the recordings folder");
    }
    // No link below the root: each step is what it claims to be.
    for (const std::string& directory : {recordingsFolder, accountDirectory, recordingDirectory}) {
        if (!S_ISDIR(lstatOf(directory).st_mode)) refuse("Recording path outside the recordings folder");
    }
    const struct stat file = lstatOf(path);
    if (!S_ISREG(file.st_mode)) refuse("Recording file unavailable");
    // A file of exactly the budget's size is accepted.
    if (file.st_size > budget) refuse("Recording file exceeds its budget");

    Value marker;
    try {
        marker = parseJson(readMarker(recordingDirectory + "/" + kMarkerName));
    } catch (const PlatformException&) {
        // A refusal from readMarker keeps its own reason; other exceptions, such as those of
        // parsing, become a refusal below.
        throw;
    } catch (const std::exception&) {
        refuse("Recording ownership marker unavailable");
    }
    const ValueMap* fields = marker.map();
    // A marker that is not a map, a missing key and a value that is not text all count as a
    // mismatch.
    const auto matches = [&](const char* key, const std::string& expected) {
        const Value* value = fields ? fields->find(key) : nullptr;
        return value && value->text() && *value->text() == expected;
    };
    if (!matches("account", account) || !matches("id", fileId) || !matches("binding", binding)) {
        refuse("Recording ownership marker does not match the loan");
    }

    struct stat held{};
    struct stat lockFile{};
    // Device and inode together identify a file, so the descriptor must be open on this account's
    // lock file; a closed descriptor already fails fstat.
    if (::fstat(static_cast<int>(lock), &held) != 0 || !S_ISREG(held.st_mode) ||
        ::stat((root + "/.UlvoxenRecordings_" + account + ".lock").c_str(), &lockFile) != 0 ||
        held.st_dev != lockFile.st_dev || held.st_ino != lockFile.st_ino) {
        refuse("Recording storage lock not held");
    }
    return {path, static_cast<std::int64_t>(file.st_size)};
}

}  // namespace ulvox
