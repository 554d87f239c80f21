// The agent as a Windows service under the real service control manager: installed with
// `sc create`, started with `sc start`, reported RUNNING while it serves on the port of the
// configuration named on its image path, stopped with `sc stop` and reported STOPPED, then
// gone. Changes the machine's service table, so these tests run alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "platform/win32/hidden_run.h"
#include "support/agent_config.h"
#include "support/temp_dir.h"
#include "system/agent_binary.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SERVICE = "TarnwickCommand";

/// `sc` with these arguments: its exit code and output.
platform::win32::HiddenRun sc(std::vector<std::string> args) {
    auto run = platform::win32::run_hidden(platform::win32::system_program(L"sc.exe"), args);
    EXPECT_TRUE(run) << run.error().text();
    return run.value_or(platform::win32::HiddenRun{1, {}});
}

/// The service's current state as the service control manager reports it; 0 when unknown.
DWORD service_state() {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return 0;
    SC_HANDLE service = ::OpenServiceW(manager, L"TarnwickCommand", SERVICE_QUERY_STATUS);
    DWORD state = 0;
    SERVICE_STATUS status{};
    if (service != nullptr && ::QueryServiceStatus(service, &status)) state = status.dwCurrentState;
    if (service != nullptr) ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return state;
}

bool reaches_state(DWORD wanted, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (service_state() == wanted) return true;
        std::this_thread::sleep_for(100ms);
    }
    return service_state() == wanted;
}

bool accepts_connections(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

class ServiceHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // A leftover of an interrupted run.
        sc({"stop", SERVICE});
        sc({"delete", SERVICE});
        fs::copy_file(test::agent_binary(), dir_ / "tarnwick-agent.exe");
        test::write_file(config_, test::portable_config(port_, std::string(64, 'a')));
    }
    void TearDown() override {
        sc({"stop", SERVICE});
        sc({"delete", SERVICE});
    }

    test::TempDir dir_;
    fs::path config_ = dir_ / "custom.yaml";
    unsigned short port_ = test::free_port();
};

TEST_F(ServiceHost, InstallsStartsReportsRunningStopsAndReportsStopped) {
    const std::string image = (dir_ / "tarnwick-agent.exe").string() + " " + config_.string();
    auto created = sc({"create", SERVICE, "binPath=", image, "type=", "own", "start=", "demand"});
    ASSERT_EQ(created.exit_code, 0u) << created.output;
    EXPECT_EQ(service_state(), static_cast<DWORD>(SERVICE_STOPPED));

    auto started = sc({"start", SERVICE});
    ASSERT_EQ(started.exit_code, 0u) << started.output;
    ASSERT_TRUE(reaches_state(SERVICE_RUNNING, 30s)) << "state " << service_state();

    // The configuration named on the image path is the one in use.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!accepts_connections(port_) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(accepts_connections(port_)) << "the service does not listen on " << port_;
    const std::string startup = test::read_file(dir_ / "logs" / "startup.log");
    EXPECT_NE(startup.find("=== tarnwick-agent 1.0.145 starting ==="), std::string::npos)
        << startup;
    EXPECT_NE(startup.find("child-reaper job: "), std::string::npos) << startup;
    // No console start in service mode: no shell-integration script.
    EXPECT_FALSE(fs::exists(dir_ / "scripts" / "shell-integration" / "shellIntegration.ps1"));

    auto stopped = sc({"stop", SERVICE});
    EXPECT_EQ(stopped.exit_code, 0u) << stopped.output;
    EXPECT_TRUE(reaches_state(SERVICE_STOPPED, 30s)) << "state " << service_state();
    // The process ends with the service: the port is free again.
    until = std::chrono::steady_clock::now() + 30s;
    while (accepts_connections(port_) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(accepts_connections(port_));
}

}  // namespace
}  // namespace tarnwick
