// The nesting limit of the toolkit's XML parsing (our patch of its Expat adapter) and the stack that XMP work
// runs on: the limit holds however the text hides its depth, a flat packet in UTF-16 is read, and the
// deepest nesting that parses fits the stack of RunOnXmpStack with a wide margin, measured level by level.
#include "xmp/XmpToolkit.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/FaultPoints.h"
#include "support/HostileXmp.h"

namespace {

using hostilexmp::Disguise;

class XmlNesting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SXMPMeta::Initialize()); }
  static void TearDownTestSuite() { SXMPMeta::Terminate(); }
};

enum class Outcome { kParsed, kNestingError, kNothingRead };

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kParsed: return "parsed";
    case Outcome::kNestingError: return "nesting error";
    case Outcome::kNothingRead: return "nothing read";
  }
  return "?";
}

// Parses on the toolkit's stack, as the program does, and tells what came of it.
Outcome Parse(const std::string& text, std::string* rating = nullptr) {
  Outcome outcome = Outcome::kNothingRead;
  RunOnXmpStack([&] {
    try {
      SXMPMeta meta;
      meta.ParseFromBuffer(text.data(), static_cast<XMP_StringLen>(text.size()), 0);
      std::string value;
      if (meta.GetProperty(kXMP_NS_XMP, "Rating", &value, nullptr)) {
        outcome = Outcome::kParsed;
        if (rating != nullptr) *rating = value;
      }
    } catch (const XMP_Error& error) {
      outcome = IsXmpNestingError(error) ? Outcome::kNestingError : Outcome::kNothingRead;
    }
  });
  return outcome;
}

TEST_F(XmlNesting, TheLimitHoldsToTheLevel) {
  const int limit = static_cast<int>(XmpMaxElementNesting());
  ASSERT_GE(limit, 64);  // real packets nest a few dozen levels
  for (Disguise disguise : {Disguise::kNone, Disguise::kProcessingInstruction}) {
    std::string rating;
    EXPECT_EQ(Parse(hostilexmp::DeepPacket(limit, disguise), &rating), Outcome::kParsed);
    EXPECT_EQ(rating, "5");
    EXPECT_EQ(Parse(hostilexmp::DeepPacket(limit + 1, disguise)), Outcome::kNestingError);
  }
}

