/*
 * Connects the open sockets of participants and administrators and passes live events between
 * them. Socket handlers put registrations, removals and events into bounded queues; one thread
 * takes them out, updates two registries and broadcasts to administrators. Announcements and the
 * ending of sessions skip the queues and work on the registries from the caller's thread, so the
 * registries have locks of their own. HubSocketConnection must be called for the queued work to
 * begin, and the destructor stops and joins that thread.
 */
#include "service/hub_service.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "domain/cache.hpp"
#include "repository/sessions.hpp"
#include "util/hai/hai.hpp"
#include "util/json.hpp"

namespace cbt::service {

// One socket as the hub sees it. The caller, queue items and registries share ownership, so a
// client removed from a registry stays valid for whoever still holds it.
class HubService::Client {
 public:
  Client(std::shared_ptr<http::WsConnection> c, bool range) : conn(std::move(c)), is_range(range) {}

  const std::shared_ptr<http::WsConnection> conn;
  const bool is_range;  // a participant socket
  // Set once, under send_mu, when the client is closed; read without the lock elsewhere.
  std::atomic<bool> closed{false};
  // Makes checking for closure and pushing a frame one step: once close_send returns, send pushes
  // nothing more to this client.
  std::mutex send_mu;
};

namespace {

using Clock = std::chrono::steady_clock;
using ClientRef = HubService::ClientRef;
using Frame = std::shared_ptr<const std::string>;

struct RangerRegistration {
  ClientRef client;
  dto::DeviceData data;
  // The participant's session generation as known when the socket was accepted; without a value
  // the generation check is skipped.
  std::optional<std::uint64_t> seen;
};
struct EvilRegistration {
  ClientRef client;
  dto::UserData user;
  // Carries the account and role generations and the token hash; without a value the check is
  // skipped and the hash is stored empty.
  std::optional<HubService::EvilSeen> seen;
};
struct RangerRemoval {
  ClientRef client;
};
struct EvilRemoval {
  ClientRef client;
};
struct FocusReport {
  std::map<std::string, dto::FocusPesertaData> entries;
};
struct BlockItem {
  // Index 0 is the participant id, index 1 the text sent to that participant.
  std::vector<std::string> payload;
};
struct ProgressItem {
  dto::ProgressExam progress;
};

// The seven queues, in one array indexed by the item's alternative.
using Item = std::variant<RangerRegistration, RangerRemoval, FocusReport, BlockItem, EvilRegistration, EvilRemoval,
                          ProgressItem>;
// Follows the variant, so a new alternative gets its queue without a change here, but its capacity
// stays zero until the constructor sets it.
constexpr std::size_t kQueues = std::variant_size_v<Item>;

// Finds a type's position in the variant at compile time: RangerRegistration gives 0, BlockItem
// gives 3. The pointer serves only to deduce the types and is never dereferenced. A type that is
// not an alternative gives the number of alternatives, one past the last index.
template <class T, class... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
  constexpr bool same[] = {std::is_same_v<T, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (same[i]) return i;
  return sizeof...(Ts);
}
template <class T>
constexpr std::size_t queue_of() {
  return index_in<T>(static_cast<const Item*>(nullptr));
}

// The message is encoded once and shared, so a broadcast to fifty sockets hands out fifty
// references to one text.
template <class T>
Frame encode(const char* event, const T& data) {
  dto::SocketData<T> msg{event, data};
  json::Writer w;
  json::write(w, msg);
  return std::make_shared<const std::string>(w.take());
}

void close_conn(const ClientRef& c) {
  if (c && c->conn) c->conn->close();
}

}  // namespace

// Holds the state shared by the loop and the callers. A registry lock may be held while a client's
// send_mu is taken, so send_mu must never be held while asking for a registry lock. The queue lock
// is not held together with any of them.
struct HubService::Impl {
  std::shared_ptr<domain::CacheRepository> cache;
  Options opts;

