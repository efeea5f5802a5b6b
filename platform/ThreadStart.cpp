// Thread starts that report their failure instead of throwing it.
#include "platform/ThreadStart.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "platform/FaultPoints.h"

int StartThread(pthread_t* thread, void* (*body)(void*), void* argument, size_t stackBytes) {
  if (FaultAt(FaultPoint::kThreadStart)) return EAGAIN;
  if (stackBytes == 0) return pthread_create(thread, nullptr, body, argument);
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return error;
  int error = pthread_attr_setstacksize(&attributes, stackBytes);
  if (error == 0) error = pthread_create(thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  return error;
}

int StartThread(std::thread* thread, std::function<void()> body) {
  if (FaultAt(FaultPoint::kThreadStart)) return EAGAIN;
  try {
    *thread = std::thread(std::move(body));
    return 0;
  } catch (const std::system_error& error) {
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}
