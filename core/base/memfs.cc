/*
 * Keeps a whole file system in memory, with a log of calls and failures that can be ordered in
 * advance. Nodes are stored in one map under their cleaned absolute paths, so a folder holds no
 * list of its children. The Add methods fill the map without leaving a trace in the log. The file
 * operations take mu_, call Begin to record the call and perhaps fail it, turn the path into a key
 * with Resolve, act on the map, and call End with the outcome. Open writers share their node with
 * the map and go through the same lock, log and faults.
 */
#include "core/base/memfs.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/base/path.h"

namespace sumbra::io {

// One file, folder or link. The node does not know its own path, which is only its key in the map,
// so a rename can move it untouched. The default type is regular, and the code that creates files
// relies on that.
struct MemoryFileSystem::Node {
  FileType type = FileType::kRegular;
  mode_t mode = 0;
  std::vector<uint8_t> data;
  std::string target;  // of a link
  timespec mtime{};
};

namespace {

// Bounds links nested in one another, not links side by side along a path. A link to itself
// resolves deeper and deeper until depth reaches 41 and gives ELOOP.
constexpr int kMaxLinks = 40;

// The form used for keys: absolute and cleaned. A relative path is taken from the root, so "a/b"
// becomes "/a/b".
std::string Clean(const std::string& path) {
  std::string p = CleanPath(path);
  if (p.empty() || p.front() != '/') p = CleanPath("/" + p);
  return p;
}

timespec Now() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

std::string ParentOf(const std::string& p) { return PathDir(p); }

// Whether `p` lies strictly under the folder `dir`.
bool Under(const std::string& p, const std::string& dir) {
  // The root is the one folder whose path ends in a slash, so the test below would not work for
  // it.
  if (dir == "/") return p.size() > 1;
  // Checking for the slash keeps "/ab" from passing as a child of "/a".
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

}  // namespace

// These names appear in the errors that Begin injects. A genuine failure may carry another name:
// List, CreateExclusive and ReadFile report theirs under "open", for example.
std::string_view FsOpName(FsOp op) {
  switch (op) {
    case FsOp::kStat:
      return "stat";
    case FsOp::kLstat:
      return "lstat";
    case FsOp::kList:
      return "list";
    case FsOp::kCreate:
      return "create";
    case FsOp::kOpen:
      return "open";
    case FsOp::kReadFile:
      return "read";
    case FsOp::kWrite:
      return "write";
    case FsOp::kSync:
      return "sync";
    case FsOp::kClose:
      return "close";
    case FsOp::kRename:
      return "rename";
    case FsOp::kRenameNoReplace:
      return "rename-noreplace";
    case FsOp::kRemove:
      return "remove";
    case FsOp::kRemoveDir:
      return "rmdir";
    case FsOp::kMakeDir:
      return "mkdir";
    case FsOp::kRealPath:
      return "realpath";
  }
  return "?";
}

// Writes append to the shared node, so a writer goes on working after its file is renamed or
// removed. It keeps a plain reference to the file system, which must outlive it.
class MemoryFileSystem::Writable final : public WritableFile {
 public:
  Writable(MemoryFileSystem& fs, std::shared_ptr<Node> node, std::string name)
      : fs_(fs), node_(std::move(node)), name_(std::move(name)) {}

  Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(fs_.mu_);
    // An injected fault returns without End, because Begin has already recorded the call as
    // failed. The same holds for the other operations.
    if (Error e = fs_.Begin(FsOp::kWrite, name_); e) return e;
    // Tested after Begin, so that calls on a closed file appear in the log as well.
    if (closed_) return Done(Closed());
    node_->data.insert(node_->data.end(), data.begin(), data.end());
    node_->mtime = Now();
    return Done(Ok());
  }
  Status Sync() override {
    std::lock_guard lock(fs_.mu_);
    if (Error e = fs_.Begin(FsOp::kSync, name_); e) return e;
    // The data is in the node as soon as Write returns, so there is nothing to flush; a sync can
    // fail only on a closed file or by an injected fault.
    return Done(closed_ ? Status(Closed()) : Ok());
  }
  Status Close() override {
    std::lock_guard lock(fs_.mu_);
    // A fault here returns before closed_ is set, so the file stays open and can still be written
    // or closed again.
    if (Error e = fs_.Begin(FsOp::kClose, name_); e) return e;
    if (closed_) return Done(Closed());
    closed_ = true;
    return Done(Ok());
  }
  const std::string& Name() const override { return name_; }

