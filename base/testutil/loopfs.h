// A small real file system for tests: an image file made with the system's mkfs, attached to a
// loop device and mounted on a fresh folder, unmounted and detached again when the object goes.
// Kinds the kernel cannot mount itself (FAT and exFAT on some kernels) are mounted through their
// FUSE programs. Needs root, the mkfs tools and a free loop device; Make says why when one lacks.
#pragma once

#include <memory>
#include <string>

#include "base/testutil/testutil.h"

namespace vel::testutil {

class LoopFS {
 public:
  // A mounted file system of `type` ("ext4", "btrfs", "vfat" or "exfat"), or none with the
  // reason in `why` (for GTEST_SKIP).
  static std::unique_ptr<LoopFS> Make(const std::string& type, std::string& why);
  // An ext4 file system for power cuts (CutPower): its journal commits only when something is
  // synced, so that its image holds what was synced and, mostly, nothing else. The kernel may
  // still write dirty pages back on its own (after some 30 s, or when memory runs short): a cut
  // never loses what was synced, and almost always loses what was not.
  static std::unique_ptr<LoopFS> MakeForPowerCuts(std::string& why);
  // The disk as a power cut at this moment would leave it: a copy of the image as the device
  // holds it, mounted on a folder of its own (the journal is replayed). This file system stays
  // mounted as it was. None, with a test failure, when the copy cannot be mounted.
  std::unique_ptr<LoopFS> CutPower() const;
  ~LoopFS();
  LoopFS(const LoopFS&) = delete;
  LoopFS& operator=(const LoopFS&) = delete;

  // The mount point.
  const std::string& path() const { return mnt_; }
  std::string Sub(const std::string& rel) const { return mnt_ + "/" + rel; }
  // Unmounts and mounts the same image again, as unplugging and plugging a disk would.
  // False (with a test failure) when either step fails.
  bool Remount();
  // Takes every free block, to the last one, with files of its own ("filler.N" at the root), as
  // a disk that has filled up; Unfill removes them.
  void Fill();
  void Unfill();

 private:
  LoopFS() = default;
  // Formats a new image and attaches and mounts it; none with the reason in `why`.
  static std::unique_ptr<LoopFS> MakeWith(const std::string& type, const std::string& options, std::string& why);
  // Attaches the image to a free loop device; false with the reason in `why`.
  bool Attach(std::string& why);
  // Mounts the attached device; false with the reason in `why`.
  bool Mount(std::string& why);
  void Unmount();

  TempDir dir_;
  std::string type_;
  std::string options_;  // mount options, or ""
  std::string image_;
  std::string device_;  // the loop device, once attached
  std::string mnt_;
  bool mounted_ = false;
  int fillers_ = 0;
};

}  // namespace vel::testutil
