// Shell command description, fresh environment and the Windows command-line builders.
#include "tools/terminal/command_builder.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "files/logging.h"
#include "text/text.h"

namespace tarnwick::terminal {

namespace {

// Changes only the bytes A to Z, so bytes of multi-byte UTF-8 characters pass through untouched.
// That is enough for the callers here, which compare the result with plain ASCII names.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decodes UTF-8; none for invalid input (overlong forms, surrogates, truncation).
std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            return std::nullopt;
        }
        // Must come before the loop below, which reads up to s[i + len - 1] without a check of its
        // own.
        if (i + len > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. The
        // bytes C0 80 decode to 0 with length 2, and 0 is below 0x80, so they are refused.
        static constexpr char32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

bool contains_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// Whether a Windows path names its drive or root: joined onto a directory, it replaces it.
bool absolute_windows(std::string_view name) {
    return (!name.empty() && (name.front() == '\\' || name.front() == '/')) ||
           (name.size() >= 2 && name[1] == ':');
}

// Rust-style path joining on Windows: an absolute `name` replaces the directory.
std::string join_windows(std::string_view dir, std::string_view name) {
    // With an empty directory the name stays bare, because a separator put in front of it would
    // turn it into a path from the root.
    if (absolute_windows(name) || dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '\\' && out.back() != '/') out += '\\';
    out += name;
    return out;
}

// `path` with its file name's extension replaced by `ext` (removed when `ext` is empty).
std::string with_extension(std::string_view path, std::string_view ext) {
    // The dot is looked for after the last separator only, so in "a.b\tool" the folder's dot is
    // not taken for the start of an extension.
    auto sep = path.find_last_of("\\/");
    std::size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
    std::string_view name = path.substr(name_start);
    auto dot = name.rfind('.');
    std::string out(path);
    // A leading dot belongs to the name: ".profile" with "exe" becomes ".profile.exe", while
    // "tool.v2" becomes "tool.exe".
    if (dot != std::string_view::npos && dot > 0 && name != "..") out.resize(name_start + dot);
    if (!ext.empty()) {
        out += '.';
        out += ext;
    }
    return out;
}

std::shared_ptr<spdlog::logger> log() {
    return component_logger("terminal");
}

}  // namespace

// Builds the key under which EnvMap entries are stored and found, so writers and readers have to
// go through it alike. A name that is not valid UTF-8 keeps its exact bytes and then matches only
// that same spelling.
std::string normalize_env_name(std::string_view name, bool ignore_case) {
    if (!ignore_case) return std::string(name);
    if (!decode_utf8(name)) return std::string(name);
    return to_lower_unicode(name);
}

// Layers the three sources in order, process, machine, user, each replacing earlier entries with
// the same key, including the spelling of the name. Variables found only in the process
// environment survive.
EnvMap fresh_environment(const EnvironmentSources& sources, bool ignore_case, char path_separator) {
    EnvMap env;
    for (const auto& v : sources.process)
        env[normalize_env_name(v.name, ignore_case)] = EnvVar{v.name, v.value};
    for (const auto& v : sources.machine) {
        // The shell keeps the agent's own user name.
        if (ascii_lower(v.name) == "username") continue;
        log()->trace("adding SYS env: {} {}", debug_form(v.name), debug_form(v.value));
        env[normalize_env_name(v.name, ignore_case)] = EnvVar{v.name, v.value};
    }
    for (const auto& v : sources.user) {
        std::string key = normalize_env_name(v.name, ignore_case);
        std::string value = v.value;
        if (ascii_lower(v.name) == "path") {
            // The user's path is appended to what the earlier layers left. With ';' as separator,
            // process "P", machine "M" and user "U" end as "M;U": the machine layer has already
            // replaced "P". The joined value is built before env[key] is overwritten below.
            if (auto it = env.find(key); it != env.end())
                value = it->second.value + path_separator + v.value;
        }
        log()->trace("adding USER env: {} {}", debug_form(v.name), debug_form(value));
        env[key] = EnvVar{v.name, std::move(value)};
    }
    return env;
}

EnvMap fresh_environment() {
    return fresh_environment(EnvironmentSources{platform::process_environment(),
                                                platform::machine_environment(),
                                                platform::user_environment()});
}

ShellCommand::ShellCommand(std::string program)
    : ShellCommand(std::move(program), fresh_environment()) {}

// The program becomes args[0], the element resolve_command_line searches for; real arguments start
// at index 1.
ShellCommand::ShellCommand(std::string program, EnvMap environment)
    : args{std::move(program)}, env(std::move(environment)) {}

void ShellCommand::set_env(std::string_view name, std::string value) {
    env[normalize_env_name(name)] = EnvVar{std::string(name), std::move(value)};
}

// Returns a copy, and keeps a variable set to an empty value (an empty string) apart from one that
// is not set (none).
std::optional<std::string> ShellCommand::lookup_env(std::string_view name) const {
    auto it = env.find(normalize_env_name(name));
    if (it == env.end()) return std::nullopt;
    return it->second.value;
}

std::string debug_form(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the
        // control-character test; they are copied as they are.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

// Appends to `line` without a separator; the caller adds the space. An empty argument must take
// the quoted path and becomes "", or it would vanish from the command line.
void quote_argument(std::string_view arg, std::string& line) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t i = 0;
    while (i < arg.size()) {
        // Backslashes are special only in front of a quote, so a run is counted first and written
        // once the character after it is known.
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled so that the closing quote stays a quote.
            line.append(backslashes * 2, '\\');
        } else if (arg[i] == '"') {
            // Two per backslash keep the run literal and one more escapes the quote: one backslash
            // before a quote goes out as three backslashes and the quote.
            line.append(backslashes * 2 + 1, '\\');
            line += '"';
            ++i;
        } else {
            line.append(backslashes, '\\');
            line += arg[i];
            ++i;
        }
    }
    line += '"';
}

