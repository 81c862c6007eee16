// ombrel-tool decode as people use it: a document on standard input, the value or one error line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Runs the tool binary once per case through a shell and compares its exit status and printed text
// with a table of expectations. run() puts the input in a temporary file, feeds it to the tool as
// standard input and returns an Outcome for the tests to check. Standard error is folded into the
// same text, so the exact comparison of a success also fails on a stray warning.
struct Outcome {
  int status;
  std::string out;
};

Outcome run(const std::string& args, const std::string& input) {
  // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/ombrel-decode-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::ofstream(path) << input;
  close(fd);
  // The arguments reach the shell unquoted and so must be plain words. The JSON travels through
  // the file, where its quotes and braces need no escaping.
  std::string command = std::string(OMBREL_TOOL) + " " + args + " < " + path + " 2>&1";
  // A status of -1 remains if popen fails, and no case expects that.
  Outcome outcome{-1, {}};
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) outcome.out.append(buffer, n);
    // pclose waits for the command to end, so it comes after the pipe is read to its end.
    outcome.status = WEXITSTATUS(pclose(pipe));
  }
  std::remove(path);
  return outcome;
}

TEST(DecodeVerb, AnswersTheDocumentedExamples) {
  struct Case {
    const char* kind;
    const char* input;
    int status;
    const char* output;  // exact line on success, a fragment of the error line otherwise
  };
  const Case cases[] = {
      {"peer-message", R"({"connectRequest":{"sessionId":"A1","mode":"screen"}})", 0,
       R"({"connectRequest":{"sessionId":"A1","mode":"screen"}})"},
      {"peer-message",
       R"({"iceCandidate":{"candidate":{"sdpMLineIndex":0,"sdp":"c","sdpMid":null},"sessionId":"A1"}})",
       0, R"({"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMLineIndex":0}}})"},
      {"peer-message",
       R"({"sdpOffer":{"sessionId":"A1","sdp":"v"},"sdpAnswer":{"sessionId":"A1","sdp":"v"}})", 1,
       "more than one case member"},
      {"frame", R"({"from":"P","type":"connect_request","payload":{"body":"b","sig":"s"}})", 0,
       R"({"message":{"from":"P","type":"connect_request","payload":{"body":"b","sig":"s"}}})"},
      {"frame", R"({"from":"P","type":"x"})", 0,
       R"({"message":{"from":"P","type":"x","payload":null}})"},
      {"frame", R"({"type":"presence","deviceId":"D","online":false})", 0,
       R"({"presence":{"deviceId":"D","online":false}})"},
      {"frame", R"({"type":"ping"})", 1, "unknown frame type"},
      {"remote-input", R"({"keyPress":{"code":0,"modifiers":9}})", 0,
       R"({"keyPress":{"code":0,"modifiers":9}})"},
      {"remote-input", R"({"key":{"code":70000,"down":true}})", 1, "out of range"},
      {"host-event", R"({"locked":{"_0":true}})", 0, R"({"locked":{"_0":true}})"},
      {"pair-request",
       R"({"macId":"M","remote":{"id":"P","name":"n","kind":"phone","publicKey":"k"},"proof":"%%"})",
       1, "base64"},
      {"device-info", R"({"id":"P","name":"n","kind":"watch","publicKey":"k"})", 1, "kind"},
  };
  for (const auto& c : cases) {
    auto outcome = run(std::string("decode ") + c.kind, c.input);
    EXPECT_EQ(outcome.status, c.status) << c.kind << " " << c.input << " → " << outcome.out;
    if (c.status == 0) {
      EXPECT_EQ(outcome.out, std::string(c.output) + "\n") << c.input;
    } else {
      EXPECT_NE(outcome.out.find(c.output), std::string::npos) << outcome.out;
      // The first newline must also be the last character: an error line of 30 characters has it
      // at index 29.
      EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << "one line: " << outcome.out;
    }
  }
}

TEST(DecodeVerb, SnapsFrameRates) {
  // Requests snap to 15, 30 or 60 and the ends clamp. The step from 15 to 30 lies between 22 and
  // 23, around the midpoint 22.5; 45 is exactly midway between 30 and 60 and goes down.
  const std::pair<const char*, const char*> cases[] = {{"-5", "15\n"}, {"22", "15\n"},
                                                       {"23", "30\n"}, {"45", "30\n"},
                                                       {"46", "60\n"}, {"5000", "60\n"}};
  for (auto [requested, snapped] : cases) {
    EXPECT_EQ(run(std::string("snap-frame-rate ") + requested, "").out, snapped);
  }
  EXPECT_EQ(run("snap-frame-rate x", "").status, 1);
}

}  // namespace
