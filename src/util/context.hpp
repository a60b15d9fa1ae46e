#pragma once
// The request context handed from handlers to services: its deadline, the request id and the
// values that guards stored ("x-user", "x-peserta", "allowed").
#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace cbt {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  // A context without deadline (start-up steps, detached tasks).
  static Context background() { return {}; }

  // A copy whose deadline is at most `timeout` from now.
  Context with_timeout(std::chrono::milliseconds timeout) const {
    Context c = *this;
    auto d = Clock::now() + timeout;
    if (!c.deadline_ || d < *c.deadline_) c.deadline_ = d;
    return c;
  }
  Context without_deadline() const {
    Context c = *this;
    c.deadline_.reset();
    return c;
  }

  // A copy whose deadline is at most `deadline`.
  Context with_deadline(Clock::time_point deadline) const {
    Context c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
  }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  // Passed once less than a whole millisecond is left. Every budget handed on downstream (a
  // statement timeout, a transfer's) counts whole milliseconds, and none can be given less than
  // one, so this one rule answers for every step: what is refused here is never sent, and what is
  // sent has a millisecond at least.
  bool expired() const { return deadline_ && left_of(Clock::now()).count() <= 0; }
  // Whole milliseconds left before the deadline (rounded down); nullopt when there is none; zero
  // once passed.
  std::optional<std::chrono::milliseconds> remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = left_of(Clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
  }

  // The trace identifier the loggers use ("requestid"); empty when none.
  const std::string& request_id() const { return request_id_; }
  void set_request_id(std::string id) { request_id_ = std::move(id); }

  // Who sent the bytes a request carries, as the guards resolved it: "user:<id>" for an
  // administrator, "peserta:<id>" for a participant, empty before or without a sign-in. The parse
  // workers key on it: one sender's upload never shares a worker with another sender's.
  const std::string& sender() const { return sender_; }
  void set_sender(std::string sender) { sender_ = std::move(sender); }

  // Values are shared between copies and copied only when one of them changes: contexts are
  // copied per handler and per statement, and the administrator's value carries a permission map.
  void set_value(const std::string& key, std::any v) {
    auto next = values_ ? std::make_shared<Values>(*values_) : std::make_shared<Values>();
    (*next)[key] = std::move(v);
    values_ = std::move(next);
  }
  const std::any* value(const std::string& key) const {
    if (!values_) return nullptr;
    auto it = values_->find(key);
    return it == values_->end() ? nullptr : &it->second;
  }
  template <class T>
  const T* value_as(const std::string& key) const {
    auto* v = value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  std::chrono::milliseconds left_of(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now);
  }
  std::optional<Clock::time_point> deadline_;
  std::string request_id_;
  std::string sender_;
  using Values = std::map<std::string, std::any>;
  std::shared_ptr<const Values> values_;
};

}  // namespace cbt