  // The queues share one lock: the loop waits for any of them at once.
  std::mutex qmu;
  // The loop waits on has_item, and callers facing a full queue wait on has_room.
  std::condition_variable has_item;
  std::condition_variable has_room;
  std::array<std::deque<Item>, kQueues> queues;
  std::array<std::size_t, kQueues> capacity{};
  std::size_t queued = 0;  // items in all queues
  std::size_t in_hand = 0;  // items taken by the loop and not yet handled
  bool stopping = false;

  // Participant registry: client -> device data, participant id -> client. Each entry keeps its
  // device data encoded as well: the proctors' status list of every socket is then one copy of
  // texts under the lock, not thousands of records copied and encoded for each proctor.
  struct RangerEntry {
    ClientRef client;
    dto::DeviceData data;
    std::string json;
  };
  mutable std::shared_mutex ranger_mu;
  // The raw pointer serves as the key, and the entry's own reference keeps it valid. Both
  // participant maps change together under ranger_mu: an id in ranger_rev leads to a client that
  // is present in ranger.
  std::unordered_map<Client*, RangerEntry> ranger;
  std::unordered_map<std::string, ClientRef> ranger_rev;
  // Administrator registry: client -> entry, account id -> its clients (one per open page).
  struct EvilEntry {
    ClientRef client;
    dto::UserData user;
    std::string token_hash;
  };
  mutable std::shared_mutex evil_mu;
  std::unordered_map<Client*, EvilEntry> evil;
  // Holds bare pointers that live only as long as the matching entry in evil, so both must be
  // erased under the same lock.
  std::unordered_multimap<std::string, Client*> evil_by_user;

  std::thread loop;
  std::once_flag started;

  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> dropped{0};

  // Kinds that share a setting do not share room: a ranger_queue of 100 allows 100 registrations,
  // 100 removals and 100 focus reports at the same time.
  Impl(std::shared_ptr<domain::CacheRepository> c, Options o) : cache(std::move(c)), opts(o) {
    capacity[queue_of<RangerRegistration>()] = opts.ranger_queue;
    capacity[queue_of<RangerRemoval>()] = opts.ranger_queue;
    capacity[queue_of<FocusReport>()] = opts.ranger_queue;
    capacity[queue_of<BlockItem>()] = opts.event_queue;
    capacity[queue_of<ProgressItem>()] = opts.event_queue;
    capacity[queue_of<EvilRegistration>()] = opts.evil_queue;
    capacity[queue_of<EvilRemoval>()] = opts.evil_queue;
  }

  // ------------------------------------------------------------ queues

  // Puts the item in at once when its queue has room, else waits for room up to the configured
  // time; true when queued.
  bool enqueue(Item item) {
    // Read before the item is moved into its queue.
    std::size_t q = item.index();
    {
      std::unique_lock lk(qmu);
      // Stopping counts as room so that waiting callers wake at once during shutdown; the check
      // after the wait then turns them away.
      auto room = [&] { return stopping || queues[q].size() < capacity[q]; };
      if (!room() && !has_room.wait_for(lk, opts.enqueue_wait, room)) return false;
      if (stopping) return false;
      queues[q].push_back(std::move(item));
      ++queued;
    }
    has_item.notify_one();
    return true;
  }

