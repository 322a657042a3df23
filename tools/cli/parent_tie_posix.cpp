#include "parent_tie.h"

#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace cli {

bool end_with_parent(long parent) {
#if defined(__linux__)
    // SIGTERM, not SIGKILL: a child update then stops as at Ctrl-C, the simulator writes its files
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // a parent that died before the request left us to another process: no signal will come
    return static_cast<long>(getppid()) == parent;
}

}  // namespace cli
