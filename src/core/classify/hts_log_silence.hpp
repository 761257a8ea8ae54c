// Keeps htslib quiet while a BAM file is read: htslib reports through stderr,
// this library through its errors. The log level is process-wide, so the one
// found before the first silence is put back when the last one ends.
#pragma once

namespace marrowfin {

class HtsLogSilence {
 public:
  HtsLogSilence();
  ~HtsLogSilence();
  HtsLogSilence(HtsLogSilence&& other) noexcept;
  HtsLogSilence& operator=(HtsLogSilence&& other) noexcept;
  HtsLogSilence(const HtsLogSilence&) = delete;
  HtsLogSilence& operator=(const HtsLogSilence&) = delete;

 private:
  void release();
  bool engaged_ = true;  // false once moved from
};

}  // namespace marrowfin
