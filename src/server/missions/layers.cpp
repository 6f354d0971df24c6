// The mission layer tree under /Marti/api/missions/{name}/layers, and the
// record changes of a mission's map layers.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cot/uid.hpp"
#include "server/frame/reply.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

namespace bjson = boost::json;

namespace {

// Refusals of an edit: answered 400 with their text.
constexpr ErrorId ErrLayerRefused{"layer edit refused"};

// Keeps the specific text for the client while marking the error as ErrLayerRefused, by which
// layerEdit recognises a 400.
std::unexpected<Error> refuse(std::string text) {
  return std::unexpected<Error>(Error(std::move(text), ErrLayerRefused));
}

constexpr std::string_view kLayerTypes[] = {"GROUP", "UID", "CONTENTS", "MAPLAYER", "ITEM"};

// The tree of a flat list: children in list order by parent uid, and the
// index of every uid (its first layer when a record repeats one).
struct Tree {
  // Top-level layers are found under the empty uid, since their Parent is empty.
  std::unordered_map<std::string_view, std::vector<size_t>> children;
  std::unordered_map<std::string_view, size_t> at;

  // The views point into layers, which must not change while the tree is used.
  explicit Tree(const std::vector<MissionLayerRec>& layers) {
    for (size_t i = 0; i < layers.size(); ++i) {
      // try_emplace keeps the first index of a repeated uid, while the line below still lists each
      // record under its parent.
      at.try_emplace(layers[i].UID, i);
      children[layers[i].Parent].push_back(i);
    }
  }
};

// The parent links of a list, kept up to date while a request moves
// layers, so that the subtree rules do not pass over the whole list again.
struct Links {
  std::unordered_map<std::string, std::string> parentOf;  // the first layer of a uid
  std::unordered_map<std::string, std::vector<std::string>> kids;

  explicit Links(const std::vector<MissionLayerRec>& layers) {
    // A repeated record is left out of both maps, so that a uid appears under one parent only and
    // parentOf and kids agree.
    for (const auto& l : layers)
      if (parentOf.try_emplace(l.UID, l.Parent).second) kids[l.Parent].push_back(l.UID);
  }
  // Keeps both maps in step: the uid leaves the old parent's list before it joins the new one. An
  // unknown uid is ignored.
  void reparent(const std::string& uid, const std::string& parent) {
    auto it = parentOf.find(uid);
    if (it == parentOf.end()) return;
    std::erase(kids[it->second], uid);
    it->second = parent;
    kids[parent].push_back(uid);
  }
  // Null means that the layer has no children; unlike operator[], the lookup adds no empty list.
  const std::vector<std::string>* below(const std::string& uid) const {
    auto it = kids.find(uid);
    return it == kids.end() ? nullptr : &it->second;
  }

  // The uids of a layer and of every layer below it; a cycle in a stored
  // record ends the walk instead of looping.
  std::unordered_set<std::string> subtree(const std::string& uid) const {
    // The starting layer is part of the result: for A over B over C, the subtree of A is A, B and
    // C. The work list points at strings held in kids, which must not change during the walk.
    std::unordered_set<std::string> set{uid};
    std::vector<const std::string*> todo{&uid};
    while (!todo.empty()) {
      const std::string* u = todo.back();
      todo.pop_back();
      if (auto* k = below(*u))
        for (const auto& c : *k)
          if (set.insert(c).second) todo.push_back(&c);
    }
    return set;
  }
  // Levels from the top down to the layer (a top-level layer is level 1).
  size_t levelOf(std::string uid) const {
    // The empty uid gives 0, the level above all layers. The step count is bounded by the number
    // of known uids, which ends the climb in a cycle, and a parent that is not in the list ends it
    // too, so its child counts as level 1.
    size_t level = 0;
    while (!uid.empty() && level <= parentOf.size()) {
      auto it = parentOf.find(uid);
      if (it == parentOf.end()) break;
      ++level;
      uid = it->second;
    }
    return level;
  }
  // Levels of the subtree below and including the layer.
  size_t heightOf(const std::string& uid) const {
    // Goes down one whole generation per round and counts the rounds. A layer without children has
    // height 1, and A over B over C has height 3. The seen set keeps a cycle from adding rounds
    // for ever.
    size_t height = 0;
    std::unordered_set<std::string_view> seen{uid};
    std::vector<const std::string*> level{&uid};
    while (!level.empty()) {
      ++height;
      std::vector<const std::string*> next;
      for (const std::string* u : level)
        if (auto* k = below(*u))
          for (const auto& c : *k)
            if (seen.insert(c).second) next.push_back(&c);
      level = std::move(next);
    }
    return height;
  }
};

}  // namespace

