#pragma once
// Process listing by /proc parent links.

#include <sys/types.h>

#include <vector>

namespace korvel {

/// Every descendant of `root` (children, their children, to any depth), parents before children.
/// Throws OSError when /proc cannot be read.
std::vector<pid_t> descendant_pids(pid_t root);

/// The parent of `pid` from /proc/<pid>/stat, or -1 when it is gone.
pid_t parent_pid_of(pid_t pid);

}  // namespace korvel
