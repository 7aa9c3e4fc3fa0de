// Cold start of the ulvoxen process to its root screen, against the same
// process stopping once its first QML engine exists (the start-up screen is
// shown), with an empty profile and with a history of 100,000 messages.
//
// The process is ulvoxen_probe, the tests' driver of the executable's own
// start-up, offscreen with the software Qt Quick backend; it reports what
// the window shows on its output, and a run ends at the line that says so
// ("shown: startup" for the engine, the first "root: " page other than the
// spinner for the root). The profile lives in a temporary home and the
// history key in a gnome-keyring of a private session bus: the program runs
// itself again under dbus-run-session. The profile is made by one untimed
// start; the 100,000 messages are then written by the probe itself.
//
// Each iteration runs both starts, one right after the other in alternating
// order, so both see the same load. Counters: engine_ms and root_ms (mean
// per start) and ratio = root_ms / engine_ms, the cost of reaching the root
// in units of bringing the process up to its first QML engine.
//
// BM_ColdStartAgainstEmptyProfile starts the profile with 100,000 messages
// and the same profile as it was before any message (a copy taken right
// after its first start: the same identity, keys and settings), alternating:
// first frame (the start-up screen's engine) and first screen after the
// spinner, each as ratio = empty profile's time / this profile's time, 1
// when the history costs nothing.
//
// ULVOX_COLD_START_PROBE names the probe every case starts in place of this
// build's (another build's, to measure it in the same terms).
//
// With ULVOX_COLD_START_BASELINE naming the probe of another build (an
// earlier commit), BM_ColdStartAgainstBaseline also starts that probe to its
// root on the same profile, alternating with this one: baseline_root_ms,
// root_ms and ratio = root_ms / baseline_root_ms, measured in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/own_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsideSession = "ULVOX_COLD_START_SESSION";
constexpr int kLargeHistory = 100'000;

