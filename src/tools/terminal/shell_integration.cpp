// The carried shell-integration scripts, their launch, and the end-of-command marker scanner.
#include "tools/terminal/shell_integration.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/atomic.h"
#include "files/paths.h"
#include "files/startup_log.h"
#include "platform/code_trust.h"
#include "platform/random.h"

namespace tarnwick::terminal {

// The prompt function returns one string: D for the finished command, A, the original prompt's
// text, then B. Its D forms must stay in step with end_marker_at: "633;D;0;<nonce>" after a
// command that succeeded, "633;D;;<nonce>" when nothing ran. The status is only 0 or 1, as it
// comes from $?. The nonce is read from the environment, where apply_shell_integration puts it
// before the launch.
const std::string_view SHELL_INTEGRATION_PS1 = R"PS1(# Tarnwick shell integration for PowerShell 7.
# Marks the prompt and every command with OSC 633 sequences so that the agent can tell where
# a command ends and with which status. Dot-sourced once per shell; loading it again does
# nothing.

if ($null -ne $Global:__TarnwickState -and $null -ne $Global:__TarnwickState.OriginalPrompt) {
	return
}

# Constrained and restricted shells cannot run the hooks below.
if ($ExecutionContext.SessionState.LanguageMode -ne "FullLanguage") {
	return
}

$Global:__TarnwickState = @{
	OriginalPrompt = $function:Prompt
	LastHistoryId  = -1
	IsInExecution  = $false
	Nonce          = $null
	IsWindows10    = $false
}

# The nonce belongs to this shell alone; commands run in it must not inherit it.
$Global:__TarnwickState.Nonce = $env:TARNWICK_NONCE
$env:TARNWICK_NONCE = $null

if ($IsWindows) {
	$__TarnwickOsVersion = [System.Environment]::OSVersion.Version
	$Global:__TarnwickState.IsWindows10 = $__TarnwickOsVersion.Major -eq 10 -and
		$__TarnwickOsVersion.Minor -eq 0 -and $__TarnwickOsVersion.Build -lt 22000
	Remove-Variable -Name __TarnwickOsVersion
}

# Control characters, backslash and ";" travel as \xNN, one escape per UTF-8 byte, so that a
# value never breaks the sequence that carries it.
function Global:__Tarnwick-Escape-Value([string]$Value) {
	[regex]::Replace($Value, '[\x00-\x1f\\;]', {
		param($Match)
		-join ([System.Text.Encoding]::UTF8.GetBytes($Match.Value) | ForEach-Object { '\x{0:x2}' -f $_ })
	})
}

function Global:Prompt() {
	# $? must be read before anything else runs.
	$TarnwickStatus = if ($?) { 0 } else { 1 }
	Set-StrictMode -Off
	$State = $Global:__TarnwickState
	$LastEntry = Get-History -Count 1
	$LastId = if ($null -ne $LastEntry) { $LastEntry.Id } else { 0 }
	$Result = ""

	# No D before the first prompt. With PSReadLine only a line it handed over ends with D.
	if ($State.LastHistoryId -ne -1 -and (-not $State.HasPSReadLine -or $State.IsInExecution)) {
		$State.IsInExecution = $false
		$Sequence = "$([char]0x1b)]633;D"
		if ($LastId -eq $State.LastHistoryId) {
			# Nothing new ran (an empty line, Ctrl+C): no status.
			if ($State.Nonce) {
				$Sequence += ";"
			}
		}
		else {
			$Sequence += ";$TarnwickStatus"
		}
		# The nonce makes the D this shell's own: output that a command prints cannot end it.
		# Windows 10 consoles get it too, as the agent takes no D without it.
		if ($State.Nonce) {
			$Sequence += ";$($State.Nonce)"
		}
		$Result += "$Sequence`a"
	}

	$Result += "$([char]0x1b)]633;A`a"
	if ($TarnwickStatus -ne 0) {
		# Leaves $? false for the original prompt, which may show it.
		Write-Error "failure" -ErrorAction Ignore
	}
	if ($null -ne $State.OriginalPrompt) {
		$Result += & $State.OriginalPrompt
	}
	else {
		$Result += "PS> "
	}
	$Result += "$([char]0x1b)]633;B`a"

	$State.LastHistoryId = $LastId
	return $Result
}

$Global:__TarnwickState.HasPSReadLine = $false
if (Get-Module -Name PSReadLine) {
	$Global:__TarnwickState.HasPSReadLine = $true
	[Console]::Write("$([char]0x1b)]633;P;HasRichCommandDetection=True`a")

	$Global:__TarnwickState.OriginalPSConsoleHostReadLine = $function:PSConsoleHostReadLine
	function Global:PSConsoleHostReadLine {
		$State = $Global:__TarnwickState
		$CommandLine = & $State.OriginalPSConsoleHostReadLine
		$State.IsInExecution = $true
		$Sequence = "$([char]0x1b)]633;E;$(__Tarnwick-Escape-Value $CommandLine)"
		# Windows 10 consoles before build 22000 show unknown parameters; leave the nonce out.
		if (-not $State.IsWindows10) {
			$Sequence += ";$($State.Nonce)"
		}
		$Sequence += "`a$([char]0x1b)]633;C`a"
		[Console]::Write($Sequence)
		$CommandLine
	}

	$__TarnwickContinuation = (Get-PSReadLineOption).ContinuationPrompt
	if ($__TarnwickContinuation) {
		[Console]::Write("$([char]0x1b)]633;P;ContinuationPrompt=$(__Tarnwick-Escape-Value $__TarnwickContinuation)`a")
	}
	Remove-Variable -Name __TarnwickContinuation
}

$__TarnwickIsWindows = if ($PSVersionTable.PSVersion.Major -lt 6) { "True" } else { "$IsWindows" }
[Console]::Write("$([char]0x1b)]633;P;IsWindows=$__TarnwickIsWindows`a")
Remove-Variable -Name __TarnwickIsWindows
)PS1";

