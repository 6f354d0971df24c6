/*
 * Encodes directory changes as nested tag-length-value strings and exchanges them over one
 * connection. OpenAdmin dials and binds before an Admin exists, so a handle starts out ready for
 * use. Add, Modify, Delete and SetPassword differ only in the request they build and share
 * roundTrip, while Read and Search use the connection's own search.
 */
#include "ldap/admin.hpp"

#include <algorithm>

namespace kelb::ldap {

namespace {

std::string valueSet(const std::vector<std::string>& values) {
  std::vector<std::string> parts;
  parts.reserve(values.size());
  for (const auto& v : values) parts.push_back(encStr(v));
  return seq(TagSet, parts);
}

std::string attribute(std::string_view name, const std::vector<std::string>& values) {
  return seq(TagSequence, {encStr(name), valueSet(values)});
}

}  // namespace

std::string attrList(const AttrSet& attrs) {
  // The map keeps its keys in ascending byte order already.
  std::vector<std::string> parts;
  for (const auto& [name, values] : attrs) {
    if (!values.empty()) parts.push_back(attribute(name, values));
  }
  return seq(TagSequence, parts);
}

Result<Admin> OpenAdmin(const Config& c) {
  auto dialed = dial(c);
  if (!dialed) return std::unexpected(dialed.error());
  if (!c.BindDN.empty()) {
    if (auto st = (*dialed)->bind(c.BindDN, c.BindPassword); !st) {
      (*dialed)->close();
      return std::unexpected(st.error());
    }
  }
  return Admin(std::move(*dialed), c);
}

void Admin::Close() {
  // A handle that was moved from has a null c_, so its destructor does nothing here.
  if (c_) c_->close();
}

Status Admin::roundTrip(std::string_view request, uint8_t want) {
  if (!c_) return Fail(ErrClosed);
  auto id = c_->send(request);
  if (!id) return std::unexpected(id.error());
  auto resp = c_->read(*id);
  if (!resp) return std::unexpected(resp.error());
  // The tag is checked before the result is decoded, so an answer of another kind is not taken for
  // success.
  if (resp->tag != want) return Fail(ErrMalformed);
  return result(*resp);
}

Result<Entry> Admin::Read(std::string_view dn, const std::vector<std::string>& attrs) {
  if (!c_) return Fail(ErrClosed);
  // Base scope looks at dn alone and the filter matches whatever entry is there, so a limit of 1
  // loses nothing.
  auto found = c_->search(dn, ScopeBase, "(objectClass=*)", attrs, 1);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return Fail(ErrUserNotFound);
  return std::move(found->front());
}

Result<std::vector<Entry>> Admin::Search(std::string_view base, std::string_view filter,
                                         const std::vector<std::string>& attrs, int64_t sizeLimit) {
  if (!c_) return Fail(ErrClosed);
  return c_->search(base, ScopeSubtree, filter, attrs, sizeLimit);
}

Status Admin::Add(std::string_view dn, const AttrSet& attrs) {
  return roundTrip(seq(TagAddRequest, {encStr(dn), attrList(attrs)}), TagAddResponse);
}

Status Admin::Modify(std::string_view dn, const std::vector<Change>& changes) {
  std::vector<std::string> parts;
  parts.reserve(changes.size());
  for (const Change& ch : changes) {
    // Unlike attrList, this keeps an attribute without values and sends an empty set, which is how
    // a delete asks for the whole attribute to go.
    parts.push_back(seq(TagSequence, {encInt(TagEnumerated, ch.Op), attribute(ch.Attr, ch.Values)}));
  }
  return roundTrip(seq(TagModifyRequest, {encStr(dn), seq(TagSequence, parts)}), TagModifyResponse);
}

Status Admin::Delete(std::string_view dn) {
  // The DN is itself the content of the request; wrapping it with encStr would add a second tag
  // and length.
  return roundTrip(tlv(TagDelRequest, dn), TagDelResponse);
}

Status Admin::SetPassword(std::string_view dn, std::string_view password) {
  // PasswdModifyRequestValue: userIdentity [0] and newPasswd [2].
  const std::string value = seq(TagSequence, {tlv(0x80, dn), tlv(0x82, password)});
  // The inner sequence is encoded first because the request carries it as plain bytes under 0x81.
  return roundTrip(seq(TagExtendedRequest, {tlv(0x80, kPasswordModifyOID), tlv(0x81, value)}),
                   TagExtendedResponse);
}

bool Admin::Supports(std::string_view oid) {
  // An empty list is stored after a failed read too, so the optional tells "not asked yet" from
  // "nothing listed" and the server is not asked again.
  if (!extensions_) {
    auto dse = Read("", {"supportedExtension"});
    extensions_ = dse ? dse->Get("supportedExtension") : std::vector<std::string>{};
  }
  return std::find(extensions_->begin(), extensions_->end(), oid) != extensions_->end();
}

}  // namespace kelb::ldap
