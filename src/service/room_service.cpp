/*
 * Keeps rooms and the seats participants hold in them for an event. Reading joins seats to
 * participants in memory; the workbook import does the opposite, turning room codes and exam
 * numbers into ids before it writes seats. The import first collects and checks the whole sheet,
 * then looks up participants, then finds or creates rooms, and last swaps the seats in a
 * transaction, so a refused workbook has written nothing. Renaming rooms has its own transaction,
 * while deletion works on seats and leaves rooms alone.
 */
#include "service/room_service.hpp"

#include <map>
#include <unordered_map>

#include "domain/event.hpp"
#include "domain/peserta.hpp"
#include "service/import_rows.hpp"
#include "service/skipped_numbers.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"
#include "reader/xlsx/import_sheet.hpp"

namespace cbt::service {
namespace {

using domain::Room;
using domain::RoomMember;

// A workbook row: the room's code and the participant's exam number.
struct Seat {
  std::string code;
  std::string noUjian;
  NullTime createdAt;
};

// The object holds nothing but repository handles, so calls share no state in memory and what must
// not interleave is ordered in the database.
class roomService final : public domain::RoomService {
 public:
  explicit roomService(const container::Repository& repo)
      : rooms_(repo.RoomRepository),
        members_(repo.RoomMemberRepository),
        pesertas_(repo.PesertaRepository),
        events_(repo.EventRepository),
        db_(repo.DbRepository) {}

  std::vector<dto::RoomData> Index(const Context& ctx) override {
    const auto rows = hai::Logged(ctx, "[ID:201111-1-373123]", [&] { return rooms_->Find(ctx); });
    std::vector<dto::RoomData> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.Id, r.Code, r.Name});
    return out;
  }

  // Joins in two steps: the seats that match the query, then one lookup for all their
  // participants. The result keeps the order of the seats.
  std::vector<dto::RoomMemberData> Members(const Context& ctx, const dto::QueryRoomMember& q) override {
    const auto rows = hai::Logged(ctx, "[ID:201111-1-423123]", [&] { return members_->Find(ctx, q); });
    std::unordered_map<std::string, domain::Peserta> byId;
    if (!rows.empty()) {
      std::vector<std::string> ids;
      ids.reserve(rows.size());
      for (const auto& m : rows) ids.push_back(m.StudentId);
      try {
        for (auto& p : pesertas_->FindByIds(ctx, ids)) byId.emplace(p.Id, std::move(p));
      } catch (const std::exception& e) {
        hai::Error(ctx, "[ID:201111-1-453123]", e.what());  // no participant known: an empty list
      }
    }
    std::vector<dto::RoomMemberData> out;
    for (const auto& m : rows) {
      auto it = byId.find(m.StudentId);
      // A seat whose participant was not found is left out, which is also how a failed lookup
      // above ends in an empty list.
      if (it == byId.end()) continue;
      dto::RoomMemberData d{m.Id, m.RoomId, m.EventId, {}};
      d.Peserta.Id = it->second.Id;
      d.Peserta.Name = it->second.Nama;
      d.Peserta.NoUjian = it->second.NoUjian;
      out.push_back(std::move(d));
    }
    return out;
  }

