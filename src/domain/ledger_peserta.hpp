#pragma once
// The participants' ledger: for chosen participants every result they obtained across schedules
// and banks, as a paged list or as a workbook in two layouts.
#include <cstdint>
#include <string>
#include <vector>

#include "dto/peserta_dto.hpp"
#include "dto/response.hpp"
#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// One result of a participant, labelled with its schedule, bank and subject.
struct HasilUjianLedgerData {
  std::string Id;
  std::string JadwalId;
  std::string BanksoalId;    // "" when the bank no longer exists
  std::string BanksoalCode;
  std::string MatpelName;    // "" when the subject is missing or its name is NULL
  std::string MatpelCode;
  std::string JadwalAlias;
  double CheckPointMax = 0;
  double CheckPoint = 0;
  double CheckPointAuto = 0;
  double CheckPointManual = 0;
};
CBT_RECORD(HasilUjianLedgerData,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(BanksoalCode, "banksoal_code", ""),
  CBT_FIELD(MatpelName, "matpel_name", ""),
  CBT_FIELD(MatpelCode, "matpel_code", ""),
  CBT_FIELD(JadwalAlias, "jadwal_alias", ""),
  CBT_FIELD(CheckPointMax, "check_point_max", ""),
  CBT_FIELD(CheckPoint, "check_point", ""),
  CBT_FIELD(CheckPointAuto, "check_point_auto", ""),
  CBT_FIELD(CheckPointManual, "check_point_manual", ""))

struct LedgerPesertaData {
  PesertaData Peserta;
  std::vector<HasilUjianLedgerData> Results;  // [] when none
};
CBT_RECORD(LedgerPesertaData,
  CBT_FIELD(Peserta, "peserta", ""),
  CBT_FIELD(Results, "results", ""))

// One column of the per-participant workbook: a distinct pair of schedule and bank.
struct LedgerJadwalData {
  std::string JadwalId;
  std::string BanksoalId;
  std::string MatpelName;
  std::string MatpelCode;
  std::string JadwalAlias;
  std::string BanksoalCode;
  std::int64_t Order = 0;  // the schedule's created_at in nanoseconds since the epoch
};
CBT_RECORD(LedgerJadwalData,
  CBT_FIELD(JadwalId, "jadwal_id", ""),
  CBT_FIELD(BanksoalId, "banksoal_id", ""),
  CBT_FIELD(MatpelName, "matpel_name", ""),
  CBT_FIELD(MatpelCode, "matpel_code", ""),
  CBT_FIELD(JadwalAlias, "jadwal_alias", ""),
  CBT_FIELD(BanksoalCode, "banksoal_code", ""),
  CBT_FIELD(Order, "order", ""))

}  // namespace cbt::dto

namespace cbt::domain {

// Failures are logged with their location tag and thrown; the handler answers them 500 "01".
class LedgerPesertaService {
 public:
  virtual ~LedgerPesertaService() = default;
  // The workbook of every matching participant: "kintamani" the per-participant layout, any
  // other code the per-result one. Answers its public URL.
  virtual std::string Excel(const Context& ctx, const std::string& code, dto::QueryPeserta q) = 0;
  // A page of participants, each with his results.
  virtual dto::Pagination<dto::LedgerPesertaData> Index(const Context& ctx, dto::QueryPeserta q) = 0;
};

}  // namespace cbt::domain