TEST_F(XmlNesting, DepthIsCountedWhereverTheTextHidesIt) {
  struct Case {
    const char* name;
    std::string text;
    Outcome expected;
  };
  const int deep = 70000;
  const std::string plain = hostilexmp::DeepPacket(deep);
  const std::string hiddenInInstructions = hostilexmp::DeepPacket(deep, Disguise::kProcessingInstruction);
  const Case cases[] = {
      {"plain", plain, Outcome::kNestingError},
      {"end tags in processing instructions", hiddenInInstructions, Outcome::kNestingError},
      {"end tags in comments", hostilexmp::DeepPacket(deep, Disguise::kComment), Outcome::kNestingError},
      {"end tags in CDATA sections", hostilexmp::DeepPacket(deep, Disguise::kCdata), Outcome::kNestingError},
      {"UTF-16LE", hostilexmp::Recode(plain, 2, false), Outcome::kNestingError},
      {"UTF-16BE, end tags in instructions", hostilexmp::Recode(hiddenInInstructions, 2, true),
       Outcome::kNestingError},
      // The toolkit refuses a DOCTYPE, and Expat reads no UTF-32: neither gets as far as the nesting.
      {"a DOCTYPE in front", hostilexmp::DeepPacket(deep, Disguise::kDoctype), Outcome::kNothingRead},
      {"UTF-32LE", hostilexmp::Recode(plain, 4, false), Outcome::kNothingRead},
      {"UTF-32BE", hostilexmp::Recode(hiddenInInstructions, 4, true), Outcome::kNothingRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Parse(c.text);
    EXPECT_EQ(outcome, c.expected) << Name(outcome);
  }
}

TEST_F(XmlNesting, FlatPacketsInEveryUnicodeFormAreRead) {
  const std::string flat = hostilexmp::FlatPacket(300);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {{"UTF-8", flat},
                        {"UTF-16LE", hostilexmp::Recode(flat, 2, false)},
                        {"UTF-16BE", hostilexmp::Recode(flat, 2, true)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnXmpStack([&] {
      SXMPMeta meta;
      meta.ParseFromBuffer(c.text.data(), static_cast<XMP_StringLen>(c.text.size()), 0);
      std::string value;
      EXPECT_TRUE(meta.GetProperty("http://example.com/talvoren-test/", "p299", &value, nullptr));
      EXPECT_EQ(value, "v299");
    });
  }
}

TEST_F(XmlNesting, PacketsFedInPiecesMeetTheSameLimit) {
  const std::string text = hostilexmp::DeepPacket(5000, Disguise::kProcessingInstruction);
  bool nestingError = false;
  RunOnXmpStack([&] {
    SXMPMeta meta;
    try {
      for (size_t at = 0; at < text.size(); at += 777) {
        const size_t n = std::min<size_t>(777, text.size() - at);
        meta.ParseFromBuffer(text.data() + at, static_cast<XMP_StringLen>(n), kXMP_ParseMoreBuffers);
      }
      meta.ParseFromBuffer(nullptr, 0, 0);
    } catch (const XMP_Error& error) {
      nestingError = IsXmpNestingError(error);
    }
  });
  EXPECT_TRUE(nestingError);
}

// ---- the stack ----

constexpr unsigned char kPaint = 0xA5;

// The lowest byte of the painted stack that is no longer paint: everything above it was used. Reads the
// stack memory the sanitizer may still mark, so it is not instrumented.
__attribute__((no_sanitize_address)) size_t StackUsed(const unsigned char* stack, size_t size) {
  size_t untouched = 0;
  while (untouched < size && stack[untouched] == kPaint) ++untouched;
  return size - untouched;
}

// Runs `work` on a thread whose stack of `size` bytes is painted first, and returns how much of it was used.
size_t MeasureStack(const std::function<void()>& work, size_t size = size_t{64} << 20) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("no memory for the stack");
  std::memset(memory, kPaint, size);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, memory, size);
  struct Call {
    const std::function<void()>* work;
  } call{&work};
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<Call*>(argument)->work)();
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    munmap(memory, size);
    throw std::runtime_error("no thread");
  }
  pthread_join(thread, nullptr);
  const size_t used = StackUsed(static_cast<const unsigned char*>(memory), size);
  munmap(memory, size);
  return used;
}

// What the program does with a packet on the toolkit's stack: parse it, copy it into another object (as the
// file handler gives it out), walk it, serialise it, and let both trees go.
void WorkOnPacket(const std::string& text) {
  SXMPMeta meta;
  meta.ParseFromBuffer(text.data(), static_cast<XMP_StringLen>(text.size()), 0);
  SXMPMeta copy;
  SXMPUtils::ApplyTemplate(&copy, meta, kXMPTemplate_AddNewProperties | kXMPTemplate_IncludeInternalProperties);
  SXMPIterator iterator(copy);
  std::string schema, path;
  while (iterator.Next(&schema, &path)) {
  }
  std::string out;
  copy.SerializeToBuffer(&out, kXMP_ReadOnlyPacket, 0, "", "", 0);
  SXMPMeta again;
  again.ParseFromBuffer(out.data(), static_cast<XMP_StringLen>(out.size()), 0);
}

TEST_F(XmlNesting, TheDeepestPacketFitsTheXmpStackWithRoomToSpare) {
  const int limit = static_cast<int>(XmpMaxElementNesting());
  const int shallow = 40;
  const std::string shallowPacket = hostilexmp::DeepPacket(shallow);
  const std::string deepestPacket = hostilexmp::DeepPacket(limit);
  const size_t base = MeasureStack([&] { WorkOnPacket(shallowPacket); });
  const size_t deepest = MeasureStack([&] { WorkOnPacket(deepestPacket); });
  ASSERT_GT(deepest, base);
  const double perLevel = static_cast<double>(deepest - base) / (limit - shallow);
  std::printf("XMP stack: %zu bytes at %d levels, %zu at the limit of %d: %.0f bytes a level; stack %zu\n", base,
              shallow, deepest, limit, perLevel, kXmpStackBytes);
  RecordProperty("BytesPerLevel", static_cast<int>(perLevel));
  RecordProperty("BytesAtLimit", static_cast<int>(deepest));
  // Four times what the deepest packet takes, so that builds with larger frames (sanitizers) still fit.
  EXPECT_LE(4 * deepest, kXmpStackBytes);
}

