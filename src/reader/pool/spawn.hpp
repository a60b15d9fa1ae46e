#pragma once
// Starting a parse worker in namespaces of its own. posix_spawn cannot make a namespace, so the
// pool clones the worker itself where the kernel lets it (CLONE_VM | CLONE_VFORK, as posix_spawn
// does: the server's memory is not copied, and the child runs only system calls until it
// executes the worker): in a PID namespace of its own, where it is the only process, and, when
// the server is not root, in the user namespace that lets an unprivileged process make one. The
// worker makes its user, mount, network and IPC namespaces itself (confine.hpp).
#include <signal.h>
#include <sys/types.h>

namespace cbt::reader::pool::detail {

// The signals a worker starts with at their default action whatever the server does with them.
void WorkerDefaultSignals(sigset_t& set);

// Starts `path` as posix_spawn would (`io` its standard input and output, `err` its standard
// error, no other descriptor, every signal unblocked, the server's handlers gone) in the
// namespaces above; 0 and the pid, or the errno of the step that failed.
int SpawnInNamespaces(const char* path, char* const* argv, char* const* envp, int io, int err, pid_t& pid);

// Maps the user namespace of a worker just started by SpawnInNamespaces: the server's own uid and
// gid as themselves (a server that is not root may map nothing else); nothing to do for root's,
// which starts in the server's user namespace. 0, or the errno of the write that failed.
int MapWorkerIds(pid_t pid);

}  // namespace cbt::reader::pool::detail