// __tarnwick_precmd must stay first in PROMPT_COMMAND, because any earlier entry would overwrite
// the $? it reports; it returns that status so that later entries still see it. The ran flag is
// set by the arithmetic subscript in PS0, since an assignment inside the command substitution
// would be lost with its subshell. Escaping handles backslashes first, or the backslashes added by
// later replacements would be escaped again: "a;b" becomes "a\x3bb". As --rcfile replaces
// ~/.bashrc, the script sources that file itself.
const std::string_view SHELL_INTEGRATION_BASH =
    R"BASH(# Tarnwick shell integration for bash, loaded with --rcfile.
# Marks the prompt and every command with OSC 633 sequences so that the agent can tell where
# a command ends and with which status: A and B around the prompt, E (the command line and
# the nonce) and C when a command starts, D with its status and the nonce before the next
# prompt (no status when nothing ran), none before the first prompt.

if [[ -n ${__tarnwick_installed-} || $- != *i* ]]; then
    return 0
fi
__tarnwick_installed=1

# The nonce belongs to this shell alone; commands run in it must not inherit it.
__tarnwick_nonce=${TARNWICK_NONCE-}
unset TARNWICK_NONCE

# The user's own interactive settings, as a plain interactive bash reads them.
if [[ -f ~/.bashrc ]]; then
    . ~/.bashrc
fi

__tarnwick_first=1      # no D before the first prompt
__tarnwick_ran=0        # a command started since the last prompt

