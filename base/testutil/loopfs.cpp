#include "base/testutil/loopfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "platform/fdio.h"
#include "platform/files.h"

namespace vel::testutil {
namespace {

// Small enough to stay quick, large enough for each kind's smallest layout (btrfs in its mixed
// layout starts at 16 MiB). The image is sparse: only what is written takes room.
constexpr int kImageMiB = 16;

struct Kind {
  std::string mkfs;  // command that formats the image given after it
  std::string fuse;  // the FUSE program that mounts it where the kernel cannot, or ""
};

const std::map<std::string, Kind>& Kinds() {
  static const std::map<std::string, Kind> kInds = {
      {"ext4", {"mkfs.ext4 -q -F", ""}},
      {"btrfs", {"mkfs.btrfs -q -f -M", ""}},
      {"vfat", {"mkfs.vfat", "fusefat -o rw+"}},
      {"exfat", {"mkfs.exfat", "mount.exfat-fuse"}},
  };
  return kInds;
}

// Runs `cmd` through /bin/sh; its exit status, with what it printed (both streams) in `out`.
int Sh(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p);
}

bool HasCommand(const std::string& name) {
  std::string out;
  return Sh("command -v " + name.substr(0, name.find(' ')), out) == 0;
}

bool KernelMounts(const std::string& type) {
  auto text = platform::ReadFile("/proc/filesystems");
  return text.ok() && text->find("\t" + type + "\n") != std::string::npos;
}

}  // namespace

std::unique_ptr<LoopFS> LoopFS::Make(const std::string& type, std::string& why) { return MakeWith(type, "", why); }

std::unique_ptr<LoopFS> LoopFS::MakeForPowerCuts(std::string& why) {
  // A periodic commit could also be caught half-written by the copy, which no cut would do to a
  // journal that had been flushed; an hour is longer than any test.
  return MakeWith("ext4", "commit=3600", why);
}

std::unique_ptr<LoopFS> LoopFS::MakeWith(const std::string& type, const std::string& options, std::string& why) {
  auto kind = Kinds().find(type);
  if (kind == Kinds().end()) {
    why = "no test image for " + type;
    return nullptr;
  }
  if (::geteuid() != 0) {
    why = "mounting a " + type + " image needs root";
    return nullptr;
  }
  if (!HasCommand(kind->second.mkfs)) {
    why = kind->second.mkfs.substr(0, kind->second.mkfs.find(' ')) + " is not installed";
    return nullptr;
  }
  std::unique_ptr<LoopFS> fs(new LoopFS());
  fs->type_ = type;
  fs->options_ = options;
  fs->image_ = fs->dir_.Sub("fs.img");
  fs->mnt_ = fs->dir_.Sub("mnt");
  std::string out;
  if (Sh("mkdir -p '" + fs->mnt_ + "' && truncate -s " + std::to_string(kImageMiB) + "M '" + fs->image_ + "' && " +
             kind->second.mkfs + " '" + fs->image_ + "'",
         out) != 0) {
    why = "making the " + type + " image failed: " + out;
    return nullptr;
  }
  if (!fs->Attach(why) || !fs->Mount(why)) return nullptr;
  return fs;
}

std::unique_ptr<LoopFS> LoopFS::CutPower() const {
  std::unique_ptr<LoopFS> fs(new LoopFS());
  fs->type_ = type_;
  fs->options_ = options_;
  fs->image_ = fs->dir_.Sub("fs.img");
  fs->mnt_ = fs->dir_.Sub("mnt");
  // The loop device writes into the image file through the page cache, where a read finds it:
  // the copy holds all the device was given, and nothing that this file system keeps in memory.
  std::string out, why;
  if (Sh("mkdir -p '" + fs->mnt_ + "' && cp --sparse=always '" + image_ + "' '" + fs->image_ + "'", out) != 0) {
    ADD_FAILURE() << "copying the image failed: " << out;
    return nullptr;
  }
  if (!fs->Attach(why) || !fs->Mount(why)) {
    ADD_FAILURE() << why;
    return nullptr;
  }
  return fs;
}

bool LoopFS::Attach(std::string& why) {
  std::string out;
  if (Sh("losetup -f --show '" + image_ + "'", out) != 0) {
    why = "no loop device: " + out;
    return false;
  }
  device_ = out.substr(0, out.find('\n'));
  return true;
}

bool LoopFS::Mount(std::string& why) {
  const Kind& kind = Kinds().at(type_);
  std::string out;
  if (KernelMounts(type_)) {
    const std::string opts = options_.empty() ? "" : " -o " + options_;
    if (Sh("mount -t " + type_ + opts + " '" + device_ + "' '" + mnt_ + "'", out) != 0) {
      why = "mounting the " + type_ + " image failed: " + out;
      return false;
    }
  } else if (!kind.fuse.empty() && HasCommand(kind.fuse) && ::access("/dev/fuse", R_OK | W_OK) == 0) {
    if (Sh(kind.fuse + " '" + device_ + "' '" + mnt_ + "'", out) != 0) {
      why = "mounting the " + type_ + " image through FUSE failed: " + out;
      return false;
    }
  } else {
    why = "this kernel cannot mount " + type_ + (kind.fuse.empty() ? "" : " and its FUSE program is missing");
    return false;
  }
  mounted_ = true;
  return true;
}

void LoopFS::Unmount() {
  if (!mounted_) return;
  // A FUSE server may still hold the mount busy for a moment after its last use.
  for (int i = 0; i < 50; ++i) {
    if (::umount(mnt_.c_str()) == 0) {
      mounted_ = false;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "umount " << mnt_ << " kept failing; detaching it lazily";
  (void)::umount2(mnt_.c_str(), MNT_DETACH);
  mounted_ = false;
}

bool LoopFS::Remount() {
  Unmount();
  std::string why;
  if (!Mount(why)) {
    ADD_FAILURE() << why;
    return false;
  }
  return true;
}

void LoopFS::Fill() {
  // Large writes first, then small ones for the blocks left between them.
  for (size_t piece : {size_t{64} << 10, size_t{1} << 10}) {
    std::string path = Sub("filler." + std::to_string(fillers_++));
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << path;
    const std::string zeros(piece, '\0');
    while (::write(fd.get(), zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size())) {
    }
  }
}

void LoopFS::Unfill() {
  for (; fillers_ > 0; --fillers_) (void)platform::RemoveFile(Sub("filler." + std::to_string(fillers_ - 1)));
}

LoopFS::~LoopFS() {
  Unmount();
  if (!device_.empty()) {
    std::string out;
    if (Sh("losetup -d '" + device_ + "'", out) != 0) ADD_FAILURE() << "losetup -d " << device_ << ": " << out;
  }
}

}  // namespace vel::testutil
