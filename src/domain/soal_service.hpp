#pragma once
// The question editor's service: list a bank's questions, create, edit and delete questions, read
// one back into the editor form, step to the next question, set the manual sequence and assign
// questions to a competence item. Failures are thrown (named domain errors or domain::Failure).
#include <string>
#include <vector>

#include "dto/question_dto.hpp"
#include "dto/response.hpp"
#include "dto/soal_request.hpp"
#include "util/context.hpp"

namespace cbt::domain {

class SoalService {
 public:
  virtual ~SoalService() = default;
  // ErrDataNotFound for an unknown bank, ErrBanksoalLocked for a locked one.
  virtual dto::Pagination<dto::SoalData> Index(const Context& ctx, const dto::QuerySoal& q) = 0;
  // The form with its bank id (BanksoalID); ErrBanksoalNotFound for an unknown bank. A form whose
  // type has no editor form writes nothing and succeeds.
  virtual void Create(const Context& ctx, const dto::CreateSoalReq& form) = 0;
  // The form with its question id (Id); ErrBanksoalNotFound when the id names no question.
  virtual void Update(const Context& ctx, const dto::CreateSoalReq& form) = 0;
  virtual void Destroy(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // The stored question as the editor form, with "used" when participants answered it.
  virtual dto::CreateSoalReq Reverse(const Context& ctx, const std::string& id) = 0;
  // The id of the bank's next question by creation time; ErrDataNotFound after the newest.
  virtual std::string Next(const Context& ctx, const std::string& id) = 0;
  virtual void UpdateSequence(const Context& ctx, const dto::SoalSequenceReq& req) = 0;
  // ErrValidation for no ids or no item; ErrDataNotFound for an unknown item or question.
  virtual void UpdateCompetenceItem(const Context& ctx, const dto::SoalCompetenceItemReq& req) = 0;
};

}  // namespace cbt::domain