# Control characters, backslash and ";" travel as \xNN so that a value never breaks the
# sequence that carries it. Sets __tarnwick_escaped.
__tarnwick_escape() {
    local value=$1 code hex char escaped
    value=${value//\\/"\\x5c"}
    value=${value//;/"\\x3b"}
    if [[ $value == *[$'\001'-$'\037']* ]]; then
        for (( code = 1; code < 32; code++ )); do
            printf -v hex '%02x' "$code"
            printf -v char "\\x$hex"
            escaped="\\x$hex"
            value=${value//"$char"/"$escaped"}
        done
    fi
    __tarnwick_escaped=$value
}

# PS0 is expanded in this shell once a non-empty line has been read: the arithmetic
# subscript of the never-set array records that a command runs (and expands to nothing),
# the command substitution announces it.
__tarnwick_ps0='${__tarnwick_never[__tarnwick_ran=1]}$(__tarnwick_command_started)'

# Prompt frameworks may rebuild PS1 and PS0 at every prompt; mark them again when one did.
__tarnwick_mark_prompt() {
    if [[ $PS1 != '\[\e]633;A\a\]'*'\[\e]633;B\a\]' ]]; then
        PS1='\[\e]633;A\a\]'$PS1'\[\e]633;B\a\]'
    fi
    if [[ ${PS0-} != "$__tarnwick_ps0"* ]]; then
        PS0=$__tarnwick_ps0${PS0-}
    fi
}

# First entry of PROMPT_COMMAND: ends the previous command. The nonce makes the D this
# shell's own, so output that a command prints cannot end it; without one D has no nonce
# field (and nothing after D when nothing ran).
__tarnwick_precmd() {
    local status=$?
    if (( __tarnwick_first )); then
        __tarnwick_first=0
    elif (( __tarnwick_ran )); then
        printf '\e]633;D;%s%s\a' "$status" "${__tarnwick_nonce:+;$__tarnwick_nonce}"
    else
        printf '\e]633;D%s\a' "${__tarnwick_nonce:+;;$__tarnwick_nonce}"
    fi
    __tarnwick_ran=0
    return "$status"
}

# Last entry of PROMPT_COMMAND, after anything that may have rebuilt the prompt.
__tarnwick_arm() {
    local status=$?
    __tarnwick_mark_prompt
    return "$status"
}

# Expanded by PS0 in a subshell once a command line has been read, before it runs: E with
# the line as history recorded it, then C.
__tarnwick_command_started() {
    local entry line=
    entry=$(HISTTIMEFORMAT= builtin history 1 2>/dev/null)
    if [[ $entry =~ ^[[:space:]]*[0-9]+[*]?[[:space:]]+(.*)$ ]]; then
        line=${BASH_REMATCH[1]}
    fi
    __tarnwick_escape "$line"
    if [[ -n $__tarnwick_nonce ]]; then
        printf '\e]633;E;%s;%s\a\e]633;C\a' "$__tarnwick_escaped" "$__tarnwick_nonce"
    else
        printf '\e]633;E;%s\a\e]633;C\a' "$__tarnwick_escaped"
    fi
}

if [[ ${PROMPT_COMMAND@a} == *a* ]]; then
    PROMPT_COMMAND=(__tarnwick_precmd "${PROMPT_COMMAND[@]}" __tarnwick_arm)
else
    PROMPT_COMMAND="__tarnwick_precmd${PROMPT_COMMAND:+
$PROMPT_COMMAND}
__tarnwick_arm"
fi
__tarnwick_mark_prompt

printf '\e]633;P;HasRichCommandDetection=True\a\e]633;P;IsWindows=False\a'
)BASH";

namespace {

/// Bytes of randomness in a nonce.
constexpr std::size_t NONCE_BYTES = 16;

// Only the two-byte ESC forms are recognised. The one-byte C1 forms 0x9D and 0x9C are not, and
// those values also occur inside UTF-8 characters.
constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';

// Changes A to Z only and leaves bytes of multi-byte characters as they are, whatever the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Offset just past a terminator (BEL, or ESC "\") that starts at `at`.
std::optional<std::size_t> terminator_end(std::string_view b, std::size_t at) {
    if (at < b.size() && b[at] == BEL) return at + 1;
    // An ESC that is the last byte counts as no terminator yet; a scan repeated with more data can
    // then find it whole.
    if (at + 1 < b.size() && b[at] == ESC && b[at + 1] == '\\') return at + 2;
    return std::nullopt;
}

// The terminator of an OSC sequence whose body starts at `body`.
struct OscTerminator {
    /// Where the terminator starts, so where the body ends.
    std::size_t at = 0;
    /// Just past the terminator.
    std::size_t end = 0;
};

// The first terminator from `body` on; none when the data ends first, in which case no
// terminator follows any later offset either.
std::optional<OscTerminator> osc_terminator(std::string_view b, std::size_t body) {
    for (std::size_t j = body; j < b.size(); ++j) {
        if (b[j] == BEL) return OscTerminator{j, j + 1};
        // An ESC without a backslash after it is taken as part of the body, and the search goes
        // on.
        if (b[j] == ESC && j + 1 < b.size() && b[j + 1] == '\\') return OscTerminator{j, j + 2};
    }
    return std::nullopt;
}

// The offset of the next OSC opener (ESC "]") at or after `from`; npos when there is none.
std::size_t next_osc_opener(std::string_view b, std::size_t from) {
    // At least two bytes must remain, which also keeps the length passed to memchr from wrapping
    // below zero. That length leaves out the last byte, so a hit always has a following byte to
    // test.
    while (from + 1 < b.size()) {
        const void* hit = std::memchr(b.data() + from, ESC, b.size() - from - 1);
        if (!hit) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - b.data());
        if (b[at + 1] == ']') return at;
        // Resumes at the very next byte, so in ESC ESC "]" the second ESC is still found as the
        // opener.
        from = at + 1;
    }
    return std::string_view::npos;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The end marker whose "D" ends just before `at`, when the rest of it is well formed: with no
// nonce nothing or ";digits", with one ";digits;<nonce>" or ";;<nonce>"; then a terminator.
std::optional<ExecEndMarker> end_marker_at(std::string_view b, std::size_t at,
                                           std::string_view nonce) {
    // Stays empty when the marker carries no status, which is how the scripts report a prompt
    // reached without a command having run.
    std::optional<std::int32_t> status;
    const bool has_params = at < b.size() && b[at] == ';';
    if (has_params) {
        // Steps over the ";" and remembers where the digits begin, so that an empty run of digits
        // can be told from a number.
        const std::size_t digits = ++at;
        while (at < b.size() && is_digit(b[at])) ++at;
        if (at > digits) {
            std::int32_t value = 0;
            auto [ptr, ec] = std::from_chars(b.data() + digits, b.data() + at, value);
            // A number that does not fit 32 signed bits, such as 2147483648, rejects the whole
            // marker rather than yielding a wrong status.
            if (ec != std::errc() || ptr != b.data() + at) return std::nullopt;
            status = value;
        } else if (nonce.empty()) {
            // A bare ";" with no digits is accepted only as the first half of ";;<nonce>"; without
            // a nonce it is malformed.
            return std::nullopt;
        }
    }
    if (!nonce.empty()) {
        // The test of at against the size comes first, so at + 1 is at most the size and substr
        // cannot throw. For ";0;abc" and BEL with the nonce "abc", at is 2 here, the nonce matches
        // from 3, and at moves to 6, where the BEL gives an end of 7.
        if (!has_params || at >= b.size() || b[at] != ';' ||
            b.substr(at + 1, nonce.size()) != nonce)
            return std::nullopt;
        at += 1 + nonce.size();
    }
    // The terminator has to follow at once. This rejects a field that merely begins with the
    // nonce, any further parameter, and, when no nonce is expected, a marker that carries one.
    const auto end = terminator_end(b, at);
    if (!end) return std::nullopt;
    return ExecEndMarker{status, *end};
}

}  // namespace

std::string_view integration_script_name(platform::ShellIntegrationStyle style) {
    return style == platform::ShellIntegrationStyle::Bash ? BASH_SCRIPT_NAME
                                                          : POWERSHELL_SCRIPT_NAME;
}

// Returns the path of the script for the given style, or nothing when the folder or that script
// could not be written.
std::optional<std::filesystem::path> write_shell_integration_script(
    const std::filesystem::path& dir, platform::ShellIntegrationStyle style) {
    std::error_code ec;
    // A folder that already exists is no error here, and the error_code form reports failure
    // without throwing.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::nullopt;
    auto ps1 = dir / POWERSHELL_SCRIPT_NAME;
    // The PowerShell script is written for either style, but its outcome decides the result only
    // for the PowerShell style; a Bash caller still gets its path when this write failed.
    bool ps1_written = atomic_write_fresh(ps1, SHELL_INTEGRATION_PS1).has_value();
    if (style == platform::ShellIntegrationStyle::PowerShell)
        return ps1_written ? std::optional(ps1) : std::nullopt;
    auto bash = dir / BASH_SCRIPT_NAME;
    if (!atomic_write_fresh(bash, SHELL_INTEGRATION_BASH)) return std::nullopt;
    return bash;
}

void write_shell_integration_script(bool scripts_trusted) {
    // Nothing is written in this case. apply_shell_integration does not consult this flag and
    // judges for itself whatever script file it finds.
    if (!scripts_trusted) {
        const std::string line =
            "shell integration: none, since the agent's scripts are not trusted; terminals "
            "open without integration";
        spdlog::warn("{}", line);
        startup_log(line);
        return;
    }
    if (auto written = write_shell_integration_script(shell_integration_dir())) {
        const std::string line = "shell integration script: " + written->string();
        spdlog::info("{}", line);
        startup_log(line);
    }
}

bool shell_gets_integration(std::string_view shell, std::string_view integrated) {
    // A substring match lets a full path or an extension through: "C:\Tools\PWSH.EXE" matches
    // "pwsh". An empty integrated name would match every shell.
    return ascii_lower(shell).find(ascii_lower(integrated)) != std::string::npos;
}

// Within single quotes PowerShell expands neither variables nor escapes, so doubling the quote
// characters is all that is needed: it's becomes 'it''s'.
std::string powershell_single_quoted(std::string_view text) {
    // U+2018 to U+201B close a single-quoted PowerShell string as "'" does.
    static constexpr std::string_view TYPOGRAPHIC[] = {"\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out = "'";
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\'') {
            out += "''";
            ++i;
            continue;
        }
        bool doubled = false;
        for (auto q : TYPOGRAPHIC) {
            // The comparison is on bytes and expects UTF-8 text, where each of these marks takes
            // three bytes. A match is written twice and skipped whole.
            if (text.substr(i).starts_with(q)) {
                out += q;
                out += q;
                i += q.size();
                doubled = true;
                break;
            }
        }
        // Copies a single byte; a longer character passes through intact over several rounds,
        // because a mark's first byte never occurs in the middle of another UTF-8 character.
        if (!doubled) out += text[i++];
    }
    out += '\'';
    return out;
}

