// The security verbs of ombrel-tool as people and scripts use them: JSON or one value on standard
// output, one line on standard error and exit status 1 on failure.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TovrandKit/Identity/CryptoVectorsTesting.h"
#include "TovrandKit/Identity/Fingerprint.h"
#include "TovrandKit/Pairing/PairingLink.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Stores/Linux/SecretStoreTesting.h"
#include "TovrandKit/Stores/Linux/TemporaryFolder.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel {
namespace {

// The status is the exit code, or -1 if the command did not exit normally. Newlines at the end are
// stripped from out but kept in err, so tests compare out with a bare value and err with a line
// ending in "\n".
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Makes one literal shell word, since inside single quotes the shell expands nothing. A single
// quote cannot stand inside them, so it closes the word, adds an escaped quote and opens the word
// again: it's becomes 'it'\''s'.
std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SecurityVerbs : public ::testing::Test {
 protected:
  // Runs the tool through the shell with its three streams bound to files in the test's folder.
  // The stream files are overwritten by each run, but the data folder stays, so a second run in
  // the same test finds what the first one stored.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    auto in = temp_.path() / "in";
    auto out = temp_.path() / "out";
    auto err = temp_.path() / "err";
    // The temporary stream closes at the end of this statement, so the input is flushed to disk
    // before the command reads it.
    std::ofstream(in, std::ios::binary) << input;
    std::string command = "XDG_DATA_HOME=" + shellQuoted((temp_.path() / "data").string()) +
                          " OMBREL_LOG_STDERR=1 " + shellQuoted(OMBREL_TOOL);
    for (const auto& a : args) command += " " + shellQuoted(a);
    command += " <" + shellQuoted(in.string()) + " >" + shellQuoted(out.string()) + " 2>" +
               shellQuoted(err.string());
    int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked.
    Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    while (!outcome.out.empty() && outcome.out.back() == '\n') outcome.out.pop_back();
    return outcome;
  }

  // For verbs that must succeed and print JSON. It uses EXPECT because ASSERT cannot return from a
  // function with a result; on a parse failure the caller gets a null Json and goes on.
  Json runJson(const std::vector<std::string>& args, const std::string& input = "") {
    auto outcome = run(args, input);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    auto json = JsonCoding::parse(outcome.out);
    EXPECT_TRUE(json) << outcome.out;
    return json ? *json : Json();
  }

  TemporaryFolder temp_;
};

TEST_F(SecurityVerbs, IdentityInTheFileStoreIsCreatedOnceUnderXdgDataHome) {
  auto first = runJson({"identity", "--store", "file"});
  auto second = runJson({"identity", "--store", "file"});
  EXPECT_EQ(first, second);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  // Recomputes the fingerprint from the printed public key, so the two fields are checked against
  // each other.
  EXPECT_EQ(first["fingerprint"],
            Base64::encodeURL(*Fingerprint::ofBase64(first["publicKey"].get<std::string>())));
  EXPECT_TRUE(std::filesystem::is_directory(temp_.path() / "data" / "Ombrel" / "keychain"));
}

// Each run is a process of its own, so the second one can only know the identity from the keyring.
TEST_F(SecurityVerbs, IdentityInTheSecretServiceSurvivesARestart) {
  OMBREL_NEEDS_SESSION_BUS();
  // An item of its own: other tests share this keyring.
  auto service = testing::uniqueService("com.ombrel.identity.tool");
  auto first = runJson({"identity", "--store", "secret-service", "--service", service});
  auto second = runJson({"identity", "--store", "secret-service", "--service", service});
  SecretServiceStore().remove(service, "default");
  EXPECT_EQ(first, second);
  // The file store's folder must not appear: the key went to the keyring alone.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "data" / "Ombrel" / "keychain"));
}

// The sender's identity comes from the file store, while the recipient is only a name here.
// Opening needs no store, as the sender's id and public key are passed in.
TEST_F(SecurityVerbs, SealedHereOpensThereOnceAddressedRight) {
  auto me = runJson({"identity", "--store", "file"});
  const std::string message = R"({"sessionEnd":{"sessionId":"S-9","reason":"userEnded"}})";
  auto sealed = run({"seal", "--to", "mac-1", "--store", "file"}, message);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  auto opened =
      run({"open", "--me", "mac-1", "--from", me["id"], "--peer-key", me["publicKey"]}, sealed.out);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, message);

  // The same envelope with only --me changed, so the refusal can come from nothing but the
  // recipient.
  auto elsewhere =
      run({"open", "--me", "mac-2", "--from", me["id"], "--peer-key", me["publicKey"]}, sealed.out);
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err, "wrongRecipient\n");
}

