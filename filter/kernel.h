// The module's view of the imaging kernel: the nine functions it imports and
// their constants, declared once in the public kernel interface header. The
// module calls no other kernel function; on 32-bit Windows it links only the
// ordinal import library made from imgkernel-imports.def, which holds
// exactly these nine.
#ifndef XPMFILTER_FILTER_KERNEL_H
#define XPMFILTER_FILTER_KERNEL_H

#include "xpmfilter/kernel_interface.h"

#endif
