#include "app/startup.hpp"

#ifdef QZNN_JEMALLOC_CONF
// jemalloc reads this before MALLOC_CONF, so an operator's MALLOC_CONF still wins key by key.
// Without a background thread an arena returns its dirty pages only when its own threads allocate
// again, so after a crowd leaves the quiet arenas kept their peak resident; the thread purges them
// on the decay clock, and a shorter dirty decay gives freed pages back within seconds
// (docs/OPERATIONS.md, "Memory: the allocator's settings").
extern "C" {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,readability-identifier-naming)
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
    return qznn::app::Run(argc, argv);
}