// Quotes are dropped and protect the semicolons between them. Empty entries are kept: "a;;b" gives
// three entries, and an empty list gives one empty entry.
std::vector<std::string> split_path_list(std::string_view list) {
    std::vector<std::string> entries;
    std::string current;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            entries.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before the next entry
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    entries.push_back(std::move(current));
    return entries;
}

Result<std::string> search_program(std::string_view program, std::optional<std::string_view> path,
                                   std::optional<std::string_view> pathext,
                                   const PathExists& exists, const platform::ProgramJudge& judge) {
    const bool named = absolute_windows(program);
    if (path) {
        platform::ProgramChoice choice(judge);
        auto take = [&](const std::string& candidate) {
            // The order matters: the choice is offered only candidates that exist. A program named
            // by drive or root is taken on existence alone, without asking the judge.
            return exists(candidate) && (named || choice.offer(candidate));
        };
        // The default applies only when PATHEXT is not set. Set but empty, it yields one empty
        // entry, which is skipped below, so only the name as given is tried.
        auto extensions = split_path_list(pathext.value_or(".EXE"));
        for (const auto& dir : split_path_list(*path)) {
            std::string candidate = join_windows(dir, program);
            if (take(candidate)) return candidate;
            for (const auto& ext : extensions) {
                // Checked as the entry is reached, so a match found earlier returns before a bad
                // entry can fail the search.
                if (!decode_utf8(ext)) return fail("PATHEXT entries must be utf8");
                // An empty entry names no extension to try.
                if (ext.empty()) continue;
                // Drops the entry's first character, the dot in ".EXE", because with_extension
                // adds its own. On an empty entry substr(1) would yield nothing usable, hence the
                // skip above.
                std::string with_ext = with_extension(candidate, std::string_view(ext).substr(1));
                if (take(with_ext)) return with_ext;
            }
        }
        // Reached only when no candidate was taken; an error from the choice replaces the general
        // not-found failure below.
        if (auto none = choice.none_taken(program); !none) return fail(none.error());
    }
    // A name the search did not find is never handed on: process creation would look it up in
    // the agent's current folder, which is not where the owner's programs are.
    if (!named)
        return fail(fmt::format("{}: no such program on the search path (PATH{})", program,
                                path ? ", with the extensions of PATHEXT" : " is not set"),
                    ErrorKind::NotFound);
    // Only a program named by drive or root gets here, either not found or with PATH unset; it is
    // handed on as given.
    return std::string(program);
}

