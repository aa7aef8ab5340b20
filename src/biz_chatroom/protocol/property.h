#ifndef BIZ_CHATROOM_PROTOCOL_PROPERTY_H_
#define BIZ_CHATROOM_PROTOCOL_PROPERTY_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/marshal/pack.h"

namespace xbiz {

// Ordered map from a 32-bit tag to text: the carrier of room, member,
// message and login data. Wire form: varint count, then per entry in
// ascending tag order a varint tag and a varstr value. Numbers are stored
// as decimal text.
class Property : public xbase::Marshallable {
 public:
  using Map = std::map<uint32_t, std::string>;

  Property() = default;
  Property(std::initializer_list<Map::value_type> entries) : props_(entries) {}

  void marshal(xbase::Pack& p) const override;
  // Adds the entries read; entries already held stay unless a tag repeats,
  // and a repeated tag keeps the last value.
  void unmarshal(const xbase::Unpack& up) override;
  std::ostream& trace(std::ostream& os) const override;

  // Sets every entry of `other` here, replacing equal tags.
  virtual void Merge(const Property& other);
  // Removes every entry whose tag is in `other` with an identical value.
  virtual void RemoveEqual(const Property& other);

  // The value, or an empty string when the tag is absent.
  std::string Get(uint32_t tag) const;
  bool Has(uint32_t tag) const { return props_.count(tag) != 0; }
  void Put(uint32_t tag, const std::string& value) { props_[tag] = value; }
  void PutInt(uint32_t tag, int32_t value);
  void PutUint64(uint32_t tag, uint64_t value);
  // Decimal reads of a value; absent or non-numeric text gives 0.
  int32_t GetInt(uint32_t tag) const;
  int64_t GetInt64(uint32_t tag) const;
  void Erase(uint32_t tag) { props_.erase(tag); }
  void Clear() { props_.clear(); }

  // Bytes marshal would write, without writing them.
  size_t PackedSize() const;

  size_t size() const { return props_.size(); }
  bool empty() const { return props_.empty(); }
  const Map& props() const { return props_; }
  Map& props() { return props_; }

  bool operator==(const Property& other) const { return props_ == other.props_; }
  bool operator!=(const Property& other) const { return props_ != other.props_; }

 private:
  Map props_;
};

using PropertyList = std::vector<Property>;

// A list of maps: varint count, then each map. Reading appends each map,
// unmarshalled into a fresh one, to *list.
void PackPropertyList(xbase::Pack& p, const PropertyList& list);
void UnpackPropertyList(const xbase::Unpack& up, PropertyList* list);

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_PROPERTY_H_
