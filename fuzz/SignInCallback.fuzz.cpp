// The sign-in callback URL, which any local program can hand to the application: reading it never
// fails badly, a token comes back only for the waiting state and without an error, and that
// token read back from a callback of its own is the same.
#include <boost/url/url.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TovrandKit/SignIn/AppleWebSignIn.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ombrel::AppleWebSignIn;
  static const AppleWebSignIn signIn("0E6A7F12-9C4B-4D2E-8F31-5A6B7C8D9E0F", "nonce");
  std::string_view url(reinterpret_cast<const char*>(data), size);

  auto result = signIn.token(url);
  auto state = ombrel::callbackState(url);
  (void)ombrel::isAppleSignInCallback(url);
  if (!state || *state != signIn.state()) {
    OMBREL_FUZZ_CHECK(!result && result.error() == AppleWebSignIn::Failure::stateMismatch(),
                      "a callback without the waiting state got past the state check");
  }
  if (!result) return 0;
  OMBREL_FUZZ_CHECK(!result->empty(), "an empty token was returned");

  boost::urls::url again("ombrel-mac://auth");
  boost::urls::encoding_opts options;
  options.space_as_plus = false;
  again.params(options).append({"state", signIn.state()});
  again.params(options).append({"id_token", *result});
  auto reread = signIn.token(again.buffer());
  OMBREL_FUZZ_CHECK(reread && *reread == *result, "a token does not survive its own callback");
  return 0;
}
