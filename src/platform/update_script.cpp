// The Windows swap script text, its WMI hand-over command and the reading of its answer.
#include "platform/update_script.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/json_text.h"
#include "files/text_file.h"
#include "platform/folder_rule.h"
#include "platform/win_forms.h"

namespace tarnwick::platform {

namespace {

// The statements after the assignments; they name the values only through the variables.
constexpr std::string_view SWAP_SCRIPT_BODY =
    R"ps1(function Write-UpdateLog([string]$Text) {
    "[$(Get-Date -Format o)] $Text" | Out-File -FilePath (Join-Path $L 'tarnwick-update.log') -Append -Encoding utf8
}
# Whichever way the script ends (a refusal, a failure, a stop, the end), the busy marker goes with
# it: no update is running then. Only a kill that cannot be caught leaves it, for the agent,
# which watches the script, to remove.
try {
    Write-UpdateLog "update requested -> $V (launched by the agent)"
    Write-UpdateLog 'update start'
    try {
        $action = New-ScheduledTaskAction -Execute (Join-Path $I 'tarnwick-agent.exe') -Argument ('"' + (Join-Path $E 'config.yaml') + '"')
        $atStartup = New-ScheduledTaskTrigger -AtStartup
        $every5 = New-ScheduledTaskTrigger -Once -At ((Get-Date).AddMinutes(3)) -RepetitionInterval (New-TimeSpan -Minutes 5)
        $principal = New-ScheduledTaskPrincipal -UserId SYSTEM -LogonType ServiceAccount -RunLevel Highest
        $settings = New-ScheduledTaskSettingsSet -ExecutionTimeLimit (New-TimeSpan -Seconds 0) -RestartCount 8 -RestartInterval (New-TimeSpan -Minutes 1) -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -StartWhenAvailable
        Register-ScheduledTask -TaskName 'TarnwickAgent' -Action $action -Trigger $atStartup, $every5 -Principal $principal -Settings $settings -Force -ErrorAction Stop | Out-Null
    } catch {
        Write-UpdateLog 'task repoint FAILED — aborting, old version keeps running'
        exit 1
    }
    Write-UpdateLog 'task repointed at etc\config.yaml'
    if (-not (Test-Path -LiteralPath (Join-Path $E 'config.yaml')) -or -not (Test-Path -LiteralPath (Join-Path $E 'tarnwick-agent.hostname'))) {
        Write-UpdateLog 'v2 config or hostname missing -- NOT swapping; the old version keeps running'
        exit 1
    }
    Stop-ScheduledTask -TaskName 'TarnwickAgent' -ErrorAction SilentlyContinue
    Get-Process -Name 'tarnwick-agent' -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue
    Get-Process -Name 'node' -ErrorAction SilentlyContinue | Where-Object { $_.Path -like '*tarnwick-agent*' } | Stop-Process -Force -ErrorAction SilentlyContinue
    Start-Sleep -Milliseconds 1500
    $exe = Join-Path $I 'tarnwick-agent.exe'
    $new = Join-Path $I 'tarnwick-agent.new.exe'
    if (Test-Path -LiteralPath $exe) {
        try { Write-InPlace (Join-Path $I 'tarnwick-agent.old.exe') $exe $null } catch {}
    }
    $ok = $false
    $fresh = $null
    try { $fresh = New-FreshFile $exe $new $null } catch {}
    if ($fresh) {
        # The executable may stay locked for a while as the old process exits.
        for ($try = 0; $try -lt 12; $try++) {
            try {
                Move-IntoPlace $fresh $exe
                $ok = $true
                break
            } catch {
                Start-Sleep -Milliseconds 800
            }
        }
        if (-not $ok) { Remove-Item -LiteralPath $fresh -Force -ErrorAction SilentlyContinue }
    }
    Write-UpdateLog "copy ok=$ok"
    if ($ok) {
        Remove-Item -LiteralPath $new -Force -ErrorAction SilentlyContinue
        try { Write-InPlace (Join-Path $E '.tarnwick-release') $null ([Text.Encoding]::UTF8.GetBytes($V)) } catch {}
    }
    if ($ok -and $V -ne '') {
        try {
            $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\TarnwickAgent'
            if (-not (Test-Path -LiteralPath $key)) { New-Item -Path $key -Force -ErrorAction Stop | Out-Null }
            Set-ItemProperty -LiteralPath $key -Name DisplayVersion -Value $V -ErrorAction Stop
            Set-ItemProperty -LiteralPath $key -Name DisplayName -Value ('Tarnwick Agent ' + $V) -ErrorAction Stop
            Set-ItemProperty -LiteralPath $key -Name InstallLocation -Value $I -ErrorAction Stop
            Set-ItemProperty -LiteralPath $key -Name Publisher -Value 'Tarnwick' -ErrorAction Stop
        } catch {}
    }
    if (-not $ok) {
        foreach ($leftover in @($new, (Join-Path $C 'tarnwick-playwright.new.zip'), (Join-Path $C 'cloudflared.new.exe'))) {
            Remove-Item -LiteralPath $leftover -Force -ErrorAction SilentlyContinue
        }
    }
    try {
        Start-ScheduledTask -TaskName 'TarnwickAgent' -ErrorAction Stop
    } catch {
        & (Join-Path ([Environment]::SystemDirectory) 'schtasks.exe') /Run /TN TarnwickAgent | Out-Null
    }
    Remove-Item -LiteralPath (Join-Path $I '.tarnwick-update') -Recurse -Force -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath (Join-Path $S 'tarnwick-update.ps1') -Force -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath (Join-Path $I 'tarnwick-update.ps1') -Force -ErrorAction SilentlyContinue
} finally {
    Remove-BusyMarker
}
)ps1";

