/*
 * Checks the two pure functions of the client's error handling, the mapping from status and body
 * to an error and the text of each error, without a server or token store.
 */
#include "TovrandKit/Cloud/APIClient.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

// An `expected` of nullopt means that the status passes.
struct StatusCase {
  const char* body;
  int status;
  std::optional<APIError> expected;
};

TEST(APIClientStatusCheck, MapsStatusesAndErrorBodiesToErrors) {
  // The cases cover both sides of the 2xx range's upper edge (299 and 300), an "error" ignored
  // under a 2xx status, and bodies whose code is unusable: not JSON, a number, or an array.
  const StatusCase cases[] = {
      {"", 200, std::nullopt},
      {R"({"error":"x"})", 204, std::nullopt},
      {"", 299, std::nullopt},
      {R"({"error":"key_mismatch"})", 409, APIError::server("key_mismatch", 409)},
      {"", 503, APIError::server("http_503", 503)},
      {"<html>", 500, APIError::server("http_500", 500)},
      {R"({"error":5})", 400, APIError::server("http_400", 400)},
      {R"(["error"])", 404, APIError::server("http_404", 404)},
      {"", 0, APIError::server("http_0", 0)},
      {"", 300, APIError::server("http_300", 300)},
      {R"({"error":"expired"})", 401, APIError::unauthorized()},
      {"", 401, APIError::unauthorized()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + std::to_string(c.status));
    EXPECT_EQ(checkStatus(c.body, c.status), c.expected);
  }
}

TEST(APIClientStatusCheck, ErrorTextsNameTheCaseAndItsPayload) {
  EXPECT_EQ(toString(APIError::server("not_found", 404)), "server(not_found, 404)");
  EXPECT_EQ(toString(APIError::transport("Keychain unavailable")),
            "transport(Keychain unavailable)");
  EXPECT_EQ(toString(APIError::unauthorized()), "unauthorized");
}

}  // namespace
}  // namespace ombrel
