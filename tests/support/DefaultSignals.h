// The test programs start the converter with SIGINT and SIGHUP at their default actions, whatever the test
// run inherited: the converter keeps those signals ignored when its parent ignores them (nohup, a background
// job of a script), and the tests that send them must not depend on how ctest was started.
#pragma once

#include <csignal>

namespace testprocess {

inline const bool kDefaultTerminationSignals = [] {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  return true;
}();

}  // namespace testprocess
