#include "library/out.h"

#include <cerrno>
#include <map>
#include <set>

#include "base/cause.h"
#include "base/files.h"
#include "base/format.h"
#include "library/staging.h"

namespace vask::library {

Result<outFolder> outFolder::Open(Disk& disk, const std::string& path) {
  VASK_TRY(auto top, disk.OpenFolder(path, ""));
  return outFolder(disk, std::move(top), path);
}

outFolder::~outFolder() {
  for (staged& st : staged_) st.w.reset();
  held_.reset();
  // Whatever is still staged goes with its folder.
  if (folder_ != nullptr) folder_->Remove();
}

Status outFolder::stage() {
  if (held_ != nullptr) return {};
  VASK_TRY(folder_, stageFolder::Make(disk_, path_));
  auto held = top_->Folder(folder_->Name());
  if (!held) return Fail(said(held.error(), "open " + path_));
  held_ = std::move(*held);
  return {};
}

Result<bool> outFolder::Write(std::string_view rel,
                              const std::function<Result<bool>(const chunkSink&)>& fill) {
  if (!staysUnder(path_, path_ + "/" + std::string(rel))) {
    return Failf("%q would leave the destination", rel);
  }
  std::pair<std::string, std::unique_ptr<DiskWriter>> tmp;
  std::string where;
  {
    std::lock_guard g(mu_);
    VASK_CHECK(stage());
    where = folder_->Path();
    VASK_TRY(tmp, makeTemp(disk_, where, path_));
  }
  KillPointForTests("out-write");
  staged st{tmp.first, std::string(rel), std::move(tmp.second)};
  bool kept = false;
  struct remover {
    Disk& disk;
    std::string path;
    staged& st;
    const bool& kept;
    ~remover() {
      if (kept) return;
      st.w.reset();
      (void)disk.Unlink(path);
    }
  } rm{disk_, where + "/" + tmp.first, st, kept};

  std::string target = path_ + "/" + std::string(rel);
  VASK_TRY(bool keep, fill([&](ByteView b) -> Status {
             if (auto w = st.w->Write(b); !w) return Fail(said(w.error(), "write " + target));
             return {};
           }));
  if (!keep) return false;
  std::lock_guard g(mu_);
  // Past kFlushEach files the whole file system is flushed at once: none need stay open.
  if (staged_.size() >= kFlushEach) {
    VASK_CHECK(closeStaged(st, target));
    if (staged_.size() == kFlushEach) {
      for (staged& o : staged_) VASK_CHECK(closeStaged(o, path_ + "/" + o.rel));
    }
  }
  staged_.push_back(std::move(st));
  kept = true;
  return true;
}

Status outFolder::Commit() {
  std::vector<staged> all = std::move(staged_);
  staged_.clear();
  std::unique_ptr<stageFolder> folder = std::move(folder_);
  std::unique_ptr<DiskFolder> held = std::move(held_);
  struct remover {
    std::vector<staged>& all;
    std::unique_ptr<DiskFolder>& held;
    std::unique_ptr<stageFolder>& folder;
    ~remover() {
      for (staged& st : all) st.w.reset();
      held.reset();
      // What was not put in place goes with the staging folder.
      if (folder != nullptr) folder->Remove();
    }
  } rm{all, held, folder};
  if (all.empty()) return {};
  VASK_CHECK(flushStaged(disk_, all, path_));

  // The folders whose entries change, by their path below the destination: flushed once
  // all is in place, so that nothing answered as carried is lost to a power cut.
  std::set<std::string> changed{""};  // the top loses the staging folder
  // The folders reached so far, by their path below the destination ending in "/", held open
  // so that each is made and opened once however many files go into it.
  std::map<std::string, std::unique_ptr<DiskFolder>> reached;
  for (const staged& st : all) {
    // Descend one folder at a time from the one held open, making what is missing and never
    // following a link.
    const DiskFolder* at = top_.get();
    std::string where = path_;
    std::string_view rest = st.rel;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      std::string seg(rest.substr(0, slash));
      rest = rest.substr(slash + 1);
      const std::size_t parentLen = st.rel.size() - rest.size() - seg.size() - 1;
      const std::string parentRel(st.rel.substr(0, parentLen));
      const std::string rel(st.rel.substr(0, st.rel.size() - rest.size()));
      where += "/" + seg;
      if (auto known = reached.find(rel); known != reached.end()) {
        at = known->second.get();
        continue;
      }
      if (auto made = at->MakeDir(seg); !made && !Is(made.error(), errFileExists)) {
        return Fail(said(made.error(), "mkdir " + where));
      } else if (made) {
        changed.insert(parentRel);
      }
      auto next = at->Folder(seg);
      if (!next) {
        int e = next.error().Errno();
        if (e == ELOOP || e == ENOTDIR) return Failf("%s is not a folder", where);
        return Fail(said(next.error(), "open " + where));
      }
      at = reached.emplace(rel, std::move(*next)).first->second.get();
    }
    // Renaming replaces whatever file or link has the name; it never writes through a link.
    std::string name(rest);
    KillPointForTests("out-rename");
    if (auto moved = held->Rename(st.tmp, *at, name); !moved) {
      return Fail(said(moved.error(), "rename " + where + "/" + name));
    }
    changed.insert(st.rel.substr(0, st.rel.size() - name.size()));
  }
  held.reset();
  folder->Remove();
  // Past kFlushEach folders the whole file system is flushed at once, which costs about as
  // much as one folder's flush.
  if (changed.size() > kFlushEach) return disk_.SyncAll(path_);
  // Deepest first, each through the folder held open since it was reached.
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    const DiskFolder* at = top_.get();
    if (!it->empty()) {
      auto known = reached.find(*it);
      if (known == reached.end()) return Failf("%s/%s was not reached", path_, *it);
      at = known->second.get();
    }
    VASK_CHECK(at->Sync());
  }
  return {};
}

}  // namespace vask::library