// Removes the busy marker $M only from a folder that no other account may change, checked as
// the agent checks it: no reparse point (looked at before and after its list is read, so that
// the list is the folder's own), owned by SYSTEM, the administrators, TrustedInstaller or this
// account, and no allowing entry of another account with any of CHANGE_RIGHTS (the first
// value formatted in). Quiet.
constexpr std::string_view MARKER_REMOVAL = R"ps1(function Remove-BusyMarker {{
    try {{
        $folder = [IO.Path]::GetDirectoryName($M)
        $before = Get-Item -LiteralPath $folder -Force -ErrorAction Stop
        if (-not $before.PSIsContainer -or ($before.Attributes -band [IO.FileAttributes]::ReparsePoint)) {{ return }}
        $acl = Get-Acl -LiteralPath $folder -ErrorAction Stop
        $after = Get-Item -LiteralPath $folder -Force -ErrorAction Stop
        if ($after.Attributes -band [IO.FileAttributes]::ReparsePoint) {{ return }}
        $trusted = @('S-1-5-18', 'S-1-5-32-544', '{1}', [Security.Principal.WindowsIdentity]::GetCurrent().User.Value)
        if ($trusted -notcontains $acl.GetOwner([Security.Principal.SecurityIdentifier]).Value) {{ return }}
        $entitled = $trusted + @('S-1-3-0', 'S-1-3-4')
        foreach ($rule in $acl.GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])) {{
            if ($rule.AccessControlType -eq 'Allow' -and $entitled -notcontains $rule.IdentityReference.Value -and ([int64]$rule.FileSystemRights -band {0}) -ne 0) {{ return }}
        }}
        Remove-Item -LiteralPath $M -Force -ErrorAction SilentlyContinue
    }} catch {{}}
}}
)ps1";

// Writes files only under fresh names and renames them into place: no name that is there
// already is ever opened for writing, so a second name (hard link) or a link at a target never
// carries what the script writes. Throw on failure, leaving nothing of their own.
constexpr std::string_view FRESH_FILES =
    R"ps1(# A file of a fresh, random name beside $Target, created with CreateNew (nothing followed,