 private:
  // Marks the latest recorded call. That is this one, since mu_ has been held since Begin.
  Status Done(Status st) {
    fs_.End(static_cast<bool>(st));
    return st;
  }

  MemoryFileSystem& fs_;
  std::shared_ptr<Node> node_;
  std::string name_;
  bool closed_ = false;
};

// The root must exist from the start: Put climbs from parent to parent until it meets an existing
// entry, and the root ends that climb.
MemoryFileSystem::MemoryFileSystem() {
  auto root = std::make_shared<Node>();
  root->type = FileType::kDir;
  root->mode = 0755;
  root->mtime = Now();
  nodes_["/"] = std::move(root);
}

MemoryFileSystem::~MemoryFileSystem() = default;

// Stores a node without recording a call; mu_ must be held. On a fresh system, putting /a/b/c
// first creates /a/b, then /a, and stops at the root. An existing parent is left as it is,
// whatever its type.
void MemoryFileSystem::Put(const std::string& path, std::shared_ptr<Node> node) {
  std::string p = Clean(path);
  // Parents first, as folders.
  for (std::string dir = ParentOf(p); !nodes_.contains(dir); dir = ParentOf(dir)) {
    auto n = std::make_shared<Node>();
    n->type = FileType::kDir;
    n->mode = 0755;
    n->mtime = Now();
    nodes_[dir] = std::move(n);
  }
  // The time is stamped here, so SetMtime has an effect only after the entry has been added.
  node->mtime = Now();
  // Replaces whatever node had this path. A writer still open on the old node keeps that node, and
  // its data no longer shows here.
  nodes_[p] = std::move(node);
}

// On an existing folder this sets a new mode and time, while the entries below it stay, having
// keys of their own.
void MemoryFileSystem::AddDir(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  auto n = std::make_shared<Node>();
  n->type = FileType::kDir;
  n->mode = mode;
  Put(path, std::move(n));
}

void MemoryFileSystem::AddFile(const std::string& path, std::string_view content, mode_t mode) {
  // Takes no lock itself: the overload it calls locks mu_, which would otherwise be locked twice.
  AddFile(path, std::vector<uint8_t>(content.begin(), content.end()), mode);
}

void MemoryFileSystem::AddFile(const std::string& path, std::vector<uint8_t> content, mode_t mode) {
  std::lock_guard lock(mu_);
  auto n = std::make_shared<Node>();
  n->mode = mode;
  n->data = std::move(content);
  Put(path, std::move(n));
}

// The target is stored as given and looked at only when a path is resolved, so it may be relative
// or lead nowhere.
void MemoryFileSystem::AddLink(const std::string& path, const std::string& target) {
  std::lock_guard lock(mu_);
  auto n = std::make_shared<Node>();
  n->type = FileType::kLink;
  n->mode = 0777;
  n->target = target;
  Put(path, std::move(n));
}

void MemoryFileSystem::SetMtime(const std::string& path, timespec mtime) {
  std::lock_guard lock(mu_);
  // Looks up the cleaned path directly, without following links, and ignores an unknown path.
  // Exists and Content look up in the same way.
  if (auto it = nodes_.find(Clean(path)); it != nodes_.end()) it->second->mtime = mtime;
}

bool MemoryFileSystem::Exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return nodes_.contains(Clean(path));
}

std::optional<std::string> MemoryFileSystem::Content(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(Clean(path));
  // Missing paths, folders and links all give nullopt; an empty file gives an empty string.
  if (it == nodes_.end() || it->second->type != FileType::kRegular) return std::nullopt;
  return std::string(it->second->data.begin(), it->second->data.end());
}

std::vector<std::string> MemoryFileSystem::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, n] : nodes_) {
    if (p != "/") out.push_back(p);
  }
  return out;
}

// Counts calls of op from now on: n = 1 fails the next one, and so does any smaller n. Each fault
// fires once.
void MemoryFileSystem::FailNth(FsOp op, int n, int err) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{op, n, err});
}

