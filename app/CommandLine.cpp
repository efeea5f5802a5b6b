// Command-line parsing with getopt_long.
#include "app/CommandLine.h"

#include <getopt.h>

namespace {

enum OptionId { kBatch = 1000, kSet, kSettings, kVersion };

const option kOptions[] = {
    {"batch", no_argument, nullptr, kBatch},
    {"set", required_argument, nullptr, kSet},
    {"settings", no_argument, nullptr, kSettings},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

CommandLine UsageError(std::string error) {
  CommandLine line;
  line.mode = CommandLine::Mode::kUsageError;
  line.error = std::move(error);
  return line;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char* const* argv) {
  // getopt_long reorders its argument vector: it works on a copy.
  std::vector<std::string> storage(argv, argv + argc);
  std::vector<char*> args;
  for (std::string& s : storage) args.push_back(s.data());
  args.push_back(nullptr);

  CommandLine line;
  bool help = false, version = false;
  optind = 0;  // a fresh scan (glibc), also when called more than once
  opterr = 0;  // the messages below name the option as the user typed it
  for (;;) {
    const int id = getopt_long(argc, args.data(), ":h", kOptions, nullptr);
    if (id == -1) break;
    switch (id) {
      case kBatch:
        line.batch = true;
        break;
      case kSet:
        line.assignments.emplace_back(optarg);
        break;
      case kSettings:
        line.showSettings = true;
        break;
      case kVersion:
        version = true;
        break;
      case 'h':
        help = true;
        break;
      case ':':
        return UsageError("option \"" + std::string(args[optind - 1]) + "\" needs a value (--set KEY=VALUE)");
      default: {
        // An unknown short option is optopt; a long one (unknown, or given a value it does not take) is the
        // argument just passed.
        const std::string typed = optopt > 0 && optopt < 128 ? std::string("-") + static_cast<char>(optopt)
                                                             : std::string(args[optind - 1]);
        return UsageError("unknown option \"" + typed + "\"");
      }
    }
  }
  for (int i = optind; i < argc; ++i) line.files.emplace_back(args[i]);

  if (help) {
    line.mode = CommandLine::Mode::kHelp;
  } else if (version) {
    // Whatever else is given would be ignored without a word.
    if (!line.files.empty()) return UsageError("--version takes no arguments, not \"" + line.files.front() + "\"");
    if (line.batch || line.showSettings || !line.assignments.empty()) {
      return UsageError("--version goes with no other option");
    }
    line.mode = CommandLine::Mode::kVersion;
  } else if (line.batch && line.files.empty()) {
    return UsageError("--batch needs at least one file or folder");
  } else if (line.showSettings && !line.files.empty()) {
    return UsageError("--settings takes no files");
  } else if (line.batch || line.showSettings || !line.assignments.empty()) {
    line.mode = CommandLine::Mode::kConsole;
  }
  return line;
}
