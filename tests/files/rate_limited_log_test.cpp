// Rate-limited log lines on a scripted clock: a kind's first lines of a window are written and
// the rest counted; the count comes out once, when the window has ended (looked for, or at the
// kind's next line) or at stop, never for a window that counted nothing; kinds keep apart.
#include "files/rate_limited_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

struct Scripted {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> written;
    RateLimitedLog log{[this] { return now; }, 3, 60s};

    // Writes a line of `kind` when the log lets it through.
    void line(const std::string& kind) {
        if (log.admit(kind, [this, kind] {
                return [this, kind](std::uint64_t more) {
                    written.push_back(kind + " +" + std::to_string(more));
                };
            }))
            written.push_back(kind);
    }
};

TEST(RateLimitedLog, AKindsLinesPastItsShareAreCountedAndSummarizedOnceAWindow) {
    Scripted s;
    for (int i = 0; i < 10; ++i) s.line("a");
    s.line("b");
    EXPECT_EQ(s.written, (std::vector<std::string>{"a", "a", "a", "b"}));
    EXPECT_TRUE(s.log.counting());

    // Nothing before the window ends; at its end, the count once.
    s.now += 59s;
    s.log.poll();
    EXPECT_EQ(s.written.size(), 4u);
    s.now += 1s;
    s.log.poll();
    s.log.poll();
    EXPECT_EQ(s.written.back(), "a +7");
    EXPECT_EQ(s.written.size(), 5u);
    EXPECT_FALSE(s.log.counting());

    // A new window writes again; ended without a look, its count comes before the kind's next
    // line.
    for (int i = 0; i < 5; ++i) s.line("a");
    s.now += 61s;
    s.line("a");
    EXPECT_EQ(s.written,
              (std::vector<std::string>{"a", "a", "a", "b", "a +7", "a", "a", "a", "a +2", "a"}));

    // At stop every count comes out, its window ended or not; a window that counted nothing
    // says nothing.
    for (int i = 0; i < 4; ++i) s.line("a");
    s.line("b");
    s.log.flush();
    EXPECT_EQ(s.written.back(), "a +2");
    EXPECT_EQ(s.written[s.written.size() - 2], "b");
    EXPECT_FALSE(s.log.counting());
    s.now += 120s;
    s.log.poll();
    s.log.flush();
    EXPECT_EQ(s.written.back(), "a +2");
}

}  // namespace
}  // namespace tarnwick
