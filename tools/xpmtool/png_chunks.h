// xpmtool: the chunk structure of a PNG file, checked before a decoder that
// does not check it itself reads the image.
#ifndef XPMTOOL_PNG_CHUNKS_H
#define XPMTOOL_PNG_CHUNKS_H

#include <stdint.h>
#include <stdio.h>

#include <string>

// The CRC-32 of PNG chunks (and zlib), continued from `crc` (0 to start).
uint32_t PngCrc32(uint32_t crc, const uint8_t* data, size_t size);

// Reads `file` from its start as a PNG decoder does: after the signature,
// whole chunks up to the end of the image data (its last IDAT chunk; what
// follows is not read), each critical chunk (IHDR, PLTE, IDAT, ...) with its
// right CRC. A damaged ancillary chunk is let through, as libpng skips it.
// Leaves the file at its start. false with *error set ("IDAT: CRC error",
// "the file ends inside its IDAT chunk") when the structure is broken.
bool CheckPngChunks(FILE* file, std::string* error);

#endif
