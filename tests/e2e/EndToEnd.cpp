/*
 * Runs the host, companion and X client binaries as child processes and turns what they print into
 * values a test can compare. HostProcess prepares its folders and settings on construction, keeps
 * one long-lived child from start(), and puts each question to it through a separate short `ctl`
 * process with the same environment. PhoneProcess holds no child itself: it builds command lines
 * around one profile folder and hands running children to the caller. pairThroughCtl() plays both
 * sides of a pairing, while the picture functions work without the processes.
 */
#include "EndToEnd.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrel::test {

bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound) {
  // The condition is tested before the clock, so even a zero bound tests it once. A slow condition
  // can overrun the bound, because nothing interrupts it.
  auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

HostProcess::HostProcess(std::filesystem::path folder, const std::string& cloudURL)
    : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_ / "config" / "Ombrel");
  std::filesystem::create_directories(folder_ / "data");
  // The XDG base directory specification wants the runtime folder open to its owner alone, hence
  // the explicit mode after creation.
  std::filesystem::create_directories(folder_ / "runtime");
  ::chmod((folder_ / "runtime").c_str(), 0700);
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // start() can launch a host that reads it.
  std::ofstream(folder_ / "config" / "Ombrel" / "settings.json")
      << JsonCoding::dump(Json{{"serverURL", cloudURL},
                               {"appleAuthorizeURL", cloudURL + "/dev/authorize"},
                               {"appleRedirectURI", cloudURL + "/v1/auth/apple/callback"},
                               {"iceLoopbackOnly", true},
                               {"fileKeychain", true}});
}

HostProcess::~HostProcess() = default;

// The host and each `ctl` call must get the same folders, or they would work on different settings
// and runtime directories.
std::vector<std::string> HostProcess::environment() const {
  return {"XDG_CONFIG_HOME=" + (folder_ / "config").string(),
          "XDG_DATA_HOME=" + (folder_ / "data").string(),
          "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(), "OMBREL_LOG_STDERR=1"};
}

// To restart, end the previous child first: the new one is built before the assignment destroys
// the old one, and both would share the same folders.
void HostProcess::start() {
  process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .program = OMBREL_BINARY,
      .arguments = {"--headless"},
      .environment = environment(),
      .errorLog = folder_ / "host.log",
  });
}

bool HostProcess::running() {
  return process_ && !process_->poll();
}

// The reference points into this Answer, or to a shared empty object when no line parsed, so
// callers can look up members with a default without checking first.
const Json& HostProcess::Answer::last() const {
  static const Json empty = Json::object();
  return lines.empty() ? empty : lines.back();
}

// Wraps the verb on both sides: {"status"} runs as `ctl status --json`.
HostProcess::Answer HostProcess::ctl(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), "ctl");
  arguments.emplace_back("--json");
  auto outcome = ChildProcess::run({.program = OMBREL_BINARY,
                                    .arguments = std::move(arguments),
                                    .environment = environment(),
                                    .errorLog = folder_ / "ctl.log"});
  Answer answer{outcome.status, {}};
  // Output that is not JSON is dropped here, so `lines` can be shorter than what the process
  // printed.
  for (const auto& line : outcome.lines) {
    if (auto json = parseLine(line)) answer.lines.push_back(*json);
  }
  return answer;
}

// Returns a copy because the Answer behind last() is gone once this statement ends.
Json HostProcess::status() const {
  return ctl({"status"}).last();
}

// Each poll runs a whole `ctl` process. An answer without the member reads as "", which simply
// counts as not there yet.
bool HostProcess::waitForSignaling(const std::string& state, std::chrono::seconds bound) {
  return eventually([&] { return status().value("signalingState", "") == state; }, bound);
}

bool HostProcess::signIn(const std::string& email) {
  // Until its start has read the keychain the host refuses every verb ("The host is starting.").
  if (!eventually([&] { return ctl({"status"}).status == 0; }, std::chrono::seconds(30))) {
    return false;
  }
  // A zero exit is not enough: the host must also report itself online. The waits add up, 30 s for
  // the start and then 60 s here.
  auto answer = ctl({"sign-in", "--dev-email", email});
  return answer.status == 0 && waitForSignaling("online");
}

std::string HostProcess::deviceId() const {
  return status().value("deviceId", "");
}