// Moves several layers under one parent in the order given, the first behind firstAfter and the
// next behind the one just placed. From a, b, c, d under one parent, moving d and b behind a gives
// a, d, b, c. The work is done on numbers and a list of indexes, so the records themselves are
// moved only once, at the end. Permission, cycles and depth are the caller's to check.
void moveLayers(std::vector<MissionLayerRec>& layers, std::string_view firstAfter, const std::string& parent,
                const std::vector<std::string>& uids) {
  // The keys are views into layers and parent, so neither may change until the last lookup is
  // done.
  std::unordered_map<std::string_view, int> ids;
  auto id = [&](std::string_view s) {
    return ids.try_emplace(s, static_cast<int>(ids.size())).first->second;
  };
  auto known = [&](std::string_view s) {
    auto it = ids.find(s);
    return it == ids.end() ? -1 : it->second;
  };
  const size_t n = layers.size();
  std::vector<int> uidOf(n), parentOf(n);
  for (size_t i = 0; i < n; ++i) uidOf[i] = id(layers[i].UID);
  for (size_t i = 0; i < n; ++i) parentOf[i] = id(layers[i].Parent);
  const int to = id(parent);
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::vector<bool> moved(n, false);
  // Here -1 stands for no anchor, whether none was given or the one given is not in the list.
  int after = firstAfter.empty() ? -1 : known(firstAfter);
  for (const std::string& uid : uids) {
    const int k = known(uid);
    auto first = std::find_if(order.begin(), order.end(), [&](uint32_t i) { return uidOf[i] == k; });
    // An unknown uid is looked up as -1, which no layer carries, so it is skipped and the anchor
    // stays where it was.
    if (first == order.end()) continue;
    const uint32_t src = *first;
    // Takes out all records with this uid, but only the first is put back, so a move also drops
    // repeats.
    std::erase_if(order, [&](uint32_t i) { return uidOf[i] == k; });
    auto pos = order.end();
    if (after >= 0)
      pos = std::find_if(order.begin(), order.end(), [&](uint32_t i) { return uidOf[i] == after; });
    if (pos != order.end()) {
      ++pos;
    } else {
      // Without an anchor the layer goes in front of the first layer of the target parent, or to
      // the end of the list when that parent has none.
      pos = std::find_if(order.begin(), order.end(), [&](uint32_t i) { return parentOf[i] == to; });
    }
    parentOf[src] = to;
    moved[src] = true;
    order.insert(pos, src);
    after = k;
  }
  std::vector<MissionLayerRec> out;
  out.reserve(order.size());
  for (uint32_t i : order) {
    out.push_back(std::move(layers[i]));
    // The parent text is written only for moved layers; the others keep their record unchanged.
    if (moved[i]) out.back().Parent = parent;
  }
  layers = std::move(out);
}