# nothing replaced), holding a copy of the file $From or else $Bytes; its path.
function New-FreshFile([string]$Target, [string]$From, [byte[]]$Bytes) {
    $fresh = $Target + '.tmp-' + [Guid]::NewGuid().ToString('N')
    $out = [IO.File]::Open($fresh, [IO.FileMode]::CreateNew, [IO.FileAccess]::Write, [IO.FileShare]::None)
    try {
        if ($From) {
            $in = [IO.File]::Open($From, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::Read)
            try { $in.CopyTo($out) } finally { $in.Dispose() }
        } elseif ($null -ne $Bytes) {
            $out.Write($Bytes, 0, $Bytes.Length)
        }
        $out.Dispose()
    } catch {
        try { $out.Dispose() } catch {}
        Remove-Item -LiteralPath $fresh -Force -ErrorAction SilentlyContinue
        throw
    }
    return $fresh
}
# Renames $Fresh to $Target, replacing the name: what is there goes as itself (a link as the
# link), and a folder there fails the move, never entered.
function Move-IntoPlace([string]$Fresh, [string]$Target) {
    [IO.File]::Delete($Target)
    [IO.File]::Move($Fresh, $Target)
}
# Puts a copy of $From, or else $Bytes, at $Target through a fresh file.
function Write-InPlace([string]$Target, [string]$From, [byte[]]$Bytes) {
    $fresh = New-FreshFile $Target $From $Bytes
    try {
        Move-IntoPlace $fresh $Target
    } catch {
        Remove-Item -LiteralPath $fresh -Force -ErrorAction SilentlyContinue
        throw
    }
}
)ps1";

}  // namespace

// PowerShell defines a function only when execution reaches its definition, so the order of the
// parts matters: the assignments, then the helper functions, then the body that calls them.
// Nothing here touches the disk or the system; the caller gets the bytes to write.
std::string windows_swap_script(const SwapScriptValues& values) {
    // A byte-order mark counts only as the first bytes of a file, so the string starts out as the
    // mark and everything else is appended behind it.
    std::string script(UTF8_BOM);
    script +=
        "# Swaps the agent's executable for the staged release, then starts the agent again.\n";
    // The names must match the variables that the script parts read, such as $M in
    // Remove-BusyMarker. Without strict mode PowerShell reads an unset variable as null instead of
    // stopping, so a mismatch would show up only as a wrong path or text. The pairs point at the
    // strings in `values`, which outlive this call.
    const std::pair<std::string_view, const std::string*> assignments[] = {
        {"V", &values.version}, {"L", &values.logs},       {"I", &values.install},
        {"E", &values.etc},     {"C", &values.components}, {"S", &values.scripts},
        {"M", &values.marker}};
    for (const auto& [name, value] : assignments) {
        // The value is an argument of the format, not part of its pattern, so braces in a path
        // stay as they are: logs of C:\a{1} give the line $L = 'C:\a{1}'. Inside single quotes
        // PowerShell does not expand $ or the backtick either.
        script += fmt::format("${} = {}\n", name, powershell_single_quoted(*value));
    }
    // This is the one script part that goes through fmt::format, hence its doubled braces, which
    // come out single; a lone brace added to it would be taken as a placeholder. The rights become
    // 0x and eight hex digits, so a mask of 1 would read 0x00000001. The identifier is copied
    // character by character into a narrow string, which loses nothing because the text of a SID
    // is plain ASCII.
    script += fmt::format(MARKER_REMOVAL, fmt::format("0x{:08X}", CHANGE_RIGHTS),
                          std::string(TRUSTED_INSTALLER_SID.begin(), TRUSTED_INSTALLER_SID.end()));
    // Appended as it stands, so its braces are single. It only defines functions, and the body
    // needs them: it calls New-FreshFile and Move-IntoPlace for the executable, and Write-InPlace
    // for the old copy and the release file.
    script += FRESH_FILES;
    // The body comes last because its finally block calls Remove-BusyMarker; if that function were
    // defined further down, it would not exist yet when an early exit runs the block. This part is
    // not formatted either, so its braces must stay single.
    script += SWAP_SCRIPT_BODY;
    return script;
}

