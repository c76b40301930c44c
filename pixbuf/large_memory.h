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

#include <pthread.h>
#include <stddef.h>

#include <atomic>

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

// A block's pages asked for from both ends at once: the caller's thread
// asks for them ahead of its writes from the start (PagePrefetchAhead), a
// helper thread from the end backwards, until they meet, so that the
// system fills the pages of a large pixbuf on two processors while the
// image is decoded. Only a matter of speed: a page asked for by neither is
// fetched by its first write. Trivially destructible (it may live in frames
// that the module's fault guard jumps over); stop it before the block goes.
struct PagePrefetch {
    char* block;
    size_t length;
    std::atomic<size_t> front;  // the caller has asked for [0, front)
    std::atomic<size_t> back;   // the helper has asked for [back, length)
    std::atomic<bool> stop;
    pthread_t thread;
    bool started;
};

// Starts the helper on [block, block + length); without one (the system
// refuses a thread) the caller asks for every page itself.
void PagePrefetchStart(PagePrefetch* prefetch, void* block, size_t length);
// Asks for the pages of [0, upTo) that neither thread has asked for yet.
void PagePrefetchAhead(PagePrefetch* prefetch, size_t upTo);
// Stops and joins the helper.
void PagePrefetchStop(PagePrefetch* prefetch);

// Moves the pages of [from, from + length) to `to` (all page-aligned),
// replacing what was mapped there; [from, from + length) is then unmapped.
// Nothing is copied. false when the system refuses (nothing moved).
bool LargeBlockMovePages(void* from, size_t length, void* to);

// Gives [block + offset, block + mapped) back to the system (offset
// page-aligned).
void LargeBlockTrim(void* block, size_t offset, size_t mapped);

// The system's page size.
size_t LargeBlockPageSize();

void LargeBlockFree(void* block, size_t mapped);

#endif
