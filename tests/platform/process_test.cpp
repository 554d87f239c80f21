// The agent's own road for the programs it starts, and the road of the owner's commands: anything
// but an absolute path is refused by every way of starting a child, naming the program, before
// anything is looked up or started; the command interpreter takes the owner's commands' road.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/async_child.h"
#include "platform/shell.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* REFUSAL =
    ": not an absolute path: the agent starts its own programs only by their full path";

TEST(OwnProgramRoad, RefusesAnythingButAnAbsolutePathNamingIt) {
    for (const std::string program : {"ps", "./ps", "bin/ps", "../bin/ps", ".\\ps.exe"})
        for (const ProgramRoad road : {ProgramRoad::Agent, ProgramRoad::OwnerCommand}) {
            SCOPED_TRACE(program +
                         (road == ProgramRoad::Agent ? " (agent)" : " (owner's command)"));
            const std::string said = program + REFUSAL;
            auto checked = check_own_program(program);
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput);
            EXPECT_EQ(checked.error().text(), said);

            SpawnOptions options;
            options.program = program;
            options.road = road;
            auto started = spawn(options);
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().text(), said);
            auto captured = run_capture(options, 10s);
            ASSERT_FALSE(captured);
            EXPECT_EQ(captured.error().text(), said);
            boost::asio::io_context io;
            auto async = AsyncChild::spawn(io.get_executor(), options);
            ASSERT_FALSE(async);
            EXPECT_EQ(async.error().text(), said);
        }
}

TEST(OwnProgramRoad, TheCommandInterpreterTakesTheOwnersCommandRoad) {
    SpawnOptions options = command_interpreter_options("exit 7");
    EXPECT_EQ(options.road, ProgramRoad::OwnerCommand);
    EXPECT_TRUE(check_own_program(options.program)) << options.program;
    options.stdout_mode = StdioMode::Pipe;
    auto run = run_capture(std::move(options), 30s);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, 7);
}

}  // namespace
}  // namespace tarnwick::platform
