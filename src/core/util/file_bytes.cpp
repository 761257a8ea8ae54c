/*
 * Loads a whole input into one string, expands gzip data already in memory, and tests a file
 * name's extension. The functions share no state, and the bytes from the first can be handed to
 * the second. Both growing loops count the bytes in use apart from the string's size and cut the
 * string to that count at the end.
 */
#include "core/util/file_bytes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "core/util/error.hpp"
#include "core/util/fd.hpp"

namespace marrowfin {

namespace {

std::unexpected<GeneralError> os_error(int code, const std::string& path) {
  return std::unexpected(GeneralError(IoError::from_errno(code, path)));
}

}  // namespace

GeneralResult<std::string> read_file_bytes(const std::string& path) {
  // Non-blocking open so that a FIFO without a writer does not hang; reads
  // are blocking again afterwards.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return os_error(errno, path);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return os_error(errno, path);
  std::string out;
  size_t used = 0;
  for (;;) {
    // At least 65536 bytes stay free, so read is not asked for zero bytes and a result of 0 means
    // the end. A first read that fills its 65536 bytes makes the next size 131072.
    if (out.size() - used < 65536) out.resize(std::max<size_t>(out.size() * 2, used + 65536));
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

GeneralResult<std::string> gunzip(std::string_view compressed) {
  std::string out;
  if (compressed.empty()) return out;
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip header and trailer, so a bare zlib stream is refused.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(GeneralError("gzip decoder init failed"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  size_t left = compressed.size();
  size_t used = 0;
  out.resize(std::max<size_t>(compressed.size() * 4, 65536));
  for (;;) {
    if (zs.avail_in == 0) {
      // zlib's counts are uInt, which can be narrower than size_t, so input goes in by at most 1
      // GiB at a time. The chunks adjoin, so next_in needs no update.
      const auto chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      zs.avail_in = chunk;
      left -= chunk;
    }
    if (out.size() - used < 65536) out.resize(out.size() * 2);
    const auto room = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
    // Set anew each round, because the resize above may have moved the string's storage.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = room;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    used += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && left == 0) break;
      inflateReset(&zs);  // another member follows
      continue;
    }
    // No progress with no input left means the last member lacks its end. Otherwise the same code
    // only asks for another round.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0)
      return std::unexpected(GeneralError("gzip stream ended unexpectedly"));
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return std::unexpected(GeneralError(zs.msg ? std::string("corrupt gzip stream: ") + zs.msg
                                                 : std::string("corrupt gzip stream")));
  }
  out.resize(used);
  return out;
}

bool has_extension_ignoring_case(std::string_view path, std::string_view ext) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A name such as ".gz" has its dot at 0 and so no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view found = name.substr(dot + 1);
  if (found.size() != ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(found[i]) != lower(ext[i])) return false;
  }
  return true;
}

}  // namespace marrowfin
