// What the Windows owner decision reads of real tokens and of the machine: this process's own
// token is the owner's, the same token lowered to low integrity or restricted to a sandbox's
// SIDs is not, and the console's user is this process's user when it runs at the console.
#include "platform/win32/peer_token.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/win32/win32_support.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

using win32::UniqueHandle;

/// This process's token, opened for `access`.
UniqueHandle own_token(DWORD access) {
    HANDLE raw = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), access, &raw)) << ::GetLastError();
    return UniqueHandle(raw);
}

/// The SID `text` names, freed with LocalFree.
struct Sid {
    PSID sid = nullptr;
    explicit Sid(const wchar_t* text) {
        EXPECT_TRUE(::ConvertStringSidToSidW(text, &sid)) << ::GetLastError();
    }
    ~Sid() { ::LocalFree(sid); }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
};

/// The user SID of this process's token, as the facts give it.
std::string own_user_sid() {
    const auto token = own_token(TOKEN_QUERY);
    const auto facts = win32::token_peer_facts(token.get(), "");
    return facts ? facts->peer_user_sid : std::string();
}

TEST(PeerToken, ThisProcessRunsAsTheOwner) {
    const auto token = own_token(TOKEN_QUERY);
    const std::string agent = own_user_sid();
    ASSERT_FALSE(agent.empty());
    const auto facts = win32::token_peer_facts(token.get(), agent);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->peer_user_sid, agent);
    ASSERT_TRUE(facts->peer_integrity);
    EXPECT_GE(*facts->peer_integrity, TOKEN_INTEGRITY_MEDIUM);
    EXPECT_FALSE(facts->peer_in_app_container);
    TARNWICK_SKIP_UNDER_WINE("wine cannot read restricting SIDs, which counts as restricted");
    EXPECT_FALSE(facts->peer_restricted);
    EXPECT_TRUE(windows_peer_is_owner(*facts));
}

TEST(PeerToken, TheOwnersTokenAtLowIntegrityIsNotTheOwner) {
    HANDLE raw = nullptr;
    ASSERT_TRUE(::DuplicateTokenEx(own_token(TOKEN_DUPLICATE | TOKEN_QUERY).get(),
                                   TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, nullptr,
                                   SecurityImpersonation, TokenPrimary, &raw))
        << ::GetLastError();
    UniqueHandle low(raw);
    Sid low_label(L"S-1-16-4096");
    TOKEN_MANDATORY_LABEL label{{low_label.sid, SE_GROUP_INTEGRITY}};
    ASSERT_TRUE(::SetTokenInformation(low.get(), TokenIntegrityLevel, &label,
                                      sizeof label + ::GetLengthSid(low_label.sid)))
        << ::GetLastError();

    TARNWICK_SKIP_UNDER_WINE("wine keeps no integrity level set on a token");

    const auto facts = win32::token_peer_facts(low.get(), own_user_sid());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->peer_integrity, 0x1000u);
    EXPECT_EQ(facts->peer_user_sid, own_user_sid()) << "the same user, only lowered";
    EXPECT_FALSE(windows_peer_is_owner(*facts));
}

TEST(PeerToken, TheOwnersTokenRestrictedIsNotTheOwner) {
    Sid everyone(L"S-1-1-0");
    SID_AND_ATTRIBUTES restricting{everyone.sid, 0};
    HANDLE raw = nullptr;
    ASSERT_TRUE(::CreateRestrictedToken(own_token(TOKEN_DUPLICATE | TOKEN_QUERY).get(), 0, 0,
                                        nullptr, 0, nullptr, 1, &restricting, &raw))
        << ::GetLastError();
    UniqueHandle restricted(raw);
    TARNWICK_SKIP_UNDER_WINE("wine cannot read restricting SIDs: every token counts as restricted");

    const auto facts = win32::token_peer_facts(restricted.get(), own_user_sid());
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->peer_restricted);
    EXPECT_FALSE(windows_peer_is_owner(*facts));
}

TEST(ConsoleUser, IsThisProcessesUserAtTheConsole) {
    DWORD own_session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &own_session));
    // Wine has one user, logged on at its console; on Windows a test run as a service or over
    // remote desktop is not at the console.
    if (!test::running_under_wine() && own_session != ::WTSGetActiveConsoleSessionId())
        GTEST_SKIP() << "this process does not run in the console session";
    const auto console = win32::console_user_sid();
    ASSERT_TRUE(console);
    EXPECT_EQ(*console, own_user_sid());
}

}  // namespace
}  // namespace tarnwick::platform
