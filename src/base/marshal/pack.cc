/*
 * Turns integers and strings into wire bytes and back. Pack's typed pushes end in push_raw, which
 * appends to the caller's buffer; Unpack's pops check the remaining size, decode at data_ and then
 * advance it. Writer and reader must agree on the order of fields and on big_endian, since the
 * bytes carry no type marks.
 */
#include "base/marshal/pack.h"

#include <cinttypes>
#include <cstdio>

namespace xbase {

namespace {

void Throw(const char* what) { throw NException(what, kMarshalErrorCode); }

// Moves bytes from the low end of v to the low end of out: 0x1234 becomes 0x3412.
template <typename T>
T SwapIf(T v, bool swap) {
  if (!swap) return v;
  T out = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    out = static_cast<T>((out << 8) | (v & 0xFF));
    v = static_cast<T>(v >> 8);
  }
  return out;
}

// Little-endian wire bytes of v (host order independent).
template <typename T>
void ToLittle(T v, uint8_t* out) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <typename T>
T FromLittle(const char* in) {
  T v = 0;
  // The cast through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
  // signed.
  for (size_t i = 0; i < sizeof(T); ++i)
    v = static_cast<T>(v | (static_cast<T>(static_cast<uint8_t>(in[i])) << (8 * i)));
  return v;
}

}  // namespace

// Writes no length, so the reader must know the size by other means.
void Rawmable::marshal(Pack& p) const { p.push_raw(data_, size_); }

Pack::Pack(Buffer& buffer, uint32_t offset, bool big_endian)
    : buffer_(buffer), offset_(offset), big_endian_(big_endian) {}

Pack& Pack::push_raw(const void* bytes, size_t n) {
  if (n > UINT32_MAX || !buffer_.append(bytes, n)) Throw("append buffer overflow");
  return *this;
}

Pack& Pack::push_uint16(uint16_t v) {
  uint8_t b[2];
  // Swapping before the little-endian store yields big-endian bytes: 0x0102 becomes 0x0201 and
  // goes out as 01 02.
  ToLittle(SwapIf(v, big_endian_), b);
  return push_raw(b, 2);
}

Pack& Pack::push_uint32(uint32_t v) {
  uint8_t b[4];
  ToLittle(SwapIf(v, big_endian_), b);
  return push_raw(b, 4);
}

Pack& Pack::push_uint64(uint64_t v) {
  uint8_t b[8];
  ToLittle(SwapIf(v, big_endian_), b);
  return push_raw(b, 8);
}

// Low seven bits go first, and the high bit marks that more follow: 300 is written as AC 02. Zero
// still takes one byte.
Pack& Pack::push_varint(uint32_t v) {
  while (v >= 0x80) {
    push_uint8(static_cast<uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  return push_uint8(static_cast<uint8_t>(v));
}

Pack& Pack::push_varstr(const void* bytes, size_t n) {
  if (n > 0x7FFFFFFF) Throw("push_varstr: varstr too big");
  push_varint(static_cast<uint32_t>(n));
  return push_raw(bytes, n);
}

Pack& Pack::push_string32(const void* bytes, size_t n) {
  if (n > UINT32_MAX) Throw("append buffer overflow");
  push_uint32(static_cast<uint32_t>(n));
  return push_raw(bytes, n);
}

void Pack::replace(uint32_t pos, const void* bytes, size_t n) {
  if (!buffer_.replace(pos, bytes, n)) Throw("replace buffer overflow");
}

void Pack::reserve(size_t n) {
  if (!buffer_.reserve(n)) Throw("reserve buffer overflow");
}

void Pack::resize(size_t n) {
  if (!buffer_.resize(n)) Throw("resize buffer overflow");
}

void Pack::replace_uint32(uint32_t pos, uint32_t v) {
  uint8_t b[4];
  ToLittle(SwapIf(v, big_endian_), b);
  replace(pos, b, 4);
}

uint8_t Unpack::pop_uint8() const {
  // The check precedes any change, so a failed read leaves the position where it was.
  if (size_ < 1) Throw("pop_uint8: not enough data");
  uint8_t v = static_cast<uint8_t>(*data_);
  data_ += 1;
  size_ -= 1;
  return v;
}

uint16_t Unpack::pop_uint16() const {
  if (size_ < 2) Throw("pop_uint16: not enough data");
  uint16_t v = SwapIf(FromLittle<uint16_t>(data_), big_endian_);
  data_ += 2;
  size_ -= 2;
  return v;
}

uint32_t Unpack::pop_uint32() const {
  if (size_ < 4) Throw("pop_uint32: not enough data");
  uint32_t v = SwapIf(FromLittle<uint32_t>(data_), big_endian_);
  data_ += 4;
  size_ -= 4;
  return v;
}

uint64_t Unpack::pop_uint64() const {
  if (size_ < 8) Throw("pop_uint64: not enough data");
  uint64_t v = SwapIf(FromLittle<uint64_t>(data_), big_endian_);
  data_ += 8;
  size_ -= 8;
  return v;
}

// Reads at most four bytes of seven bits each, so the largest result is 268435455. AC 02 gives 44
// + (2 << 7) = 300. A fourth byte with its high bit set raises kVarintTooLongCode instead of
// kMarshalErrorCode.
uint32_t Unpack::pop_varint() const {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = pop_uint8();
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  throw NException("Variable length quantity is too long", kVarintTooLongCode);
}

// Returns a pointer into the source memory, not a copy, so it is good only as long as that memory
// is.
const char* Unpack::pop_fetch_ptr(uint32_t n) const {
  if (size_ < n) Throw("pop_fetch_ptr: not enough data");
  const char* p = data_;
  data_ += n;
  size_ -= n;
  return p;
}

std::string Unpack::pop_varstr() const {
  uint32_t n = pop_varint();
  const char* p = pop_fetch_ptr(n);
  return std::string(p, n);
}

std::string Unpack::pop_string32() const {
  uint32_t n = pop_uint32();
  const char* p = pop_fetch_ptr(n);
  return std::string(p, n);
}

void PackStringList(Pack& p, const std::vector<std::string>& items) {
  p.push_varint(static_cast<uint32_t>(items.size()));
  for (const std::string& s : items) p.push_varstr(s);
}

void UnpackStringList(const Unpack& up, std::vector<std::string>* items) {
  uint32_t n = up.pop_varint();
  items->clear();
  // A count beyond the data ends in a throw from pop_varstr, with the strings read so far left in
  // items.
  for (uint32_t i = 0; i < n; ++i) items->push_back(up.pop_varstr());
}

std::string Uint64ToString(uint64_t v) {
  // The largest value has 20 digits, which fits with the terminator.
  char buf[24];
  std::snprintf(buf, sizeof(buf), "%" PRIu64, v);
  return buf;
}

}  // namespace xbase
