#pragma once
// Orphans of this process's children. As a child subreaper, this process inherits the
// descendants of a child that dies (instead of init), so that they stay in reach and can be
// ended with the rest of that child's tree; their exits are collected here. The children that a
// ChildProcess owns are never collected here: their owner reads their exit status itself.
// Owns: the table of owned children and the sweeper thread. Threads: any thread that starts or
// reaps a child; the sweeper. Locks: the table's mutex, held across a start (so that a child
// is in the table before anyone may find it exited) and across one sweep; nothing is taken under it.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "libcommon/process_tree.hpp"

namespace korvel {

/// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER) and starts, once, a thread
/// that collects the exits of orphans re-parented here (about once a second). Call it early at
/// start, before any child is started. Throws OSError when the kernel refuses.
void become_child_subreaper();

/// Whether this process is a child subreaper.
bool is_child_subreaper();

/// Collects every exited child of this process that no ChildProcess owns; returns how many.
/// Never waits.
std::size_t reap_orphans();

/// The tree to end with an owned child `leader` that leads a session of its own: its
/// session_tree, and every stray this process adopted (a child of ours that no ChildProcess
/// owns and that is in no session led by a living owned child) with the stray's descendants.
/// A descendant that left its worker's session (setsid) and whose parents died is re-parented
/// here with nothing left to tell which worker it came from; no living child of ours claims it,
/// so it goes with the first dead one's tree. Only a child subreaper has strays, and a child in
/// this process's own session is never one (it was started here, not adopted). Throws OSError
/// when /proc cannot be read.
std::vector<ProcStat> tree_to_end(pid_t leader);

namespace owned_children {
/// Held across the start of a child and its entry into the table.
std::unique_lock<std::mutex> lock();
/// Enters `pid` (the caller holds `lock`).
void add_locked(pid_t pid);
/// Removes one entry of `pid` once its owner has reaped it.
void remove(pid_t pid);
}  // namespace owned_children

}  // namespace korvel