// Two layers of quoting are built from the inside out: double quotes keep each path one argument
// of the new process, then the whole command line becomes one PowerShell literal. The paths go
// between the double quotes unchanged, which relies on Windows file names being unable to contain
// that character.
std::string wmi_handover_command(std::string_view powershell, std::string_view script_path) {
    const std::string command_line = fmt::format(
        "\"{}\" -NoProfile -ExecutionPolicy Bypass -File \"{}\"", powershell, script_path);
    // The doubled braces are escapes, so the text reads @{CommandLine='...'}; of the three closing
    // braces the first ends the placeholder and the other two give one literal brace. The JSON
    // printed at the end is what wmi_handover_failure and wmi_created_process_id parse.
    return fmt::format(
        "Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
        "@{{CommandLine={}}} | ConvertTo-Json -Compress",
        powershell_single_quoted(command_line));
}

// The sense is inverted: a returned text means failure and an empty result means success.
// {"ReturnValue":0,"ProcessId":4321} gives nothing, {"ReturnValue":9} gives a line ending in
// (ReturnValue Some(9)), and [] gives one ending in (ReturnValue None). Empty output is not valid
// JSON and so counts as unparseable.
std::optional<std::string> wmi_handover_failure(std::string_view output) {
    // The JSON parser rejects bytes that are not valid UTF-8, so the output is converted first.
    // The text is kept in a variable because the unparseable case quotes it.
    const std::string text = utf8_lossy(output);
    // The last argument turns exceptions off: a syntax error yields a discarded value, which has
    // to be tested for before anything is read from it.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        // The raw output is wrapped as a JSON string, so its quotes and line breaks appear escaped
        // and the message stays on one log line.
        return "[tarnwick-agent] agent_update: WMI handoff output unparseable: " +
               compact_json(nlohmann::json(text));
    }
    // For an array or a bare value `member` is the end iterator, so both uses below test for that
    // before they dereference it.
    const auto member = parsed.is_object() ? parsed.find("ReturnValue") : parsed.end();
    // The integer test matters because the library compares 0.0 and 0 as equal; with it, only a
    // whole-number zero counts as accepted, while 0.0, "0" and null are reported as rejections.
    if (parsed.is_object() && member != parsed.end() && member->is_number_integer() &&
        *member == 0) {
        return std::nullopt;
    }
    // The value is shown in its JSON form, so a string keeps its quotes, as in Some("x"), and a
    // null reads Some(null), distinct from None for a member that is not there.
    const std::string shown =
        parsed.is_object() && member != parsed.end() ? "Some(" + member->dump() + ")" : "None";
    return "[tarnwick-agent] agent_update: WMI Create rejected (ReturnValue " + shown + ")";
}

// ReturnValue is not looked at here: whether Create accepted the process is for
// wmi_handover_failure to say, from the same output. Each function parses the text on its own, so
// neither depends on the other having run.
std::optional<std::uint32_t> wmi_created_process_id(std::string_view output) {
    const auto parsed = nlohmann::json::parse(utf8_lossy(output), nullptr, false);
    // A discarded parse result is not an object either, so this one test covers broken text as
    // well as arrays, bare numbers and null.
    if (!parsed.is_object()) return std::nullopt;
    const auto member = parsed.find("ProcessId");
    if (member == parsed.end() || !member->is_number_integer()) return std::nullopt;
    // The parser stores whole numbers from zero up as unsigned and negative ones as signed. A
    // ProcessId of -1 therefore passes the integer test above but stops here, instead of turning
    // into a huge id.
    if (member->is_number_unsigned()) {
        // Read at 64 bits so that the range is checked before the value is narrowed: 4294967297
        // would be cut down to 1, the id of some other process, but gives none here. Zero is
        // turned away by the lower bound.
        const auto id = member->get<std::uint64_t>();
        if (id >= 1 && id <= UINT32_MAX) return static_cast<std::uint32_t>(id);
    }
    return std::nullopt;
}

}  // namespace tarnwick::platform
