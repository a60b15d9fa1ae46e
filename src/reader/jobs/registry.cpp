#include "reader/jobs/registry.hpp"

#include <iconv.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <vips/vips.h>
#include <vips/vector.h>

#include "reader/pictures/image.hpp"

namespace cbt::reader::jobs {

void PrepareReaders() {
  pictures::InitImages();
  // OpenSSL reads its configuration file when first used (the identifiers of planned images).
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  unsigned char seed;
  RAND_bytes(&seed, 1);
  vips_vector_set_enabled(FALSE);
  // libemf2svg converts its texts from UTF-16 with iconv: the converters' table is read once.
  if (iconv_t cd = iconv_open("UTF-8", "UTF-16LE"); cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
}

void RegisterReaders() {
  html::RegisterTextReaders();
  RegisterDocumentReaders();
  pictures::RegisterPictureReaders();
}

}  // namespace cbt::reader::jobs