namespace {

Status tooDeep() {
  return refuse(fmt::format("a layer tree may be at most {} levels deep", kMaxLayerDepth));
}

// The reply forms of the given layers with their subtrees, built without
// recursion; each layer appears once even when a stored record holds a
// cycle or repeats a uid.
bjson::array forms(const std::vector<MissionLayerRec>& layers, const std::vector<size_t>& roots) {
  Tree t(layers);
  // A walk in pre-order that records each layer's parent form, then the
  // forms built from the last layer back, so every child is ready before
  // its parent takes it.
  std::vector<size_t> order;
  std::vector<size_t> parentPos;  // position in order, or npos for a root
  std::vector<bool> seen(layers.size(), false);
  std::vector<std::pair<size_t, size_t>> todo;  // (layer, parent position)
  // Pushed in reverse because the stack hands them back last first, so the layers come out in list
  // order. The children below are pushed in the same way.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) todo.emplace_back(*it, std::string::npos);
  while (!todo.empty()) {
    auto [i, pp] = todo.back();
    todo.pop_back();
    // A layer can be waiting more than once when roots overlap or a uid repeats, so the test when
    // it is taken out is the one that decides.
    if (seen[i]) continue;
    seen[i] = true;
    const size_t pos = order.size();
    order.push_back(i);
    parentPos.push_back(pp);
    auto ch = t.children.find(layers[i].UID);
    if (ch == t.children.end()) continue;
    for (auto c = ch->second.rbegin(); c != ch->second.rend(); ++c)
      if (!seen[*c]) todo.emplace_back(*c, pos);
  }
  std::vector<bjson::object> built(order.size());
  std::vector<std::vector<size_t>> kids(order.size());
  for (size_t pos = 0; pos < order.size(); ++pos)
    if (parentPos[pos] != std::string::npos) kids[parentPos[pos]].push_back(pos);
  bjson::array out;
  // In pre-order a child stands behind its parent. With A at 0, its child B at 1 and B's child C
  // at 2, C is built first, B takes it, and A then takes B.
  for (size_t pos = order.size(); pos-- > 0;) {
    const MissionLayerRec& l = layers[order[pos]];
    bjson::object o;
    o["uid"] = l.UID;
    o["name"] = l.Name;
    o["type"] = l.Type;
    // Left out for a top-level layer instead of being sent as an empty text.
    if (!l.Parent.empty()) o["parentUid"] = l.Parent;
    if (!kids[pos].empty()) {
      bjson::array a;
      a.reserve(kids[pos].size());
      for (size_t k : kids[pos]) a.push_back(std::move(built[k]));
      o["mission_layers"] = std::move(a);
    }
    built[pos] = std::move(o);
  }
  for (size_t pos = 0; pos < order.size(); ++pos)
    if (parentPos[pos] == std::string::npos) out.push_back(std::move(built[pos]));
  return out;
}

}  // namespace

// Places one layer behind afterUid or, when that is empty or unknown, in front of the first layer
// with the same parent. The layer is taken by value because a caller passes an element of this
// very list, which the erase below would otherwise destroy.
void moveLayer(std::vector<MissionLayerRec>& layers, std::string_view afterUid, MissionLayerRec layer) {
  std::erase_if(layers, [&](const MissionLayerRec& l) { return l.UID == layer.UID; });
  auto pos = layers.end();
  if (!afterUid.empty()) {
    pos = std::find_if(layers.begin(), layers.end(),
                       [&](const MissionLayerRec& l) { return l.UID == afterUid; });
    if (pos != layers.end()) {
      layers.insert(pos + 1, std::move(layer));
      return;
    }
  }
  pos = std::find_if(layers.begin(), layers.end(),
                     [&](const MissionLayerRec& l) { return l.Parent == layer.Parent; });
  layers.insert(pos, std::move(layer));
}

// Lists the layers directly under root, each with its subtree; an empty root gives the whole tree.
bjson::array MissionAPI::layersJSON(const Mission& m, std::string_view root) {
  std::vector<size_t> roots;
  for (size_t i = 0; i < m.Layers.size(); ++i)
    if (m.Layers[i].Parent == root) roots.push_back(i);
  return forms(m.Layers, roots);
}

// The common path of the layer edits: runs the edit inside the store's update, records a change
// and tells the subscribers. On false the error reply has already been written, so the caller must
// not answer again; on true the reply is still open.
bool MissionAPI::layerEdit(Response& w, const Request& r, const Mission& m,
                           const std::function<Status(std::vector<MissionLayerRec>&)>& edit) const {
  const std::string uid = callerUID(r);
  auto stored = d_.store->Update(m.Name, [&](Mission& mm) -> Status {
    // A refusal leaves before the change is recorded, so a refused edit adds nothing to the
    // mission's history.
    if (auto st = edit(mm.Layers); !st) return st;
    MissionChange c;
    c.Type = kChange;
    c.CreatorUID = uid;
    mm.addChange(c);
    return Ok();
  });
  if (!stored) {
    const Error& e = stored.error();
    // A mission that disappeared between loading and updating is answered 400 like a refusal;
    // other failures are 500.
    apiError(w, e.Is(ErrLayerRefused) || e.Is(ErrMissionNotFound) ? 400 : 500, e);
    return false;
  }
  sendToSubscribers(missionEvent("t-x-m-c", "CHANGE", uid, *stored), "", *stored);
  return true;
}

