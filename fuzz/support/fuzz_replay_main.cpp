// The replay program of a group of fuzz targets, linked against the dev
// tree's own libraries. For one target (--target) or every target it holds,
// it runs the seeds its writers make today (fuzz_seeds.cpp), every committed
// seed (fuzz/corpus/<target>/), every input that ever crashed it
// (fuzz/regressions/<target>/), and then a bounded number of cheap mutations
// of each committed seed and regression input, drawn from a seed it prints
// first: the same --seed replays the same inputs. A target that returns
// non-zero fails the run; one that crashes, aborts or lets an exception out
// ends the process, after the input that did it was written to the artifacts
// folder, ready to be committed to fuzz/regressions/<target>/.
//
// Usage: <program> [--target NAME] [--seed N] [--mutations PER_INPUT]
//                  [--fuzz-dir DIR] [--artifacts DIR] [--write-seeds DIR] [--list]
// ULVOX_FUZZ_REPLAY_SEED sets the seed as --seed does (for a whole ctest run);
// ULVOX_FUZZ_SEED_OUT, like --write-seeds, rewrites the committed seeds from
// the writers after a format change: ULVOX_FUZZ_SEED_OUT=$PWD/fuzz/corpus.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_mutator.h"
#include "fuzz/support/fuzz_replay_target.h"
#include "fuzz/support/fuzz_seeds.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace ulvox::fuzz {
namespace {

namespace fs = std::filesystem;

// What the signal handler needs to leave the crashing input behind: set
// before each input, read only with async-signal-safe calls.
const std::uint8_t* g_input = nullptr;
std::size_t g_inputSize = 0;
char g_inputWhat[1024] = "";
char g_artifactPath[4096] = "";

void writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written <= 0) return;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void writeText(const char* text) { writeAll(STDERR_FILENO, text, std::strlen(text)); }

void leaveInput() {
    writeText("fuzz-replay: the target died on ");
    writeText(g_inputWhat);
    writeText("\n");
    if (g_input != nullptr && g_artifactPath[0] != '\0') {
        const int fd = ::open(g_artifactPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            writeAll(fd, g_input, g_inputSize);
            ::close(fd);
            writeText("fuzz-replay: the input is in ");
            writeText(g_artifactPath);
            writeText("\n");
        }
    }
}

void onFatalSignal(int signal) {
    leaveInput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Under AddressSanitizer (the sanitizer tree) its own handler reports a
// crash and its finding ends the process without a signal: the input is
// left from its death callback instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ULVOX_REPLAY_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ULVOX_REPLAY_UNDER_ASAN 1
#endif

void installDeathHandlers() {
#ifdef ULVOX_REPLAY_UNDER_ASAN
    __sanitizer_set_death_callback(&leaveInput);
    std::signal(SIGABRT, onFatalSignal);
#else
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, onFatalSignal);
#endif
}

void onTerminate() {
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            std::cerr << "fuzz-replay: uncaught exception: " << error.what() << '\n';
        } catch (...) {
            std::cerr << "fuzz-replay: uncaught exception of an unknown type\n";
        }
    }
    std::abort();
}

struct Options {
    std::optional<std::string> target;
    std::optional<std::uint64_t> seed;
    std::size_t mutations = ULVOX_FUZZ_REPLAY_MUTATIONS;
    fs::path fuzzDir = ULVOX_FUZZ_DIR;
    fs::path artifacts = ULVOX_FUZZ_REPLAY_ARTIFACTS;
    std::optional<fs::path> writeSeeds;
    bool list = false;
};

[[noreturn]] void usage(const char* program, const std::string& problem) {
    std::cerr << "fuzz-replay: " << problem << "\nusage: " << program
              << " [--target NAME] [--seed N] [--mutations PER_INPUT] [--fuzz-dir DIR] [--artifacts DIR]"
                 " [--write-seeds DIR] [--list]\n";
    std::exit(2);
}

std::uint64_t readNumber(const char* program, std::string_view option, const std::string& text) {
    try {
        std::size_t used = 0;
        const auto value = std::stoull(text, &used, 10);
        if (used == text.size() && !text.empty() && text.front() != '-') return value;
    } catch (const std::exception&) {
    }
    usage(program, std::string(option) + " takes a number, not \"" + text + "\"");
}

Options readOptions(int argc, char** argv) {
    Options options;
    if (const char* seed = std::getenv("ULVOX_FUZZ_REPLAY_SEED"); seed != nullptr && *seed != '\0') {
        options.seed = readNumber(argv[0], "ULVOX_FUZZ_REPLAY_SEED", seed);
    }
    if (const char* out = std::getenv("ULVOX_FUZZ_SEED_OUT"); out != nullptr && *out != '\0') options.writeSeeds = out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--list") {
            options.list = true;
            continue;
        }
        if (i + 1 >= argc) usage(argv[0], std::string(option) + " needs a value");
        const std::string value = argv[++i];
        if (option == "--target") {
            options.target = value;
        } else if (option == "--seed") {
            options.seed = readNumber(argv[0], option, value);
        } else if (option == "--mutations") {
            options.mutations = readNumber(argv[0], option, value);
        } else if (option == "--fuzz-dir") {
            options.fuzzDir = value;
        } else if (option == "--artifacts") {
            options.artifacts = value;
        } else if (option == "--write-seeds") {
            options.writeSeeds = value;
        } else {
            usage(argv[0], "unknown option " + std::string(option));
        }
    }
    return options;
}

