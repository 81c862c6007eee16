// A whole session on GNOME Wayland seen from outside, as the X11 end-to-end tests do:
// ombrel-cloud --dev, `ombrel --headless` (which picks mutter's layers by itself, with nothing
// told) and ombrel-companion as processes on loopback, with our Wayland client as what the host
// shows and what receives its input.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CloudProcess.h"
#include "EndToEnd.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "tests/wayland/MutterEnvironment.h"
#include "tests/wayland/WaylandClient.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;
using ::ombrel::testing::MutterEnvironment;
using ::ombrel::testing::WaylandClient;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WaylandEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_MUTTER();
    cloud_ = CloudProcess::start();
    ASSERT_TRUE(cloud_);
    folder_ = makeScratchFolder("ombrel-wayland-e2e");
    client_ = WaylandClient::start();
    ASSERT_TRUE(client_);
    host_ = std::make_unique<HostProcess>(folder_ / "host", cloud_->url());
    host_->start();
    ASSERT_TRUE(host_->signIn("wayland@localhost")) << "the host did not come online";
    phone_ = std::make_unique<PhoneProcess>(folder_ / "phone", cloud_->url());
    ASSERT_TRUE(phone_->signIn("wayland@localhost", "Test Phone"));
    auto paired = pairThroughCtl(*host_, *phone_, "approve");
    ASSERT_EQ(paired.status, 0);
  }

  void TearDown() override {
    if (HasFailure()) {
      if (host_) std::cerr << "--- host log\n" << host_->log();
      if (client_) std::cerr << "--- client\n" << client_->output();
      if (phone_) std::cerr << "--- phone log\n" << readFile(phone_->folder().string() + ".log");
    }
    host_.reset();
    phone_.reset();
    cloud_.reset();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  std::unique_ptr<CloudProcess> cloud_;
  std::filesystem::path folder_;
  std::unique_ptr<WaylandClient> client_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<PhoneProcess> phone_;
};

TEST_F(WaylandEndToEndTest, SessionShowsTheWaylandClientAndDrivesIt) {
  const auto png = folder_ / "frame.png";
  auto session = phone_->connect({"--input", "-", "--save", png.string()});
  ASSERT_TRUE(session->waitForEvent("hello", 60s)) << session->output();
  auto video = session->waitForEvent("video", 60s);
  ASSERT_TRUE(video) << session->output();
  EXPECT_EQ(video->value("width", 0), MutterEnvironment::kWidth);
  EXPECT_EQ(video->value("height", 0), MutterEnvironment::kHeight);
  EXPECT_NE(host_->log().find("display layers: GNOME Wayland"), std::string::npos);

  // The headless seat gets its keyboard with the session's first key; a click then focuses.
  auto send = [&](const std::string& line) { session->write(line + "\n"); };
  send(R"({"key":{"code":56,"down":true}})");
  send(R"({"key":{"code":56,"down":false}})");
  // The pointer lands where the phone says at the first move that reaches the client; only the
  // session's pointer may not be up yet for the first one.
  std::optional<std::pair<int, int>> landed;
  for (int i = 0; i < 8 && !landed; ++i) {
    const auto from = client_->lineCount();
    send(R"({"moveTo":{"x":0.25,"y":0.25}})");
    landed = client_->waitForPointer(from, 2s);
  }
  EXPECT_EQ(landed, (std::pair{480, 270})) << client_->output();
  const auto beforeClick = client_->lineCount();
  send(R"({"click":{"_0":"left","count":1}})");
  EXPECT_TRUE(client_->waitFor("button 272 1", beforeClick, 30s));
  EXPECT_TRUE(client_->waitFor("focus", 0, 30s));
  const auto beforeText = client_->lineCount();
  send(R"({"text":{"_0":"Hello, Wayland"}})");
  EXPECT_TRUE(eventually(
      [&] {
        std::string typed;
        std::istringstream lines(client_->output());
        std::string line;
        for (std::size_t i = 0; std::getline(lines, line); ++i) {
          if (i >= beforeText && line.rfind("text ", 0) == 0) typed += line.substr(5);
        }
        return typed == "Hello, Wayland";
      },
      30s));
  session->closeInput();
  session->signal(SIGINT);
  EXPECT_EQ(session->wait(30s), 0) << session->output();

  // The picture is the client's four quadrants (the cursor sits in the top left one).
  auto picture = readPNG(png);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, MutterEnvironment::kWidth);
  const int w = picture->width;
  const int h = picture->height;
  EXPECT_TRUE(near(picture->at(3 * w / 4, h / 4), 0x00FF00))
      << std::hex << picture->at(3 * w / 4, h / 4);
  EXPECT_TRUE(near(picture->at(w / 4, 3 * h / 4), 0x0000FF));
  EXPECT_TRUE(near(picture->at(3 * w / 4, 3 * h / 4), 0xFFFFFF));
}

// A Wayland session whose compositor is not mutter: the host admits no session and says why,
// rather than sending a black picture.
TEST(WaylandUnsupportedCompositor, HostReportsBothPermissionsMissingAndNamesTheInterfaces) {
  OMBREL_NEEDS_MUTTER();
  const auto folder = makeScratchFolder("ombrel-wayland-other");
  // A bus of its own, on which no compositor offers anything.
  const std::string address = "unix:path=" + (folder / "bus").string();
  int busPid = 0;
  {
    const std::string command =
        "dbus-daemon --session --fork --nopidfile --print-pid=1 --address=" + address;
    FILE* out = popen(command.c_str(), "r");
    ASSERT_TRUE(out);
    ASSERT_EQ(std::fscanf(out, "%d", &busPid), 1);
    pclose(out);
  }
  {
    HostProcess host(folder / "host", "http://127.0.0.1:9");
    auto environment = host.environment();
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    ChildProcess process({.program = OMBREL_BINARY,
                          .arguments = {"--headless"},
                          .environment = environment,
                          .errorLog = folder / "host" / "host.log"});
    Json permissions;
    EXPECT_TRUE(eventually(
        [&] {
          auto status = host.status();
          if (!status.contains("permissions")) return false;
          permissions = status["permissions"];
          return true;
        },
        30s));
    EXPECT_EQ(permissions.value("screenRecording", true), false) << permissions.dump();
    EXPECT_EQ(permissions.value("accessibility", true), false) << permissions.dump();
    EXPECT_TRUE(eventually(
        [&] {
          return readFile(folder / "host" / "host.log")
                     .find(
                         "unsupported Wayland compositor (the compositor lacks "
                         "org.gnome.Mutter.ScreenCast, org.gnome.Mutter.RemoteDesktop") !=
                 std::string::npos;
        },
        30s))
        << readFile(folder / "host" / "host.log");
    process.signal(SIGTERM);
    process.wait(30s);
  }
  kill(busPid, SIGTERM);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace ombrel::test
