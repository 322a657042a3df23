// A child process that ends with its parent: a parent killed outright (SIGKILL, a crash) runs
// no clean-up, and a child left running would hold its port, or the caller's pipes, for good.
// The POSIX side of child_process.h (on Windows a job object does it).
#pragma once

namespace cli {

// Called in a forked child before exec: asks for SIGTERM when the parent ends (Linux; it is
// kept across exec), then sees whether `parent` ended before the request was made. False when
// it did: the child should end at once. Only async-signal-safe calls are made.
bool end_with_parent(long parent);

}  // namespace cli
