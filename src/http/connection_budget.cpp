#include "http/connection_budget.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "util/hai/hai.hpp"

namespace cbt::http {

namespace {
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
}

// The connections of one I/O thread that may be let go, of one kind, the eldest first.
struct ConnectionBudget::List {
  Entry* head = nullptr;
  Entry* tail = nullptr;
  std::atomic<std::size_t> size{0};
  std::atomic<std::size_t> claims{0};  // let-goes asked of this thread and not yet made
  std::atomic<std::int64_t> eldest_ns{kNone};

  // Whether one is listed that no claim has taken yet.
  bool unclaimed() const { return claims.load() < size.load(); }
  // Takes one to be let go; false when all are taken.
  bool claim() {
    std::size_t c = claims.load();
    while (c < size.load())
      if (claims.compare_exchange_weak(c, c + 1)) return true;
    return false;
  }
  void push(Entry* e) {
    e->prev_ = tail;
    e->next_ = nullptr;
    (tail ? tail->next_ : head) = e;
    tail = e;
    size.fetch_add(1);
    if (head == e) eldest_ns.store(e->listed_at_ns_);
  }
  void erase(Entry* e) {
    (e->prev_ ? e->prev_->next_ : head) = e->next_;
    (e->next_ ? e->next_->prev_ : tail) = e->prev_;
    e->prev_ = e->next_ = nullptr;
    size.fetch_sub(1);
    eldest_ns.store(head ? head->listed_at_ns_ : kNone);
  }
};

struct ConnectionBudget::Lane {
  Run run;
  List idle;
  List heads;
  List& of(Kind k) { return k == Kind::kIdle ? idle : heads; }
};

ConnectionBudget::ConnectionBudget(Settings settings, std::vector<Run> lanes) : settings_(settings) {
  for (auto& run : lanes) {
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->run = std::move(run);
  }
}

ConnectionBudget::~ConnectionBudget() = default;

void ConnectionBudget::make_room(std::function<void(bool)> done) {
  if (!try_room(done)) {
    ++refused_;
    done(false);
  }
  log_past_budget();
}

bool ConnectionBudget::let_one_go() { return try_room({}); }

// Picks the thread whose eldest idle connection (else arriving head) has been listed longest,
// claims it and asks that thread to let it go. There the eldest of the list goes, unless it is an
// idle one whose next request has come meanwhile: that one is taken off the list and the next is
// looked at. A thread that finds none left hands the choice back to the acceptor. (The callback
// travels by copy, never in a new shared object: at the open-file limit the sanitizers' check of
// a type seen for the first time finds no descriptor to make its check with.)
bool ConnectionBudget::try_room(const std::function<void(bool)>& done) {
  for (Kind kind : {Kind::kIdle, Kind::kHead}) {
    for (std::size_t tries = 0; tries < lanes_.size(); ++tries) {
      Lane* best = nullptr;
      std::int64_t eldest = kNone;
      for (auto& lane : lanes_) {
        const List& l = lane->of(kind);
        if (!l.unclaimed()) continue;
        const std::int64_t since = l.eldest_ns.load();
        if (!best || since < eldest) best = lane.get(), eldest = since;
      }
      if (!best) break;
      if (!best->of(kind).claim()) continue;
      best->run([this, best, kind, done] {
        List& list = best->of(kind);
        list.claims.fetch_sub(1);
        while (Entry* e = list.head) {
          const bool busy = kind == Kind::kIdle && e->bytes_waiting();
          e->list_in(Entry::Phase::kOut);  // a busy one reads its request next
          if (busy) continue;
          let_go_.fetch_add(1);
          e->let_go();
          if (on_let_go_) on_let_go_();
          if (done) done(true);
          return;
        }
        lanes_.front()->run([this, done] {
          if (try_room(done) || !done) return;
          ++refused_;
          log_past_budget();
          done(false);
        });
      });
      return true;
    }
  }
  return false;
}

// Once a second at most, while connections come past the budget: how many were let go to make
// room and how many new ones were told 503.
void ConnectionBudget::log_past_budget() {
  const auto now = Clock::now();
  if (now - last_log_ < std::chrono::seconds(1)) return;
  last_log_ = now;
  const std::string where = settings_.most > 0 ? "at the most the open-file limit leaves room for (" +
                                                     std::to_string(settings_.most) + ")"
                                               : "at the open-file limit";
  hai::Log(hai::Level::Warn, "client connections " + where + ": " + std::to_string(let_go_.exchange(0)) +
                                 " idle connections or slow heads let go, " + std::to_string(std::exchange(refused_, 0)) +
                                 " new ones answered 503");
}

// ---------------------------------------------------------------- entries

ConnectionBudget::Entry::Entry(ConnectionBudget& budget, std::size_t lane)
    : budget_(budget), lane_(*budget.lanes_.at(lane)) {}

ConnectionBudget::Entry::~Entry() { unlist(); }

void ConnectionBudget::Entry::unlist() {
  if (!listed_) return;
  listed_ = false;
  (phase_ == Phase::kIdle ? lane_.idle : lane_.heads).erase(this);
}

void ConnectionBudget::Entry::list_in(Phase phase) {
  unlist();
  phase_ = phase;
  if (phase != Phase::kIdle && phase != Phase::kHead) return;
  listed_ = true;
  listed_at_ns_ = Clock::now().time_since_epoch().count();
  (phase == Phase::kIdle ? lane_.idle : lane_.heads).push(this);
}

void ConnectionBudget::Entry::waiting(bool fresh) {
  since_ = Clock::now();
  list_in(fresh ? Phase::kFresh : Phase::kIdle);
  follow(since_);
}

void ConnectionBudget::Entry::reading() { list_in(Phase::kOut); }

void ConnectionBudget::Entry::head_arriving(Clock::time_point since) {
  if (phase_ == Phase::kHead) return;
  since_ = since;
  list_in(Phase::kHead);
  follow(Clock::now());
}

void ConnectionBudget::Entry::held() { list_in(Phase::kOut); }

void ConnectionBudget::Entry::wake() { follow(Clock::now()); }

// Moves the connection on by the times of its phase and sets its timer for the next step.
void ConnectionBudget::Entry::follow(Clock::time_point now) {
  const Settings& s = budget_.settings_;
  switch (phase_) {
    case Phase::kOut:
      return;
    case Phase::kFresh:
    case Phase::kIdle: {
      const auto closes = since_ + s.idle_timeout;
      if (now >= closes) {
        list_in(Phase::kOut);
        return let_go();
      }
      if (phase_ == Phase::kFresh) {
        const auto may_go = since_ + s.fresh_grace;
        if (now < may_go) return wake_at(std::min(closes, may_go));
        list_in(Phase::kIdle);
      }
      return wake_at(closes);
    }
    case Phase::kHead: {
      const auto bound = since_ + s.head_timeout;
      if (now < bound) return wake_at(bound);
      list_in(Phase::kOut);
      return head_too_slow();
    }
  }
}

}  // namespace cbt::http
