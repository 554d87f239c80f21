// The Windows update hand-over texts: PowerShell quote escaping, the swap script's values,
// the WMI command and the reading of its answer.
#include "platform/update_script.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/win_forms.h"

namespace tarnwick::platform {
namespace {

// The four characters PowerShell reads as a single quote, as UTF-8.
bool quote_at(std::string_view text, std::size_t i, std::size_t& len) {
    if (text[i] == '\'') {
        len = 1;
        return true;
    }
    if (i + 2 < text.size() && text.substr(i, 2) == "\xE2\x80" &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
        len = 3;
        return true;
    }
    return false;
}

// Reads `$X = '...'` lines the way PowerShell reads a single-quoted string: a quote character
// followed by another one is one literal quote; a lone one ends the string, and nothing may
// follow it on the line.
std::map<std::string, std::string> assignments(const std::string& script) {
    std::map<std::string, std::string> values;
    std::istringstream lines(script);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 6 || line[0] != '$' || line.substr(2, 4) != " = '") continue;
        std::string value;
        std::size_t i = 6;
        bool closed = false;
        while (i < line.size()) {
            std::size_t len = 0;
            if (quote_at(line, i, len)) {
                std::size_t next = 0;
                if (i + len < line.size() && quote_at(line, i + len, next)) {
                    value += line.substr(i, len);
                    i += len + next;
                    continue;
                }
                closed = true;
                i += len;
                break;
            }
            value += line[i++];
        }
        EXPECT_TRUE(closed && i == line.size()) << line;
        values[line.substr(1, 1)] = value;
    }
    return values;
}

TEST(PowerShellQuotes, EveryQuoteCharacterIsDoubled) {
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"plain", "plain"},
        {"O'Brien", "O''Brien"},
        {"a\u2018b\u2019c\u201Ad\u201Be", "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be"},
        {"\u201C\u201D", "\u201C\u201D"},
        {"''", "''''"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_powershell_single_quotes(c.text), c.escaped) << c.text;
    EXPECT_EQ(powershell_single_quoted("it's"), "'it''s'");
}

TEST(SwapScript, EachValueStaysOneString) {
    const std::string install = "C:\\Program Files\\O'Brien\u2019s \u2018Agent\u201B";
    const SwapScriptValues values{"1.0.146",
                                  install + "\\logs",
                                  install,
                                  install + "\\etc",
                                  install + "\\components",
                                  install + "\\scripts",
                                  "C:\\ProgramData\\TarnwickAgent.private-0a\\update-busy"};
    const std::string script = windows_swap_script(values);
    // Windows PowerShell reads the file as UTF-8 only with the byte-order mark in front.
    EXPECT_TRUE(script.starts_with(UTF8_BOM));
    EXPECT_EQ(script.find(UTF8_BOM, 1), std::string::npos);
    const auto read = assignments(script);
    EXPECT_EQ(read, (std::map<std::string, std::string>{{"V", values.version},
                                                        {"L", values.logs},
                                                        {"I", values.install},
                                                        {"E", values.etc},
                                                        {"C", values.components},
                                                        {"S", values.scripts},
                                                        {"M", values.marker}}));
    // The values appear only in their assignments, the busy marker where the agent made it.
    EXPECT_EQ(script.find("O'Brien"), std::string::npos);
    EXPECT_EQ(script.find("$env:ProgramData"), std::string::npos);
    for (const char* text :
         {"update requested -> $V (launched by the agent)", "task repointed at etc\\config.yaml",
          "task repoint FAILED — aborting, old version keeps running",
          "v2 config or hostname missing -- NOT swapping; the old version keeps running",
          "copy ok=$ok", "-RestartCount 8", "for ($try = 0; $try -lt 12; $try++)",
          "Start-Sleep -Milliseconds 1500",
          "& (Join-Path ([Environment]::SystemDirectory) 'schtasks.exe') /Run /TN TarnwickAgent"}) {
        EXPECT_NE(script.find(text), std::string::npos) << text;
    }
}

