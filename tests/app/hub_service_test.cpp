// The real-time hub over stand-in sockets: registration and displacement, removals, the five
// events with their JSON, full and closed send queues, announcements and the status snapshot.
#include "service/hub_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "repository/cache_repository.hpp"

namespace cbt {
namespace {

using namespace std::chrono_literals;
using service::HubService;

// A socket that keeps what it is sent; `room` frames fit before it counts as full.
class FakeConn : public http::WsConnection {
 public:
  explicit FakeConn(std::size_t room = 64) : room_(room) {}
  using WsConnection::push;
  bool push(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lk(mu_);
    if (closed_ || frames_.size() >= room_) return false;
    frames_.push_back(*frame);
    cv_.notify_all();
    return true;
  }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool is_closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  const std::string& remote_addr() const override { return addr_; }
  void on_close(std::function<void()>) override {}

  // Waits until n frames arrived (or 5 s passed) and answers them.
  std::vector<std::string> frames(std::size_t n = 0) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return frames_.size() >= n; });
    return {frames_.begin(), frames_.end()};
  }
  bool wait_closed() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::size_t room_;
  bool closed_ = false;
  std::string addr_ = "10.0.0.9";
};

dto::DeviceData device(const std::string& id) { return {false, false, "Android", "Tab-" + id, "10.1.1." + id, id}; }

class Hub : public ::testing::Test {
 protected:
  void SetUp() override { hub.HubSocketConnection(); }

  // Waits until the loop has handled every item queued so far.
  void settle() {
    for (int i = 0; i < 1000 && hub.stats().pending > 0; ++i) std::this_thread::sleep_for(2ms);
  }
  std::shared_ptr<FakeConn> admin() {
    auto c = std::make_shared<FakeConn>();
    EXPECT_TRUE(hub.ConnectEvil(c, dto::UserData{"u1", "Proctor", "p@x", "EVIL", {}}));
    settle();
    return c;
  }

  std::shared_ptr<domain::CacheRepository> cache = repository::NewBigCache(std::chrono::seconds(3600));
  HubService hub{cache};
};

TEST_F(Hub, ConnectDisplaceAndDisconnectAsAdministratorsSeeThem) {
  auto adm = admin();
  auto first = std::make_shared<FakeConn>();
  auto c1 = hub.ConnectRanger(first, device("7"));
  ASSERT_TRUE(c1);
  auto f = adm->frames(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0],
            R"({"event":"ch-dt","data":{"is_active":true,"is_focus":true,"device_os":"Android","device_name":"Tab-7","ip_address":"10.1.1.7","peserta_id":"7"}})");

  // A second socket of the same participant replaces the first, which is closed and forgotten.
  auto second = std::make_shared<FakeConn>();
  auto c2 = hub.ConnectRanger(second, device("7"));
  ASSERT_TRUE(c2);
  EXPECT_TRUE(first->wait_closed());
  ASSERT_EQ(adm->frames(2).size(), 2u);
  hub.DisconnectRanger(c1);  // the old socket's removal: nothing registered, nothing said
  settle();
  EXPECT_EQ(adm->frames().size(), 2u);
  auto all = hub.GetAllStudentConnection();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].IsActive);
  // The status list's text is the records' encoding, the displaced socket no longer in it.
  EXPECT_EQ(hub.AllStudentConnectionJson().value_or("<none>"), json::to_json(all));

  hub.DisconnectRanger(c2);
  hub.DisconnectRanger(c2);  // every socket is disconnected twice
  f = adm->frames(3);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2],
            R"({"event":"ch-dt","data":{"is_active":false,"is_focus":false,"device_os":"Android","device_name":"Tab-7","ip_address":"10.1.1.7","peserta_id":"7"}})");
  EXPECT_TRUE(second->wait_closed());
  EXPECT_TRUE(hub.GetAllStudentConnection().empty());
  EXPECT_FALSE(hub.AllStudentConnectionJson());
}

TEST_F(Hub, ASocketClosedBeforeItsRegistrationIsNeverRegistered) {
  HubService idle{cache};  // no loop yet: the registration waits in the queue
  auto conn = std::make_shared<FakeConn>();
  auto c = idle.ConnectRanger(conn, device("3"));
  ASSERT_TRUE(c);
  idle.DisconnectRanger(c);
  idle.HubSocketConnection();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(idle.GetAllStudentConnection().empty());
  EXPECT_EQ(idle.Announcement("", "anyone?"), 0);
}