// Dispatches on the method and on rest, the path segments behind "layers". Reading needs only what
// loadMission asks for; everything below the GET branch needs write permission.
void MissionAPI::missionLayers(Request& r, Response& w, std::span<const std::string> rest) const {
  MissionPtr m = loadMission(w, r);
  if (!m) return;
  const std::string method(r.method_string());
  if (method == "GET") {
    if (rest.empty()) return reply(w, 200, layersJSON(*m, ""), "MissionLayer");
    Tree t(m->Layers);
    auto it = t.at.find(rest[0]);
    if (it == t.at.end()) return apiError(w, 404, "layer not found");
    bjson::array one = forms(m->Layers, {it->second});
    return reply(w, 200, std::move(one.at(0)), "MissionLayer");
  }
  if (!requirePermission(w, r, kPermWrite, *m)) return;

  if (method == "PUT" && rest.empty()) {
    std::string type = upperCase(r.query("type").value_or(""));
    std::string name(utf8::TrimSpace(r.query("name").value_or("")));
    std::string uid = r.query("uid").value_or("");
    if (uid.empty()) uid = cot::NewUID();
    const std::string parent = r.query("parentUid").value_or("");
    const std::string after = r.query("afterUid").value_or("");
    const std::string creator = callerUID(r);
    // The rules are tested inside the edit, against the list that is about to be stored. The
    // mission loaded above may be outdated by then.
    if (!layerEdit(w, r, *m, [&](std::vector<MissionLayerRec>& layers) -> Status {
          if (name.empty() ||
              std::find(std::begin(kLayerTypes), std::end(kLayerTypes), type) == std::end(kLayerTypes))
            return refuse("name and a type of GROUP, UID, CONTENTS, MAPLAYER or ITEM are required");
          Links t(layers);
          // Needed before moveLayer, which would remove the existing layer with that uid and put
          // the new one in its place.
          if (t.parentOf.contains(uid)) return refuse("a layer with that uid already exists");
          if (!parent.empty() && !t.parentOf.contains(parent)) return refuse("parent layer not found");
          if (layers.size() >= kMaxLayers)
            return refuse(fmt::format("a mission holds at most {} layers", kMaxLayers));
          // The top level counts as 0, so a new top-level layer is at level 1, and a parent
          // already at the deepest allowed level can take no child.
          if (t.levelOf(parent) + 1 > kMaxLayerDepth) return tooDeep();
          moveLayer(layers, after, MissionLayerRec{uid, name, type, parent, creator, cot::Now()});
          return Ok();
        }))
      return;
    // The reply is read back from what was stored.
    MissionPtr now = d_.store->Find(m->Name);
    // What was asked for serves as the reply if the mission or the layer has been removed again
    // since the store.
    bjson::value data = bjson::object{{"uid", uid}, {"name", name}, {"type", type}};
    if (now) {
      Tree t(now->Layers);
      if (auto it = t.at.find(uid); it != t.at.end())
        data = std::move(forms(now->Layers, {it->second}).at(0));
    }
    return reply(w, 200, std::move(data), "MissionLayer");
  }

  // Finishes an edit whose success has no content. On failure layerEdit has already answered, so
  // nothing is touched.
  auto done = [&](bool ok) {
    if (!ok) return;
    w.result(200);
    w.body().clear();
  };
  if (method == "PUT" && rest.size() == 1 && rest[0] == "parent") {
    const std::string parent = r.query("parentUid").value_or("");
    const std::string firstAfter = r.query("afterUid").value_or("");
    const std::vector<std::string> uids = queryAll(r, "layerUid");
    return done(layerEdit(w, r, *m, [&](std::vector<MissionLayerRec>& layers) -> Status {
      Links t(layers);
      if (!parent.empty() && !t.parentOf.contains(parent)) return refuse("parent layer not found");
      // Every uid is checked against the parents as the moves before it
      // left them; nothing moves until all passed.
      for (const std::string& uid : uids) {
        if (!t.parentOf.contains(uid)) return refuse("layer " + quoteText(uid) + " not found");
        // A subtree includes its own top layer, so this also refuses making a layer its own
        // parent.
        if (t.subtree(uid).contains(parent)) return refuse("a layer cannot be moved under itself");
        // Adds the levels down to the new parent and the levels of the moved subtree: a parent at
        // level 2 and a subtree of height 3 need 5 levels.
        if (t.levelOf(parent) + t.heightOf(uid) > kMaxLayerDepth) return tooDeep();
        // Without this, a request that moves A under P and then P under A's child would be judged
        // by the old parents.
        t.reparent(uid, parent);
      }
      moveLayers(layers, firstAfter, parent, uids);
      return Ok();
    }));
  }
  if (method == "PUT" && rest.size() == 2 && rest[1] == "name") {
    const std::string& uid = rest[0];
    std::string name(utf8::TrimSpace(r.query("name").value_or("")));
    return done(layerEdit(w, r, *m, [&](std::vector<MissionLayerRec>& layers) -> Status {
      auto it =
          std::find_if(layers.begin(), layers.end(), [&](const MissionLayerRec& l) { return l.UID == uid; });
      if (it == layers.end() || name.empty()) return refuse("layer not found or empty name");
      it->Name = name;
      return Ok();
    }));
  }
  if (method == "PUT" && rest.size() == 2 && rest[1] == "position") {
    const std::string& uid = rest[0];
    const std::string after = r.query("afterUid").value_or("");
    // Changes only the place in the list; the layer keeps its parent even when the anchor belongs
    // to another one.
    return done(layerEdit(w, r, *m, [&](std::vector<MissionLayerRec>& layers) -> Status {
      auto it =
          std::find_if(layers.begin(), layers.end(), [&](const MissionLayerRec& l) { return l.UID == uid; });
      if (it == layers.end()) return refuse("layer not found");
      // Placing after itself would take it out first and then find nothing.
      moveLayer(layers, after == uid ? std::string_view() : std::string_view(after), *it);
      return Ok();
    }));
  }
  // Removes the named layers together with everything below them. An unknown uid matches no record
  // and is not an error.
  if (method == "DELETE" && rest.empty()) {
    const std::vector<std::string> uids = queryAll(r, "uid");
    return done(layerEdit(w, r, *m, [&](std::vector<MissionLayerRec>& layers) -> Status {
      // Links holds its own copies of the uids, so the set built from it stays valid while the
      // records are erased.
      Links t(layers);
      std::unordered_set<std::string> gone;
      for (const std::string& uid : uids) {
        // A uid already covered by an earlier subtree needs no second walk, for example a child
        // listed after its parent.
        if (gone.contains(uid)) continue;
        gone.merge(t.subtree(uid));
      }
      std::erase_if(layers, [&](const MissionLayerRec& l) { return gone.contains(l.UID); });
      return Ok();
    }));
  }
  d_.unknown(w, r);
}

