// Every thread the program starts is started here. A start fails when the process or its user has reached a
// limit on threads (a pids cgroup, ulimit -u) or there is no memory for the thread's stack; the failure is
// returned, never thrown, so that each caller goes on with the threads that did start or says why it cannot.
// Tests reach those callers through FaultPoint::kThreadStart.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

// Starts body(argument) on a new thread, with a stack of stackBytes (0: the default). Returns 0, or the error
// number of the failed start (EAGAIN at a limit on threads).
int StartThread(pthread_t* thread, void* (*body)(void*), void* argument, size_t stackBytes = 0);

// The same for a std::thread, which is left empty when the start fails.
int StartThread(std::thread* thread, std::function<void()> body);

// Why a thread could not be started, for a line the user reads: the error's text, and for EAGAIN the limit
// on processes and threads that the process has reached, where it can be told (its pids cgroup's pids.max,
// the user's ulimit -u, the system's kernel.threads-max); no limit is named that is not reached.
std::string ThreadStartFailureText(int error);