  Skipped StoreFromExcel(const Context& ctx, const std::string& eventId, const std::string& path) override {
    const auto event = hai::Logged(ctx, "[ID:201112-1-143123]", [&] { return events_->FindById(ctx, eventId); });
    // A missing event shows as an empty Id, and it is refused before the workbook is opened.
    if (event.Id.empty()) throw domain::ErrDataNotFound;
    const auto sheet = reader::xlsx::read_import_sheet(ctx, path, "[ID:201112-2-143123]", "[ID:201112-3-143123]");
    // The two cells read below are indexes 1 and 2 of a row. An unfit sheet is refused as a whole.
    const auto taken = TakeImportRows(sheet, 3, {1, 2});
    if (taken.unfit) throw domain::ErrInvalidTemplate;

    SkippedNumbers skipped;
    std::vector<std::string> codes;                 // in order of first appearance
    std::unordered_map<std::string, std::string> nameOf;
    std::vector<Seat> seats;                        // one per exam number, in order of first appearance
    std::unordered_map<std::string, std::size_t> seatOf;
    seats.reserve(taken.rows.size());
    for (const auto* row : taken.rows) {
      const std::string& b = (*row)[1];
      const auto colon = b.find(':');
      // Rows are parsed before anything is saved, so one cell without a colon refuses the workbook
      // with no room or seat written.
      if (colon == std::string::npos) throw domain::ErrInvalidTemplate;
      std::string code = b.substr(0, colon);
      const auto rest = b.substr(colon + 1);
      // Text after a second colon is dropped: "R1:Lab A:x" gives code "R1" and name "Lab A".
      // Without a second colon, find returns npos and the whole rest is the name.
      std::string name = rest.substr(0, rest.find(':'));
      // The first name given for a code stays; later rows with the same code add neither a name
      // nor a second entry in codes. This must precede the Seat below, which moves code away.
      if (nameOf.emplace(code, std::move(name)).second) codes.push_back(code);
      const std::string& number = (*row)[2];
      Seat seat{std::move(code), number, NullTime(Time{timeutil::now_us()})};
      // One seat per participant and event: a number's last row counts.
      if (auto [it, fresh] = seatOf.emplace(number, seats.size()); fresh) {
        seats.push_back(std::move(seat));
      } else {
        // Overwriting in place keeps the indexes in seatOf valid. Rows A in R1, B in R1, A in R2
        // leave two seats, A in R2 and B in R1, with A reported as repeated.
        seats[it->second] = std::move(seat);
        skipped.add(number, kSkipRepeated);
      }
    }

    std::unordered_map<std::string, std::string> studentOf;
    if (!seats.empty()) {
      std::vector<std::string> numbers;
      numbers.reserve(seats.size());
      for (const auto& s : seats) numbers.push_back(s.noUjian);
      const auto found =
          hai::Logged(ctx, "[ID:201112-1-213123]", [&] { return pesertas_->FindByNoUjians(ctx, numbers); });
      for (const auto& p : found) studentOf.emplace(p.NoUjian, p.Id);
    }

    std::unordered_map<std::string, std::string> roomOf;
    // Each code of the sheet is resolved, even one whose seats were all replaced by later rows or
    // whose participants turn out to be unknown.
    for (const auto& code : codes) {
      Room room = hai::Logged(ctx, "[ID:201112-1-233123]", [&] { return rooms_->FindByCode(ctx, code); });
      // The sheet's name is used just for a room created here; a room that exists keeps its own
      // name.
      if (room.Id.empty()) {
        room = Room{util::NewUUID(), code, nameOf[code]};
        hai::Logged(ctx, "[ID:201112-1-243123]", [&] { rooms_->Save(ctx, room); });
      }
      roomOf.emplace(code, room.Id);
    }

    std::vector<RoomMember> rows;
    std::vector<std::string> seated;
    rows.reserve(seats.size());
    for (auto& s : seats) {
      auto st = studentOf.find(s.noUjian);
      if (st == studentOf.end()) {
        skipped.add(s.noUjian, kSkipNotFound);
        continue;
      }
      // roomOf holds each seat's code, because the loop that made the seats also put every code
      // into codes.
      rows.push_back(RoomMember{util::NewUUID(), event.Id, roomOf[s.code], st->second, s.createdAt});
      // Collects the participants whose old seats are to go; anyone the sheet doesn't seat keeps
      // his.
      seated.push_back(st->second);
    }
    if (rows.empty()) return skipped.take();
    // The new seats replace the ones these participants held in the event, all at once.
    hai::Logged(ctx, "[ID:201112-1-273123]", [&] {
      domain::Tx tx = db_->Begin(ctx);
      // The delete must come before the insert: it selects by event and participant, so run
      // afterwards it would take the new seats too. If a step throws, Commit is not reached.
      members_->LockEventTx(ctx, tx, event.Id);
      members_->DeleteByEventAndStudentIdsTx(ctx, tx, event.Id, seated);
      members_->SaveAllTx(ctx, tx, rows);
      tx.Commit();
    });
    return skipped.take();
  }

  // All the corrections or none: the rooms are written in one transaction (in id order, so that two
  // corrections of the same rooms wait for each other instead of deadlocking), each one's code and
  // name only; an id that names no room refuses the request with the unknown ids named, and a
  // failed write answers that failure.
  void Update(const Context& ctx, const std::vector<dto::RoomData>& entries) override {
    // The sorted map gives the id order of the writes. It points into entries, which outlives it.
    std::map<std::string, const dto::RoomData*> byId;
    for (const auto& e : entries) byId[e.Id] = &e;  // a later entry with the same id wins
    if (byId.empty()) return;
    domain::Tx tx = hai::Logged(ctx, "[ID:1711139548]", [&] { return db_->Begin(ctx); });
    std::vector<std::string> unknown;
    for (const auto& entry : byId) {
      // a named reference, not a structured binding: clang 14 captures none in a lambda
      const std::string& id = entry.first;
      const dto::RoomData* e = entry.second;
      const auto changed =
          hai::Logged(ctx, "[ID:1711139730]", [&] { return rooms_->UpdateCodeNameTx(ctx, tx, id, e->Code, e->Name); });
      // A count of zero marks an unknown id. The loop goes on, so that the error can name all of
      // them, as in "ruang [a, c]".
      if (changed == 0) unknown.push_back(id);
    }
    if (!unknown.empty()) {
      std::string listed;
      for (const auto& id : unknown) listed += (listed.empty() ? "" : ", ") + id;
      // Leaving here skips the Commit, so the corrections made for the known ids are not kept
      // either.
      throw domain::DomainError(domain::ErrDataNotFound.name(),
                                std::string(domain::ErrDataNotFound.what()) + ": ruang [" + listed + "]");
    }
    hai::Logged(ctx, "[ID:1711139730]", [&] { tx.Commit(); });
  }

  // The ids are those of seats, as Members returns them, not of rooms.
  void Delete(const Context& ctx, const std::vector<std::string>& ids) override {
    hai::Logged(ctx, "[ID:201113-1-383123]", [&] { members_->DeleteByIds(ctx, ids); });
  }

 private:
  std::shared_ptr<domain::RoomRepository> rooms_;
  std::shared_ptr<domain::RoomMemberRepository> members_;
  std::shared_ptr<domain::PesertaRepository> pesertas_;
  std::shared_ptr<domain::EventRepository> events_;
  std::shared_ptr<domain::DbRepository> db_;
};

}  // namespace

std::shared_ptr<domain::RoomService> NewRoomService(const container::Repository& repo) {
  return std::make_shared<roomService>(repo);
}

}  // namespace cbt::service
