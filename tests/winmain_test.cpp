// The service host's own rules: the status reports, the control handler's answers and its
// stop message, the configuration path, and a service entry that cannot register (as outside
// the service control manager) reporting why and starting nothing.
#include "agent/winmain.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "files/startup_log.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(ServiceStatusReports, Table) {
    struct Case {
        ServiceReport report;
        platform::ServiceStatus status;
    } cases[] = {
        {ServiceReport::Running, {0x10, 4, 5, 0, 0, 0, 0}},
        {ServiceReport::Stopped, {0x10, 1, 0, 0, 0, 0, 0}},
        {ServiceReport::StoppedAfterFailure, {0x10, 1, 0, 1066, 1, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(service_status(c.report), c.status) << static_cast<int>(c.report);
}

TEST(ServiceControlHandler, StopAndShutdownSendTheStopOthersAreNotImplemented) {
    struct Case {
        std::uint32_t control;
        std::uint32_t answer;
        bool stops;
    } cases[] = {
        {1, 0, true},     // Stop
        {5, 0, true},     // Shutdown
        {4, 120, false},  // Interrogate
        {2, 120, false},  // Pause
        {0x40, 120, false}, {0xFFFFFFFF, 120, false},
    };
    for (const auto& c : cases) {
        StopChannel stop;
        EXPECT_EQ(service_control_handler(c.control, 0, nullptr, stop), c.answer) << c.control;
        EXPECT_EQ(stop.wait_for(0ms), c.stops) << c.control;
    }
}

TEST(ServiceControlHandler, StopWakesTheWaitingEntry) {
    StopChannel stop;
    std::thread handler([&] {
        std::this_thread::sleep_for(50ms);
        service_control_handler(1, 0, nullptr, stop);
    });
    stop.wait();
    handler.join();
    // A second stop is harmless.
    EXPECT_EQ(service_control_handler(5, 0, nullptr, stop), 0u);
}

TEST(ServiceConfigPath, FirstProcessArgumentVerbatimElseTheDefault) {
    EXPECT_EQ(service_config_path({"D:\\agent\\custom.yaml", "ignored"}),
              std::filesystem::path("D:\\agent\\custom.yaml"));
    EXPECT_EQ(service_config_path({"--init"}), std::filesystem::path("--init"));
    EXPECT_EQ(service_config_path({}), default_config_path());
}

TEST(ServiceMainDeathTest, UnregisteredServiceReportsAndStartsNothing) {
    test::TempDir dir;
    EXPECT_EXIT(
        {
            set_startup_log_path(dir / "startup.log");
            service_main({"TarnwickCommand"}, {});
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "ERROR: failed to register service control handler: ");
}

}  // namespace
}  // namespace tarnwick
