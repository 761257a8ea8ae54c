/*
 * Fills buffers from getrandom, looping until every byte has arrived, and shapes 16 such bytes
 * into a UUID.
 */
#include "core/util/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace marrowfin {

Status random_bytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(err::Io{IoError::from_errno(errno)});
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return ok();
}

Result<std::array<uint8_t, 16>> random_uuid_v4() {
  std::array<uint8_t, 16> u;
  MF_TRY(random_bytes(u.data(), u.size()));
  // Only the fixed bits are replaced: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  u[6] = static_cast<uint8_t>(0x40 | (u[6] & 0x0F));
  u[8] = static_cast<uint8_t>(0x80 | (u[8] & 0x3F));
  return u;
}

}  // namespace marrowfin
