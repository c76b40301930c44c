// The characters of the pixel keys a save writes: the printable ones except
// '"' and '\' (which end or escape a C string) and '?' (which starts a
// trigraph in strict ISO C), the module's own 64 first. The module's own
// rules key with those 64 (index n is one character, n < 64, or the
// characters at n / 64 and n % 64); the X11 rules with all 92.
#ifndef XPMFILTER_WRITER_KEY_ALPHABET_H
#define XPMFILTER_WRITER_KEY_ALPHABET_H

#include <stdint.h>

#include "filter/rules.h"

constexpr char kKeyAlphabet[] =
    ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$%&'()*+,-/:;<=>@[]^_`{|}~ ";
static_assert(sizeof kKeyAlphabet - 1 == 92, "the key alphabet has 92 characters");
constexpr uint32_t kKeyAlphabetSize = kX11Rules ? 92 : 64;

#endif
