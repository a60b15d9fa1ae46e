#pragma once
// How services start their detached tasks (the trash log writes after an update or a delete).
#include <functional>
#include <thread>
#include <utility>

namespace cbt::service {

// Runs a task off the request path; it must not throw. Tests pass one that collects the tasks.
using TaskRunner = std::function<void(std::function<void()>)>;

// The default: the task runs on a detached thread of its own.
inline TaskRunner DetachedTaskRunner() {
  return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

}  // namespace cbt::service
