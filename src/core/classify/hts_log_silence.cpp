/*
 * Quiets htslib by counting live silences under one mutex and changing its process-wide log level
 * only when the count leaves or returns to zero. Each object holds at most one count, and a move
 * hands that count over instead of adding one.
 */
#include "core/classify/hts_log_silence.hpp"

#include <htslib/hts_log.h>

#include <mutex>
#include <utility>

namespace marrowfin {
namespace {

// Silences may overlap (several readers at once): the first saves the level,
// the last restores it.
std::mutex silence_mutex;
int silence_depth = 0;
htsLogLevel saved_level = HTS_LOG_WARNING;

}  // namespace

HtsLogSilence::HtsLogSilence() {
  std::lock_guard lock(silence_mutex);
  if (silence_depth++ == 0) {
    saved_level = hts_get_log_level();
    hts_set_log_level(HTS_LOG_OFF);
  }
}

HtsLogSilence::~HtsLogSilence() { release(); }

HtsLogSilence::HtsLogSilence(HtsLogSilence&& other) noexcept : engaged_(std::exchange(other.engaged_, false)) {}

HtsLogSilence& HtsLogSilence::operator=(HtsLogSilence&& other) noexcept {
  if (this != &other) {
    // Give up this object's own count first; overwriting the flag alone would leave the depth
    // above zero for good.
    release();
    engaged_ = std::exchange(other.engaged_, false);
  }
  return *this;
}

void HtsLogSilence::release() {
  if (!std::exchange(engaged_, false)) return;
  std::lock_guard lock(silence_mutex);
  if (--silence_depth == 0) hts_set_log_level(saved_level);
}

}  // namespace marrowfin
