/*
 * Starts the cloud server: the arguments become options, the options open the store, and runServer
 * gets both and supplies the exit status. Bad options print the usage and give 2; a store that
 * does not open gives 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "TovrandCloud/CloudOptions.h"
#include "TovrandCloud/CloudServer.h"
#include "TovrandCloud/CloudStore.h"
#include "TovrandKit/Runtime/Log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised as the first argument only; anywhere else it goes to parseOptions.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(ombrel::cloud::usage().c_str(), stdout);
    return 0;
  }
  auto options = ombrel::cloud::parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "ombrel-cloud: %s\n%s", options.error().c_str(),
                 ombrel::cloud::usage().c_str());
    return 2;
  }
  auto store = ombrel::cloud::CloudStore::open(options->store);
  if (!store) {
    std::fprintf(stderr, "ombrel-cloud: %s\n", store.error().c_str());
    return 1;
  }
  ombrel::Logger("store", "com.ombrel.cloud")
      .notice("state in " + ombrel::cloud::CloudStore::describe(options->store));
  return ombrel::cloud::runServer(*options, **store);
}
