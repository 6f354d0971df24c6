/*
 * Loads accounts, groups, tokens and revoked serials from four collections and turns an account
 * into an identity whose rights are bit masks over the groups. OpenDirectory fills the name and
 * bit maps that Mask and Names translate by. Password, group and activation changes go through
 * UpdateUser, which stores the record, drops the remembered sign-in, revokes issued tokens if
 * credentials changed and then runs the change callback. mu_ guards the group maps, vmu_ the
 * remembered sign-ins and cbmu_ the callback pointers; callbacks are called after these locks are
 * released.
 */
#include "server/identity/directory.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "server/identity/refusal.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace kelb::server {

namespace {

bool userNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '@' || c == '-';
}

bool groupNameChar(char c) {
  return userNameChar(c) || c == ' ' || c == ':' || c == '(' || c == ')';
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// locale plays no part.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::vector<std::string> trimmedNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.emplace_back(utf8::TrimSpace(n));
  return out;
}

// Lets a sequence of steps carry on past failures: a success leaves acc alone, the first failure
// is copied as it is, and later ones are appended, as in "a; b".
void joinError(Status& acc, const Status& st) {
  if (st) return;
  if (acc) {
    acc = st;
    return;
  }
  acc = Fail(fmt::format("{}; {}", acc.error().message(), st.error().message()));
}

// Recognizes errors by their text, so the messages in EnsureGroup, AddUserWith and SetPassword
// must keep these exact words or beginnings, or their errors stop counting as refused input.
bool refusedInput(const Error& e) {
  const std::string& m = e.message();
  return m == "user already exists" || m == "password must be at least 8 characters" ||
         m.starts_with("names may use") || m.starts_with("invalid group name");
}

bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), userNameChar);
}

bool validGroupName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), groupNameChar);
}

std::vector<std::string> uniqueSorted(std::vector<std::string> list) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}


Directory::Directory(std::string anon, DirectoryOptions opts)
    : anon_(std::move(anon)), log_(std::move(opts.log)), now_(std::move(opts.now)) {
  Limiter::Now clock;
  // With a time source set, the limiter runs on the directory's clock, converted through Unix
  // nanoseconds; otherwise it is handed an empty function.
  if (now_) {
    clock = [now = now_] { return Limiter::Clock::time_point(std::chrono::nanoseconds(now().UnixNanos())); };
  }
  limiter_ = std::make_unique<Limiter>(10, std::chrono::minutes(10), std::move(clock));
}

Directory::~Directory() = default;

Result<std::unique_ptr<Directory>> Directory::OpenDirectory(const std::string& folder,
                                                            std::string_view anonGroup,
                                                            DirectoryOptions opts) {
  // Copied before opts is moved into the constructor on the next line.
  store::Options storeOpts = opts.store;
  std::unique_ptr<Directory> d(new Directory(std::string(anonGroup), std::move(opts)));
  auto path = [&](const char* file) { return folder + "/" + file; };

  auto users = store::Collection<server::User>::Open(path("users.jsonl"), true, storeOpts);
  if (!users) return std::unexpected(users.error());
  d->users_.emplace(std::move(*users));
  auto groups = store::Collection<server::Group>::Open(path("groups.jsonl"), true, storeOpts);
  if (!groups) return std::unexpected(groups.error());
  d->groups_.emplace(std::move(*groups));
  auto tokens = store::Collection<Token>::Open(path("tokens.jsonl"), true, storeOpts);
  if (!tokens) return std::unexpected(tokens.error());
  d->tokens_.emplace(std::move(*tokens));
  auto revoked = store::Collection<Revoked>::Open(path("revoked.jsonl"), true, storeOpts);
  if (!revoked) return std::unexpected(revoked.error());
  d->revoked_.emplace(std::move(*revoked));

  for (const auto& g : d->groups_->All()) {
    // Bits are small (the lowest free one is always taken); anything else would make
    // every mask enormous.
    if (g.bit < 0 || g.bit > (1 << 20)) {
      d->log_.Warn("group with an impossible bit number left out", {{"group", g.name}, {"bit", g.bit}});
      continue;
    }
    auto bit = static_cast<unsigned>(g.bit);
    // The first record loaded keeps the bit. Mapping both names to it would let members of one
    // group act in the other; the later group has no entry in bits_, so Mask skips it.
    if (d->names_.count(bit)) {
      d->log_.Warn("two groups share one bit number",
                   {{"group", g.name}, {"other", d->names_[bit]}, {"bit", g.bit}});
      continue;
    }
    d->bits_[g.name] = bit;
    d->names_[bit] = g.name;
  }
  // The set holds serials in lower case, so a lookup has to fold its serial the same way.
  for (const auto& r : d->revoked_->All()) d->revSet_.insert(asciiLower(r.serial));

  // The raw pointer stays valid after the unique_ptr is moved to the caller, because the Directory
  // object itself stays where it is.
  Directory* self = d.get();
  d->tokens_->SetOnChange(
      [self](const std::string& key, const store::Text&, bool) { self->indexToken(key); });
  d->reindexTokens();

  // Must come before the Mask call below: Mask skips unknown names, so without the group the
  // anonymous identity would have empty masks. An invalid anonymous group name makes opening fail
  // here.
  if (auto g = d->EnsureGroup(d->anon_, "Default group for anonymous and new users", true); !g) {
    return std::unexpected(g.error());
  }
  auto anon = std::make_shared<server::Identity>();
  anon->Via = "anonymous";
  anon->Anon = true;
  anon->In = d->Mask({d->anon_});
  anon->Out = anon->In;
  d->anonymous_ = std::move(anon);
  return d;
}

