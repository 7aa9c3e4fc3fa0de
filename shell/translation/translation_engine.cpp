/*
 * Writes the archives a caller has filled in to a fresh temporary folder and translates text by
 * feeding it through a chain of programs that work on those files. The C functions pass a Pack and
 * an Engine around as untyped pointers: allocate fills the Pack's slots, open consumes the Pack
 * and yields an Engine, run reads the Engine, and close deletes it together with its folder. Inner
 * failures, whether an empty result or a thrown std::exception, reach the caller of open or run as
 * null or 0.
 */
#include "shell/translation/translation_engine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/translation/apertium_stages.h"
#include "shell/translation/translation_member_container.h"

namespace {

using namespace ulvox::translation_engine;

constexpr std::uint32_t kMaxMemberBytes = 64 * 1024 * 1024;
constexpr const char* kProgramFolder = "/usr/bin/";
constexpr const char* kStageListName = "stages";

struct Pack {
    // An empty slot was never allocated; openEngine needs slots 0 to 2 and accepts a pack without
    // slot 3.
    std::array<std::optional<std::vector<std::uint8_t>>, 4> members;
};

struct Engine {
    std::string folder;
    std::vector<Stage> stages;
    // Also cleans up when openEngine gives up halfway. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    ~Engine() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    // write may take fewer bytes than offered: if it accepts 60 of 100, the next pass sends the
    // remaining 40 from offset 60.
    while (done < bytes.size()) {
        const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // close can report a write error that the earlier calls did not, so its result counts too.
    return ::close(fd) == 0;
}

// A variable that is unset, empty or holds a relative path is passed over for the next choice.
std::string temporaryRoot() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
    const char* temporary = std::getenv("TMPDIR");
    if (temporary && temporary[0] == '/') return temporary;
    return "/tmp";
}

std::unique_ptr<Engine> openEngine(const Pack& pack) {
    if (!pack.members[0] || !pack.members[1] || !pack.members[2]) return nullptr;
    // These entries hold spans into the pack's buffers, so the pack must stay alive until the
    // files are written.
    std::vector<ContainerFile> files;
    std::set<std::string> names;
    std::optional<std::string> stageList;
    for (const auto& member : pack.members) {
        if (!member) continue;
        for (auto& file : readMemberContainer(*member)) {
            // Each container already refuses repeated names within itself; this catches a name
            // shared by two members, which would collide in the one folder.
            if (!names.insert(file.name).second) return nullptr;
            if (file.name == kStageListName) stageList = std::string(file.bytes.begin(), file.bytes.end());
            files.push_back(file);
        }
    }
    if (!stageList) return nullptr;
    auto engine = std::make_unique<Engine>();
    engine->stages = readStageList(*stageList, names);
    std::string folder = temporaryRoot() + "/ulvoxen-translation-XXXXXX";
    if (!::mkdtemp(folder.data())) return nullptr;  // mkdtemp makes it 0700
    // Set only once the folder exists and before the first file is written, so that any later
    // return removes it with the engine.
    engine->folder = folder;
    for (const auto& file : files) {
        if (!writeFile(folder + "/" + file.name, file.bytes)) return nullptr;
    }
    return engine;
}

std::optional<std::string> runStages(const Engine& engine, std::string text) {
    for (const auto& stage : engine.stages) {
        std::vector<std::string> arguments(stage.kind->flags.begin(), stage.kind->flags.end());
        for (const auto& file : stage.files) arguments.push_back(engine.folder + "/" + file);
        auto output = runStageProcess(std::string(kProgramFolder) + std::string(stage.kind->program), arguments,
                                      text, kMaxStageOutputBytes, kStageTimeout);
        if (!output) return std::nullopt;
        // Each stage's output becomes the next one's input; the first failing stage ends the run
        // without a partial result.
        text = std::move(*output);
    }
    return text;
}

}  // namespace

extern "C" {

uint32_t uvx_translation_abi(void) { return 1; }

void* uvx_translation_pack_create(void) { return new (std::nothrow) Pack; }

uint8_t* uvx_translation_pack_allocate(void* pack, uint32_t component, uint32_t bytes) {
    if (!pack || component > 3 || bytes == 0 || bytes > kMaxMemberBytes) return nullptr;
    auto& member = static_cast<Pack*>(pack)->members[component];
    if (member) return nullptr;
    try {
        // If this throws, the slot stays empty and the component can be requested again.
        member.emplace(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return member->data();
}

void uvx_translation_pack_close(void* pack) { delete static_cast<Pack*>(pack); }

void* uvx_translation_open(void* pack) {
    // The pack is deleted on every path out of here, so the caller must not close it afterwards.
    std::unique_ptr<Pack> owned(static_cast<Pack*>(pack));
    if (!owned) return nullptr;
    try {
        return openEngine(*owned).release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

uint32_t uvx_translation_run(void* engine, const uint8_t* input, uint32_t inputBytes, uint8_t* output,
                             uint32_t outputCapacity) {
    if (!engine || !input || !output || inputBytes == 0 || outputCapacity == 0) return 0;
    try {
        auto translated = runStages(*static_cast<Engine*>(engine),
                                    std::string(reinterpret_cast<const char*>(input), inputBytes));
        // The reformatter ends with the line break the deformatter added.
        if (translated && !translated->empty() && translated->back() == '\n' &&
            input[inputBytes - 1] != '\n') {
            translated->pop_back();
        }
        // Checked after the line break is dropped: for input "Hi" and output "Hola\n", a capacity
        // of 4 is enough. A result too long is refused whole, not cut.
        if (!translated || translated->empty() || translated->size() > outputCapacity) return 0;
        std::memcpy(output, translated->data(), translated->size());
        return static_cast<uint32_t>(translated->size());
    } catch (const std::exception&) {
        return 0;
    }
}

void uvx_translation_close(void* engine) { delete static_cast<Engine*>(engine); }
}
