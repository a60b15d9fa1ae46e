#pragma once
// A parse worker reads bytes that anyone may have shaped to take it over, so before it reads its
// first job it gives up what the server could do: credentials of its own when the server runs as
// root, no new privileges, not dumpable (no process of its uid reads its memory), the folders the
// readers need from disk only, read-only, where the kernel offers Landlock, and a system-call
// allowlist that opens nothing for writing, makes no socket, signals, traces or starts no other
// process and changes no credential.
#include <string>
#include <sys/types.h>

namespace cbt::reader::pool::detail {

struct Confinement {
  // The uid and gid a worker started as root takes (-1: none given, the worker stays as it is
  // unless it is root, which it then refuses to stay).
  long uid = -1;
  long gid = -1;
  bool landlock = true;  // false: as where the kernel offers none
  // Whether the worker was started in a PID namespace of its own (the pool's clone): it then makes
  // its own user, mount, network and IPC namespaces, once the server's byte on its standard input
  // says its first user namespace is mapped, and its root becomes an empty one that shows only the
  // readers' folders, read-only.
  bool namespaces = false;
};

// What the confinement holds; for the worker's first log line and the tests.
struct Confined {
  int landlock_abi = 0;  // 0: the kernel offers none, every open is refused by the filter instead
  bool dropped = false;  // credentials changed from root's
  bool namespaces = false;  // in namespaces of its own
  bool empty_root = false;  // and its root emptied (not where the mounts were refused)
};

// The worker's pid as the server sees it (its own first process of a PID namespace is 1 inside),
// read once before its root is emptied: for the probes, which tests look up in /proc.
long ServerSeenPid();

// Confines the calling process for good; every thread started later inherits it. Throws
// std::runtime_error when a step that must hold could not be taken (the worker then ends before
// it reads).
Confined Confine(const Confinement& c);

// The environment variables the pool hands a worker its uid and gid in.
inline constexpr const char* kUidVar = "CBT_PARSE_UID";
inline constexpr const char* kGidVar = "CBT_PARSE_GID";
inline constexpr const char* kNoLandlockVar = "CBT_PARSE_NO_LANDLOCK";
inline constexpr const char* kNamespacesVar = "CBT_PARSE_NAMESPACES";

}  // namespace cbt::reader::pool::detail
