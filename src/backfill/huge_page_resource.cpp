#include "backfill/huge_page_resource.hpp"

#include <sys/mman.h>

#include <new>

namespace ds::backfill {

void* HugePageResource::do_allocate(std::size_t bytes, std::size_t /*alignment: pages are enough*/) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without huge pages it simply has no effect
  return p;
}

void HugePageResource::do_deallocate(void* p, std::size_t bytes, std::size_t) { ::munmap(p, bytes); }

}  // namespace ds::backfill
