// Whether a program runs: `tasklist` filtered by image name.
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/system_program.h"

namespace tarnwick::platform {

namespace {
// Runs tasklist with an image-name filter and decides from its printed text whether the program is
// there, ignoring letter case.
constexpr std::chrono::seconds TASKLIST_TIMEOUT{30};
}  // namespace

bool program_running(std::string_view name) {
    const std::string image = std::string(name) + ".exe";
    // A tasklist that could not be run gives the same false as a program that is not running.
    auto run = run_system_program("tasklist", {"/FI", "IMAGENAME eq " + image}, TASKLIST_TIMEOUT);
    if (!run) return false;
    std::string output = run->output;
    std::ranges::transform(output, output.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    std::string needle(name);
    std::ranges::transform(needle, needle.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    // The text decides because tasklist prints a notice instead of a row when nothing matches.
    return output.find(needle) != std::string::npos;
}

}  // namespace tarnwick::platform