  // The loop: takes the oldest item of a non-empty queue chosen at random, so that no queue has
  // priority and each is served in its own order. Up to a batch of items is taken per wake-up.
  void run() {
    std::mt19937 rng(std::random_device{}());
    std::vector<Item> batch;
    batch.reserve(64);
    while (true) {
      {
        std::unique_lock lk(qmu);
        has_item.wait(lk, [&] { return stopping || queued > 0; });
        // Items still queued at shutdown are not handled, but a batch already taken is finished
        // before this check comes round again.
        if (stopping) return;
        bool freed = false;
        while (queued > 0 && batch.size() < 64) {
          std::array<std::size_t, kQueues> ready{};
          std::size_t n = 0;
          for (std::size_t i = 0; i < kQueues; ++i)
            if (!queues[i].empty()) ready[n++] = i;
          // The draw is over non-empty queues, not over items: with queues 0 and 3 filled, each
          // has an even chance even if one holds a single item and the other hundreds.
          std::size_t q = ready[n == 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)];
          // Callers wait only on a full queue, so they need waking only when one stops being full.
          if (queues[q].size() == capacity[q]) freed = true;
          batch.push_back(std::move(queues[q].front()));
          queues[q].pop_front();
          --queued;
        }
        // Set under the same lock that lowers queued, so an item moving from queue to batch does
        // not vanish from the pending count.
        in_hand = batch.size();
        if (freed) has_room.notify_all();
      }
      // The work runs without the queue lock, so callers can go on queuing. An item that throws
      // does not stop the ones after it and still counts as handled.
      for (auto& item : batch) {
        try {
          std::visit([this](auto& it) { handle(it); }, item);
        } catch (const std::exception& e) {
          hai::Log(hai::Level::Error, std::string("hub event failed: ") + e.what());
        } catch (...) {
        }
        handled.fetch_add(1, std::memory_order_relaxed);
      }
      batch.clear();
      {
        std::lock_guard lk(qmu);
        in_hand = 0;
      }
    }
  }

  // ------------------------------------------------------------ sending

