// The loader's side of the filter module: finding and opening it once per
// process, and running its calls one at a time.
#ifndef XPMFILTER_PIXBUF_MODULE_ACCESS_H
#define XPMFILTER_PIXBUF_MODULE_ACCESS_H

#include <mutex>
#include <string>

#include "xpmhost.h"

// Names a module file that the loader opens instead of searching for one
// (for tests and for trying another build). Ignored in set-user-ID and
// set-group-ID programs.
#define XPMPIXBUF_MODULE_ENV "XPMFILTER_PIXBUF_MODULE"

// The loader opens the X11 build of the module (libxpmfilter-x11.so.1),
// which reads XPM files as GTK programs have always shown them, unless
// XPMFILTER_RULES=module asks for the module's own build. An override file
// (XPMFILTER_PIXBUF_MODULE) is taken for a build of the rules chosen so.

// Holds the lock that serializes every call into the module and the
// imaging kernel (both allow one call at a time per process) for as long
// as it lives, and gives access to the module, which it opens on first use.
class ModuleCall {
  public:
    ModuleCall();
    ModuleCall(const ModuleCall&) = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;

    // The opened module, or null with *error set when it cannot be opened
    // (the same error for every later call: the search is made once).
    const XpmModule* Module(std::string* error);
    // The rules of the module Module() opened: with the X11 rules a palette
    // entry tells transparency by its fourth byte, with the module's own
    // by the None color.
    XpmRules Rules() const;

  private:
    std::lock_guard<std::mutex> lock_;
};

#endif