void Directory::Close() {
  if (users_) (void)users_->Close();
  if (groups_) (void)groups_->Close();
  if (tokens_) (void)tokens_->Close();
  if (revoked_) (void)revoked_->Close();
}

// This setter and the ones below keep the function behind a shared pointer. The notify methods
// copy that pointer under cbmu_ and call it after unlocking, so a callback may replace itself or
// call back into the directory, and one replaced during a call lives until the call returns.
void Directory::SetOnChange(ChangeFn fn) {
  std::lock_guard lock(cbmu_);
  onChange_ = fn ? std::make_shared<const ChangeFn>(std::move(fn)) : nullptr;
}

void Directory::SetOnGroups(GroupsFn fn) {
  std::lock_guard lock(cbmu_);
  onGroups_ = fn ? std::make_shared<const GroupsFn>(std::move(fn)) : nullptr;
}

void Directory::notifyGroups() {
  std::shared_ptr<const GroupsFn> fn;
  {
    std::lock_guard lock(cbmu_);
    fn = onGroups_;
  }
  if (fn) (*fn)();
}

void Directory::SetExternal(ExternalFn fn) {
  std::lock_guard lock(cbmu_);
  external_ = fn ? std::make_shared<const ExternalFn>(std::move(fn)) : nullptr;
}

void Directory::SetTokenRevoker(RevokeFn fn) {
  std::lock_guard lock(cbmu_);
  revoker_ = fn ? std::make_shared<const RevokeFn>(std::move(fn)) : nullptr;
}

void Directory::SetOnRevoked(RevokedFn fn) {
  std::lock_guard lock(cbmu_);
  onRevoked_ = fn ? std::make_shared<const RevokedFn>(std::move(fn)) : nullptr;
}

void Directory::notifyRevoked(const std::string& serial) {
  std::shared_ptr<const RevokedFn> fn;
  {
    std::lock_guard lock(cbmu_);
    fn = onRevoked_;
  }
  if (fn) (*fn)(serial);
}

Status Directory::revokeIssued(const std::string& name) {
  std::shared_ptr<const RevokeFn> fn;
  {
    std::lock_guard lock(cbmu_);
    fn = revoker_;
  }
  // With no revoker set there is nothing to revoke, and that counts as success.
  return fn ? (*fn)(name) : Ok();
}

void Directory::notifyChange(const std::string& name) {
  std::shared_ptr<const ChangeFn> fn;
  {
    std::lock_guard lock(cbmu_);
    fn = onChange_;
  }
  if (fn) (*fn)(name);
}

// ---- groups

