#ifndef BASE_MARSHAL_PACK_H_
#define BASE_MARSHAL_PACK_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/marshal/block_buffer.h"
#include "base/marshal/nexception.h"

namespace xbase {

class Pack;
class Unpack;

// Interface of every record that crosses the link.
class Marshallable {
 public:
  virtual void marshal(Pack& p) const = 0;
  virtual void unmarshal(const Unpack& up) = 0;
  virtual ~Marshallable() = default;
  virtual std::ostream& trace(std::ostream& os) const {
    return os << "trace Marshallable [ not immplement ]";
  }
};

// Bytes it does not own, written unchanged.
class Rawmable : public Marshallable {
 public:
  Rawmable(const void* data, uint32_t size) : data_(data), size_(size) {}
  void marshal(Pack& p) const override;
  void unmarshal(const Unpack&) override {}

 private:
  const void* data_;
  uint32_t size_;
};

class Voidmable : public Marshallable {
 public:
  void marshal(Pack&) const override {}
  void unmarshal(const Unpack&) override {}
};

// Appends primitives to a buffer it does not own. The packet starts
// `offset` bytes into the buffer so a header can be written in front later.
class Pack {
 public:
  explicit Pack(Buffer& buffer, uint32_t offset = 0, bool big_endian = false);
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  const char* data() const { return buffer_.data() + offset_; }
  uint32_t size() const { return buffer_.size() - offset_; }
  uint32_t offset() const { return offset_; }
  void set_offset(uint32_t offset) { offset_ = offset; }
  Buffer& buffer() { return buffer_; }

  Pack& push_uint8(uint8_t v) { return push_raw(&v, 1); }
  Pack& push_bool(bool v) { return push_uint8(v ? 1 : 0); }
  Pack& push_uint16(uint16_t v);
  Pack& push_uint32(uint32_t v);
  Pack& push_uint64(uint64_t v);
  Pack& push_int32(int32_t v) { return push_uint32(static_cast<uint32_t>(v)); }
  Pack& push_int64(int64_t v) { return push_uint64(static_cast<uint64_t>(v)); }
  Pack& push_varint(uint32_t v);
  Pack& push_varstr(const void* bytes, size_t n);
  Pack& push_varstr(const std::string& s) { return push_varstr(s.data(), s.size()); }
  Pack& push_string32(const void* bytes, size_t n);
  Pack& push_string32(const std::string& s) { return push_string32(s.data(), s.size()); }
  Pack& push_raw(const void* bytes, size_t n);

  // In-place rewrites of already packed bytes (positions within the buffer).
  void replace(uint32_t pos, const void* bytes, size_t n);
  void replace_uint32(uint32_t pos, uint32_t v);
  // Buffer growth that throws like the pushes (sizes of the whole buffer).
  void reserve(size_t n);
  void resize(size_t n);

 private:
  Buffer& buffer_;
  uint32_t offset_;
  bool big_endian_;
};

// Reads from memory it does not own; every read advances and shrinks it.
// Reads are const so records can take `const Unpack&`, as the wire types do.
class Unpack {
 public:
  Unpack(const void* data, uint32_t size, bool big_endian = false)
      : data_(static_cast<const char*>(data)), size_(size), big_endian_(big_endian) {}

  const char* data() const { return data_; }
  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  uint8_t pop_uint8() const;
  bool pop_bool() const { return pop_uint8() != 0; }
  uint16_t pop_uint16() const;
  uint32_t pop_uint32() const;
  uint64_t pop_uint64() const;
  int32_t pop_int32() const { return static_cast<int32_t>(pop_uint32()); }
  int64_t pop_int64() const { return static_cast<int64_t>(pop_uint64()); }
  uint32_t pop_varint() const;
  std::string pop_varstr() const;
  std::string pop_string32() const;
  const char* pop_fetch_ptr(uint32_t n) const;

 private:
  mutable const char* data_;
  mutable uint32_t size_;
  bool big_endian_;
};

// Free marshalling helpers, in the spirit of the records' own operators.
inline Pack& operator<<(Pack& p, const Marshallable& m) {
  m.marshal(p);
  return p;
}
inline const Unpack& operator>>(const Unpack& up, Marshallable& m) {
  m.unmarshal(up);
  return up;
}

// A list: varint count, then each element.
template <typename T>
void PackList(Pack& p, const std::vector<T>& items) {
  p.push_varint(static_cast<uint32_t>(items.size()));
  for (const T& item : items) item.marshal(p);
}
template <typename T>
void UnpackList(const Unpack& up, std::vector<T>* items) {
  uint32_t n = up.pop_varint();
  items->clear();
  for (uint32_t i = 0; i < n; ++i) {
    T item;
    item.unmarshal(up);
    items->push_back(std::move(item));
  }
}
void PackStringList(Pack& p, const std::vector<std::string>& items);
void UnpackStringList(const Unpack& up, std::vector<std::string>* items);

// Unsigned decimal without padding (the "%I64u" form).
std::string Uint64ToString(uint64_t v);

}  // namespace xbase

#endif  // BASE_MARSHAL_PACK_H_