  // Offers the frame to the client's send queue without waiting.
  bool send(const ClientRef& c, const Frame& frame) {
    // Returns true when the socket's queue took the frame, which does not mean that it has been
    // delivered. Both refusals count as dropped.
    std::lock_guard lk(c->send_mu);
    if (c->closed.load() || c->conn->is_closed()) {
      hai::Log(hai::Level::Info, "client is closed, not sending message");
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // A full queue is logged by the socket ("[SEND-CHANNEL] drop message: client too slow").
    if (!c->conn->push(frame)) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    sent.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // The shared lock keeps entries in place during the walk; since send does not wait for a slow
  // socket, one such administrator does not hold up the others.
  void broadcast_evil(const Frame& frame) {
    std::shared_lock lk(evil_mu);
    for (const auto& [_, entry] : evil) send(entry.client, frame);
  }

  // ------------------------------------------------------------ closing

  static void close_send(const ClientRef& c) {
    if (!c) return;
    std::lock_guard lk(c->send_mu);
    c->closed.store(true);
  }

  // Closes the connection and also marks the client, so that a registration still waiting in a
  // queue can see that it came too late.
  static void close_client(const ClientRef& c) {
    close_conn(c);
    close_send(c);
  }

  // ------------------------------------------------------------ the loop's work

  void handle(RangerRegistration& r) {
    const ClientRef& c = r.client;
    // Queues are drawn at random, so a removal can be handled before the registration of the same
    // socket. The removal then finds nothing, and this check keeps the closed socket from being
    // registered afterwards.
    if (c->closed.load()) return close_conn(c);
    r.data.IsActive = true;
    r.data.IsFocus = true;
    ClientRef old;
    // Encoded before the lock is taken, to keep the time under it short.
    std::string encoded = json::to_json(r.data);
    {
      std::unique_lock lk(ranger_mu);
      // Checked under the registry lock that an ending takes after its move: either the ending
      // finds the socket registered, or the socket sees the move here.
      if (c->closed.load() || (r.seen && sessions::Generation(r.data.PesertaId) != *r.seen)) {
        // Released first, so that closing the socket does not hold up others who need the
        // registry.
        lk.unlock();
        return close_client(c);
      }
      // One socket for each participant: when P is connected on A and registers on B, A leaves the
      // registry, P leads to B, and A is closed after the lock is released.
      auto it = ranger_rev.find(r.data.PesertaId);
      if (it != ranger_rev.end() && it->second != c) {
        // Keeps the old client alive past the erase, which destroys the registry's reference.
        old = it->second;
        ranger.erase(old.get());
      }
      ranger[c.get()] = {c, r.data, std::move(encoded)};
      ranger_rev[r.data.PesertaId] = c;
    }
    // The displaced socket's later removal finds nothing, so administrators see no "ch-dt" for it.
    if (old) close_client(old);
    hai::Log(hai::Level::Info, "peserta connected", {{"pesertaId", r.data.PesertaId}});
    broadcast_evil(encode(dto::kEventConnection, r.data));
  }

  void handle(EvilRegistration& r) {
    const ClientRef& c = r.client;
    if (c->closed.load()) return close_conn(c);
    {
      std::unique_lock lk(evil_mu);
      // A change of either the account's or the role's generation since the socket was accepted
      // refuses the registration.
      const bool moved = r.seen && (sessions::Generation(r.user.Id, sessions::Kind::User) != r.seen->user ||
                                    sessions::Generation(r.user.Role, sessions::Kind::Role) != r.seen->role);
      if (c->closed.load() || moved) {
        lk.unlock();
        return close_client(c);
      }
      evil[c.get()] = {c, r.user, r.seen ? r.seen->token_hash : std::string()};
      // Unlike participants, an account may hold several sockets, so no earlier one is displaced.
      evil_by_user.emplace(r.user.Id, c.get());
    }
    hai::Log(hai::Level::Info, "admin connected", {{"userId", r.user.Id}});
  }

  void handle(RangerRemoval& r) { remove_ranger(r.client); }
  void handle(EvilRemoval& r) { remove_evil(r.client); }

  // Takes the locks itself, because it runs both on the loop and directly from DisconnectRanger
  // when the queue refuses the removal. A client that was displaced or ended earlier is not found,
  // and nothing is announced for it.
  void remove_ranger(const ClientRef& c) {
    dto::DeviceData data;
    {
      std::unique_lock lk(ranger_mu);
      auto it = ranger.find(c.get());
      if (it == ranger.end()) return;
      data = std::move(it->second.data);
      ranger.erase(it);
      auto rev = ranger_rev.find(data.PesertaId);
      // The participant's id is released only while it still leads to this client.
      if (rev != ranger_rev.end() && rev->second == c) ranger_rev.erase(rev);
    }
    hai::Log(hai::Level::Info, "peserta disconnected", {{"pesertaId", data.PesertaId}});
    data.IsActive = false;
    data.IsFocus = false;
    broadcast_evil(encode(dto::kEventConnection, data));
  }

  // Under evil_mu: takes the client out of both maps; false when it was not registered.
  bool unregister_evil(Client* c) {
    auto it = evil.find(c);
    if (it == evil.end()) return false;
    // An account can have several entries, so the one for this client is searched for. This comes
    // before the erase from evil, since the account id is read from that entry.
    auto [b, e] = evil_by_user.equal_range(it->second.user.Id);
    for (auto u = b; u != e; ++u)
      if (u->second == c) {
        evil_by_user.erase(u);
        break;
      }
    evil.erase(it);
    return true;
  }

  void remove_evil(const ClientRef& c) {
    {
      std::unique_lock lk(evil_mu);
      if (!unregister_evil(c.get())) return;
    }
    hai::Log(hai::Level::Info, "admin disconnected");
  }

  // ------------------------------------------------------------ endings

  // Participant sockets of the ending (every one for an empty id), out of the registry.
  std::vector<std::pair<ClientRef, dto::DeviceData>> take_rangers(const std::string& id) {
    std::vector<std::pair<ClientRef, dto::DeviceData>> out;
    std::unique_lock lk(ranger_mu);
    auto take = [&](const ClientRef& c) {
      auto it = ranger.find(c.get());
      if (it == ranger.end()) return;
      out.emplace_back(c, std::move(it->second.data));
      ranger.erase(it);
    };
    if (id.empty()) {
      for (auto& [_, entry] : ranger) out.emplace_back(entry.client, std::move(entry.data));
      ranger_rev.clear();
      ranger.clear();
    } else if (auto it = ranger_rev.find(id); it != ranger_rev.end()) {
      // Copied because the next line destroys the map's own reference.
      ClientRef c = it->second;
      ranger_rev.erase(it);
      take(c);
    }
    return out;
  }

  // Ends the sessions from the caller's thread. The sockets leave the registry first, so their
  // later removals find nothing; the disconnection is therefore announced to administrators here.
  void end_rangers(const sessions::Ending& e) {
    auto taken = take_rangers(e.id);
    Frame told;
    if (e.block_reason) told = encode(dto::kEventBlock, *e.block_reason);
    for (auto& [c, data] : taken) {
      if (told) {
        // The order matters: the reason is queued while sending is still allowed, then further
        // frames are shut out, and the connection closes once the queue has drained. Marking the
        // client first would make send refuse the reason.
        send(c, told);
        close_send(c);
        c->conn->close_after_queued();
      } else {
        close_client(c);
      }
      hai::Log(hai::Level::Info, "peserta session ended", {{"pesertaId", data.PesertaId}});
      data.IsActive = false;
      data.IsFocus = false;
      broadcast_evil(encode(dto::kEventConnection, data));
    }
  }

  void end_evils(const sessions::Ending& e) {
    std::vector<ClientRef> taken;
    {
      std::unique_lock lk(evil_mu);
      // Candidates are collected before any is removed, since unregistering while walking the maps
      // would invalidate the iterators in use.
      std::vector<Client*> found;
      if (e.id.empty()) {
        for (const auto& [c, _] : evil) found.push_back(c);
      } else {
        auto [b, en] = evil_by_user.equal_range(e.id);
        for (auto it = b; it != en; ++it) found.push_back(it->second);
      }
      for (Client* c : found) {
        auto it = evil.find(c);
        if (it == evil.end()) continue;
        // A token hash narrows the ending to the sockets opened with that token; an account's
        // other sockets stay open.
        if (!e.token_hash.empty() && it->second.token_hash != e.token_hash) continue;
        // The reference is copied before the entry is erased, so the client can still be closed
        // after the lock is released.
        taken.push_back(it->second.client);
        unregister_evil(c);
      }
    }
    for (const auto& c : taken) close_client(c);
    if (!taken.empty()) hai::Log(hai::Level::Info, "admin session ended", {{"userId", e.id}});
  }

  // Sends one message for each entry, taking the participant id from the map key rather than from
  // the value.
  void handle(FocusReport& r) {
    for (const auto& [id, focus] : r.entries) {
      hai::Log(hai::Level::Info, "peserta focus changed", {{"pesertaId", id}, {"isFocus", focus.IsFocus ? "true" : "false"}});
      broadcast_evil(encode(dto::kEventFocus, dto::FocusPesertaData{id, focus.IsFocus}));
    }
  }

  void handle(BlockItem& b) {
    if (b.payload.size() < 2) {
      hai::Log(hai::Level::Warn, "[BLOCK-CHANNEL] invalid block payload");
      return;
    }
    const std::string& id = b.payload[0];
    {
      // The participant is told only if connected, while administrators are told in either case.
      // The socket is not closed here. The lock ends with this block, before the broadcast takes
      // the administrators' lock.
      std::shared_lock lk(ranger_mu);
      auto it = ranger_rev.find(id);
      if (it != ranger_rev.end()) send(it->second, encode(dto::kEventBlock, b.payload[1]));
    }
    hai::Log(hai::Level::Info, "peserta blocked", {{"pesertaId", id}});
    broadcast_evil(encode(dto::kEventBlock, dto::FocusPesertaData{id, false}));
  }

  void handle(ProgressItem& p) {
    hai::Log(hai::Level::Info, "progress exam change");
    broadcast_evil(encode(dto::kEventProgress, p.progress));
  }
};

HubService::HubService(std::shared_ptr<domain::CacheRepository> cache) : HubService(std::move(cache), Options{}) {}

HubService::HubService(std::shared_ptr<domain::CacheRepository> cache, Options opts)
    : impl_(std::make_unique<Impl>(std::move(cache), opts)) {}

HubService::~HubService() {
  {
    // Setting the flag under the queue lock keeps the loop from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lk(impl_->qmu);
    impl_->stopping = true;
  }
  impl_->has_item.notify_all();
  impl_->has_room.notify_all();
  // Not joinable when the loop was never started. The join comes before the state is destroyed,
  // which the thread reaches through a bare pointer.
  if (impl_->loop.joinable()) impl_->loop.join();
}

void HubService::HubSocketConnection() {
  // Repeated calls start no second thread. Items queued before the first call wait in their
  // queues.
  std::call_once(impl_->started, [this] { impl_->loop = std::thread([im = impl_.get()] { im->run(); }); });
}

// A returned client means that the registration is queued, not yet done; the loop may still refuse
// it and close the socket. Null means that the queue had no room in time or the hub is stopping,
// and the connection is closed already. The handle is what DisconnectRanger takes later.
HubService::ClientRef HubService::ConnectRanger(std::shared_ptr<http::WsConnection> conn, dto::DeviceData data,
                                                std::optional<std::uint64_t> seen) {
  auto c = std::make_shared<Client>(std::move(conn), true);
  if (impl_->enqueue(RangerRegistration{c, std::move(data), seen})) return c;
  hai::Log(hai::Level::Warn, "[CONNECT RANGER] reject connection: hub queue timeout");
  Impl::close_client(c);
  return nullptr;
}

HubService::ClientRef HubService::ConnectEvil(std::shared_ptr<http::WsConnection> conn, dto::UserData user,
                                              std::optional<EvilSeen> seen) {
  auto c = std::make_shared<Client>(std::move(conn), false);
  user.Menus.reset();  // kept per socket, never sent: no need for the permission map
  if (impl_->enqueue(EvilRegistration{c, std::move(user), std::move(seen)})) return c;
  hai::Log(hai::Level::Warn, "[CONNECT EVIL] reject connection: hub queue timeout");
  Impl::close_client(c);
  return nullptr;
}

// Closes the client before queuing the removal, which is what lets a registration handled later
// recognise it. If the removal cannot be queued, it is done on the caller's thread, so the
// registry does not keep a dead socket.
void HubService::DisconnectRanger(const ClientRef& client) {
  if (!client) return;
  Impl::close_client(client);
  if (impl_->enqueue(RangerRemoval{client})) return;
  hai::Log(hai::Level::Warn, "[DISCONNECT RANGER] drop message: hub queue timeout");
  impl_->remove_ranger(client);
}

void HubService::DisconnectEvil(const ClientRef& client) {
  if (!client) return;
  Impl::close_client(client);
  if (impl_->enqueue(EvilRemoval{client})) return;
  hai::Log(hai::Level::Warn, "[DISCONNECT EVIL] drop message: hub queue timeout");
  impl_->remove_evil(client);
}

void HubService::Leave(std::map<std::string, dto::FocusPesertaData> report) {
  if (!impl_->enqueue(FocusReport{std::move(report)}))
    hai::Log(hai::Level::Warn, "[LEAVE-CHANNEL] drop message: hub queue timeout");
}

void HubService::Block(std::vector<std::string> payload) {
  if (payload.size() < 2) {
    hai::Log(hai::Level::Warn, "[BLOCK-CHANNEL] invalid block payload");
    return;
  }
  // Copied for the warning below, because the payload is moved into the item.
  std::string id = payload[0];
  if (!impl_->enqueue(BlockItem{std::move(payload)}))
    hai::Log(hai::Level::Warn, "[BLOCK-CHANNEL] drop message: hub queue timeout", {{"pesertaId", id}});
}

void HubService::ProgressExamChange(const std::string& student_id, const std::string& progress) {
  // The cached text is written on the caller's thread before the event is queued. An empty id
  // skips the cache, but the event is still queued for the administrators.
  if (!student_id.empty() && impl_->cache) {
    try {
      impl_->cache->Set("progress:" + student_id, progress);
    } catch (...) {
      // The message still goes out; the list of progress texts misses this one.
    }
  }
  if (!impl_->enqueue(ProgressItem{{student_id, progress}}))
    hai::Log(hai::Level::Warn, "[PROGRESS EXAM CHANGE] drop message: hub queue timeout");
}

// Sends to one participant, or to all connected ones when the id is empty, and returns how many
// sockets accepted the frame. With ten connected and two queues full the result is 8; an absent
// participant gives 0.
int HubService::Announcement(const std::string& peserta_id, const std::string& message) {
  Frame frame;
  try {
    frame = encode(dto::kEventAnnouncement, dto::AnnouncementData{peserta_id, message});
  } catch (const std::exception& e) {
    hai::Log(hai::Level::Error, std::string("marshal announcement socket data failed: ") + e.what());
    return 0;
  }
  // The references are gathered under the lock and used after it, so that registrations do not
  // wait for the sending.
  std::vector<ClientRef> targets;
  {
    std::shared_lock lk(impl_->ranger_mu);
    if (!peserta_id.empty()) {
      auto it = impl_->ranger_rev.find(peserta_id);
      if (it != impl_->ranger_rev.end()) targets.push_back(it->second);
    } else {
      targets.reserve(impl_->ranger.size());
      for (const auto& [_, entry] : impl_->ranger) targets.push_back(entry.client);
    }
  }
  int count = 0;
  for (const auto& c : targets)
    if (impl_->send(c, frame)) ++count;
  return count;
}

void HubService::EndSessions(const sessions::Ending& ending) noexcept {
  try {
    // Other kinds of ending pass without effect; a change to a role is handled by CloseRole.
    if (ending.kind == sessions::Kind::Peserta)
      impl_->end_rangers(ending);
    else if (ending.kind == sessions::Kind::User)
      impl_->end_evils(ending);
  } catch (const std::exception& e) {
    // Only an allocation can fail here; the sockets still close at their next failed check.
    hai::Log(hai::Level::Error, std::string("hub session ending failed: ") + e.what());
  } catch (...) {
  }
}

void HubService::CloseRole(const std::string& role) noexcept {
  try {
    std::vector<ClientRef> taken;
    {
      std::unique_lock lk(impl_->evil_mu);
      std::vector<Client*> found;
      for (const auto& [c, entry] : impl_->evil)
        if (entry.user.Role == role) found.push_back(c);
      for (Client* c : found) {
        // Each pointer was found under this same lock, so the lookup finds an existing entry. The
        // reference is copied before the entry goes.
        taken.push_back(impl_->evil[c].client);
        impl_->unregister_evil(c);
      }
    }
    for (const auto& c : taken) Impl::close_client(c);
    if (!taken.empty()) hai::Log(hai::Level::Info, "admin sockets of a role closed", {{"role", role}});
  } catch (...) {
  }
}

std::vector<dto::DeviceData> HubService::GetAllStudentConnection() const {
  std::vector<dto::DeviceData> out;
  std::shared_lock lk(impl_->ranger_mu);
  out.reserve(impl_->ranger.size());
  for (const auto& [_, entry] : impl_->ranger) out.push_back(entry.data);
  return out;
}

// Joins the texts encoded at registration into one JSON array and gives no value, rather than an
// empty array, when nobody is connected.
std::optional<std::string> HubService::AllStudentConnectionJson() const {
  std::shared_lock lk(impl_->ranger_mu);
  if (impl_->ranger.empty()) return std::nullopt;
  std::string out;
  out += '[';
  for (const auto& [_, entry] : impl_->ranger) {
    // A length above 1 means that an entry already follows the bracket, so two entries a and b
    // give [a,b].
    if (out.size() > 1) out += ',';
    out += entry.json;
  }
  out += ']';
  return out;
}

// The locks are taken one after another, so the figures can come from slightly different moments.
HubService::Stats HubService::stats() const {
  Stats s;
  {
    std::shared_lock lk(impl_->ranger_mu);
    s.participants = impl_->ranger.size();
  }
  {
    std::shared_lock lk(impl_->evil_mu);
    s.administrators = impl_->evil.size();
  }
  {
    std::lock_guard lk(impl_->qmu);
    s.pending = impl_->queued + impl_->in_hand;
  }
  s.items_handled = impl_->handled.load();
  s.messages_queued = impl_->sent.load();
  s.messages_dropped = impl_->dropped.load();
  return s;
}

// Uses the default options and does not start the loop; the caller still has to call
// HubSocketConnection.
std::shared_ptr<HubService> NewHubService(std::shared_ptr<domain::CacheRepository> cache) {
  return std::make_shared<HubService>(std::move(cache));
}

}  // namespace cbt::service