Result<server::Group> Directory::EnsureGroup(std::string_view rawName, std::string_view description,
                                             bool system) {
  // Returns an existing group unchanged: the description and system flag passed in apply only to a
  // new one, and the groups callback runs only for a new one too.
  std::string name(utf8::TrimSpace(rawName));
  if (!validGroupName(name)) return Failf("invalid group name {}", quoteText(name));
  // Held across the lookup, the bit choice and the store write, so that two
  // creations never take the same bit.
  server::Group g;
  {
    std::unique_lock lock(mu_);
    if (auto old = groups_->Get(name)) return *old;
    unsigned bit = 0;
    // names_ is ordered by bit, so the first gap is the lowest free bit. With 0, 1 and 3 taken,
    // bit counts to 2, meets 3 and stops, and the new group gets 2.
    for (const auto& [b, _] : names_) {
      if (b != bit) break;
      ++bit;
    }
    g.name = name;
    g.description = std::string(description);
    g.bit = bit;
    g.created = now();
    g.system = system;
    // Stored before the maps change, so a failed write leaves no bit taken by a group that does
    // not exist.
    if (auto st = groups_->Put(name, g); !st) return std::unexpected(st.error());
    bits_[name] = bit;
    names_[bit] = name;
  }
  // Called after mu_ is released, since a callback that asks for Mask or Names takes that lock
  // again.
  notifyGroups();
  return g;
}

// Stops at the first failure; groups created before it stay.
Status Directory::ensureGroups(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (auto g = EnsureGroup(n, "", false); !g) return std::unexpected(g.error());
  }
  return Ok();
}

std::vector<server::Group> Directory::Groups() const {
  auto all = groups_->All();
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.bit < b.bit; });
  return all;
}

std::optional<server::Group> Directory::Group(std::string_view name) const {
  return groups_->Get(name);
}

Status Directory::DeleteGroup(std::string_view name) {
  auto g = groups_->Get(name);
  if (!g) return Fail("no such group");
  if (g->system || name == anon_) return Fail("the default group cannot be deleted");
  // Members lose the name before the group goes. Each UpdateUser also runs the change callback for
  // that user, with the group still present in the maps.
  for (const auto& u : Users()) {
    if (!contains(u.in, name) && !contains(u.out, name)) continue;
    auto r = UpdateUser(u.name, [&](server::User& rec) {
      std::erase(rec.in, name);
      std::erase(rec.out, name);
      return Ok();
    });
    // A user who kept the name would be back in any later group of that name; stop
    // with the group intact so that the deletion can be tried again.
    if (!r && !r.error().Is(ErrNoSuchUser)) return std::unexpected(r.error());
  }
  // The record goes first: a bit freed while its record is still stored could be
  // taken by a new group, and after a restart both would claim it.
  {
    std::unique_lock lock(mu_);
    if (auto st = groups_->Delete(name); !st) return st;
    // A stored group can lack a bit, because OpenDirectory leaves out records with an impossible
    // or already taken one.
    if (auto it = bits_.find(std::string(name)); it != bits_.end()) {
      names_.erase(it->second);
      bits_.erase(it);
    }
  }
  notifyGroups();
  return Ok();
}

// Names without a bit are skipped silently, so an unknown or deleted group grants nothing and an
// empty list gives an empty mask.
GroupMask Directory::Mask(const std::vector<std::string>& names) const {
  GroupMask m;
  std::shared_lock lock(mu_);
  for (const auto& n : names) {
    if (auto it = bits_.find(n); it != bits_.end()) m.Set(it->second);
  }
  return m;
}

