// The engine's own table of Apertium stages and the reading of a pack's
// stage list against it. A pack names stages and the files they read; the
// programs and their flags come from the table alone, never from the pack,
// and never from the pair's own mode line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ulvox::translation_engine {

inline constexpr std::size_t kMaxStages = 16;
// Apertium's stream between stages carries analyses, so it is far longer
// than the text; this bounds it.
inline constexpr std::size_t kMaxStageOutputBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kStageTimeout{30};

struct StageKind {
    std::string_view name;
    // The program's file name in the system's program folder.
    std::string_view program;
    std::vector<std::string_view> flags;
    std::size_t files;
};

const std::vector<StageKind>& apertiumStageTable();

struct Stage {
    const StageKind* kind;
    std::vector<std::string> files;
};

// One stage a line: its name and its file names, separated by single
// spaces. std::invalid_argument "Invalid translation stage list" for an
// unknown stage, a wrong count of files, a file the pack lacks, or more
// than kMaxStages stages.
std::vector<Stage> readStageList(std::string_view text, const std::set<std::string>& files);

// Runs the program with the arguments, the input on its standard input and
// its standard output collected: none when it cannot start, exits with
// another status than 0, writes more than maxOutput bytes or outlives the
// time-out. No shell is involved; standard error goes nowhere.
std::optional<std::string> runStageProcess(const std::string& program, const std::vector<std::string>& arguments,
                                           const std::string& input, std::size_t maxOutput,
                                           std::chrono::milliseconds timeout);

}  // namespace ulvox::translation_engine
