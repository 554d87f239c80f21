// The tree kill's platform-neutral part: the taskkill arguments and the refusal of pid 0.
#include "spawn.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// Compares the taskkill argument lists with a table and checks that a tree kill of pid 0 is
// refused, forced or not.
TEST(TaskkillArgs, Table) {
    struct Case {
        std::uint32_t pid;
        bool force;
        std::vector<std::string> args;
    };
    // The largest 32-bit pid must print unsigned, not as -1.
    const Case cases[] = {
        {4242, false, {"/T", "/PID", "4242"}},
        {4242, true, {"/F", "/T", "/PID", "4242"}},
        {4294967295u, true, {"/F", "/T", "/PID", "4294967295"}},
    };
    for (const auto& c : cases) EXPECT_EQ(taskkill_args(c.pid, c.force), c.args) << c.pid;
}

TEST(KillProcessTree, RefusesPidZero) {
    for (bool force : {false, true}) {
        // On unix, signalling pid 0 reaches the caller's own group, so without the refusal this
        // call could end the test run.
        auto r = kill_process_tree(0, force);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text(),
                  "refusing pid 0: on unix that is the caller's own process group");
    }
}

}  // namespace
}  // namespace tarnwick