std::vector<FsCall> MemoryFileSystem::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> MemoryFileSystem::Renamed() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const FsCall& c : calls_) {
    // Failed renames are left out. The paths are those the caller passed, not the resolved ones.
    if (c.ok && (c.op == FsOp::kRename || c.op == FsOp::kRenameNoReplace)) {
      out.emplace_back(c.path, c.to);
    }
  }
  return out;
}

std::vector<std::string> MemoryFileSystem::Touched() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const FsCall& c : calls_) {
    // Failed calls count too, and each path is listed once, where it first appears. Operations on
    // a single path leave `to` empty.
    for (const std::string* p : {&c.path, &c.to}) {
      if (!p->empty() && seen.insert(*p).second) out.push_back(*p);
    }
  }
  return out;
}

void MemoryFileSystem::ClearCalls() {
  std::lock_guard lock(mu_);
  // Only the log is emptied; faults that have not fired yet stay armed.
  calls_.clear();
}

// Needs mu_ held. The call is recorded as failed until End says otherwise, so a caller that gets
// an error back can return at once.
Error MemoryFileSystem::Begin(FsOp op, const std::string& path, const std::string& to) {
  calls_.push_back(FsCall{op, path, to, false});
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // With left = 3, two matching calls bring it to 2 and 1, and the third reaches 0 and fails.
    // The scan stops at the fault that fires, so later ones do not count that call: faults of 1
    // and then 2 on the same operation fail calls 1 and 3.
    if (it->op != op || --it->left > 0) continue;
    int err = it->err;
    faults_.erase(it);
    return Error::Sys(FsOpName(op), path, err);
  }
  return Error();
}

void MemoryFileSystem::End(bool ok) { calls_.back().ok = ok; }

// Walks the path one component at a time and returns the key it leads to. With /a/l a link to "x",
// "/a/l/f" goes through /a and /a/x and gives "/a/x/f". A missing last component is no error,
// because creating and renaming need the key of something that does not exist yet; callers must
// look the result up themselves.
Result<std::string> MemoryFileSystem::Resolve(const std::string& path, bool follow_last,
                                              int depth) const {
  if (depth > kMaxLinks) return Error::Sys("resolve", path, ELOOP);
  std::string p = Clean(path);
  if (p == "/") return p;
  std::string cur;  // resolved so far; "" stands for the root
  size_t start = 1;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    const bool last = slash == p.size();
    std::string next = cur + "/" + p.substr(start, slash - start);
    start = slash + 1;
    auto it = nodes_.find(next);
    if (it == nodes_.end()) {
      if (last) return next;
      return Error::Sys("resolve", path, ENOENT);
    }
    const Node& n = *it->second;
    // Links in the middle are always followed; the last one only on request, so that lstat, rename
    // and remove act on the link itself.
    if (n.type == FileType::kLink && (!last || follow_last)) {
      // A relative target starts from the folder that holds the link, which is cur, already free
      // of links.
      std::string target =
          n.target.starts_with('/') ? n.target : (cur.empty() ? "" : cur) + "/" + n.target;
      // The target is followed to its end, with depth counting how far links lead to other links.
      auto r = Resolve(target, true, depth + 1);
      if (!r) return r.error();
      // More components follow, so the target has to exist and be a folder. For the last component
      // a missing target is passed on to the caller.
      if (!last) {
        auto t = nodes_.find(*r);
        if (t == nodes_.end()) return Error::Sys("resolve", path, ENOENT);
        if (t->second->type != FileType::kDir) return Error::Sys("resolve", path, ENOTDIR);
      }
      // The root turns back into the empty string; otherwise the next key would start with two
      // slashes and match nothing.
      cur = *r == "/" ? "" : *r;
      if (last) return *r;
      continue;
    }
    if (!last && n.type != FileType::kDir) return Error::Sys("resolve", path, ENOTDIR);
    cur = std::move(next);
  }
  return cur.empty() ? std::string("/") : cur;
}

