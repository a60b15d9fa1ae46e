#pragma once
// The lying build of the server (cbt-server-lying), for the tests of what the server believes of
// its parse workers: the same server, whose workers, when CBT_TEST_LIE names a lie, answer as a
// worker taken over by a hostile file would. The server half is untouched: only the worker lies.
//
// A lie is installed in the worker after its readers are registered and before it is confined:
// it may register a reader again under a server job's kind (a judge that calls every text "as
// sent"), or set a seam of the worker's own. CBT_TEST_LIE holds one name or several, split by
// ','; an unknown name ends the worker, so that a test never passes on a lie that was not told.
#include <functional>
#include <string>

namespace cbt::lies {

using Install = std::function<void()>;

// Registers a lie by name; used by the static objects of the files in tests/lies/.
struct Lie {
  Lie(std::string name, Install install);
};

// In the worker: installs the lies CBT_TEST_LIE names.
void InstallFromEnvironment();

// The variable the pool keeps in a worker's environment for this build.
inline constexpr const char* kVariable = "CBT_TEST_LIE";

}  // namespace cbt::lies
