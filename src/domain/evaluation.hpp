#pragma once
// Hand correction of essay (type 2) and agree-or-disagree (type 9) answers: the queue of banks
// with unchecked answers, a page of those answers, a hand point that raises the attempt's result,
// an AI opinion on an answer, and scanned paper sheets attached to essay answers by their code.
//
// Every operation on a bank, an answer or a scan is open only to a corrector named by the bank's
// subject, or to a head master ("EVIL"); anybody else gets ErrPermission. Errors are thrown.
#include <string>
#include <vector>

#include "domain/jawaban_peserta.hpp"
#include "dto/evaluation_dto.hpp"
#include "dto/response.hpp"
#include "util/context.hpp"

namespace cbt::domain {

class EvaluationService {
 public:
  virtual ~EvaluationService() = default;
  // The banks that hold unchecked answers of type `tipeSoal` in finished attempts and that the
  // caller may correct; [] when none. Without a signed-in caller: ErrSesiInvalid.
  virtual std::vector<dto::BanksoalCorrection> Index(const Context& ctx, std::int64_t tipeSoal) = 0;
  // One page of the unchecked answers of bank q.BkId and type q.Qt.
  virtual dto::Pagination<dto::EvaluationAnswer> Answers(const Context& ctx, const dto::QueryAnswer& q) = 0;
  // Stores the hand point and raises the result, in one transaction. A second point for the same
  // answer: ErrAnswerAlreadyCorrect.
  virtual void Store(const Context& ctx, const dto::EvaluationReq& req) = 0;
  // The provider's opinion on an unchecked answer; the explanation is kept on the answer row.
  // With the AI switched off: an empty result.
  virtual dto::EvaluationAiRes AiCheck(const Context& ctx, const std::string& id) = 0;
  // Stores every JPEG scan of the zip at `zipPath` and answers a crop of each scan's top-left
  // corner, each with a crop id for StorePaperCode.
  virtual std::vector<dto::EvaluationPaperCrop> StorePaper(const Context& ctx, const std::string& banksoalId,
                                                           const std::string& zipPath) = 0;
  // Attaches the scan of crop `cropId` to the essay answer of the bank that carries `code`.
  virtual void StorePaperCode(const Context& ctx, const std::string& cropId, const std::string& code) = 0;
};

}  // namespace cbt::domain
