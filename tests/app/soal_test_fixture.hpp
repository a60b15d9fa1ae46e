#pragma once
// An in-process server with the sign-in, question, bank and competence routes over their real services,
// repositories on the test database, the real guards and a trash log in a storage folder of its
// own. Callers sign in as administrators made here (unique e-mails; removed at the end, with the
// banks they authored), and the trash tasks of the question and bank services are collected so
// that a test can wait for them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/route_fixture.hpp"
#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/soal_repository.hpp"
#include "reader/html/page.hpp"
#include "helper/storage_helper.hpp"
#include "reader/word/document.hpp"
#include "reader/zip/images.hpp"
#include "repository/access_token_repository.hpp"
#include "repository/banksoal_chain_repository.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/competence_repository.hpp"
#include "repository/jawaban_peserta_repository.hpp"
#include "repository/jawaban_soal_repository.hpp"
#include "repository/matpel_repository.hpp"
#include "repository/media_repository.hpp"
#include "repository/role_menu_repository.hpp"
#include "repository/soal_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/auth_service.hpp"
#include "service/banksoal_service.hpp"
#include "service/competence_service.hpp"
#include "service/soal_service.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace cbt::soaltest {

using namespace routetest::names;

class SoalServer;
struct Options {
  bool encrypt = false;
  // Runs before the server starts: a test adds its own services and routes here.
  std::function<void(SoalServer&)> before_start;
};

