/*
 * Decodes one leading varint and returns its value and length, or the reader's error.
 */
#include "takproto/wire.hpp"

namespace kelb::takproto {

Result<Varint> ReadVarint(std::string_view b) {
  Varint v;
  if (const ErrorId* e =
          detail::readVarint(reinterpret_cast<const unsigned char*>(b.data()), b.size(), v.value, v.len))
    return Fail(*e);
  return v;
}

}  // namespace kelb::takproto
