// The load driver's hostile mode: attacks on the service while a real pair keeps relaying.
#pragma once

namespace ombrel::bench {

int runHostile(int argc, char** argv);

}  // namespace ombrel::bench