// Adds a map layer or replaces the one with the same UID, and records the change with a copy of
// the layer as stored. With update set, an unknown UID gives false and leaves the mission as it
// was; without it, the layer is added.
bool putMapLayer(Mission& m, const MapLayer& layer, std::string_view creatorUid, bool update,
                 std::string_view now) {
  auto it = std::find_if(m.MapLayers.begin(), m.MapLayers.end(),
                         [&](const MapLayer& l) { return l.UID == layer.UID; });
  if (update && it == m.MapLayers.end()) return false;
  MapLayer stored = layer;
  stored.ModifiedTime = std::string(now);
  if (it == m.MapLayers.end()) {
    stored.CreateTime = std::string(now);
    m.MapLayers.push_back(stored);
  } else {
    // A replacement keeps the original creation time, whatever the incoming layer says; only the
    // modification time moves on.
    stored.CreateTime = it->CreateTime;
    *it = stored;
  }
  MissionChange c;
  // A replacement is recorded with the same change type as an addition.
  c.Type = kAddContent;
  c.CreatorUID = std::string(creatorUid);
  c.ContentUID = layer.UID;
  c.MapLayer = std::move(stored);
  m.addChange(c);
  return true;
}

// Takes the layer out and returns it, so the caller still has its data. An unknown UID gives
// nullopt, and no change is recorded.
std::optional<MapLayer> removeMapLayer(Mission& m, std::string_view uid, std::string_view creatorUid) {
  auto it =
      std::find_if(m.MapLayers.begin(), m.MapLayers.end(), [&](const MapLayer& l) { return l.UID == uid; });
  if (it == m.MapLayers.end()) return std::nullopt;
  // Moved out before the erase, which ends the element's life. The change below gets a copy
  // because the layer itself is still to be returned.
  MapLayer gone = std::move(*it);
  m.MapLayers.erase(it);
  MissionChange c;
  c.Type = kRemoveContent;
  c.CreatorUID = std::string(creatorUid);
  c.ContentUID = std::string(uid);
  c.MapLayer = gone;
  m.addChange(c);
  return gone;
}

}  // namespace kelb::server