// Resolve plus the lookup it leaves out. Errors are rebuilt with the caller's operation and
// original path, keeping only the errno, so that "resolve" does not show up in them.
Result<std::shared_ptr<MemoryFileSystem::Node>> MemoryFileSystem::Find(const std::string& path,
                                                                       bool follow_last,
                                                                       std::string_view op) const {
  auto r = Resolve(path, follow_last);
  if (!r) return Error::Sys(op, path, r.error().Errno());
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return Error::Sys(op, path, ENOENT);
  return it->second;
}

namespace {

// As with lstat, the size of a link is the length of its target; folders have no data and give 0.
// The last field is the node's address, which stays the same through a rename because the node
// itself moves.
FileInfo InfoOf(const MemoryFileSystem::Node& n) {
  return FileInfo{n.type,
                  n.mode,
                  static_cast<int64_t>(n.type == FileType::kLink ? n.target.size() : n.data.size()),
                  n.mtime,
                  1,
                  reinterpret_cast<uintptr_t>(&n)};
}

}  // namespace

Result<FileInfo> MemoryFileSystem::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kStat, path); e) return e;
  auto n = Find(path, true, "stat");
  End(static_cast<bool>(n));
  if (!n) return n.error();
  return InfoOf(**n);
}

Result<FileInfo> MemoryFileSystem::Lstat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kLstat, path); e) return e;
  // Only the last component is left unfollowed; links earlier in the path still lead on.
  auto n = Find(path, false, "lstat");
  End(static_cast<bool>(n));
  if (!n) return n.error();
  return InfoOf(**n);
}

Result<std::vector<DirEntry>> MemoryFileSystem::List(const std::string& dir,
                                                     const ListOptions& opts) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kList, dir); e) return e;
  // Closes the log entry and builds the error together, so each early return below marks the call
  // as failed.
  auto fail = [&](int err) -> Error {
    End(false);
    return Error::Sys("open", dir, err);
  };
  // Refuses a link only as the last component of dir. If the lookup itself fails, the code goes on
  // and Resolve below reports the error.
  if (!opts.follow) {
    auto self = Find(dir, false, "open");
    if (self && (*self)->type == FileType::kLink) return fail(ELOOP);
  }
  auto real = Resolve(dir, true);
  if (!real) return fail(real.error().Errno());
  auto it = nodes_.find(*real);
  if (it == nodes_.end()) return fail(ENOENT);
  if (it->second->type != FileType::kDir) return fail(ENOTDIR);
  std::vector<DirEntry> out;
  for (auto c = nodes_.upper_bound(*real); c != nodes_.end() && Under(c->first, *real); ++c) {
    // The root already ends in its slash, so 1 byte is cut; other folders lose their length plus
    // the slash. Under "/a", "/a/b" leaves "b", while "/a/b/c" leaves "b/c", which lies deeper and
    // is skipped.
    std::string_view rest = std::string_view(c->first).substr(*real == "/" ? 1 : real->size() + 1);
    if (rest.find('/') != std::string_view::npos) continue;
    out.push_back(DirEntry{std::string(rest), c->second->type});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  if (opts.info) {
    for (DirEntry& e : out) {
      // The callback picks which entries get details. It runs with mu_ held, so it must not call
      // back into this file system.
      if (!opts.info(e.name, e.type)) continue;
      e.has_info = true;
      // A link is described by its target, though the entry's type still says link.
      const bool link = e.type == FileType::kLink;
      std::string full = (*real == "/" ? "" : *real) + "/" + e.name;
      auto n = Find(full, link, link ? "stat" : "lstat");
      if (!n) {
        // A link that leads nowhere spoils its own entry only; the listing still succeeds. The
        // path in the error is built from dir as the caller gave it.
        e.info_err = Error::Sys(link ? "stat" : "lstat", JoinPath(dir, e.name), n.error().Errno());
      } else {
        e.info = InfoOf(**n);
      }
    }
  }
  End(true);
  return out;
}