TEST_F(Hub, BlockFocusAndProgressEvents) {
  auto adm = admin();
  auto p = std::make_shared<FakeConn>();
  auto c = hub.ConnectRanger(p, device("5"));
  ASSERT_TRUE(c);
  adm->frames(1);

  hub.Block({"5", "Terdeteksi keluar dari aplikasi ujian"});
  hub.Block({"9", "no socket"});  // administrators are told all the same
  hub.Block({"lonely"});          // refused: nothing queued, nothing sent
  hub.Leave({{"5", {"5", false}}});
  hub.ProgressExamChange("5", "3/40");
  hub.ProgressExamChange("", "1/2");  // sent, not cached
  auto f = adm->frames(6);
  ASSERT_EQ(f.size(), 6u);
  std::vector<std::string> want = {
      R"({"event":"co-bk","data":{"peserta_id":"5","is_focus":false}})",
      R"({"event":"co-bk","data":{"peserta_id":"9","is_focus":false}})",
      R"({"event":"fc-dt","data":{"peserta_id":"5","is_focus":false}})",
      R"({"event":"pe-pg","data":{"student_id":"5","progress":"3/40"}})",
      R"({"event":"pe-pg","data":{"student_id":"","progress":"1/2"}})",
  };
  for (const auto& w : want) EXPECT_NE(std::find(f.begin(), f.end(), w), f.end()) << w;
  // The queues are served in their own order each.
  EXPECT_LT(std::find(f.begin(), f.end(), want[0]), std::find(f.begin(), f.end(), want[1]));
  EXPECT_LT(std::find(f.begin(), f.end(), want[3]), std::find(f.begin(), f.end(), want[4]));

  auto pf = p->frames(1);
  ASSERT_EQ(pf.size(), 1u);
  EXPECT_EQ(pf[0], R"({"event":"co-bk","data":"Terdeteksi keluar dari aplikasi ujian"})");
  EXPECT_EQ(cache->Find("progress:5").value_or("<none>"), "3/40");
  EXPECT_FALSE(cache->Find("progress:"));
  // A focus report leaves the snapshot's flags as registered.
  auto all = hub.GetAllStudentConnection();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].IsFocus);
}

TEST_F(Hub, AnnouncementsCountTheQueuesThatTookThem) {
  auto a = std::make_shared<FakeConn>();
  auto b = std::make_shared<FakeConn>();
  auto full = std::make_shared<FakeConn>(0);  // a peer whose queue has no room
  ASSERT_TRUE(hub.ConnectRanger(a, device("1")));
  ASSERT_TRUE(hub.ConnectRanger(b, device("2")));
  ASSERT_TRUE(hub.ConnectRanger(full, device("3")));
  settle();
  EXPECT_EQ(hub.Announcement("", "Waktu tinggal 10 menit"), 2);
  EXPECT_EQ(hub.Announcement("2", "Halo \"2\""), 1);
  EXPECT_EQ(hub.Announcement("nobody", "x"), 0);
  EXPECT_EQ(a->frames(1)[0], R"({"event":"an-msg","data":{"peserta_id":"","message":"Waktu tinggal 10 menit"}})");
  auto bf = b->frames(2);
  ASSERT_EQ(bf.size(), 2u);
  EXPECT_EQ(bf[1], R"({"event":"an-msg","data":{"peserta_id":"2","message":"Halo \"2\""}})");
  // The full socket stays registered: a slow peer loses messages, not its connection.
  EXPECT_EQ(hub.GetAllStudentConnection().size(), 3u);
  EXPECT_FALSE(full->is_closed());
}

TEST_F(Hub, AFullRegistrationQueueRefusesTheConnectionAfterTheWait) {
  HubService::Options o;
  o.ranger_queue = 1;
  o.enqueue_wait = 100ms;
  HubService small{cache, o};  // its loop never runs: the queue stays full
  auto first = std::make_shared<FakeConn>();
  ASSERT_TRUE(small.ConnectRanger(first, device("1")));
  auto second = std::make_shared<FakeConn>();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(small.ConnectRanger(second, device("2")));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(second->is_closed());
}

TEST_F(Hub, ProducersOnManyThreadsLoseNothingWhileQueuesHaveRoom) {
  auto adm = std::make_shared<FakeConn>(100000);
  ASSERT_TRUE(hub.ConnectEvil(adm, {}));
  settle();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) hub.ProgressExamChange(std::to_string(t), std::to_string(i) + "/500");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(adm->frames(4000).size(), 4000u);
}

}  // namespace
}  // namespace cbt
