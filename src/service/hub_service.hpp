#pragma once
// The real-time hub: the one in-process relay between the server and the websocket connections
// of the exam's two audiences, the participants' exam applications (participant sockets, the
// "ranger" side) and the proctors' applications (administrator sockets, the "evil" side).
//
// Producers (the websocket endpoint, the focus reports, the question sheet and answer saving,
// the participants' deactivation) reach it through seven bounded queues; one event loop on a
// thread of its own takes their items and puts the resulting messages into the target sockets'
// send queues (64 frames each, full = dropped). The loop never touches a socket: each socket's
// frames are written by its own asynchronous write chain on the I/O threads (src/http), so a
// slow or dead peer costs nothing but its own dropped messages.
//
// Lock order: a registry lock (participants or administrators) may be held while a client's
// send lock is taken, never the reverse; the two registry locks are never held together.
//
// Everything lives in memory: nothing of the registry survives a restart and no message is
// stored or sent again. Every operation is safe to call from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dto/hub_dto.hpp"
#include "dto/response.hpp"
#include "http/types.hpp"

namespace cbt::domain {
class CacheRepository;
}
namespace cbt::sessions {
struct Ending;
}

namespace cbt::service {

class HubService {
 public:
  struct Options {
    std::size_t ranger_queue = 15000;  // participant registrations, removals, focus reports
    std::size_t evil_queue = 100;      // administrator registrations and removals
    std::size_t event_queue = 5000;    // blocks and progress changes
    // How long a producer waits for room in a full queue before it gives up.
    std::chrono::milliseconds enqueue_wait{5000};
  };

  // One websocket connection as the hub knows it. Shared by the registry, the endpoint and the
  // socket's write chain; lives until the last of them lets it go.
  class Client;
  using ClientRef = std::shared_ptr<Client>;

  // cache: the general cache, which keeps the latest progress text of each participant under
  // "progress:" + id; may be null (nothing cached).
  explicit HubService(std::shared_ptr<domain::CacheRepository> cache);
  HubService(std::shared_ptr<domain::CacheRepository> cache, Options opts);
  ~HubService();
  HubService(const HubService&) = delete;
  HubService& operator=(const HubService&) = delete;

  // Starts the event loop on a thread of its own; later calls do nothing. The loop lives as
  // long as the hub (the process). Nothing queued is handled before this runs.
  void HubSocketConnection();

  // Builds a participant client for the socket and queues its registration; the loop marks the
  // device data active and focused, keys the socket by its "peserta_id" (closing an older socket
  // of the same participant) and tells every administrator socket ("ch-dt"). nullptr when the
  // registration could not be queued: the socket is then closed.
  //
  // seen: the participant's session generation read before his token was checked at the upgrade.
  // When it has moved by the time the loop registers the socket, a session ending came between,
  // and the socket is closed instead of registered.
  ClientRef ConnectRanger(std::shared_ptr<http::WsConnection> conn, dto::DeviceData data,
                          std::optional<std::uint64_t> seen = std::nullopt);
  // What an administrator's upgrade checked: the generations of his session and of his role's
  // rights read before the token and the right were checked, and the hash of his token.
  struct EvilSeen {
    std::uint64_t user = 0;
    std::uint64_t role = 0;
    std::string token_hash;
  };
  // The same for an administrator socket; nothing is broadcast. The socket is keyed by the
  // account's id (and remembers its role and token), so that an ending of his session finds it.
  ClientRef ConnectEvil(std::shared_ptr<http::WsConnection> conn, dto::UserData user,
                        std::optional<EvilSeen> seen = std::nullopt);
  // Closes the client and its socket and queues its removal; when the removal cannot be queued
  // it is done on the calling thread. Idempotent: every socket is disconnected twice (by its
  // reader and by its writer), and the removal of an unregistered client does nothing.
  void DisconnectRanger(const ClientRef& client);
  void DisconnectEvil(const ClientRef& client);

  // Queues a focus report (participant id -> {"peserta_id","is_focus"}); every administrator
  // socket gets "fc-dt" for each entry. The registry's "is_focus" does not change.
  void Leave(std::map<std::string, dto::FocusPesertaData> report);
  // Queues a block: {participant id, reason}. The participant's socket gets "co-bk" with the
  // reason, every administrator socket "co-bk" {"peserta_id", "is_focus": false}. Fewer than two
  // elements: a warning and nothing queued. The block itself is the caller's.
  void Block(std::vector<std::string> payload);
  // Caches the progress text under "progress:" + student id (not for an empty id) and queues
  // "pe-pg" {"student_id","progress"} for every administrator socket.
  void ProgressExamChange(const std::string& student_id, const std::string& progress);
  // Sends {"event":"an-msg","data":{"peserta_id","message"}} at once, on the calling thread, to
  // that participant's socket, or to every participant socket when the id is empty. Returns the
  // number of sockets whose send queue took the message.
  int Announcement(const std::string& peserta_id, const std::string& message);
  // Closes at once the registered sockets of an account whose session ended (a participant's, an
  // administrator's every socket, or only those of one token) and takes them out of the registry:
  // a participant leaves the connected list at once and the administrators get his "ch-dt". A
  // block's socket is sent "co-bk" with the reason first and closes once that is written. Never
  // waits: the sockets close on their own strands.
  void EndSessions(const sessions::Ending& ending) noexcept;
  // Closes the administrator sockets of that role (its rights no longer let them in).
  void CloseRole(const std::string& role) noexcept;

  // A copy of the state of every registered participant socket, in no fixed order.
  std::vector<dto::DeviceData> GetAllStudentConnection() const;
  // The same as a JSON array, the entries encoded as GetAllStudentConnection's records would be;
  // none without any participant socket.
  std::optional<std::string> AllStudentConnectionJson() const;

  // Figures for monitoring and the load harness.
  struct Stats {
    std::size_t participants = 0;       // registered participant sockets
    std::size_t administrators = 0;     // registered administrator sockets
    std::size_t pending = 0;            // queue items not yet handled by the loop
    std::uint64_t items_handled = 0;    // queue items the loop has handled
    std::uint64_t messages_queued = 0;  // frames put into send queues
    std::uint64_t messages_dropped = 0; // frames refused by a full or closed send queue
  };
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the hub with the general cache of the filled record; its loop is started by the
// websocket registrar when SERVER_WS_ACTIVE is on.
std::shared_ptr<HubService> NewHubService(std::shared_ptr<domain::CacheRepository> cache);

}  // namespace cbt::service
