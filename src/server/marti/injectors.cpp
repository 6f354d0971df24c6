// The injector store, its table of parsed fragments and the hub hook.
#include "server/marti/injectors.hpp"

#include <algorithm>
#include <unordered_set>

#include "server/identity/crypto.hpp"
#include "server/identity/secrets.hpp"
#include "store/catalog.hpp"
#include "xmltree/parse.hpp"

namespace kelb::server {

std::string injectorID(std::string_view uid, std::string_view fragment) {
  std::string data;
  data.reserve(uid.size() + 1 + fragment.size());
  data.append(uid).push_back('\0');
  data.append(fragment);
  return hexLower(sha256Raw(data).substr(0, 12));
}

Result<std::vector<xmltree::Node>> parseFragment(std::string_view fragment) {
  std::string doc;
  doc.reserve(fragment.size() + 7);
  doc.append("<x>").append(fragment).append("</x>");
  auto root = xmltree::Parse(doc);
  if (!root) return std::unexpected(root.error());
  // The parser stops at the wrapper's end: a fragment that closes it early
  // ("</x>...") would be stored with a tail that is never read.
  xmltree::Fragment alone = xmltree::ParseFragment(fragment);
  if (alone.Err) return std::unexpected(*alone.Err);
  return std::move(root->Children);
}

Injectors::Injectors(store::Collection<Injector> db) : db_(std::move(db)) {
  table_.store(std::make_shared<const Table>());
}

Injectors::~Injectors() = default;

Result<std::shared_ptr<Injectors>> Injectors::OpenInjectors(const std::string& dataDir) {
  auto db = store::OpenCataloged<Injector>(dataDir, store::catalog::kInjectors);
  if (!db) return std::unexpected(db.error());
  std::shared_ptr<Injectors> inj(new Injectors(std::move(*db)));
  inj->rebuild();
  // Every change, replicated ones among them, rebuilds the table; the hook
  // goes with Close, before the object can.
  Injectors* self = inj.get();
  inj->db_.SetOnChange([self](const std::string&, const store::Text&, bool) { self->rebuild(); });
  return inj;
}

Status Injectors::Close() {
  db_.SetOnChange({});
  return db_.Close();
}

std::vector<Injector> Injectors::injectorsFor(std::string_view uid) const {
  std::vector<Injector> out = db_.All();
  if (!uid.empty()) std::erase_if(out, [&](const Injector& i) { return i.uid != uid; });
  std::sort(out.begin(), out.end(),
            [](const Injector& a, const Injector& b) { return a.uid + a.toInject < b.uid + b.toInject; });
  return out;
}

Status Injectors::Put(const Injector& inj) {
  return db_.Put(inj.id, inj);
}

Status Injectors::Delete(std::string_view id) {
  return db_.Delete(id);
}

void Injectors::rebuild() {
  std::lock_guard lk(rebuildMu_);
  // A UID's injectors in the order of injectorsFor, which need not keep one
  // UID's records together.
  std::unordered_map<std::string, std::vector<xmltree::Node>> byUID;
  for (const Injector& inj : injectorsFor("")) {
    // A record that came by another way than the add route may not parse:
    // it is skipped.
    auto parsed = parseFragment(inj.toInject);
    if (!parsed) continue;
    auto& elems = byUID[inj.uid];
    for (xmltree::Node& n : *parsed) elems.push_back(std::move(n));
  }
  auto table = std::make_shared<Table>();
  for (auto& [uid, elems] : byUID) {
    // Applying the elements one by one leaves, for every name, the last
    // element of that name at the end, in the order of those last ones.
    Plan plan;
    std::unordered_set<std::string> seen;
    for (auto it = elems.rbegin(); it != elems.rend(); ++it) {
      if (seen.insert(it->Name).second) plan.append.push_back(std::move(*it));
    }
    std::reverse(plan.append.begin(), plan.append.end());
    for (const xmltree::Node& n : plan.append) plan.names.push_back(n.Name);
    if (!plan.append.empty()) table->emplace(uid, std::move(plan));
  }
  any_.store(!table->empty(), std::memory_order_release);
  table_.store(std::move(table));
}

void Injectors::applyInjectors(Message& m) const {
  if (!any_.load(std::memory_order_acquire)) return;
  cot::Event& ev = m.Event;
  if (ev.UID.empty()) return;
  const std::shared_ptr<const Table> table = table_.load();
  auto it = table->find(ev.UID);
  if (it == table->end()) return;
  const Plan& plan = it->second;
  auto& kids = ev.Detail().Children;
  std::erase_if(kids, [&](const xmltree::Node& c) {
    return std::find(plan.names.begin(), plan.names.end(), c.Name) != plan.names.end();
  });
  kids.insert(kids.end(), plan.append.begin(), plan.append.end());
}

}  // namespace kelb::server