TEST_F(SecurityVerbs, OpenAgreesWithTheVectorsAtTheirTimes) {
  const auto& sealing = testing::cryptoVectors()["sealing"];
  for (const auto& c : sealing["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // A case with envelopeText is passed on exactly as written, because parsing and dumping it
    // again could change the very text under test.
    std::string envelope = c.contains("envelopeText") ? c["envelopeText"].get<std::string>()
                                                      : JsonCoding::dump(c["envelope"]);
    // Each case brings its own clock through --now-ms, so the verdict does not depend on when the
    // test runs.
    auto opened = run(
        {"open", "--me", sealing["receiver"], "--from", sealing["sender"], "--peer-key",
         sealing["senderPublicKey"], "--now-ms", std::to_string(c["nowMs"].get<std::int64_t>())},
        envelope);
    if (c["expect"] == "ok") {
      EXPECT_EQ(opened.status, 0) << opened.err;
      if (c.contains("message")) {
        // Compared as parsed JSON, so spacing and key order do not matter.
        EXPECT_EQ(*JsonCoding::parse(opened.out), c["message"]);
      }
    } else {
      EXPECT_EQ(opened.status, 1);
      EXPECT_EQ(opened.err, c["expect"].get<std::string>() + "\n");
    }
  }
}

// The name holds a space, &, = and + as well as a letter outside ASCII, which would break or
// change a query string if they were not escaped.
TEST_F(SecurityVerbs, APairLinkParsesBackWithItsNameAndFingerprint) {
  auto me = runJson({"identity", "--store", "file"});
  auto link = run({"pair-link", "--mac", me["id"], "--public-key", me["publicKey"], "--name",
                   "Büro R&D = 1 + 1"});
  ASSERT_EQ(link.status, 0) << link.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(link.out.rfind("ombrel://pair?v=1&mac=", 0), 0u) << link.out;
  auto parsed = runJson({"parse-link", link.out});
  EXPECT_EQ(parsed["macId"], me["id"]);
  EXPECT_EQ(parsed["fingerprint"], me["fingerprint"]);
  // 43 characters of unpadded base64 carry 32 bytes: 256 bits at 6 bits a character need 42.67,
  // rounded up.
  EXPECT_EQ(parsed["secret"].get<std::string>().size(), 43u);
  EXPECT_EQ(parsed["macName"], "Büro R&D = 1 + 1");

  auto again =
      run({"pair-link", "--mac", me["id"], "--public-key", me["publicKey"], "--name", "x"});
  // The same Mac and key give another secret, so each call makes a fresh one.
  EXPECT_NE(runJson({"parse-link", again.out})["secret"], parsed["secret"]);
}

TEST_F(SecurityVerbs, ParseLinkRefusesWhatIsNotAPairingLink) {
  for (const char* url : {"ombrel://pair", "https://pair?v=1", "ombrel://pair?v=2&mac=m"}) {
    auto outcome = run({"parse-link", url});
    EXPECT_EQ(outcome.status, 1) << url;
    EXPECT_TRUE(outcome.out.empty());
    // One newline means one line of error, and run leaves the newlines of err in place to be
    // counted.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
  }
}

TEST_F(SecurityVerbs, ProofAndVerifyResultAgreeWithTheVectors) {
  const auto& v = testing::cryptoVectors();
  const auto& pairing = v["pairing"];
  auto proof = run({"proof", "--secret", pairing["secretBase64url"], "--mac", pairing["macId"]},
                   JsonCoding::dump(pairing["remote"]));
  EXPECT_EQ(proof.status, 0) << proof.err;
  EXPECT_EQ(proof.out, pairing["proof"].get<std::string>());

  // Built by hand from the vectors, so that its secret and fingerprint belong to the recorded pair
  // result.
  std::string link = "ombrel://pair?v=1&mac=" + pairing["macId"].get<std::string>() +
                     "&fp=" + v["mac"]["fingerprintBase64url"].get<std::string>() +
                     "&s=" + pairing["secretBase64url"].get<std::string>() + "&name=Mac";
  auto remote = JsonCoding::dump(pairing["remote"]);
  auto verified = run({"verify-result", "--link", link, "--remote", remote},
                      JsonCoding::dump(pairing["pairResult"]));
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "true");
  // Only the answer changes while the rest of the result stays as recorded, so it no longer fits.
  // A failed check is still a valid answer of the verb: it prints false and exits with 0.
  Json flipped = pairing["pairResult"];
  flipped["approved"] = false;
  auto refused =
      run({"verify-result", "--link", link, "--remote", remote}, JsonCoding::dump(flipped));
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "false");
}

TEST_F(SecurityVerbs, ErrorsNeverEchoASecret) {
  const std::string secret = "c2HnmnD0DLXtG5HojN8iFCViWDUjy0VnamY0XMJtU8N";  // 31 bytes
  auto outcome = run({"proof", "--secret", secret, "--mac", "m"}, "{}");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err.find(secret), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace ombrel
