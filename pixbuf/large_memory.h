// Large blocks of memory straight from the system, for a big pixbuf's
// pixels and for data collected in the process: grown without a copy (the
// pages move), their pages asked for in advance in one call, and given back
// to the system as soon as they are freed (or a part is no longer needed)
// rather than kept by the allocator. Aligned to 2 MiB, so that a system
// that gives large pages to every large mapping can give them here.
//
// (The blocks are not marked for large pages: under a hypervisor that takes
// back the guest's free large pages, fresh ones cost several times more
// than small ones, and the load's time would depend on luck.)
#ifndef XPMFILTER_PIXBUF_LARGE_MEMORY_H
#define XPMFILTER_PIXBUF_LARGE_MEMORY_H

#include <stddef.h>

// Blocks from this size on are worth the mapping; smaller ones come from
// the allocator as usual.
constexpr size_t kLargeBlockMin = 4u << 20;
// The large pages that blocks are aligned to.
constexpr size_t kLargePageSize = 2u << 20;

// A mapped block of at least `size` bytes (contents zero, pages fetched on
// first use), aligned to 2 MiB; null when the system refuses it. *mapped is
// the length to give LargeBlockFree.
void* LargeBlockAllocate(size_t size, size_t* mapped);

// A block grown to at least `size` bytes, its contents kept (the pages
// move; nothing is copied); null when the system refuses, the old block
// then unchanged.
void* LargeBlockGrow(void* block, size_t mapped, size_t size, size_t* newMapped);

// Gives the pages wholly inside [offset, offset + count) back to the
// system; they read as zero afterwards.
void LargeBlockDiscard(void* block, size_t offset, size_t count);

// Asks for the pages wholly inside [offset, offset + count) at once, before
// they are written: one call costs less than a fault for each page. Does
// nothing where the system cannot.
void LargeBlockPopulate(void* block, size_t offset, size_t count);

void LargeBlockFree(void* block, size_t mapped);

#endif
