/*
 * Checks a pack's stage list and runs single stage programs as child processes. readStageList
 * resolves each line against the static table, so a Stage is a pointer to a table row plus file
 * names that the pack is known to hold. runStageProcess knows nothing of that table: it takes a
 * ready program path and arguments, feeds the input through one pipe while it drains the output
 * from another, and reaps the child before it returns. A bad list throws, while a failed run gives
 * an empty optional.
 */
#include "shell/translation/apertium_stages.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace ulvox::translation_engine {

namespace {

// Every refusal carries the same message. Being [[noreturn]], a call also ends the path on which
// readStageList would go on with a null kind.
[[noreturn]] void refuseStageList() { throw std::invalid_argument("Invalid translation stage list"); }

// Empty pieces are kept: "a  b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result always has a front. The pieces are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The monotonic clock does not jump when the system time is set, so a deadline built on it stays
// valid.
std::int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Closes its descriptor on every way out of a function. After reset the value is -1, which the
// loop in runStageProcess reads as "this end is closed".
struct Descriptor {
    int fd = -1;
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Writes to a child that has closed its input must fail with EPIPE, not
// kill the process: SIGPIPE is held for this thread while a stage runs, and
// one that arrived is taken before it is released.
class HeldPipeSignal {
public:
    // A write to a broken pipe raises SIGPIPE in the writing thread itself, so blocking it for
    // this thread is enough.
    HeldPipeSignal() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
    }
    ~HeldPipeSignal() {
        // With a zero time-out sigtimedwait only collects what is already pending and then fails,
        // which ends the loop. Restoring the mask first would deliver the pending signal.
        const timespec zero{0, 0};
        while (sigtimedwait(&m_set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }

private:
    sigset_t m_set{};
    sigset_t m_previous{};
};

}  // namespace

// The last column is the number of files that a stage line must name after the stage. The table is
// built once and never changes, so the pointers kept in Stage stay valid.
const std::vector<StageKind>& apertiumStageTable() {
    static const std::vector<StageKind> table = {
        {"deformat", "apertium-destxt", {}, 0},
        {"analyse", "lt-proc", {}, 1},
        {"tag", "apertium-tagger", {"-g"}, 1},
        {"cg", "cg-proc", {}, 1},
        {"pretransfer", "apertium-pretransfer", {}, 0},
        {"bilingual", "lt-proc", {"-b"}, 1},
        {"lexical-selection", "lrx-proc", {"-m"}, 1},
        {"transfer", "apertium-transfer", {"-b"}, 2},
        {"transfer-with-bilingual", "apertium-transfer", {}, 3},
        {"transfer-untranslated", "apertium-transfer", {"-n"}, 2},
        {"interchunk", "apertium-interchunk", {}, 2},
        {"postchunk", "apertium-postchunk", {}, 2},
        {"generate", "lt-proc", {"-g"}, 1},
        {"post-generate", "lt-proc", {"-p"}, 1},
        {"reformat", "apertium-retxt", {}, 0},
    };
    return table;
}

std::vector<Stage> readStageList(std::string_view text, const std::set<std::string>& files) {
    // Only one final newline is dropped. A further one leaves an empty line, whose empty name
    // matches no row and is refused.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) refuseStageList();
    const auto lines = split(text, '\n');
    if (lines.size() > kMaxStages) refuseStageList();
    std::vector<Stage> stages;
    for (const auto line : lines) {
        const auto words = split(line, ' ');
        const StageKind* kind = nullptr;
        for (const auto& candidate : apertiumStageTable()) {
            if (candidate.name == words.front()) kind = &candidate;
        }
        // The stage name counts as a word too: "transfer" has 2 files in the table, so its line
        // needs exactly 3 words. A doubled space adds an empty word and fails here or at the file
        // check.
        if (!kind || words.size() != kind->files + 1) refuseStageList();
        Stage stage{kind, {}};
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string file(words[i]);
            if (!files.count(file)) refuseStageList();
            stage.files.push_back(std::move(file));
        }
        stages.push_back(std::move(stage));
    }
    return stages;
}

std::optional<std::string> runStageProcess(const std::string& program, const std::vector<std::string>& arguments,
                                           const std::string& input, std::size_t maxOutput,
                                           std::chrono::milliseconds timeout) {
    // Declared first and so destroyed last, after the pipe ends have closed.
    HeldPipeSignal held;
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
    // copy of a write end would hold back the end of file. The copies that dup2 makes for the
    // child do not carry the flag.
    if (pipe2(toChild, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor childIn{toChild[0]}, writeEnd{toChild[1]};
    if (pipe2(fromChild, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor readEnd{fromChild[0]}, childOut{fromChild[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of the application's open files (its database, its
    // sockets) reaches the stage program.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipeDefault;
    sigemptyset(&pipeDefault);
    sigaddset(&pipeDefault, SIGPIPE);
    // The child would otherwise inherit the blocked SIGPIPE of this thread, and also an ignored
    // one if the application ignores it.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipeDefault);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The stages read UTF-8; nothing else of the application's environment goes along.
    char utf8[] = "LC_ALL=C.UTF-8";
    char* environment[] = {utf8, nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return std::nullopt;
    // The parent's copy of the output's write end has to go, or reading would never reach the end
    // of file after the child exits.
    childIn.reset();
    childOut.reset();
    // A blocking write of a long input could wait for a child that is itself waiting for its
    // output to be read, and neither would move.
    fcntl(writeEnd.fd, F_SETFL, O_NONBLOCK);

    std::string output;
    std::size_t written = 0;
    bool failed = false;
    const auto deadline = monotonicMilliseconds() + timeout.count();
    if (input.empty()) writeEnd.reset();
    while (readEnd.fd >= 0) {
        // The remaining time is worked out on every turn, so interrupted or short waits do not
        // extend the deadline.
        const auto left = deadline - monotonicMilliseconds();
        if (left <= 0) {
            failed = true;
            break;
        }
        pollfd watched[2];
        nfds_t count = 0;
        watched[count++] = {readEnd.fd, POLLIN, 0};
        if (writeEnd.fd >= 0) watched[count++] = {writeEnd.fd, POLLOUT, 0};
        const int ready = poll(watched, count, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            failed = true;
            break;
        }
        if (count == 2 && (watched[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const auto sent = ::write(writeEnd.fd, input.data() + written, input.size() - written);
            if (sent > 0) written += static_cast<std::size_t>(sent);
            // A child may stop reading early and still succeed: a failed write closes only this
            // end, and the output is collected as before.
            if (sent < 0 && errno != EAGAIN && errno != EINTR) writeEnd.reset();
            // Closing the end is what tells the child that its input is complete.
            if (written == input.size()) writeEnd.reset();
        }
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const auto got = ::read(readEnd.fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                readEnd.reset();
                break;
            }
            // Checked before appending, so exactly maxOutput bytes still pass: with a limit of
            // 100000, reads of 65536 and 34464 fit, and one more byte fails the run.
            if (output.size() + static_cast<std::size_t>(got) > maxOutput) {
                failed = true;
                break;
            }
            output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // The child has not been waited for yet, so its process number cannot have passed to another
    // process.
    if (failed) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and counts as failed, whatever it wrote before.
    if (failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

}  // namespace ulvox::translation_engine
