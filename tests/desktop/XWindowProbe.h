// Looks at and drives another process's top-level window on an X display, the way a user and a
// window manager would: found by its class name, clicked with button events, closed with the
// window manager's close message, and asked whether it is still shown. Tests only.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <string>
#include <thread>

namespace qentest {

class XWindowProbe {
 public:
  explicit XWindowProbe(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // A window may go between a lookup and the next request: its errors are no failure here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XWindowProbe() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XWindowProbe(const XWindowProbe&) = delete;
  XWindowProbe& operator=(const XWindowProbe&) = delete;

  bool Connected() const { return dpy_ != nullptr; }

  // A shown top-level window whose class (or instance) name is cls; 0 when there is none.
  Window Find(const std::string& cls) {
    if (!dpy_) return 0;
    XSync(dpy_, False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(dpy_, children[i], &hint)) continue;
      const bool match =
          (hint.res_class && cls == hint.res_class) || (hint.res_name && cls == hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (match && Viewable(children[i])) found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

  // Find, retried until it gives a window or ms pass.
  Window WaitFor(const std::string& cls, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (const Window w = Find(cls)) return w;
      if (std::chrono::steady_clock::now() >= end) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The window exists and is mapped (drawn on the screen).
  bool Viewable(Window w) {
    if (!dpy_ || !w) return false;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a)) return false;
    return a.map_state == IsViewable;
  }

  // A left click at (x, y) of the window (press and release).
  void Click(Window w, int x, int y) {
    if (!dpy_) return;
    for (const int type : {ButtonPress, ButtonRelease}) {
      XEvent e{};
      e.xbutton.type = type;
      e.xbutton.display = dpy_;
      e.xbutton.window = w;
      e.xbutton.root = DefaultRootWindow(dpy_);
      e.xbutton.subwindow = 0;
      e.xbutton.time = CurrentTime;
      e.xbutton.x = x;
      e.xbutton.y = y;
      e.xbutton.button = Button1;
      e.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
      e.xbutton.same_screen = True;
      XSendEvent(dpy_, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
      XSync(dpy_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }

  // The window manager's close request (WM_DELETE_WINDOW), as the title bar's close button
  // sends it.
  void Close(Window w) {
    if (!dpy_) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XSync(dpy_, False);
  }

  // The window's place and size on the screen.
  bool Geometry(Window w, int* x, int* y, int* width, int* height) {
    if (!dpy_ || !w) return false;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a)) return false;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, x, y, &child);
    *width = a.width;
    *height = a.height;
    return true;
  }

 private:
  Display* dpy_;
};

}  // namespace qentest
