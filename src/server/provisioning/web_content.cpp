/*
 * Answers web requests with files from the content folder, once the path has passed a chain of
 * checks. The handler from webContent hands off or refuses API paths and other methods, decodes
 * and cleans the path, refuses hidden names, applies the access rule of the deepest matching
 * folder, and only then opens a file beneath the root. Rule check and file lookup must work on the
 * same cleaned path, or a rule could be missed. Both use one configuration snapshot, fetched anew
 * for the request.
 */
#include "server/provisioning/web_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "safe/confined.hpp"
#include "server/files/resources.hpp"
#include "server/http/body.hpp"
#include "server/http/content.hpp"
#include "server/http/mime.hpp"
#include "server/frame/reply.hpp"

namespace kelb::server {

namespace http = boost::beast::http;

std::string webContentDir(const Config& c, const std::string& dataDir) {
  std::string dir = c.web.contentDir.empty() ? std::string("webcontent") : c.web.contentDir;
  if (dir.starts_with('/')) return dir;
  return dataDir + "/" + dir;
}

// Brings a rule's folder to the form cleaned paths have, with one leading slash and none at the
// end: " maps// " becomes "/maps". A blank folder, or one of slashes alone, becomes "/".
std::string normalizedRuleFolder(std::string_view folder) {
  folder = utf8::TrimSpace(folder);
  while (folder.starts_with('/')) folder.remove_prefix(1);
  while (folder.ends_with('/')) folder.remove_suffix(1);
  return "/" + std::string(folder);
}

std::optional<ContentAccessRule> contentRule(std::span<const ContentAccessRule> rules,
                                             std::string_view path) {
  const std::string p = foldCase(path);
  const ContentAccessRule* best = nullptr;
  size_t bestLen = 0;
  for (const ContentAccessRule& rule : rules) {
    const std::string f = foldCase(normalizedRuleFolder(rule.folder));
    if (f == "/") continue;
    // The slash test keeps matches to whole path elements: "/maps" covers "/maps" and
    // "/maps/a.png" but not "/mapsets".
    const bool match = p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/');
    // The longest folder wins, so a rule for "/maps/private" overrides one for "/maps"; of two
    // equally long, the earlier stays.
    if (match && f.size() > bestLen) {
      best = &rule;
      bestLen = f.size();
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Resolves the path on a stack of elements, so ".." cannot climb above the root: "/a/./b/../c"
// gives "/a/c" and "/../x" gives "/x". Empty elements drop out, and a path with nothing left is
// "/".
std::string cleanRootedPath(std::string_view path) {
  std::vector<std::string_view> els;
  size_t start = 0;
  while (start <= path.size()) {
    size_t cut = path.find('/', start);
    std::string_view el =
        path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (el == "..") {
      if (!els.empty()) els.pop_back();
    } else if (!el.empty() && el != ".") {
      els.push_back(el);
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  std::string out;
  for (std::string_view el : els) {
    out.push_back('/');
    out.append(el);
  }
  return out.empty() ? std::string("/") : out;
}

namespace {

void notFound(Response& w) {
  w.set("X-Content-Type-Options", "nosniff");
  writeText(w, 404, "404 page not found\n");
}

// A name beginning with "." is kept from the web (.git, .env, .htpasswd),
// except the folder of well-known locations.
bool hiddenElement(std::string_view cleaned) {
  size_t start = 0;
  while (start < cleaned.size()) {
    size_t cut = cleaned.find('/', start);
    std::string_view el =
        cleaned.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (el.starts_with('.') && el != ".well-known") return true;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return false;
}

// The content type of bytes with no known extension: text when the first
// bytes are UTF-8 without control characters, else octet-stream.
std::string sniffType(const ContentFile& f) {
  char buf[512];
  auto n = f.ReadAt(buf, sizeof buf, 0);
  if (!n) return "application/octet-stream";
  std::string_view head(buf, *n);
  // Signatures are tested before the control-character scan, which would otherwise call such files
  // octet-stream; PNG's own signature holds the control byte 0x1a.
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
  }
  // A sequence cut at the end of the sample is still text.
  size_t keep = utf8::CutBoundary(head, head.size() > 3 ? head.size() - 3 : 0);
  if (!utf8::Valid(head.substr(0, keep))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string contentTypeOf(std::string_view name, const ContentFile& f) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string t = typeByExtension(ext);
    if (!t.empty()) return t;
  }
  return sniffType(f);
}

// Takes over fd: closes it when it is not a regular file, else passes it to the ContentFile. The
// caller must not use fd afterwards.
std::shared_ptr<const ContentFile> regularFile(int fd) {
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const ContentFile>(fd, static_cast<int64_t>(sb.st_size),
                                             static_cast<int64_t>(sb.st_mtim.tv_sec));
}

}  // namespace

Handler webContent(WebContentDeps d) {
  return [d = std::move(d)](Request& r, Response& w) {
    std::string_view raw = r.path();
    if (raw.starts_with("/Marti/")) {
      if (d.martiUnknown) return d.martiUnknown(w, r);
      return notFound(w);
    }
    // The dashboard API's unknown paths keep the frame's own answer.
    if (raw.starts_with("/api/")) return writeText(w, 404, "404 page not found");
    if (r.method() != http::verb::get && r.method() != http::verb::head) return notFound(w);
    auto decoded = unescapePath(raw);
    // Decoding comes before cleaning so that "%2e%2e" is treated as "..". A NUL byte would end the
    // name early in a system call.
    if (!decoded || decoded->find('\\') != std::string::npos || decoded->find('\0') != std::string::npos)
      return notFound(w);
    const std::string cleaned = cleanRootedPath(*decoded);
    if (hiddenElement(cleaned)) return notFound(w);

    auto cfg = d.config();
    if (auto rule = contentRule(cfg->web.contentAccess, cleaned)) {
      // Without a resolveIdentity callback the identity is empty and therefore denied, so a page
      // under a rule stays closed.
      auto who = d.resolveIdentity ? d.resolveIdentity(r) : Result<ResolvedIdentity>(ResolvedIdentity{});
      if (!who || !who->identity || who->identity->Anon) {
        Authenticator::deny(w, r, "sign in to open this page");
        return;
      }
      // A rule without groups admits whoever is signed in. Otherwise administrators pass and
      // others need a group in common, compared with case; without an identityGroups callback they
      // have none.
      if (!rule->groups.empty() && !who->identity->Admin) {
        bool shared = false;
        if (d.identityGroups) {
          for (const std::string& g : d.identityGroups(who->identity)) {
            if (std::find(rule->groups.begin(), rule->groups.end(), g) != rule->groups.end()) shared = true;
          }
        }
        if (!shared) {
          writeText(w, 403, "your groups do not include this page");
          return;
        }
      }
    }

    auto root = safe::ConfinedRoot::Open(webContentDir(*cfg, d.dataDir));
    if (!root) return notFound(w);
    // Names are relative to the root, and the root itself would come out empty, so it is named
    // ".".
    std::string name = cleaned == "/" ? std::string(".") : cleaned.substr(1);
    auto fd = root->OpenBeneath(name, O_RDONLY);
    if (!fd) return notFound(w);
    struct stat sb;
    if (::fstat(*fd, &sb) != 0) {
      ::close(*fd);
      return notFound(w);
    }
    if (S_ISDIR(sb.st_mode)) {
      ::close(*fd);
      // A folder asked for without its final slash is redirected, because a browser resolves
      // relative links against the last slash: from "/docs" a link to "a.css" would lead to
      // "/a.css". The cleaned path is in decoded form, so it is escaped again for the target.
      if (!raw.ends_with('/')) {
        std::string target = cleaned == "/" ? std::string("/") : escapePath(cleaned) + "/";
        if (d.redirect) return d.redirect(w, r, target, 301);
        return notFound(w);
      }
      name = name == "." ? std::string("index.html") : name + "/index.html";
      fd = root->OpenBeneath(name, O_RDONLY);
      if (!fd) return notFound(w);
    }
    // The descriptor may now be the index file's, so its type is tested afresh; an index.html that
    // is itself a folder ends as not found.
    auto file = regularFile(*fd);
    if (!file) return notFound(w);
    w.set(http::field::content_type, contentTypeOf(name, *file));
    serveContent(r, w, std::move(file));
  };
}

}  // namespace kelb::server
