#pragma once
// The participant login: its request and its answer.
#include <string>

#include "dto/response.hpp"
#include "util/fields.hpp"

namespace cbt::dto {

// UserAgent is left out of the field table: the route always fills it from the request header
// "User-Agent", so a body can never set it.
struct AuthPesertaReq {
  std::string NoUjian;
  std::string Password;
  std::string DeviceID;
  std::string UserAgent;
};
CBT_RECORD(AuthPesertaReq,
  CBT_FIELD(NoUjian, "no_ujian", ""),
  CBT_FIELD(Password, "password", ""),
  CBT_FIELD(DeviceID, "device_id", ""))

// The raw participant token is handed out here and nowhere else.
struct AuthPesertaRes {
  std::string Token;
  PesertaData Peserta;
};
CBT_RECORD(AuthPesertaRes,
  CBT_FIELD(Token, "token", ""),
  CBT_FIELD(Peserta, "peserta", ""))

// The logout request: the logout code the proctor gives while an exam runs.
struct RevokePesertaReq {
  std::string Code;
};
CBT_RECORD(RevokePesertaReq, CBT_FIELD(Code, "code", ""))

}  // namespace cbt::dto
