// The output XMP builder on packets of many properties: a sidecar, or the raw file's own XMP tag, of one
// rdf:Description with N attributes, N child elements, or N descriptions, from 1 000 to past the limit on
// properties, timed on the wall clock (the work runs on the XMP thread). The time a property should stay
// flat as N grows (the work is linear in the packet); the counter `properties` is N, `bytes_per_second` the
// packet's bytes read.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <wx/string.h>

#include "platform/JobMessages.h"
#include "raw/OutputXmp.h"
#include "raw/RawImageContext.h"
#include "support/HostileXmp.h"
#include "support/OrfWriter.h"

namespace {

enum Form { kAttributes, kElements, kDescriptions };

std::string Packet(Form form, size_t count) {
  std::string attributes = "xmp:Rating=\"5\"", elements, descriptions;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "t:p" + std::to_string(i);
    switch (form) {
      case kAttributes: attributes += " " + name + "=\"v\""; break;
      case kElements: elements += "\n  <" + name + ">v</" + name + ">"; break;
      case kDescriptions:
        descriptions += "<rdf:Description xmlns:t=\"http://example.com/talvoren-test/\" " + name + "=\"v\"/>";
        break;
    }
  }
  std::string packet = hostilexmp::Packet(elements, attributes);
  packet.insert(packet.find("</rdf:RDF>"), descriptions);
  return packet;
}

std::string Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoren-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }();
  return folder;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// state.range(0): N; range(1): the form; range(2): 1 for the raw file's own XMP, 0 for a sidecar.
void BM_OutputXmp(benchmark::State& state) {
  static const bool ready = InitializeXmpToolkit();
  if (!ready || Folder().empty()) {
    state.SkipWithError("no XMP Toolkit or no folder");
    return;
  }
  const size_t count = static_cast<size_t>(state.range(0));
  const bool own = state.range(2) != 0;
  const std::string packet = Packet(static_cast<Form>(state.range(1)), count);
  const std::string raw = Folder() + "/P1010001.ORF";
  SyntheticOrf orf;
  orf.width = 64;
  orf.height = 48;
  if (own) orf.xmpPacket = packet;
  WriteOrf(raw, orf);
  std::filesystem::remove(raw + ".xmp");
  if (!own) WriteText(raw + ".xmp", packet);

  for (auto _ : state) {
    JobMessageCapture messages;
    RawImageContext context;
    context.mSourcePath = wxString::FromUTF8(raw);
    context.mRawFileHandle = std::fopen(raw.c_str(), "rb");
    std::string out;
    BuildOutputXmp(&context, out, OutputXmpOptions());
    std::fclose(context.mRawFileHandle);
    context.mRawFileHandle = nullptr;
    benchmark::DoNotOptimize(out);
    FreeRawImageContext(&context);
  }
  state.counters["properties"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (int own : {0, 1}) {
    for (int form : {kAttributes, kElements, kDescriptions}) {
      for (int count : {1'000, 10'000, 40'000, 99'000, 160'000}) b->Args({count, form, own});
    }
  }
}

BENCHMARK(BM_OutputXmp)->Apply(Arguments)->Unit(benchmark::kMillisecond)->MinTime(0.2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
