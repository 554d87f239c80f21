// The /proc text parsers and the /proc reader. Plain file reads and text parsing, so they
// build everywhere; only the POSIX build uses them for its own readings.
#include "platform/system_load.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::platform {

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

std::string_view skip_blanks(std::string_view text) {
    const auto start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// The unsigned decimal numbers that follow on one line, until the first non-number.
std::vector<std::uint64_t> numbers_of(std::string_view line) {
    std::vector<std::uint64_t> values;
    for (line = skip_blanks(line); !line.empty(); line = skip_blanks(line)) {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec != std::errc{}) break;
        values.push_back(value);
        line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    }
    return values;
}

// Calls `visit` with each line of `text` until it returns true.
template <class F>
void for_each_line(std::string_view text, F visit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        if (visit(line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

class ProcLoadReader final : public SystemLoadReader {
  public:
    explicit ProcLoadReader(std::filesystem::path root) : root_(std::move(root)) {}

    std::optional<CpuTimes> cpu_times() override {
        const auto text = read_whole(root_ / "stat");
        return text ? parse_proc_stat(*text) : std::nullopt;
    }

    std::optional<MemoryStatus> memory_status() override {
        const auto text = read_whole(root_ / "meminfo");
        return text ? parse_proc_meminfo(*text) : std::nullopt;
    }

  private:
    std::filesystem::path root_;
};

}  // namespace

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
    std::optional<CpuTimes> times;
    for_each_line(text, [&](std::string_view line) {
        // The aggregate line is "cpu" followed by blanks; "cpu0" and on are single CPUs.
        if (!line.starts_with("cpu ") && !line.starts_with("cpu\t")) return false;
        auto fields = numbers_of(line.substr(3));
        if (fields.size() < 4) return true;
        fields.resize(8, 0);
        // user nice system idle iowait irq softirq steal
        const auto& f = fields;
        times = CpuTimes{.idle = f[3] + f[4],
                         .kernel = f[2] + f[5] + f[6] + f[3] + f[4],
                         .user = f[0] + f[1] + f[7]};
        return true;
    });
    return times;
}

std::optional<MemoryStatus> parse_proc_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    for_each_line(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const auto name = line.substr(0, colon);
        auto* slot = name == "MemTotal" ? &total : name == "MemAvailable" ? &available : nullptr;
        if (!slot) return false;
        const auto values = numbers_of(line.substr(colon + 1));
        // The figures are in kB (KiB, whatever the unit says).
        if (!values.empty()) *slot = values.front() * 1024;
        return total && available;
    });
    if (!total || !available) return std::nullopt;
    return MemoryStatus{.total_bytes = *total, .available_bytes = *available};
}

std::shared_ptr<SystemLoadReader> proc_load_reader(std::filesystem::path proc_root) {
    return std::make_shared<ProcLoadReader>(std::move(proc_root));
}

}  // namespace tarnwick::platform