// PowerShell cannot run here: the script is read for where it removes the busy marker.
TEST(SwapScript, TheBusyMarkerIsRemovedOnlyAfterItsFolderIsChecked) {
    const std::string script = windows_swap_script({"1.0.146", "L", "I", "E", "C", "S", "M"});
    const std::string removal = "Remove-Item -LiteralPath $M ";
    const auto removed = script.find(removal);
    ASSERT_NE(removed, std::string::npos);
    EXPECT_EQ(script.find(removal, removed + 1), std::string::npos) << "removed in one place";
    const auto function = script.find("function Remove-BusyMarker {");
    ASSERT_LT(function, removed);
    const std::string checks = script.substr(function, removed - function);
    for (const char* check :
         {"[IO.FileAttributes]::ReparsePoint", "GetOwner(", "GetAccessRules(",
          "'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'", "-band 0x500D0156"})
        EXPECT_NE(checks.find(check), std::string::npos) << check;
    // Called once, in the finally block around everything the script does, so that every way
    // out (a failed task registration, the refusal, a stop, the end) removes it.
    const auto calls = [&] {
        std::size_t n = 0;
        for (auto at = script.find("Remove-BusyMarker"); at != std::string::npos;
             at = script.find("Remove-BusyMarker", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(calls(), 2u) << "the function and its one call";
    EXPECT_TRUE(script.ends_with("\n} finally {\n    Remove-BusyMarker\n}\n"));
    const auto body = script.find("\ntry {\n    Write-UpdateLog \"update requested -> $V");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(script.find("\ntry {\n", body + 1), std::string::npos) << "one block at the top";
    for (const char* way_out : {"aborting, old version keeps running'\n        exit 1\n",
                                "NOT swapping; the old version keeps running'\n        exit 1\n"}) {
        const auto at = script.find(way_out);
        EXPECT_NE(at, std::string::npos) << way_out;
        EXPECT_LT(body, at) << way_out;
    }
}

// The script writes the backup, the executable and the release marker only under fresh names it
// creates, renamed over their targets: no name that is there already is opened for writing.
TEST(SwapScript, WritesOnlyFreshNamesRenamedIntoPlace) {
    const std::string script = windows_swap_script({"1.0.146", "L", "I", "E", "C", "S", "M"});
    const auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = script.find(text); at != std::string::npos; at = script.find(text, at + 1))
            ++n;
        return n;
    };
    // Nothing that writes through a name: no copy onto a destination, no content set, and the
    // one appending Out-File is the log's.
    for (const char* writer :
         {"Copy-Item", "Set-Content", "Add-Content", "-Destination", "WriteAllBytes",
          "WriteAllText", "OpenWrite", "[IO.FileMode]::Create,", "[IO.FileMode]::OpenOrCreate",
          "[IO.FileMode]::Truncate"})
        EXPECT_EQ(count(writer), 0u) << writer;
    EXPECT_EQ(count("Out-File"), 1u);
    EXPECT_NE(script.find("| Out-File -FilePath (Join-Path $L 'tarnwick-update.log') -Append"),
              std::string::npos);

    // Every open for writing creates a new file at a random name.
    std::istringstream lines(script);
    std::size_t writing_opens = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[IO.File]::Open(") == std::string::npos) continue;
        if (line.find("[IO.FileAccess]::Read,") != std::string::npos) continue;
        ++writing_opens;
        EXPECT_NE(line.find("[IO.File]::Open($fresh, [IO.FileMode]::CreateNew, "
                            "[IO.FileAccess]::Write, [IO.FileShare]::None)"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(writing_opens, 1u);
    EXPECT_NE(script.find("$fresh = $Target + '.tmp-' + [Guid]::NewGuid().ToString('N')\n"),
              std::string::npos);
    // The fresh file takes the target's name by a rename; what stood there goes as itself.
    EXPECT_NE(script.find("    [IO.File]::Delete($Target)\n    [IO.File]::Move($Fresh, $Target)\n"),
              std::string::npos);

    // The backup and the release marker, and the executable once its fresh copy is whole,
    // replaced in the loop that waits for the old process's lock to go.
    for (const char* step :
         {"try { Write-InPlace (Join-Path $I 'tarnwick-agent.old.exe') $exe $null } catch {}",
          "try { $fresh = New-FreshFile $exe $new $null } catch {}",
          "for ($try = 0; $try -lt 12; $try++) {\n            try {\n                "
          "Move-IntoPlace $fresh $exe\n",
          "            Start-Sleep -Milliseconds 800\n",
          "if (-not $ok) { Remove-Item -LiteralPath $fresh -Force -ErrorAction SilentlyContinue }",
          "try { Write-InPlace (Join-Path $E '.tarnwick-release') $null "
          "([Text.Encoding]::UTF8.GetBytes($V)) } catch {}"})
        EXPECT_NE(script.find(step), std::string::npos) << step;
    const auto fresh_copy = script.find("$fresh = New-FreshFile $exe $new");
    EXPECT_LT(fresh_copy, script.find("for ($try = 0; $try -lt 12; $try++)"));
    EXPECT_LT(script.find("Write-UpdateLog \"copy ok=$ok\""),
              script.find("Write-InPlace (Join-Path $E '.tarnwick-release')"));
}

TEST(WmiHandover, PowerShellAndTheScriptAreQuotedOnce) {
    const struct {
        const char* powershell;
        const char* script;
        const char* command_line;
    } cases[] = {
        {"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe",
         "C:\\O'Brien\u2019s\\scripts\\tarnwick-update.ps1",
         "\"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile "
         "-ExecutionPolicy Bypass -File "
         "\"C:\\O''Brien\u2019\u2019s\\scripts\\tarnwick-update.ps1\""},
        {"D:\\Win dows\\O'System\\powershell.exe", "C:\\Agent\\scripts\\tarnwick-update.ps1",
         "\"D:\\Win dows\\O''System\\powershell.exe\" -NoProfile -ExecutionPolicy Bypass -File "
         "\"C:\\Agent\\scripts\\tarnwick-update.ps1\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wmi_handover_command(c.powershell, c.script),
                  std::string("Invoke-CimMethod -ClassName Win32_Process -MethodName Create "
                              "-Arguments @{CommandLine='") +
                      c.command_line + "'} | ConvertTo-Json -Compress")
            << c.powershell;
    }
}

TEST(WmiHandover, OnlyReturnValueZeroLaunches) {
    const std::string prefix = "[tarnwick-agent] agent_update: ";
    const struct {
        const char* output;
        std::optional<std::string> failure;
    } cases[] = {
        {R"({"ProcessId":4242,"ReturnValue":0})", std::nullopt},
        {"{\"ReturnValue\":0}\r\n", std::nullopt},
        {R"({"ReturnValue":2})", prefix + "WMI Create rejected (ReturnValue Some(2))"},
        {R"({"ReturnValue":"0"})", prefix + "WMI Create rejected (ReturnValue Some(\"0\"))"},
        {R"({"ProcessId":1})", prefix + "WMI Create rejected (ReturnValue None)"},
        {"", prefix + "WMI handoff output unparseable: \"\""},
        {"Access denied\n", prefix + "WMI handoff output unparseable: \"Access denied\\n\""},
    };
    for (const auto& c : cases) EXPECT_EQ(wmi_handover_failure(c.output), c.failure) << c.output;
}

// The process the agent watches is the one Create names.
TEST(WmiHandover, TheCreatedProcessIsNamedByItsId) {
    const struct {
        const char* output;
        std::optional<std::uint32_t> id;
    } cases[] = {
        {R"({"ProcessId":4242,"ReturnValue":0})", 4242},
        {"{\"ReturnValue\":0,\"ProcessId\":4294967295}\r\n", 4294967295u},
        {R"({"ProcessId":4294967296,"ReturnValue":0})", std::nullopt},
        {R"({"ProcessId":0,"ReturnValue":0})", std::nullopt},
        {R"({"ProcessId":-4,"ReturnValue":0})", std::nullopt},
        {R"({"ProcessId":"4242","ReturnValue":0})", std::nullopt},
        {R"({"ProcessId":42.5,"ReturnValue":0})", std::nullopt},
        {R"({"ReturnValue":0})", std::nullopt},
        {"[4242]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wmi_created_process_id(c.output), c.id) << c.output;
}

}  // namespace
}  // namespace tarnwick::platform
