/*
 * Provides large memory blocks taken straight from mmap, which can be grown, trimmed and have
 * their pages dropped or faulted in ahead of use. The caller keeps each block's mapped length and
 * hands it back to grow, trim or free. A prefetch runs a helper thread that populates a block from
 * its end downwards while the caller populates from the front; the two meet through the relaxed
 * atomics front and back. It has to be stopped before its block is moved or freed.
 */
#include "large_memory.h"

#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The sum n + unit - 1 must not wrap, which is why callers refuse sizes above SIZE_MAX / 2.
size_t RoundUp(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

// The pages wholly inside [offset, offset + count) of a block: false when
// there is none.
bool WholePages(size_t offset, size_t count, size_t* first, size_t* length) {
    const size_t page = PageSize();
    // Start rounds up and end rounds down, so partly covered pages are left alone: with 4096-byte
    // pages, offset 100 and count 10000 give only 4096 to 8192.
    const size_t from = RoundUp(offset, page), to = (offset + count) / page * page;
    if (to <= from) return false;
    *first = from;
    *length = to - from;
    return true;
}

}  // namespace

void* LargeBlockAllocate(size_t size, size_t* mapped) {
    if (size == 0 || size > SIZE_MAX / 2) return nullptr;
    const size_t length = RoundUp(size, PageSize());
    // Mapped with room to spare, then trimmed to an aligned block, so that
    // the large pages cover the whole block.
    const size_t spare = length + kLargePageSize;
    void* raw = mmap(nullptr, spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = RoundUp(start, kLargePageSize);
    // The extra kLargePageSize ensures that length bytes still fit after the aligned address. If
    // start is already aligned, nothing is cut here and the whole extra goes from the tail.
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = aligned + length, spareEnd = start + spare;
    if (spareEnd > end) munmap(reinterpret_cast<void*>(end), spareEnd - end);
    *mapped = length;
    return reinterpret_cast<void*>(aligned);
}

// Never shrinks. On failure the old block stays mapped and *newMapped is untouched; on success the
// old address may no longer be valid.
void* LargeBlockGrow(void* block, size_t mapped, size_t size, size_t* newMapped) {
    if (size <= mapped) {
        *newMapped = mapped;
        return block;
    }
    if (size > SIZE_MAX / 2) return nullptr;
    const size_t length = RoundUp(size, PageSize());
    void* grown = mremap(block, mapped, length, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return nullptr;
    *newMapped = length;
    return grown;
}

void LargeBlockDiscard(void* block, size_t offset, size_t count) {
    size_t first, length;
    if (WholePages(offset, count, &first, &length))
        madvise(static_cast<char*>(block) + first, length, MADV_DONTNEED);
}

void LargeBlockPopulate(void* block, size_t offset, size_t count) {
#if defined(MADV_POPULATE_WRITE)
    size_t first, length;
    if (WholePages(offset, count, &first, &length))
        madvise(static_cast<char*>(block) + first, length, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)offset;
    (void)count;
#endif
}

namespace {

void* PrefetchFromTheEnd(void* data) {
    auto* p = static_cast<PagePrefetch*>(data);
    constexpr size_t kStep = 1 << 20;
    size_t end = p->length;
    while (!p->stop.load(std::memory_order_relaxed)) {
        const size_t front = p->front.load(std::memory_order_relaxed);
        if (end <= front) break;
        const size_t from = end - front > kStep ? end - kStep : front;
        // Published before the pages are populated, so that the caller stops short of this step. A
        // stale value only costs repeated work, since populating keeps the contents.
        p->back.store(from, std::memory_order_relaxed);
        LargeBlockPopulate(p->block, from, end - from);
        end = from;
    }
    return nullptr;
}

}  // namespace

void PagePrefetchStart(PagePrefetch* prefetch, void* block, size_t length) {
    prefetch->block = static_cast<char*>(block);
    prefetch->length = length;
    prefetch->front.store(0, std::memory_order_relaxed);
    prefetch->back.store(length, std::memory_order_relaxed);
    prefetch->stop.store(false, std::memory_order_relaxed);
    // The helper takes no signal: those for the process go to the
    // program's own threads, as without it.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked around the creation and
    // restored afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    prefetch->started =
        pthread_create(&prefetch->thread, nullptr, PrefetchFromTheEnd, prefetch) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void PagePrefetchAhead(PagePrefetch* prefetch, size_t upTo) {
    if (prefetch->block == nullptr) return;
    if (upTo > prefetch->length) upTo = prefetch->length;
    const size_t front = prefetch->front.load(std::memory_order_relaxed);
    if (upTo <= front) return;
    const size_t back = prefetch->back.load(std::memory_order_relaxed);
    const size_t to = upTo < back ? upTo : back;
    if (to > front) LargeBlockPopulate(prefetch->block, front, to - front);
    // May pass back: with front 0, back 4 and upTo 6, only 0 to 4 is populated here, and front 6
    // then ends the helper's loop.
    prefetch->front.store(upTo, std::memory_order_relaxed);
}

void PagePrefetchStop(PagePrefetch* prefetch) {
    if (prefetch->started) {
        prefetch->stop.store(true, std::memory_order_relaxed);
        // The helper checks stop only between steps, so this can wait for one step of up to 1 MiB.
        pthread_join(prefetch->thread, nullptr);
        prefetch->started = false;
    }
    prefetch->block = nullptr;
}

// MREMAP_FIXED replaces whatever was mapped at the target; both addresses must be page-aligned and
// the ranges must not overlap.
bool LargeBlockMovePages(void* from, size_t length, void* to) {
    return mremap(from, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
}

// The offset must be a multiple of the page size, and becomes the block's mapped length.
void LargeBlockTrim(void* block, size_t offset, size_t mapped) {
    if (offset < mapped) munmap(static_cast<char*>(block) + offset, mapped - offset);
}

size_t LargeBlockPageSize() {
    return PageSize();
}

void LargeBlockFree(void* block, size_t mapped) {
    if (block != nullptr) munmap(block, mapped);
}
