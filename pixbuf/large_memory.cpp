#include "large_memory.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t RoundUp(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

// The pages wholly inside [offset, offset + count) of a block: false when
// there is none.
bool WholePages(size_t offset, size_t count, size_t* first, size_t* length) {
    const size_t page = PageSize();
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
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = aligned + length, spareEnd = start + spare;
    if (spareEnd > end) munmap(reinterpret_cast<void*>(end), spareEnd - end);
    *mapped = length;
    return reinterpret_cast<void*>(aligned);
}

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

void LargeBlockFree(void* block, size_t mapped) {
    if (block != nullptr) munmap(block, mapped);
}
