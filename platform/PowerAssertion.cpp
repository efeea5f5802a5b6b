// logind inhibitor locks through the system's libdbus, loaded at run time so that the program runs (without
// the lock) where libdbus is absent. The lock is the file descriptor that logind's Inhibit call returns: it
// holds while the descriptor stays open.
#include "platform/PowerAssertion.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {

// The part of libdbus's public C interface used here. The error record is opaque to us apart from its first
// two fields; it is declared larger than the library's so the library never writes past it.
struct DBusErrorRecord {
  const char* name;
  const char* message;
  unsigned int flags;
  void* padding[4];
};
struct DBusConnectionHandle;
struct DBusMessageHandle;

constexpr int kDBusBusSystem = 1;
constexpr int kDBusTypeInvalid = 0;
constexpr int kDBusTypeString = 's';
constexpr int kDBusTypeUnixFd = 'h';
constexpr int kDBusCallTimeoutMs = 2000;

struct DBusApi {
  unsigned (*threadsInitDefault)() = nullptr;
  void (*errorInit)(DBusErrorRecord*) = nullptr;
  void (*errorFree)(DBusErrorRecord*) = nullptr;
  unsigned (*errorIsSet)(const DBusErrorRecord*) = nullptr;
  DBusConnectionHandle* (*busGetPrivate)(int, DBusErrorRecord*) = nullptr;
  void (*setExitOnDisconnect)(DBusConnectionHandle*, unsigned) = nullptr;
  void (*connectionClose)(DBusConnectionHandle*) = nullptr;
  void (*connectionUnref)(DBusConnectionHandle*) = nullptr;
  DBusMessageHandle* (*newMethodCall)(const char*, const char*, const char*, const char*) = nullptr;
  unsigned (*appendArgs)(DBusMessageHandle*, int, ...) = nullptr;
  DBusMessageHandle* (*sendWithReplyAndBlock)(DBusConnectionHandle*, DBusMessageHandle*, int,
                                              DBusErrorRecord*) = nullptr;
  unsigned (*getArgs)(DBusMessageHandle*, DBusErrorRecord*, int, ...) = nullptr;
  void (*messageUnref)(DBusMessageHandle*) = nullptr;
  bool loaded = false;
};

template <class T>
bool Bind(void* library, const char* symbol, T& target) {
  target = reinterpret_cast<T>(dlsym(library, symbol));
  return target != nullptr;
}

const DBusApi& LoadDBusApi() {
  static const DBusApi api = [] {
    DBusApi a;
    void* library = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return a;
    a.loaded = Bind(library, "dbus_threads_init_default", a.threadsInitDefault) &&
               Bind(library, "dbus_error_init", a.errorInit) && Bind(library, "dbus_error_free", a.errorFree) &&
               Bind(library, "dbus_error_is_set", a.errorIsSet) &&
               Bind(library, "dbus_bus_get_private", a.busGetPrivate) &&
               Bind(library, "dbus_connection_set_exit_on_disconnect", a.setExitOnDisconnect) &&
               Bind(library, "dbus_connection_close", a.connectionClose) &&
               Bind(library, "dbus_connection_unref", a.connectionUnref) &&
               Bind(library, "dbus_message_new_method_call", a.newMethodCall) &&
               Bind(library, "dbus_message_append_args", a.appendArgs) &&
               Bind(library, "dbus_connection_send_with_reply_and_block", a.sendWithReplyAndBlock) &&
               Bind(library, "dbus_message_get_args", a.getArgs) &&
               Bind(library, "dbus_message_unref", a.messageUnref);
    // Its locks, before any connection is made from any thread.
    if (a.loaded && !a.threadsInitDefault()) a.loaded = false;
    // The library stays loaded for the life of the process.
    return a;
  }();
  return api;
}

// Asks logind for an "idle" inhibitor lock; returns its descriptor or -1.
int TakeIdleInhibitor(const char* why) {
  const DBusApi& api = LoadDBusApi();
  if (!api.loaded) return -1;
  DBusErrorRecord error;
  std::memset(&error, 0, sizeof error);
  api.errorInit(&error);
  DBusConnectionHandle* connection = api.busGetPrivate(kDBusBusSystem, &error);
  if (connection == nullptr) {
    if (api.errorIsSet(&error)) api.errorFree(&error);
    return -1;
  }
  // A lost bus must never end the program.
  api.setExitOnDisconnect(connection, 0);
  int fd = -1;
  DBusMessageHandle* call = api.newMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "Inhibit");
  if (call != nullptr) {
    const char* what = "idle";
    const char* who = "Talvoren";
    const char* mode = "block";
    if (api.appendArgs(call, kDBusTypeString, &what, kDBusTypeString, &who, kDBusTypeString, &why,
                       kDBusTypeString, &mode, kDBusTypeInvalid)) {
      DBusMessageHandle* reply = api.sendWithReplyAndBlock(connection, call, kDBusCallTimeoutMs, &error);
      if (reply != nullptr) {
        int received = -1;
        if (api.getArgs(reply, &error, kDBusTypeUnixFd, &received, kDBusTypeInvalid)) fd = received;
        api.messageUnref(reply);
      }
    }
    api.messageUnref(call);
  }
  if (api.errorIsSet(&error)) api.errorFree(&error);
  api.connectionClose(connection);
  api.connectionUnref(connection);
  return fd;
}

std::mutex gAssertionMutex;
std::map<PowerAssertionId, int> gAssertions;  // identifier -> inhibitor descriptor
PowerAssertionId gNextAssertionId = 1;

}  // namespace

void PowerAssertionPrepareThreads() { LoadDBusApi(); }

int PowerAssertionCreateWithName(const char* type, uint32_t level, const char* name, PowerAssertionId* id) {
  if (id == nullptr || type == nullptr || std::strcmp(type, kPowerAssertionTypeNoIdleSleep) != 0 ||
      level != kPowerAssertionLevelOn) {
    return kPowerAssertionBadArgument;
  }
  int fd = TakeIdleInhibitor(name != nullptr ? name : "");
  if (fd < 0) return kPowerAssertionUnavailable;
  std::lock_guard<std::mutex> lock(gAssertionMutex);
  PowerAssertionId assigned = gNextAssertionId++;
  if (gNextAssertionId == 0) gNextAssertionId = 1;
  gAssertions[assigned] = fd;
  *id = assigned;
  return kPowerAssertionSuccess;
}

int PowerAssertionRelease(PowerAssertionId id) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(gAssertionMutex);
    auto it = gAssertions.find(id);
    if (it == gAssertions.end()) return kPowerAssertionBadArgument;
    fd = it->second;
    gAssertions.erase(it);
  }
  close(fd);
  return kPowerAssertionSuccess;
}

int PowerAssertionCount() {
  std::lock_guard<std::mutex> lock(gAssertionMutex);
  return static_cast<int>(gAssertions.size());
}