std::vector<std::string> integration_launch_args(platform::ShellIntegrationStyle style,
                                                 const std::filesystem::path& script) {
    if (style == platform::ShellIntegrationStyle::Bash)
        return {"--noprofile", "--rcfile", script.string(), "-i"};
    // -Command takes everything after it as command text, so it must come last, and -NoExit keeps
    // the shell open once that text has run. Dot-sourcing runs the script in the caller's scope,
    // and the catch keeps a terminating error from being shown. A path C:\it's\a.ps1 yields try {
    // . 'C:\it''s\a.ps1' } catch {}.
    return {"-NoExit", "-Command",
            fmt::format("try {{ . {} }} catch {{}}", powershell_single_quoted(script.string()))};
}

std::string new_nonce() {
    unsigned char bytes[NONCE_BYTES] = {};
    // A failing source leaves zeros; the shell still starts.
    if (!platform::random_bytes(bytes)) std::fill(std::begin(bytes), std::end(bytes), 0);
    std::string hex;
    hex.reserve(NONCE_BYTES * 2);
    // Two digits per byte, leading zero included, give 32 characters. Hex holds no ";" or control
    // character, so the nonce fits into a marker without escaping and end_marker_at can compare it
    // literally.
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

std::optional<std::string> apply_shell_integration(ShellCommand& command, std::string_view shell,
                                                   const std::filesystem::path& dir,
                                                   platform::ShellIntegrationStyle style,
                                                   std::string_view integrated) {
    // Each check that fails returns before the command is touched, so the caller can still launch
    // it as a plain shell. On success the returned nonce is the one the shell received, and
    // find_exec_end_marker needs it to recognise that shell's D markers.
    if (!shell_gets_integration(shell, integrated)) return std::nullopt;
    auto script = dir / integration_script_name(style);
    std::error_code ec;
    // symlink_status looks at the link itself, so even a dangling link counts as present and goes
    // on to the check below. A script that is simply absent ends here without a log line.
    if (!std::filesystem::exists(std::filesystem::symlink_status(script, ec))) return std::nullopt;
    // Resolved against this process's current folder, since the shell may start in a different one
    // where a relative path would lead elsewhere.
    auto full = std::filesystem::absolute(script, ec);
    if (ec) full = script;
    // Judged right before the shell reads it: a script another account made or may change,
    // or one in a folder it may change, is never handed to a shell.
    if (auto trusted = platform::check_code_file(full); !trusted) {
        // The flag is shared by all calls in the process: the first refusal is logged, and later
        // ones are silent even when their reason differs.
        static std::once_flag said;
        std::call_once(said, [&] {
            spdlog::warn("shell integration: {}; terminals open without integration",
                         trusted.error().text());
        });
        return std::nullopt;
    }
    std::string nonce = new_nonce();
    command.set_env(NONCE_ENV, nonce);
    // Appended in order after any arguments the command already has; the order matters to both
    // shells.
    for (auto& a : integration_launch_args(style, full)) command.arg(std::move(a));
    return nonce;
}

// Returns the first well-formed end marker that matches the nonce, with the offset just past its
// terminator. The scan keeps no state between calls, so a marker split over two reads is found
// only when the caller passes both pieces joined.
std::optional<ExecEndMarker> find_exec_end_marker(std::string_view b, std::string_view nonce) {
    constexpr std::string_view END_MARK = "633;D";
    constexpr std::string_view OSC_633 = "633;";
    std::size_t i = next_osc_opener(b, 0);
    while (i != std::string_view::npos) {
        // An opener is always two bytes long, so i + 2 is at most the size and substr cannot
        // throw.
        const std::string_view body = b.substr(i + 2);
        if (body.starts_with(END_MARK)) {
            if (auto marker = end_marker_at(b, i + 2 + END_MARK.size(), nonce)) return marker;
        } else if (!body.starts_with(OSC_633)) {
            // Another OSC sequence: step over it whole, so its text never counts. When the
            // data ends inside it, no later marker can have its terminator either.
            const auto terminator = osc_terminator(b, i + 2);
            // Giving up here also avoids searching the same tail again for every further opener.
            if (!terminator) return std::nullopt;
            // For example, a window title whose text contains an opener and "633;D;0" is passed
            // over up to its terminator, and that text is not taken for a marker.
            i = next_osc_opener(b, terminator->end);
            continue;
        }
        // Reached for other 633 sequences and for D markers that were malformed, unfinished or had
        // a different nonce. Moving on by one byte instead of a whole sequence means that an
        // unterminated one cannot hide a valid marker after it.
        i = next_osc_opener(b, i + 1);
    }
    return std::nullopt;
}

bool has_osc633_marker(std::string_view b, char letter) {
    return has_osc_marker(b, "633", letter);
}

// Looks for a sequence whose whole body is the family, ";" and the letter. "633;A" matches the
// letter A, but "633;D;0" does not match D, because parameters make the body longer.
bool has_osc_marker(std::string_view b, std::string_view family, char letter) {
    const std::string wanted = std::string(family) + ';' + letter;
    std::size_t i = next_osc_opener(b, 0);
    while (i != std::string_view::npos) {
        const auto terminator = osc_terminator(b, i + 2);
        if (!terminator) return false;
        // The length is that of the body alone: with the opener at 0 and the BEL at 7, 7 - 0 - 2
        // gives the 5 bytes of "633;A".
        if (b.substr(i + 2, terminator->at - i - 2) == wanted) return true;
        // Continues after the terminator, so an opener inside another sequence's body is not
        // considered.
        i = next_osc_opener(b, terminator->end);
    }
    return false;
}

bool has_prompt_marker(std::string_view b) {
    // Both scripts send A without parameters just ahead of the prompt text, which is why the exact
    // match is enough. Unlike D, it carries no nonce.
    return has_osc633_marker(b, 'A');
}

}  // namespace tarnwick::terminal
