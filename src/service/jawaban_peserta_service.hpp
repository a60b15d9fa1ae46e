#pragma once
#include <cstddef>
#include <memory>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/jawaban_peserta.hpp"

namespace cbt::service {

class HubService;

// Data URLs of essay pictures above this many bytes are refused before anything is stored.
inline constexpr std::size_t kMaxAnswerImageBytes = 8 * 1024 * 1024;

// `hub` may be null (no live monitoring): progress is then not reported.
std::shared_ptr<domain::JawabanPesertaService> NewJawabanPesertaService(const container::Repository& repo,
                                                                        const container::Helper& helper,
                                                                        const config::Config& cfg,
                                                                        std::shared_ptr<HubService> hub,
                                                                        std::size_t maxImageBytes = kMaxAnswerImageBytes);

}  // namespace cbt::service