std::string HostProcess::log() const {
  std::ifstream in(folder_ / "host.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `link` is written only when a link line arrives within 30 s, so pass it in empty to tell the
// cases apart. The child is returned either way and belongs to the caller.
std::unique_ptr<ChildProcess> HostProcess::startPairing(std::string& link) const {
  auto pairing = std::make_unique<ChildProcess>(ChildProcess::Options{
      .program = OMBREL_BINARY,
      .arguments = {"ctl", "pair", "--json"},
      .environment = environment(),
      .errorLog = folder_ / "ctl.log",
  });
  auto index = pairing->waitForLine(
      [](const std::string& line) { return line.find("\"link\":") != std::string::npos; },
      std::chrono::seconds(30));
  if (index) link = parseLine(pairing->lines()[*index])->value("link", "");
  return pairing;
}

PhoneProcess::PhoneProcess(std::filesystem::path folder, std::string cloudURL)
    : folder_(std::move(folder)), cloudURL_(std::move(cloudURL)) {}

// The profile and server options go ahead of the verb. The log lands beside the profile folder,
// not in it: `phone` gives `phone.log`.
ChildProcess::Options PhoneProcess::command(std::vector<std::string> arguments) const {
  std::vector<std::string> all{"--profile", folder_.string(), "--server", cloudURL_};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return {.program = OMBREL_COMPANION_BINARY,
          .arguments = std::move(all),
          .environment = {"OMBREL_LOG_STDERR=1"},
          .errorLog = folder_.string() + ".log"};
}

ChildProcess::Outcome PhoneProcess::run(std::vector<std::string> arguments) const {
  return ChildProcess::run(command(std::move(arguments)));
}

std::unique_ptr<ChildProcess> PhoneProcess::start(std::vector<std::string> arguments) const {
  return std::make_unique<ChildProcess>(command(std::move(arguments)));
}

bool PhoneProcess::signIn(const std::string& email, const std::string& name) const {
  return run({"sign-in", "--dev-email", email, "--name", name, "--json"}).status == 0;
}

std::unique_ptr<ChildProcess> PhoneProcess::connect(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"connect", "--loopback-only", "--json"});
  return start(std::move(arguments));
}

ChildProcess::Outcome pairThroughCtl(HostProcess& host, const PhoneProcess& phone,
                                     const std::string& answer) {
  std::string link;
  auto pairing = host.startPairing(link);
  if (link.empty()) return {};
  auto pair = phone.start({"pair", link, "--json"});
  pair->closeInput();
  // The answer is sent only once the host reports a question. If none appears, the phone's outcome
  // is still collected below.
  if (eventually([&] { return host.status().contains("pairingQuestion"); })) {
    (void)host.ctl({answer});
  }
  ChildProcess::Outcome outcome;
  // Wait before reading the lines, so that they include what the phone prints up to its exit.
  outcome.status = pair->wait(std::chrono::seconds(60));
  outcome.lines = pair->lines();
  pairing->wait(std::chrono::seconds(30));
  return outcome;
}

XClientProcess::XClientProcess(int animateMillis, bool scroll) {
  std::vector<std::string> arguments;
  // This assignment replaces the whole list, so it has to come before `--scroll` is appended.
  if (animateMillis > 0) arguments = {"--animate", std::to_string(animateMillis)};
  if (scroll) arguments.emplace_back("--scroll");
  process_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.program = OMBREL_E2E_XCLIENT, .arguments = std::move(arguments)});
}

bool XClientProcess::ready() {
  return process_
      ->waitForLine([](const std::string& line) { return line.starts_with("ready "); },
                    std::chrono::seconds(20))
      .has_value();
}

// `from` counts all printed lines, not matches. With "ready 1", "text ab", "text c" and from 1,
// the prefix "text " gives "ab" and "c".
std::vector<std::string> XClientProcess::linesStarting(const std::string& prefix,
                                                       std::size_t from) const {
  std::vector<std::string> out;
  auto lines = process_->lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) out.push_back(lines[i].substr(prefix.size()));
  }
  return out;
}

std::string XClientProcess::typed(std::size_t from) const {
  std::string text;
  for (const auto& piece : linesStarting("text ", from)) text += piece;
  return text;
}

// Rows are packed without padding: in a picture 4 wide, (1, 2) starts at byte (2 * 4 + 1) * 3 =
// 27. Only reads past the end of the data give 0; an x beyond the width lands in the next row.
std::uint32_t Picture::at(int x, int y) const {
  auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
            static_cast<std::size_t>(x)) *
           3;
  if (i + 2 >= rgb.size()) return 0;
  return (std::uint32_t{rgb[i]} << 16) | (std::uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

std::optional<Picture> readPNG(const std::filesystem::path& path) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  auto description = "filesrc location=\"" + path.string() +
                     "\" ! pngdec ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Gives null at the end of the stream or after 10 s, and the function then returns no picture.
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
  std::optional<Picture> picture;
  if (sample) {
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      Picture p;
      p.width = GST_VIDEO_INFO_WIDTH(&info);
      p.height = GST_VIDEO_INFO_HEIGHT(&info);
      const auto stride = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
      for (int y = 0; y < p.height; ++y) {
        // GStreamer pads RGB rows to a multiple of four bytes: at width 5, 15 bytes of pixels sit
        // in a stride of 16. Copying row by row leaves out the padding that at() does not expect.
        const auto* row = map.data + static_cast<std::size_t>(y) * stride;
        p.rgb.insert(p.rgb.end(), row, row + static_cast<std::size_t>(p.width) * 3);
      }
      gst_buffer_unmap(buffer, &map);
      picture = std::move(p);
    }
    gst_sample_unref(sample);
  }
  // An element must be back in the NULL state before its last reference goes. The lookup by name
  // returned a reference of its own, so the sink is released separately.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return picture;
}

// The limit is inclusive and applies to each channel alone: with 48, 0x400000 matches 0x700000 (a
// difference of 48) but not 0x710000.
bool near(std::uint32_t colour, std::uint32_t expected, int tolerance) {
  for (int shift : {16, 8, 0}) {
    int a = static_cast<int>((colour >> shift) & 0xFF);
    int b = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

}  // namespace ombrel::test
