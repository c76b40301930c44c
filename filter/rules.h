// The rules a build of the module reads and writes by: the module's own, or
// the X11 rules (the build made with XPMFILTER_X11_RULES=1).
#ifndef XPMFILTER_FILTER_RULES_H
#define XPMFILTER_FILTER_RULES_H

#if XPMFILTER_X11_RULES
constexpr bool kX11Rules = true;
#else
constexpr bool kX11Rules = false;
#endif

#endif