TEST_F(XmlNesting, XmpStackIsItsOwnThreadWithTheKnownSize) {
  const pthread_t caller = pthread_self();
  size_t size = 0;
  RunOnXmpStack([&] {
    EXPECT_FALSE(pthread_equal(pthread_self(), caller));
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  });
  EXPECT_GE(size, kXmpStackBytes);
  // What the work throws comes back to the caller.
  EXPECT_THROW(RunOnXmpStack([] { throw XMP_Error(kXMPErr_BadXML, "thrown on the XMP stack"); }), XMP_Error);
  EXPECT_THROW(RunOnXmpStack([] { throw std::runtime_error("other"); }), std::runtime_error);
}

TEST_F(XmlNesting, AThreadWithASmallStackStillParsesTheDeepestPacket) {
  // A caller whose stack the deepest packet would not fit, had it been parsed there.
  const std::string deepest = hostilexmp::DeepPacket(static_cast<int>(XmpMaxElementNesting()));
  std::string rating;
  const size_t used = MeasureStack([&] { EXPECT_EQ(Parse(deepest, &rating), Outcome::kParsed); }, 256 * 1024);
  EXPECT_EQ(rating, "5");
  EXPECT_LT(used, size_t{64} * 1024);
}

// Where no thread can be started (the process at its limit on threads), the work runs on the calling thread when
// that has the stack it would have had: the deepest packet still parses there. A thread with too small a stack
// gets the toolkit's error, and the work does not run on it.
TEST_F(XmlNesting, WithoutAThreadTheWorkRunsOnACallerWithStackEnough) {
  const std::string deepest = hostilexmp::DeepPacket(static_cast<int>(XmpMaxElementNesting()));
  const ScopedFault noThreads(FaultPoint::kThreadStart, 0);
  {
    std::string rating;
    bool onCaller = false;
    // MeasureStack starts its thread itself: only RunOnXmpStack's start fails.
    MeasureStack([&] {
      const pthread_t caller = pthread_self();
      RunOnXmpStack([&] { onCaller = pthread_equal(pthread_self(), caller) != 0; });
      EXPECT_EQ(Parse(deepest, &rating), Outcome::kParsed);
    }, kXmpStackBytes + 64 * 1024);
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(rating, "5");
  }
  bool ran = false;
  MeasureStack([&] {
    try {
      RunOnXmpStack([&] { ran = true; });
      ADD_FAILURE() << "no error on a small stack";
    } catch (const XMP_Error& error) {
      EXPECT_NE(std::string(error.GetErrMsg()).find("no thread could be started"), std::string::npos);
    }
  }, 256 * 1024);
  EXPECT_FALSE(ran);
  EXPECT_GE(noThreads.failures(), 3);
}

// Threads started after the set-up for threads (the workers, whose save stage parses the output's packet
// again) get the known stack too, also when the user's stack limit made the default smaller.
TEST_F(XmlNesting, ThreadsStartedAfterThePreparationGetTheKnownStack) {
  pthread_attr_t original;
  ASSERT_EQ(pthread_getattr_default_np(&original), 0);
  pthread_attr_t small;
  ASSERT_EQ(pthread_getattr_default_np(&small), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&small, 256 * 1024), 0);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);
  auto stackOfANewThread = [] {
    size_t size = 0;
    std::thread([&] {
      pthread_attr_t attributes;
      if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
    }).join();
    return size;
  };
  const size_t before = stackOfANewThread();
  PrepareXmpToolkitForThreads();
  const size_t after = stackOfANewThread();
  ASSERT_EQ(pthread_setattr_default_np(&original), 0);
  pthread_attr_destroy(&original);
  EXPECT_LT(before, kXmpStackBytes);
  EXPECT_GE(after, kXmpStackBytes);
}

}  // namespace
