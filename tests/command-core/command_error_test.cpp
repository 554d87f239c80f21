// Shared error texts and codes.
#include "command-core/command_error.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using CE = CommandError;

// Pins the text and the code that a command error produces, and checks that both survive the
// conversion into the general Error. The first test walks a table and compares three ways of
// getting the text and two ways of getting the code for each row. The second takes the route of a
// failing call: fail() turns the error into a Result, and the caller reads text, code and kind
// from it.
TEST(CommandError, TextsAndCodes) {
    struct Case {
        CommandError error;
        const char* text;
        const char* code;
    };
    const Case cases[] = {
        {CE::SshConnectFailed{"10.0.0.5", "connection refused"},
         "SSH connection failed to 10.0.0.5: connection refused", "ssh_connect_failed"},
        {CE::SshTimeout{"h"}, "SSH connection to h timed out", "ssh_timeout"},
        {CE::SerialPortNotFound{""}, "Serial port not found: ", "serial_port_not_found"},
        {CE::SerialPortNotOpen{"COM3"}, "Serial port not open: COM3", "serial_port_not_open"},
        {CE::SessionNotFound{"abc"}, "Session not found: abc", "session_not_found"},
        {CE::SessionBusy{"s"}, "Session busy (another execute in progress): s", "session_busy"},
        {CE::HumanInControl{"s"}, "A human holds this session (control handed over): s",
         "human_in_control"},
        {CE::ApprovalDenied{"s"}, "The operator denied this command in session s",
         "approval_denied"},
        {CE::ApprovalTimeout{"s1"},
         "No approval decision arrived in time for session s1; the command was not run",
         "approval_timeout"},
        {CE::InvalidParams{"x {} y"}, "Invalid parameters: x {} y", "invalid_params"},
        {CE::Keychain{"locked"}, "Keychain error: locked", "keychain"},
        {CE::Internal{"boom"}, "Internal error: boom", "internal"},
    };
    // Ties the table's length to the number of alternatives in the variant, so a new alternative
    // without a row here stops the build.
    static_assert(std::size(cases) == std::variant_size_v<CommandError::Variant>);
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(to_string(c.error), c.text);
        EXPECT_EQ(c.error.error_code(), c.code);
        const Error e = c.error.to_error();
        EXPECT_EQ(e.text(), c.text);
        EXPECT_EQ(e.code, c.code);
    }
}

TEST(CommandError, FailCarriesTextAndCode) {
    auto lookup = [](bool found) -> Result<int> {
        if (!found) return fail(CE::SessionNotFound{"term-1"});
        return 1;
    };
    const auto r = lookup(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Session not found: term-1");
    EXPECT_EQ(r.error().code, "session_not_found");
    // The kind is not given at the call: it is derived from the alternative, here SessionNotFound
    // to NotFound.
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(lookup(true).value(), 1);
}

}  // namespace
}  // namespace tarnwick
