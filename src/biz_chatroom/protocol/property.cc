/*
 * Packs, reads and edits a map from numeric tags to text, and turns numbers into decimal text and
 * back. PackedSize repeats marshal's layout as plain arithmetic, and SendMessage relies on it to
 * refuse oversized messages, so a change to one must be made in the other.
 */
#include "biz_chatroom/protocol/property.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace xbiz {

void Property::marshal(xbase::Pack& p) const {
  p.push_varint(static_cast<uint32_t>(props_.size()));
  for (const auto& entry : props_) {
    p.push_varint(entry.first);
    p.push_varstr(entry.second);
  }
}

namespace {
// Bytes of v as a varint: 7 bits each.
size_t VarintBytes(uint64_t v) {
  // Starts at 1 because zero still takes a byte; 300 is shifted once to 2 and gives 2.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
}  // namespace

size_t Property::PackedSize() const {
  size_t n = VarintBytes(props_.size());
  for (const auto& entry : props_) {
    // Tag, length prefix, then text: tag 1 with "abc" adds 1 + 1 + 3 = 5.
    n += VarintBytes(entry.first) + VarintBytes(entry.second.size()) + entry.second.size();
  }
  return n;
}

void Property::unmarshal(const xbase::Unpack& up) {
  uint32_t n = up.pop_varint();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t tag = up.pop_varint();
    props_[tag] = up.pop_varstr();
  }
}

std::ostream& Property::trace(std::ostream& os) const {
  os << "Property {";
  for (const auto& entry : props_) os << ' ' << entry.first << '=' << entry.second;
  return os << " }";
}

void Property::Merge(const Property& other) {
  for (const auto& entry : other.props_) props_[entry.first] = entry.second;
}

void Property::RemoveEqual(const Property& other) {
  for (const auto& entry : other.props_) {
    auto it = props_.find(entry.first);
    if (it != props_.end() && it->second == entry.second) props_.erase(it);
  }
}

std::string Property::Get(uint32_t tag) const {
  auto it = props_.find(tag);
  return it == props_.end() ? std::string() : it->second;
}

void Property::PutInt(uint32_t tag, int32_t value) {
  // The longest value, -2147483648, needs 11 characters and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%d", value);
  props_[tag] = buf;
}

void Property::PutUint64(uint32_t tag, uint64_t value) { props_[tag] = xbase::Uint64ToString(value); }

int32_t Property::GetInt(uint32_t tag) const {
  auto it = props_.find(tag);
  if (it == props_.end()) return 0;
  long long v = std::strtoll(it->second.c_str(), nullptr, 10);
  // Numbers outside 32 bits give 0 instead of being cut: "3000000000" reads as 0.
  if (v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<int32_t>(v);
}

int64_t Property::GetInt64(uint32_t tag) const {
  auto it = props_.find(tag);
  if (it == props_.end()) return 0;
  // Here strtoll clamps instead: text above INT64_MAX reads as INT64_MAX.
  return static_cast<int64_t>(std::strtoll(it->second.c_str(), nullptr, 10));
}

void PackPropertyList(xbase::Pack& p, const PropertyList& list) {
  p.push_varint(static_cast<uint32_t>(list.size()));
  for (const Property& item : list) item.marshal(p);
}

void UnpackPropertyList(const xbase::Unpack& up, PropertyList* list) {
  uint32_t n = up.pop_varint();
  for (uint32_t i = 0; i < n; ++i) {
    // Made anew each round, since unmarshal keeps entries already held and would carry them into
    // the next map.
    Property item;
    item.unmarshal(up);
    list->push_back(std::move(item));
  }
}

}  // namespace xbiz
