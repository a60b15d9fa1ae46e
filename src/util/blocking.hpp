#pragma once
// A stretch of a request's work that waits without using a CPU for long (a parse worker's answer,
// a bounded executor's result). Declared so that the thread pool it runs on can keep its other
// threads serving requests that need no such wait: the pool may start a spare thread for as long
// as one of its threads is inside a BlockingScope.
//
//   { util::BlockingScope waiting; result = future.get(); }
namespace cbt::util {

class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  void* pool_ = nullptr;  // the pool of the thread that entered, if any
};

}  // namespace cbt::util
