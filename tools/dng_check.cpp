// dng-check: our conformance check of DNG files (tests/support/DngCheck) on the command line.
//
//   dng-check FILE...
//
// Prints every fault as "FILE: where: what" and "FILE: OK" for a file without faults; exits 0 when every file
// passed, 1 when any had a fault, 2 without files.
#include <cstdio>
#include <string>

#include "support/DngCheck.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dng-check FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::string> faults = CheckDngFile(argv[i]);
    for (const std::string& fault : faults) std::printf("%s: %s\n", argv[i], fault.c_str());
    if (faults.empty()) std::printf("%s: OK\n", argv[i]);
    if (!faults.empty()) status = 1;
  }
  return status;
}
