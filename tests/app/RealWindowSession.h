// The real window application as a user meets it on the tests' display: its windows found by their process,
// a key typed into a window (through xdotool), and the close request that a window manager sends when the
// close button is clicked.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/DngReaders.h"
#include "support/FileText.h"
#include "support/RunLeftovers.h"

namespace realwindow {

using namespace testprocess;

// A top-level window of the display.
struct TopWindow {
  Window id = 0;
  std::string name;
  bool transient = false;  // a dialog over another window
};

class Display11 {
 public:
  Display11() : mDisplay(XOpenDisplay(nullptr)) {}
  ~Display11() {
    if (mDisplay != nullptr) XCloseDisplay(mDisplay);
  }
  Display11(const Display11&) = delete;
  Display11& operator=(const Display11&) = delete;

  bool ok() const { return mDisplay != nullptr; }

  // The viewable top-level windows of a process (by the _NET_WM_PID that GTK sets).
  std::vector<TopWindow> windowsOf(pid_t pid) {
    std::vector<TopWindow> found;
    if (mDisplay == nullptr) return found;
    Window root = DefaultRootWindow(mDisplay), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(mDisplay, root, &root, &parent, &children, &count)) return found;
    const Atom pidAtom = XInternAtom(mDisplay, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(mDisplay, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      if (CardinalProperty(children[i], pidAtom) != static_cast<long>(pid)) continue;
      TopWindow w;
      w.id = children[i];
      w.name = NameOf(children[i]);
      Window owner = 0;
      w.transient = XGetTransientForHint(mDisplay, children[i], &owner) != 0 && owner != 0;
      found.push_back(w);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // What a window manager sends when the window's close button is clicked.
  void sendCloseRequest(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(mDisplay, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(mDisplay, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(mDisplay, window, False, NoEventMask, &event);
    XFlush(mDisplay);
  }

 private:
  long CardinalProperty(Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(mDisplay, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && items == 1 && format == 32) {
      value = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  }

  std::string NameOf(Window window) {
    const Atom utf8 = XInternAtom(mDisplay, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(mDisplay, window, XInternAtom(mDisplay, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr && format == 8) {
      name.assign(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    return name;
  }

  ::Display* mDisplay;
};

// Runs xdotool with the arguments; true when it succeeded.
inline bool Xdotool(const std::string& args) {
  const std::string command = "xdotool " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Types a key combination into a window, as a person would with the window focused.
inline bool TypeKeys(Window window, const std::string& keys) {
  return Xdotool("windowfocus --sync " + std::to_string(window) + " key --clearmodifiers " + keys);
}

}  // namespace realwindow