Result<std::unique_ptr<WritableFile>> MemoryFileSystem::CreateExclusive(const std::string& path,
                                                                        mode_t mode) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kCreate, path); e) return e;
  auto fail = [&](int err) -> Error {
    End(false);
    return Error::Sys("open", path, err);
  };
  // The last component is not followed, so a link at this path counts as existing, even one that
  // leads nowhere, and gives EEXIST.
  auto real = Resolve(path, false);
  if (!real) return fail(real.error().Errno());
  if (nodes_.contains(*real)) return fail(EEXIST);
  auto parent = nodes_.find(ParentOf(*real));
  if (parent == nodes_.end()) return fail(ENOENT);
  if (parent->second->type != FileType::kDir) return fail(ENOTDIR);
  auto n = std::make_shared<Node>();
  // Keeps the permission, set-id and sticky bits and drops any file type bits.
  n->mode = mode & 07777;
  n->mtime = Now();
  // Copied, not moved, because the writer below needs its own share of the node.
  nodes_[*real] = n;
  End(true);
  return std::unique_ptr<WritableFile>(std::make_unique<Writable>(*this, std::move(n), path));
}

Result<std::unique_ptr<ReadableFile>> MemoryFileSystem::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kOpen, path); e) return e;
  auto n = Find(path, true, "open");
  if (n && (*n)->type != FileType::kRegular) {
    // Turning n into an error sends this case through the same End and return as a failed lookup.
    n = Error::Wrapping("open " + path + ": " + NotRegular().Text(), NotRegular());
  }
  End(static_cast<bool>(n));
  if (!n) return n.error();
  return MemoryFile((*n)->data, path);
}

// Logged as a single read, with no open or close beside it, so faults set on kOpen do not touch
// it.
Result<std::vector<uint8_t>> MemoryFileSystem::ReadFile(const std::string& path, size_t limit) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kReadFile, path); e) return e;
  auto n = Find(path, true, "open");
  if (n && (*n)->type != FileType::kRegular) {
    n = Error::Wrapping("open " + path + ": " + NotRegular().Text(), NotRegular());
  }
  // A file of exactly limit bytes is still read. Testing n first keeps an earlier error from being
  // replaced.
  if (n && (*n)->data.size() > limit) n = Error::Plain("read " + path + ": file too large");
  End(static_cast<bool>(n));
  if (!n) return n.error();
  return (*n)->data;
}

// The shared part of both renames; the caller holds mu_ and has called Begin. Neither last
// component is followed, so a link is renamed rather than its target. Every error names `from`,
// even when `to` is the cause.
Status MemoryFileSystem::RenameLocked(const std::string& from, const std::string& to,
                                      bool replace) {
  auto src = Resolve(from, false);
  if (!src) return Error::Sys("rename", from, src.error().Errno());
  auto dst = Resolve(to, false);
  if (!dst) return Error::Sys("rename", from, dst.error().Errno());
  auto s = nodes_.find(*src);
  // The root cannot be moved and is reported as if it did not exist.
  if (s == nodes_.end() || *src == "/") return Error::Sys("rename", from, ENOENT);
  auto parent = nodes_.find(ParentOf(*dst));
  if (parent == nodes_.end()) return Error::Sys("rename", from, ENOENT);
  if (parent->second->type != FileType::kDir) return Error::Sys("rename", from, ENOTDIR);
  // Renaming something to itself succeeds without any change. This comes before the check for an
  // existing target, so it holds for RenameNoReplace too.
  if (*src == *dst) return Ok();
  const bool dir = s->second->type == FileType::kDir;
  // Moving /a to /a/b would put a folder inside itself.
  if (dir && Under(*dst, *src)) return Error::Sys("rename", from, EINVAL);
  if (auto d = nodes_.find(*dst); d != nodes_.end()) {
    if (!replace) return Error::Sys("rename", from, EEXIST);
    const bool dst_dir = d->second->type == FileType::kDir;
    if (dir && !dst_dir) return Error::Sys("rename", from, ENOTDIR);
    if (!dir && dst_dir) return Error::Sys("rename", from, EISDIR);
    if (dst_dir) {
      auto child = nodes_.upper_bound(*dst);
      if (child != nodes_.end() && Under(child->first, *dst)) {
        return Error::Sys("rename", from, ENOTEMPTY);
      }
    }
    nodes_.erase(d);
  }
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
  // The list shares ownership of the nodes, so they survive while their old keys are erased below.
  moved.emplace_back(*dst, s->second);
  if (dir) {
    for (auto c = nodes_.upper_bound(*src); c != nodes_.end() && Under(c->first, *src); ++c) {
      // Only the front of the key changes: moving /a to /b turns "/a/x" into "/b" + "/x".
      moved.emplace_back(*dst + c->first.substr(src->size()), c->second);
    }
  }
  for (auto c = nodes_.lower_bound(*src);
       c != nodes_.end() && (c->first == *src || Under(c->first, *src));) {
    c = nodes_.erase(c);
  }
  // New keys go in only after the old ones are gone, so the loops above never meet entries that
  // were just moved.
  for (auto& [p, n] : moved) nodes_[p] = std::move(n);
  return Ok();
}

