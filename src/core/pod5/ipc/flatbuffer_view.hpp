// A bounds-checked view of FlatBuffers bytes: little-endian scalars, the two
// kinds of offset, and the fields a table's vtable lists. Every read is
// checked against the view's end; a fault comes back as a value and each
// reader (the POD5 footer, the IPC footer, the IPC message headers) turns it
// into its own error text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>

namespace marrowfin {

enum class FlatFault {
  OffsetOverflow,  // position + width overflows 64 bits
  OutOfBounds,     // the bytes lie past the end of the view
  BeforeStart,     // a signed offset points before the start of the view
  VtableTooLong,   // a vtable's own size runs past the end of the view
};

class FlatView {
 public:
  FlatView() = default;
  FlatView(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // [pos, pos + width) lies inside the view (an overflowing sum does not).
  bool fits(uint64_t pos, uint64_t width) const { return pos <= size_ && width <= size_ - pos; }

  template <class T>
  std::expected<T, FlatFault> load(uint64_t pos) const {
    uint64_t end;
    if (__builtin_add_overflow(pos, sizeof(T), &end)) return std::unexpected(FlatFault::OffsetOverflow);
    if (end > size_) return std::unexpected(FlatFault::OutOfBounds);
    T v;
    std::memcpy(&v, data_ + pos, sizeof v);  // the library only builds for little-endian targets
    return v;
  }

  // Where the signed offset stored at `pos` points (a table's link to its
  // vtable): pos minus the value, so backwards for a positive one and
  // forwards for a negative one. The target itself is not checked.
  std::expected<uint64_t, FlatFault> soffset_target(uint64_t pos) const {
    auto rel = load<int32_t>(pos);
    if (!rel) return std::unexpected(rel.error());
    // pos + 4 <= size fits in 64 bits, and the value in 32: no overflow.
    if (*rel > 0 && static_cast<uint64_t>(*rel) > pos) return std::unexpected(FlatFault::BeforeStart);
    if (*rel >= 0) return pos - static_cast<uint64_t>(*rel);
    return pos + static_cast<uint64_t>(-static_cast<int64_t>(*rel));
  }

  // Where the unsigned offset stored at `pos` points: pos plus the value.
  // The target itself is not checked.
  std::expected<uint64_t, FlatFault> uoffset_target(uint64_t pos) const {
    auto rel = load<uint32_t>(pos);
    if (!rel) return std::unexpected(rel.error());
    return pos + *rel;
  }

  // A vector of fixed-size structs: where element 0 lies, how many
  // elements the vector claims, and the size of one.
  struct StructVector {
    uint64_t first = 0;
    uint64_t length = 0;
    uint64_t stride = 0;
    uint64_t at(uint64_t i) const { return first + stride * i; }
  };

  // The vector of `stride`-byte structs that the offset field at `field`
  // points to; nothing when that field or the vector's length word runs
  // past the end of the view (a missing or cut-off vector, which the
  // readers take as empty). `field` lies at most 2^32 past the end.
  std::optional<StructVector> struct_vector(uint64_t field, uint64_t stride) const {
    if (field + 4 > size_) return std::nullopt;
    const uint64_t vec = field + *load<uint32_t>(field);
    if (vec + 4 > size_) return std::nullopt;
    return StructVector{vec + 4, *load<uint32_t>(vec), stride};
  }

  // How many leading elements of `v` have their first `prefix` bytes inside
  // the view: at most v.length, and with `prefix` = v.stride the elements
  // that lie wholly inside it.
  uint64_t elements_within(const StructVector& v, uint64_t prefix) const {
    if (v.first > size_ || size_ - v.first < prefix) return 0;
    return std::min(v.length, (size_ - v.first - prefix) / v.stride + 1);
  }

  // The position of field `index`'s slot in a vtable.
  static constexpr uint64_t slot_position(uint64_t vtable, unsigned index) { return vtable + 4 + 2 * index; }

  // Field `index`'s offset inside its table, as the vtable at `vtable` lists
  // it: 0 when the field is absent or the vtable too short to list it.
  std::expected<uint16_t, FlatFault> field_offset(uint64_t vtable, unsigned index) const {
    auto vt_size = load<uint16_t>(vtable);
    if (!vt_size) return std::unexpected(vt_size.error());
    if (*vt_size > size_ - vtable) return std::unexpected(FlatFault::VtableTooLong);
    if (*vt_size < 6 + 2 * index) return uint16_t{0};
    return load<uint16_t>(slot_position(vtable, index));
  }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace marrowfin