struct Input {
    std::string what;
    Bytes bytes;
};

std::vector<Input> filesIn(const fs::path& folder, std::string_view kind) {
    std::vector<fs::path> paths;
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Input> inputs;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        inputs.push_back({std::string(kind) + ' ' + path.string(), std::move(bytes)});
    }
    return inputs;
}

// Runs one input; false when the target refused it with a non-zero result.
bool runInput(const FuzzReplayTarget& target, const std::string& what, const Bytes& bytes) {
    // The target reads its own copy, kept until the next input, so that the
    // signal handler still finds it when the process dies between inputs.
    static Bytes current;
    current = bytes;
    std::snprintf(g_inputWhat, sizeof g_inputWhat, "%s", what.c_str());
    g_input = current.data();
    g_inputSize = current.size();
    const int result = target.run(current.data(), current.size());
    if (result == 0) return true;
    std::cerr << "fuzz-replay: " << target.name << " returned " << result << " on " << what << '\n';
    return false;
}

bool writeSeed(const fs::path& folder, const FuzzSeed& seed) {
    fs::create_directories(folder);
    std::ofstream file(folder / seed.name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(seed.input.data()), static_cast<std::streamsize>(seed.input.size()));
    if (file.good()) return true;
    std::cerr << "fuzz-replay: cannot write " << (folder / seed.name).string() << '\n';
    return false;
}

bool replay(const FuzzReplayTarget& target, const Options& options, std::uint64_t seed, int argc, char** argv) {
    const std::string name = target.name;
    std::cerr << "fuzz-replay: " << name << ": mutation seed " << seed << " (again: " << argv[0] << " --target "
              << name << " --seed " << seed << ")\n";
    fs::create_directories(options.artifacts);
    std::snprintf(g_artifactPath, sizeof g_artifactPath, "%s", (options.artifacts / (name + "-crash")).c_str());
    if (target.initialize != nullptr) target.initialize(&argc, &argv);

    bool clean = true;
    const auto fresh = fuzzSeeds(name);
    for (const auto& input : fresh) {
        clean = runInput(target, "fresh seed " + input.name, input.input) && clean;
        if (options.writeSeeds) clean = writeSeed(*options.writeSeeds / name, input) && clean;
    }
    const auto committed = filesIn(options.fuzzDir / "corpus" / name, "committed seed");
    if (committed.empty()) {
        std::cerr << "fuzz-replay: " << name << " has no committed seeds in "
                  << (options.fuzzDir / "corpus" / name).string() << '\n';
        clean = false;
    }
    const auto regressions = filesIn(options.fuzzDir / "regressions" / name, "regression input");
    std::vector<Bytes> pool;
    std::vector<std::string> poolNames;
    std::size_t largest = 0;
    for (const auto* inputs : {&committed, &regressions}) {
        for (const auto& input : *inputs) {
            clean = runInput(target, input.what, input.bytes) && clean;
            pool.push_back(input.bytes);
            poolNames.push_back(input.what);
            largest = std::max(largest, input.bytes.size());
        }
    }

    std::size_t mutants = 0;
    // A digest of every mutant, printed with the result: the same seed and
    // seeds give the same digest, which is what makes a failure replayable.
    std::uint64_t digest = 14695981039346656037ull;
    if (!pool.empty()) {
        // Room to grow past the largest seed, as libFuzzer's own length bound gives.
        FuzzMutator mutator(seed, std::max<std::size_t>(largest + largest / 4 + 64, 4096));
        for (std::size_t round = 0; round < options.mutations; ++round) {
            for (std::size_t index = 0; index < pool.size(); ++index) {
                const Bytes mutant = mutator.mutate(pool, index);
                const std::string what = "mutant " + std::to_string(round) + " of " + poolNames[index] +
                                         " (seed " + std::to_string(seed) + ")";
                for (const auto byte : mutant) digest = (digest ^ byte) * 1099511628211ull;
                digest = (digest ^ mutant.size()) * 1099511628211ull;
                clean = runInput(target, what, mutant) && clean;
                ++mutants;
            }
        }
    }
    std::cerr << "fuzz-replay: " << name << ": " << fresh.size() << " fresh seed(s), " << committed.size()
              << " committed seed(s), " << regressions.size() << " regression input(s), " << mutants << " mutant(s) (digest " << std::hex
              << digest << std::dec << "): " << (clean ? "clean" : "FAILED") << '\n';
    return clean;
}

}  // namespace
}  // namespace ulvox::fuzz

int main(int argc, char** argv) {
    using namespace ulvox::fuzz;
    const Options options = readOptions(argc, argv);
    const auto targets = fuzzReplayTargets();
    if (options.list) {
        for (const auto& target : targets) std::cout << target.name << '\n';
        return 0;
    }
    installDeathHandlers();
    std::set_terminate(onTerminate);
    const std::uint64_t seed = options.seed ? *options.seed : std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32);
    bool clean = true;
    bool found = false;
    for (const auto& target : targets) {
        if (options.target && *options.target != target.name) continue;
        found = true;
        clean = replay(target, options, seed, argc, argv) && clean;
    }
    if (!found) usage(argv[0], "no target named " + options.target.value_or("") + " here (--list names them)");
    return clean ? 0 : 1;
}
