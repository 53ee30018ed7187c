#include "bridge/threads/fences.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

// A kernel (or a tool such as valgrind) without the expedited private
// command leaves the full fences in place.
bool RegisterExpedited() {
  const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

namespace tb_fences {
bool expedited = RegisterExpedited();
}  // namespace tb_fences

void TbHeavyFence() {
  if (tb_fences::expedited && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
