// Shell integration: the scripts the agent carries that make an interactive shell mark its
// prompt and the start and end of every command with OSC 633 sequences (ESC ] 633 ; letter
// [; params] BEL), how the integrated shell is launched with its script, and the scanners
// that find the end-of-command and prompt markers in a session's output.
//
// Sequences: A at prompt start, B where command input begins, E;<escaped command line>;<nonce>
// and C when a command starts, D;<status>;<nonce> before the next prompt when a command ended
// (D;;<nonce> when nothing ran), P;<Key>=<value> properties at load. No D precedes the first
// prompt. A shell started without a nonce sends D;<status> and D alone. The nonce is what
// tells the shell's own end marker from a command that prints one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "tools/terminal/command_builder.h"

namespace tarnwick::terminal {

/// File name of the PowerShell integration script.
inline constexpr std::string_view POWERSHELL_SCRIPT_NAME = "shellIntegration.ps1";
/// File name of the bash integration rc script.
inline constexpr std::string_view BASH_SCRIPT_NAME = "shellIntegration.bash";
/// Environment variable that hands a shell its nonce; the script removes it.
inline constexpr std::string_view NONCE_ENV = "TARNWICK_NONCE";

/// Text of `shellIntegration.ps1` (LF line ends, tab indentation).
extern const std::string_view SHELL_INTEGRATION_PS1;
/// Text of the bash rc script, which emits the same sequences.
extern const std::string_view SHELL_INTEGRATION_BASH;

/// File name of the integration script of a launch style.
std::string_view integration_script_name(platform::ShellIntegrationStyle style);

/// Writes the integration scripts into `dir` (created with its parents), replacing earlier
/// files, each through a fresh private file (atomic_write_fresh): `shellIntegration.ps1`
/// always, and the script of `style` when that is another. Returns the path of the script of
/// `style`, or none when the folder or that script could not be written.
std::optional<std::filesystem::path> write_shell_integration_script(
    const std::filesystem::path& dir,
    platform::ShellIntegrationStyle style = platform::INTEGRATED_SHELL_STYLE);

/// The start-up step: when the start found the scripts folder trusted, writes the scripts
/// into shell_integration_dir() and logs "shell integration script: {}" with the integrated
/// shell's script (failures are dropped); otherwise writes nothing there and says, once, that
/// terminals open without integration.
void write_shell_integration_script(bool scripts_trusted);

/// Whether a shell text names the integrated shell: `integrated` appears in it, compared
/// without regard to ASCII case ("PWSH.EXE" and a full path to pwsh.exe qualify for "pwsh",
/// "powershell" does not).
bool shell_gets_integration(std::string_view shell,
                            std::string_view integrated = platform::INTEGRATED_SHELL);

/// A PowerShell single-quoted literal of `text`: every single-quote character (including
/// the typographic ones PowerShell also accepts) doubled, so `$`, backticks and quotes in the
/// text cannot change the command.
std::string powershell_single_quoted(std::string_view text);

/// The arguments after the shell's program that load `script`:
/// PowerShell: "-NoExit", "-Command", "try { . '<script>' } catch {}";
/// bash: "--noprofile", "--rcfile", <script>, "-i".
std::vector<std::string> integration_launch_args(platform::ShellIntegrationStyle style,
                                                 const std::filesystem::path& script);

/// A fresh nonce: 16 random bytes as 32 lowercase hex digits (zeros when the random source
/// fails).
std::string new_nonce();

/// Prepares `command` for shell integration when `shell` names the integrated shell and its
/// script exists in `dir` and passes the rule for code (platform::check_code_file, judged
/// right before the shell is handed it; a refusal is logged once): sets NONCE_ENV to a fresh
/// nonce and appends the launch arguments.
/// Returns the nonce the shell was given; none, with the command unchanged, otherwise.
std::optional<std::string> apply_shell_integration(
    ShellCommand& command, std::string_view shell, const std::filesystem::path& dir,
    platform::ShellIntegrationStyle style = platform::INTEGRATED_SHELL_STYLE,
    std::string_view integrated = platform::INTEGRATED_SHELL);

/// An end-of-command marker found in output.
struct ExecEndMarker {
    /// The status it carried; none for a bare D.
    std::optional<std::int32_t> exit_status;
    /// Offset just past the marker's terminator.
    std::size_t end = 0;

    bool operator==(const ExecEndMarker&) const = default;
};

/// The first complete end-of-command marker in `bytes`, ended by BEL or ESC \. With an empty
/// `nonce` that is ESC ] 633 ; D [; digits]; with a nonce only ESC ] 633 ; D ; [digits] ; <nonce>
/// carrying exactly that nonce counts, and any other D is ordinary output. Other OSC sequences
/// are stepped over whole, so their text never counts; incomplete or malformed markers (no
/// digits where a status is due, a status beyond 32 bits, a wrong terminator, data ending
/// inside) do not match. Linear in the size of `bytes`.
std::optional<ExecEndMarker> find_exec_end_marker(std::string_view bytes,
                                                  std::string_view nonce = {});

/// Whether `bytes` holds ESC ] 633 ; <letter>, ended by BEL or ESC \, as a whole sequence of
/// its own (A: a prompt starts, B: command input begins, so the prompt is complete). Other
/// OSC sequences are stepped over; the search ends at one that the data ends inside. Linear
/// in the size of `bytes`.
bool has_osc633_marker(std::string_view bytes, char letter);

/// has_osc633_marker for the OSC number `family` ("633" or "133", the convention other
/// shells' prompts follow).
bool has_osc_marker(std::string_view bytes, std::string_view family, char letter);

/// Whether `bytes` holds the prompt marker ESC ] 633 ; A: has_osc633_marker for 'A'.
bool has_prompt_marker(std::string_view bytes);

}  // namespace tarnwick::terminal