class SoalServer : public routetest::RouteServer {
 public:
  explicit SoalServer(Options o = {}) {
    cfg.Database.Encrypt = o.encrypt;
    cfg.Security.BackupKey = "0123456789abcdef";
    wire();
    // The trash tasks wait for wait_tasks() instead of running on threads of their own.
    auto collect = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> l(tasks_mu_);
      tasks_.emplace_back(std::move(task));
    };
    svc.SoalService = service::NewSoalService(repo, helper, cfg, collect);
    svc.BanksoalService = service::NewBanksoalService(repo, helper, cfg, collect);
    start([&](http::Router& r) {
      api::NewSoal(r, svc, api::Validator{}, guards.AuthenticateUser, guards.AuthorizationCheck);
      api::NewCompetence(r, svc, api::Validator{}, guards.AuthenticateUser, guards.AuthorizationCheck);
      api::NewBanksoal(r, svc, api::Validator{}, guards.AuthenticateUser, guards.AuthorizationCheck, cfg);
      if (o.before_start) o.before_start(*this);
    });
  }

  ~SoalServer() {
    server.stop();
    wait_tasks();
    for (const auto& id : users_) {
      for (std::istringstream in(sql("SELECT id FROM banksoals WHERE author = " + sql_text(id))); !in.eof();) {
        std::string b;
        if (std::getline(in, b) && !b.empty()) banks_.push_back(b);
      }
      quiet("DELETE FROM competence_items WHERE competence_id IN (SELECT id FROM competences WHERE created_by = " +
            sql_text(id) + ")");
      quiet("DELETE FROM competences WHERE created_by = " + sql_text(id));
    }
    for (const auto& b : banks_) {
      quiet("DELETE FROM jawaban_soals WHERE soal_id IN (SELECT id FROM soals WHERE banksoal_id = " + sql_text(b) + ")");
      quiet("DELETE FROM soals WHERE banksoal_id = " + sql_text(b));
      quiet("DELETE FROM jawaban_pesertas WHERE banksoal_id = " + sql_text(b));
      quiet("DELETE FROM banksoal_chains WHERE banksoal_id = " + sql_text(b));
      quiet("DELETE FROM medias WHERE parent_id = " + sql_text(b));
      quiet("DELETE FROM banksoals WHERE id = " + sql_text(b));
    }
    for (const auto& m : matpels_) quiet("DELETE FROM matpels WHERE id = " + sql_text(m));
  }

  // Joins every trash task started so far.
  void wait_tasks() {
    for (;;) {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard<std::mutex> l(tasks_mu_);
        run.swap(tasks_);
      }
      if (run.empty()) return;
      for (auto& t : run) t();
    }
  }
  std::size_t pending_tasks() {
    std::lock_guard<std::mutex> l(tasks_mu_);
    return tasks_.size();
  }

  // A signed-in administrator of `role`.
  Admin admin(const std::string& role) { return sign_in_admin(role, "Guru", "soal"); }

  // A question bank of this process (removed with its questions at the end).
  std::string bank(bool locked = false) {
    domain::Banksoal b;
    b.Id = util::NewUUID();
    b.KodeBanksoal = dbtest::uniq("BANK");
    b.IsLocked = locked;
    b.CreatedAt = NullTime(Time{timeutil::now_us()});
    db.on(Context::background()).exec(component::Insert("banksoals").record(b));
    banks_.push_back(b.Id);
    return b.Id;
  }

  // A subject of this process (removed at the end).
  std::string matpel(const std::string& nama = "Matematika") {
    domain::Matpel m;
    m.Id = util::NewUUID();
    m.KodeMapel = dbtest::uniq("MP");
    m.Nama = nama;
    m.CreatedAt = NullTime(Time{timeutil::now_us()});
    db.on(Context::background()).exec(component::Insert("matpels").record(m));
    matpels_.push_back(m.Id);
    return m.Id;
  }

  // Participants answered question `soal` of bank `bank`.
  void answered(const std::string& bank, const std::string& soal) {
    domain::JawabanPeserta p;
    p.Id = util::NewUUID();
    p.BanksoalId = bank;
    p.SoalId = soal;
    p.PesertaId = util::NewUUID();
    p.JadwalId = util::NewUUID();
    p.CreatedAt = NullTime(Time{timeutil::now_us()});
    db.on(Context::background()).exec(component::Insert("jawaban_pesertas").record(p));
  }

  // The trash log's entries: head and record, in file order.
  struct TrashEntry {
    std::string action, cor;
    boost::json::value record;
  };
  std::vector<TrashEntry> trash() {
    std::vector<TrashEntry> out;
    const auto dir = storage.path() + "/violation";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        auto cut = line.find('}');
        auto head = json::parse(line.substr(0, cut + 1));
        auto rec = json::parse(line.substr(cut + 1));
        if (!head) continue;
        out.push_back({std::string(head->at("Id").as_string()), std::string(head->at("Cor").as_string()),
                       rec ? *rec : boost::json::value(nullptr)});
      }
    }
    return out;
  }

 private:
  std::mutex tasks_mu_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::string> banks_, matpels_;
};


// Question texts with each form of active content, and what is stored of each: the ordinary
// markup around the hostile piece (written as the editor and the document import write it, so
// that neither changes it) must come back as it was sent.
struct HostileText {
  std::string piece, kept;
  std::string sent() const { return around(piece); }
  std::string stored() const { return around(kept); }
  static std::string around(const std::string& s) {
    return "<p class=\"k\">Ibu kota <b>Indonesia</b> &amp; <i>Jawa</i></p>" + s + "<p>akhir</p>";
  }
};
inline const std::vector<HostileText>& HostileTexts() {
  static const std::vector<HostileText> texts = {
      {"<script>alert(1)</script>", ""},
      {"<SCRIPT>alert(1)</SCRIPT>", ""},
      {"<img alt=\"gambar\" onerror=\"alert(1)\">", "<img alt=\"gambar\">"},
      {"<span OnMouseOver=\"alert(1)\">x</span>", "<span>x</span>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"JavaScript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java&#x09;script:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"vbscript:msgbox(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>", "<a>x</a>"},
      {"<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></iframe>", ""},
      {"<object data=\"x.swf\"><param name=\"a\"></object>", ""},
      {"<embed src=\"x.swf\">", ""},
  };
  return texts;
}

}  // namespace cbt::soaltest