Result<ResolvedCommand> resolve_command_line(const ShellCommand& command, const PathExists& exists,
                                             const platform::ProgramJudge& judge) {
    ResolvedCommand resolved;
    // With no arguments at all, the command interpreter named by ComSpec is run, or cmd.exe, which
    // then goes through the same search.
    const std::string program = command.args.empty()
                                    ? command.lookup_env("ComSpec").value_or("cmd.exe")
                                    : command.args.front();
    // These strings own the text that the views passed to search_program point into, so they have
    // to outlive that call.
    auto path = command.lookup_env("PATH");
    auto pathext = command.lookup_env("PATHEXT");
    auto found = search_program(
        program, path ? std::optional<std::string_view>(*path) : std::nullopt,
        pathext ? std::optional<std::string_view>(*pathext) : std::nullopt, exists, judge);
    if (!found) return fail(found.error());
    resolved.program = std::move(*found);
    // A command line ends at its first NUL, so an embedded one would silently cut off the rest; it
    // is refused here and for each argument below.
    if (contains_nul(resolved.program))
        return fail(fmt::format("invalid encoding for command line argument {}",
                                debug_form(resolved.program)));
    quote_argument(resolved.program, resolved.command_line);
    for (std::size_t i = 1; i < command.args.size(); ++i) {
        const auto& a = command.args[i];
        if (contains_nul(a))
            return fail(
                fmt::format("invalid encoding for command line argument {}", debug_form(a)));
        resolved.command_line += ' ';
        quote_argument(a, resolved.command_line);
    }
    return resolved;
}

std::optional<std::filesystem::path> working_directory(const ShellCommand& command,
                                                       const std::filesystem::path& current_dir,
                                                       const IsDirectory& is_dir) {
    std::optional<std::filesystem::path> chosen;
    if (auto home = command.lookup_env(platform::HOME_DIR_ENV);
        home && !home->empty() && is_dir(*home))
        chosen = std::filesystem::path(*home);
    // Runs after the home directory so that a usable cwd wins; a cwd that is empty or no directory
    // leaves the home directory chosen. None results when neither qualifies.
    if (command.cwd && !command.cwd->empty() && is_dir(*command.cwd))
        chosen = std::filesystem::path(*command.cwd);
    if (chosen && chosen->is_relative() && !current_dir.empty()) chosen = current_dir / *chosen;
    return chosen;
}

std::optional<std::filesystem::path> working_directory(const ShellCommand& command) {
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    // When the current directory cannot be read, the empty path makes the call below leave a
    // relative choice relative.
    if (ec) current.clear();
    return working_directory(command, current, [](const std::filesystem::path& p) {
        std::error_code e;
        return std::filesystem::is_directory(p, e);
    });
}

// Writes each variable under its original spelling, not its normalized key. A=1 and B=2 give
// "A=1", NUL, "B=2", NUL, and a last NUL that ends the block.
std::string build_environment_block(const ShellCommand& command) {
    std::string block;
    for (const auto& [key, var] : command.env) {
        block += var.name;
        block += '=';
        block += var.value;
        block += '\0';
    }
    // An empty block still needs its two terminating NULs.
    if (block.empty()) block += '\0';
    block += '\0';
    return block;
}

std::vector<std::string> environment_entries(const ShellCommand& command) {
    std::vector<std::string> entries;
    entries.reserve(command.env.size());
    for (const auto& [key, var] : command.env) entries.push_back(var.name + "=" + var.value);
    return entries;
}

}  // namespace tarnwick::terminal
