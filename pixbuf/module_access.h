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

  private:
    std::lock_guard<std::mutex> lock_;
};

#endif
