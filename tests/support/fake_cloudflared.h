// A stand-in for the cloudflared program: a POSIX shell script, padded past the size floor of
// the verified download, that records every call (its arguments, environment and process id) in a
// control folder and answers from files there:
//   login_exit           exit code of `tunnel login` (default 0)
//   list_out[.N]         output of the Nth `tunnel list` (list_out for any)
//   create_out, create_err   the two streams of `tunnel create`
//   route_exit           exit code of `tunnel route dns` (default 0)
//   run_mode[.N]         the Nth `tunnel --config <file> run`: "exit" ends at once,
//                        "sleep:<seconds>" ends after that long, anything else (the
//                        default) runs until killed
#pragma once

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::test {

/// Bytes of padding after the script's last command.
inline constexpr std::size_t FAKE_CLOUDFLARED_PADDING = 1'000'001;

class FakeCloudflared {
  public:
    explicit FakeCloudflared(std::filesystem::path control) : control_(std::move(control)) {
        std::filesystem::create_directories(control_);
    }

    /// The script text (the same bytes for one control folder).
    std::string script() const {
        const std::string c = control_.generic_string();
        // clang-format off
        std::string s = "#!/bin/sh\nc='" + c + "'\n" + R"SH(
n=$(( $(cat "$c/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$c/count"
printf '%s\n' "$*" >> "$c/calls"
env > "$c/env.$n"
echo "$$" > "$c/pid.$n"
case "$1 $2" in
"tunnel login")
    exit "$(cat "$c/login_exit" 2>/dev/null || echo 0)" ;;
"tunnel list")
    l=$(( $(cat "$c/list_count" 2>/dev/null || echo 0) + 1 ))
    echo "$l" > "$c/list_count"
    if [ -f "$c/list_out.$l" ]; then cat "$c/list_out.$l"; elif [ -f "$c/list_out" ]; then cat "$c/list_out"; fi
    exit 0 ;;
"tunnel create")
    [ -f "$c/create_out" ] && cat "$c/create_out"
    [ -f "$c/create_err" ] && cat "$c/create_err" >&2
    exit 0 ;;
"tunnel route")
    exit "$(cat "$c/route_exit" 2>/dev/null || echo 0)" ;;
"tunnel --config")
    r=$(( $(cat "$c/run_count" 2>/dev/null || echo 0) + 1 ))
    echo "$r" > "$c/run_count"
    mode=forever
    if [ -f "$c/run_mode.$r" ]; then mode=$(cat "$c/run_mode.$r"); elif [ -f "$c/run_mode" ]; then mode=$(cat "$c/run_mode"); fi
    case "$mode" in
    exit) exit 0 ;;
    sleep:*) sleep "${mode#sleep:}"; exit 0 ;;
    *) exec sleep 100000 ;;
    esac ;;
esac
exit 2
)SH";
        // clang-format on
        s += "#" + std::string(FAKE_CLOUDFLARED_PADDING, 'x') + "\n";
        return s;
    }

    /// Writes the script to `target` as an executable file.
    void install(const std::filesystem::path& target) const {
        std::filesystem::create_directories(target.parent_path());
        write_file(target, script());
        std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    }

    /// Sets one control file.
    void set(const std::string& name, const std::string& content) const {
        write_file(control_ / name, content);
    }

    /// The arguments of every call so far, one text per call (joined by blanks).
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(control_ / "calls"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    /// The process id of the `n`th call (from 1), when it was recorded.
    std::optional<int> pid(std::size_t n) const {
        const std::string text = read_file(control_ / ("pid." + std::to_string(n)));
        if (text.empty()) return std::nullopt;
        return std::stoi(text);
    }

    /// Everything recorded: the calls and every call's environment.
    std::string recorded() const {
        std::string all = read_file(control_ / "calls");
        for (std::size_t i = 1; i <= calls().size(); ++i) {
            all += read_file(control_ / ("env." + std::to_string(i)));
        }
        return all;
    }

  private:
    std::filesystem::path control_;
};

}  // namespace tarnwick::test