std::vector<std::string> Directory::Names(const GroupMask& mask) const {
  std::vector<std::string> out;
  const auto& words = mask.Words();
  {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < words.size(); ++i) {
      uint64_t w = words[i];
      // Each round takes the lowest set bit and clears it with w & (w - 1). If word 1 holds 5
      // (binary 101), the bits found are 64 and 66. Bits with no group name are dropped.
      while (w) {
        int b = std::countr_zero(w);
        w &= w - 1;
        if (auto it = names_.find(static_cast<unsigned>(64 * i + b)); it != names_.end())
          out.push_back(it->second);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Directory::identityGroups(const IdentityPtr& id) const {
  std::vector<std::string> names;
  if (id) names = Names(id->In);
  if (names.empty()) names.push_back(anon_);
  return names;
}

// ---- users

std::optional<server::User> Directory::User(std::string_view name) const {
  return users_->Get(name);
}

std::vector<server::User> Directory::Users() const {
  return users_->All();
}

int64_t Directory::UserCount() const {
  return users_->Len();
}

Result<server::User> Directory::AddUser(std::string_view name, std::string_view password, bool admin,
                                        std::vector<std::string> groups) {
  return AddUserWith(name, password, admin, std::move(groups), {});
}

Result<server::User> Directory::AddUserWith(std::string_view name, std::string_view password, bool admin,
                                            std::vector<std::string> groups,
                                            const std::function<void(server::User&)>& fill) {
  if (!ValidUserName(name)) return Fail("names may use letters, digits, '.', '_' and '-' (1-64 characters)");
  if (password.size() < 8) return Fail("password must be at least 8 characters");
  // An empty list means the anonymous group, so a new account starts with at least one group
  // unless fill changes that. Missing groups are created before the user is stored, and they
  // remain if the user is then refused.
  if (groups.empty()) groups.push_back(anon_);
  groups = trimmedNames(groups);
  if (auto st = ensureGroups(groups); !st) return std::unexpected(st.error());
  server::User rec;
  rec.name = std::string(name);
  rec.hash = HashPassword(password);
  rec.admin = admin;
  rec.in = uniqueSorted(groups);
  rec.out = rec.in;
  rec.created = now();
  // Runs after the other fields are set, so it can override them, and before the write, so no
  // reader sees the record half finished.
  if (fill) fill(rec);
  // The existence test sits inside the update so that of two parallel adds of one name the second
  // fails instead of overwriting the first.
  return users_->Update(name, [&](server::User& stored, bool exists) -> Result<bool> {
    if (exists) return Fail("user already exists");
    stored = rec;
    return true;
  });
}

Result<server::User> Directory::EnsureExternalUser(std::string_view name) {
  // Spares known accounts a write. The test is repeated in the update below, since another sign-in
  // may create the account in between.
  if (auto u = users_->Get(name)) return *u;
  server::User rec;
  rec.name = std::string(name);
  rec.external = true;
  rec.in = {anon_};
  rec.out = {anon_};
  rec.created = now();
  return users_->Update(name, [&](server::User& stored, bool exists) -> Result<bool> {
    if (!exists) stored = rec;  // one that appeared meanwhile is kept as it is
    return true;
  });
}

// The update succeeds whether or not the account was there, so added carries the difference out.
// Groups named in rec are not created here; until they exist, Mask ignores them.
Result<bool> Directory::importUser(const server::User& rec) {
  bool added = false;
  auto r = users_->Update(rec.name, [&](server::User& stored, bool exists) -> Result<bool> {
    if (exists) return true;
    stored = rec;
    added = true;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return added;
}

Result<server::User> Directory::UpdateUser(std::string_view name, const UserChange& change) {
  bool credentialsChanged = false;
  auto r = users_->Update(name, [&](server::User& rec, bool exists) -> Result<bool> {
    if (!exists) return Fail(ErrNoSuchUser);
    std::string oldHash = rec.hash;
    bool wasDisabled = rec.disabled;
    if (auto st = change(rec); !st) return std::unexpected(st.error());
    // Only a new hash or a switch from enabled to disabled counts. Enabling an account again, or
    // changing an account that stays disabled, leaves issued tokens alone.
    credentialsChanged = rec.hash != oldHash || (rec.disabled && !wasDisabled);
    return true;
  });
  if (!r) return r;
  std::string n(name);
  // The record is already stored here. The remembered sign-in goes first, so the old password
  // cannot pass from the cache, and the change callback runs even if revoking failed. A revocation
  // error therefore does not mean that the change was undone.
  forget(n);
  Status revoked = credentialsChanged ? revokeIssued(n) : Ok();
  notifyChange(n);
  if (!revoked) return std::unexpected(revoked.error());
  return r;
}

Status Directory::SetPassword(std::string_view name, std::string_view password) {
  if (password.size() < 8) return Fail("password must be at least 8 characters");
  // Derived before the update so that the collection is not held during it.
  std::string hash = HashPassword(password);
  auto r = UpdateUser(name, [&](server::User& rec) {
    rec.hash = hash;
    return Ok();
  });
  // Runs even when the update failed, and also drops a sign-in remembered since the forget inside
  // UpdateUser.
  forget(name);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status Directory::SetGroups(std::string_view name, const std::vector<std::string>& in,
                            const std::vector<std::string>& out) {
  // Checked first so that a mistyped user name does not leave new groups behind. UpdateUser checks
  // again, as the user may be deleted meanwhile.
  if (!users_->Get(name)) return Fail(ErrNoSuchUser);
  auto tin = trimmedNames(in);
  auto tout = trimmedNames(out);
  std::vector<std::string> all = tin;
  all.insert(all.end(), tout.begin(), tout.end());
  if (auto st = ensureGroups(all); !st) return st;
  auto r = UpdateUser(name, [&](server::User& rec) {
    // Replaces both lists outright. Unlike AddUserWith, empty lists stay empty and leave the
    // account without groups.
    rec.in = uniqueSorted(tin);
    rec.out = uniqueSorted(tout);
    return Ok();
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status Directory::SetActive(std::string_view name, const std::map<std::string, bool>& entries) {
  auto r = UpdateUser(name, [&](server::User& rec) {
    for (const auto& [entry, active] : entries) {
      // Erasing before adding keeps each entry at most once. With "A|IN" inactive, the input
      // {"A|IN": true, "B|OUT": false} leaves just "B|OUT"; entries not mentioned keep their
      // state.
      std::erase(rec.inactive, entry);
      if (!active) rec.inactive.push_back(entry);
    }
    std::sort(rec.inactive.begin(), rec.inactive.end());
    return Ok();
  });
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Counted Directory::DeleteUser(std::string_view name) {
  Counted out;
  auto u = users_->Get(name);
  if (!u) {
    out.status = Fail(ErrNoSuchUser);
    return out;
  }
  // From here on, failures are collected and the work continues, so one certificate that cannot be
  // revoked does not keep the tokens, sessions or record alive. The record is deleted after
  // everything that depends on it, and the change callback then finds it gone if the delete
  // succeeded.
  for (const auto& c : u->certs) {
    if (c.revoked) continue;
    joinError(out.status, revoke(c.serial, name));
    ++out.count;
  }
  for (const auto& t : Tokens()) {
    if (t.user == name) joinError(out.status, DeleteToken(t.id));
  }
  forget(name);
  EndSessions(name);
  joinError(out.status, revokeIssued(std::string(name)));
  joinError(out.status, users_->Delete(name));
  notifyChange(std::string(name));
  return out;
}

void Directory::forget(std::string_view name) {
  std::lock_guard lock(vmu_);
  verified_.erase(std::string(name));
  verified_.erase(ascii::Lower(name));
}

void Directory::forgetOutside() {
  std::lock_guard lock(vmu_);
  std::erase_if(verified_, [](const auto& kv) { return kv.second.outside; });
}

// ---- identities

std::shared_ptr<server::Identity> Directory::buildIdentity(std::string_view via,
                                                           const server::User& user) const {
  // The in list becomes the write mask and the out list the read mask, each filtered by its own
  // suffix. With "Red" in both lists and "Red|IN" inactive, the user still reads from Red but
  // cannot write to it.
  std::vector<std::string> writes;
  std::vector<std::string> reads;
  for (const auto& g : user.in) {
    if (!contains(user.inactive, g + "|IN")) writes.push_back(g);
  }
  for (const auto& g : user.out) {
    if (!contains(user.inactive, g + "|OUT")) reads.push_back(g);
  }
  auto id = std::make_shared<server::Identity>();
  id->Name = user.name;
  id->Admin = user.admin;
  id->Via = std::string(via);
  id->In = Mask(writes);
  id->Out = Mask(reads);
  id->Link = user.link;
  id->Plugin = user.plugin;
  id->Account = true;
  return id;
}

IdentityPtr Directory::identityFor(std::string_view via, const server::User& user) const {
  return buildIdentity(via, user);
}

// Refuses a disabled account; identityFor builds an identity without looking at that flag, so its
// callers must check it themselves. The record is read on each call, so a change to the account
// shows in the next identity.
Result<IdentityPtr> Directory::Identity(std::string_view name, std::string_view via) const {
  auto u = users_->Get(name);
  if (!u) return Fail(ErrNoSuchUser);
  if (u->disabled) return Fail(ErrAccountDisabled);
  return identityFor(via, *u);
}

}  // namespace kelb::server
