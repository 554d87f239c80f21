// The answers given to keyboard-interactive prompts and the host identity text.
#include "tools/ssh/connect.h"

#include <gtest/gtest.h>

namespace tarnwick::ssh {
namespace {

// Each prompt gets one answer in the same position, so a prompt that must not get the password
// still yields an empty string. The cases hand it out only when echo is off and the text holds
// "password", "passcode" or "passphrase", whatever the letter case.
TEST(KeyboardInteractiveAnswers, OnlyHiddenPasswordPromptsGetThePassword) {
    struct Case {
        std::string prompt;
        bool echo;
        std::string answer;
    };
    const Case cases[] = {
        {"Password:", false, "pw"},         {"Verification code:", false, ""},
        {"PASSCODE", false, "pw"},          {"Enter passphrase for key", false, "pw"},
        {"your password please", true, ""}, {"", false, ""},
    };
    for (const auto& c : cases) {
        auto answers = keyboard_interactive_answers({{c.prompt, c.echo}}, "pw");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.answer) << c.prompt;
    }
    // No prompts give an empty list, not a list with one empty answer.
    EXPECT_TRUE(keyboard_interactive_answers({}, "pw").empty());
    EXPECT_EQ(keyboard_interactive_answers({{"Password:", false}, {"Code:", false}}, "pw"),
              (std::vector<std::string>{"pw", ""}));
}

TEST(SshHostIdentity, IsUserAtHostColonPort) {
    EXPECT_EQ(ssh_host_identity("root", "10.0.0.5", 22), "root@10.0.0.5:22");
}

}  // namespace
}  // namespace tarnwick::ssh