// The profile's home, made once per run.
const fs::path& profileHome() {
    static const fs::path home = [] {
        std::string pattern = (fs::temp_directory_path() / "ulvoxen-cold-start-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        const fs::path made = pattern;
        for (const char* folder : {"data", "cache", "config"}) fs::create_directories(made / folder);
        fs::create_directories(made / "run");
        ::chmod((made / "run").c_str(), 0700);
        return made;
    }();
    return home;
}

// The profile as its first start left it, before any message: a copy.
const fs::path& emptyProfileHome() {
    static const fs::path home = [] {
        const fs::path made = profileHome().string() + "-empty";
        // The runtime folder holds the keyring's sockets: a fresh one.
        fs::create_directories(made);
        for (const char* folder : {"data", "cache", "config"}) {
            fs::copy(profileHome() / folder, made / folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        fs::create_directories(made / "run");
        ::chmod((made / "run").c_str(), 0700);
        return made;
    }();
    return home;
}

// Runs the probe until a line for which `done` holds; answers the time
// from the spawn to that line, or a negative time when the process ended
// first or took longer than two minutes. The process is then killed.
// The probe the cases start.
const char* ourProbe() {
    const char* named = std::getenv("ULVOX_COLD_START_PROBE");
    return named != nullptr && *named != '\0' ? named : ULVOXEN_PROBE_PATH;
}

template <typename Done>
double runProbeUntil(Done done, int seed = -1, const char* probe = ourProbe(), const fs::path& home = profileHome()) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) std::abort();
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDERR_FILENO);
        ::close(pipeEnds[0]);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_QUICK_BACKEND", "software", 1);
        ::setenv("ULVOXEN_PROBE_LAN_ADDRESS", "127.0.0.9", 1);
        if (seed >= 0) ::setenv("ULVOXEN_PROBE_SEED_MESSAGES", std::to_string(seed).c_str(), 1);
        ::execl(probe, "ulvoxen_probe", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    double elapsed = -1;
    std::string pending;
    char buffer[4096];
    while (Clock::now() - start < std::chrono::minutes(2)) {
        pollfd waiting{pipeEnds[0], POLLIN, 0};
        if (::poll(&waiting, 1, 1000) <= 0) continue;
        const auto count = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (count <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(count));
        bool found = false;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (done(line)) {
                elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                found = true;
                break;
            }
        }
        if (found) break;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(pipeEnds[0]);
    return elapsed;
}

bool engineShown(const std::string& line) { return line == "shown: startup"; }

bool rootShown(const std::string& line) { return line.rfind("root: ", 0) == 0 && line != "root: spinner"; }

// Makes the profile (a first start), then fills its history to `messages`.
bool prepareProfile(int messages) {
    static int written = -1;
    if (written < 0) {
        if (runProbeUntil([](const std::string& line) { return line.rfind("seeded: ", 0) == 0; }, 0) < 0) return false;
        written = 0;
        emptyProfileHome();
    }
    if (messages > written) {
        const int more = messages - written;
        const std::string said = "seeded: " + std::to_string(more);
        if (runProbeUntil([&said](const std::string& line) { return line == said; }, more) < 0) return false;
        written = messages;
    }
    return written == messages;
}

void BM_ColdStartToRoot(benchmark::State& state) {
    if (!prepareProfile(static_cast<int>(state.range(0)))) {
        state.SkipWithError("the probe did not make the profile");
        return;
    }
    // One untimed start of each, so the files are in the page cache alike.
    runProbeUntil(rootShown);
    double engine = 0;
    double root = 0;
    bool rootFirst = true;
    for (auto _ : state) {
        const double first = rootFirst ? runProbeUntil(rootShown) : runProbeUntil(engineShown);
        const double second = rootFirst ? runProbeUntil(engineShown) : runProbeUntil(rootShown);
        if (first < 0 || second < 0) {
            state.SkipWithError("a start did not reach its screen");
            return;
        }
        root += rootFirst ? first : second;
        engine += rootFirst ? second : first;
        rootFirst = !rootFirst;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["engine_ms"] = engine / runs;
    state.counters["root_ms"] = root / runs;
    state.counters["ratio"] = engine == 0 ? 0.0 : root / engine;
}

BENCHMARK(BM_ColdStartToRoot)
    ->ArgName("messages")
    ->Arg(0)
    ->Arg(kLargeHistory)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ColdStartAgainstEmptyProfile(benchmark::State& state) {
    if (!prepareProfile(kLargeHistory)) {
        state.SkipWithError("the probe did not make the profile");
        return;
    }
    const fs::path& empty = emptyProfileHome();
    const auto start = [&empty](bool emptyProfile, bool root) {
        const auto shown = [root](const std::string& line) { return root ? rootShown(line) : engineShown(line); };
        return runProbeUntil(shown, -1, ourProbe(), emptyProfile ? empty : profileHome());
    };
    // One untimed start of each, so the files are in the page cache alike.
    if (start(true, true) < 0 || start(false, true) < 0) {
        state.SkipWithError("a start did not reach its root");
        return;
    }
    double engine = 0;
    double root = 0;
    double emptyEngine = 0;
    double emptyRoot = 0;
    bool emptyFirst = true;
    for (auto _ : state) {
        for (const bool toRoot : {false, true}) {
            const double first = start(emptyFirst, toRoot);
            const double second = start(!emptyFirst, toRoot);
            if (first < 0 || second < 0) {
                state.SkipWithError("a start did not reach its screen");
                return;
            }
            (toRoot ? emptyRoot : emptyEngine) += emptyFirst ? first : second;
            (toRoot ? root : engine) += emptyFirst ? second : first;
        }
        emptyFirst = !emptyFirst;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["empty_engine_ms"] = emptyEngine / runs;
    state.counters["engine_ms"] = engine / runs;
    state.counters["empty_root_ms"] = emptyRoot / runs;
    state.counters["root_ms"] = root / runs;
    state.counters["frame_ratio"] = engine == 0 ? 0.0 : emptyEngine / engine;
    state.counters["root_ratio"] = root == 0 ? 0.0 : emptyRoot / root;
}

BENCHMARK(BM_ColdStartAgainstEmptyProfile)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same profile started to its root by this build's probe and by the
// baseline's, alternating.
void BM_ColdStartAgainstBaseline(benchmark::State& state) {
    const char* baseline = std::getenv("ULVOX_COLD_START_BASELINE");
    if (baseline == nullptr || !fs::exists(baseline)) {
        state.SkipWithError("ULVOX_COLD_START_BASELINE names no probe");
        return;
    }
    if (!prepareProfile(static_cast<int>(state.range(0)))) {
        state.SkipWithError("the probe did not make the profile");
        return;
    }
    const auto ours = [] { return runProbeUntil(rootShown); };
    const auto theirs = [baseline] { return runProbeUntil(rootShown, -1, baseline); };
    if (theirs() < 0 || ours() < 0) {
        state.SkipWithError("a start did not reach its root");
        return;
    }
    double root = 0;
    double baselineRoot = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        const double first = oursFirst ? ours() : theirs();
        const double second = oursFirst ? theirs() : ours();
        if (first < 0 || second < 0) {
            state.SkipWithError("a start did not reach its root");
            return;
        }
        root += oursFirst ? first : second;
        baselineRoot += oursFirst ? second : first;
        oursFirst = !oursFirst;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["baseline_root_ms"] = baselineRoot / runs;
    state.counters["root_ms"] = root / runs;
    state.counters["ratio"] = baselineRoot == 0 ? 0.0 : root / baselineRoot;
}

BENCHMARK(BM_ColdStartAgainstBaseline)
    ->ArgName("messages")
    ->Arg(0)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kInsideSession) == nullptr) {
        // Again, inside a private session bus with an unlocked keyring.
        std::string arguments;
        for (int index = 1; index < argc; ++index) arguments += " " + ulvox::test::shellQuoted(argv[index]);
        const fs::path& home = profileHome();
        const std::string script =
            "echo -n keyring-password | gnome-keyring-daemon --unlock --components=secrets "
            ">/dev/null && " +
            ulvox::test::shellQuoted(ulvox::test::ownExecutable()) + arguments;
        const std::string command = "env HOME=" + ulvox::test::shellQuoted(home.string()) +
                                    " XDG_DATA_HOME=" + ulvox::test::shellQuoted((home / "data").string()) +
                                    " XDG_RUNTIME_DIR=" + ulvox::test::shellQuoted((home / "run").string()) + " " +
                                    kInsideSession + "=1 dbus-run-session -- sh -c " + ulvox::test::shellQuoted(script);
        const int status = std::system(command.c_str());
        std::error_code ignored;
        fs::remove_all(home, ignored);
        fs::remove_all(home.string() + "-empty", ignored);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(profileHome(), ignored);
    fs::remove_all(profileHome().string() + "-empty", ignored);
    return 0;
}