Status MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kRename, from, to); e) return e;
  Status st = RenameLocked(from, to, true);
  End(static_cast<bool>(st));
  return st;
}

Status MemoryFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  // Recorded as an operation of its own, so a fault set on kRename does not hit it.
  if (Error e = Begin(FsOp::kRenameNoReplace, from, to); e) return e;
  Status st = RenameLocked(from, to, false);
  End(static_cast<bool>(st));
  return st;
}

Status MemoryFileSystem::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kRemove, path); e) return e;
  // The last component is not followed, so removing a link leaves its target alone.
  auto real = Resolve(path, false);
  Status st = Ok();
  if (!real) {
    st = Error::Sys("remove", path, real.error().Errno());
  } else if (auto it = nodes_.find(*real); it == nodes_.end()) {
    st = Error::Sys("remove", path, ENOENT);
  } else if (it->second->type == FileType::kDir) {
    st = Error::Sys("remove", path, EISDIR);
  } else {
    // Drops the map's share only; a writer still open on the file keeps the node alive.
    nodes_.erase(it);
  }
  End(static_cast<bool>(st));
  return st;
}

Status MemoryFileSystem::RemoveDir(const std::string& path) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kRemoveDir, path); e) return e;
  auto real = Resolve(path, false);
  Status st = Ok();
  if (!real) {
    st = Error::Sys("rmdir", path, real.error().Errno());
  } else if (auto it = nodes_.find(*real); it == nodes_.end()) {
    st = Error::Sys("rmdir", path, ENOENT);
  } else if (it->second->type != FileType::kDir) {
    // A link to a folder ends up here as well, since the link itself is what was looked up.
    st = Error::Sys("rmdir", path, ENOTDIR);
  } else if (*real == "/") {
    st = Error::Sys("rmdir", path, EBUSY);
  } else if (auto c = std::next(it); c != nodes_.end() && Under(c->first, *real)) {
    st = Error::Sys("rmdir", path, ENOTEMPTY);
  } else {
    nodes_.erase(it);
  }
  End(static_cast<bool>(st));
  return st;
}

// Creates a single level: unlike Put, it fails with ENOENT when a parent is missing. Anything
// already at the path, a link included, gives EEXIST.
Status MemoryFileSystem::MakeDir(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kMakeDir, path); e) return e;
  auto real = Resolve(path, false);
  Status st = Ok();
  if (!real) {
    st = Error::Sys("mkdir", path, real.error().Errno());
  } else if (nodes_.contains(*real)) {
    st = Error::Sys("mkdir", path, EEXIST);
  } else if (auto parent = nodes_.find(ParentOf(*real)); parent == nodes_.end()) {
    st = Error::Sys("mkdir", path, ENOENT);
  } else if (parent->second->type != FileType::kDir) {
    st = Error::Sys("mkdir", path, ENOTDIR);
  } else {
    auto n = std::make_shared<Node>();
    n->type = FileType::kDir;
    n->mode = mode & 07777;
    n->mtime = Now();
    nodes_[*real] = std::move(n);
  }
  End(static_cast<bool>(st));
  return st;
}

Result<std::string> MemoryFileSystem::RealPath(const std::string& path) {
  std::lock_guard lock(mu_);
  if (Error e = Begin(FsOp::kRealPath, path); e) return e;
  auto real = Resolve(path, true);
  // Resolve lets a missing last component through, but a real path must exist.
  if (real && !nodes_.contains(*real)) real = Error::Sys("realpath", path, ENOENT);
  // Puts "realpath" in place of the "resolve" of the inner error and keeps its errno.
  if (!real) real = Error::Sys("realpath", path, real.error().Errno());
  End(static_cast<bool>(real));
  return real;
}

}  // namespace sumbra::io
