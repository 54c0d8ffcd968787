// The engine's public face: the one place through which the service reaches the engine.
//
// `Fn` holds one replaceable reference per engine entry point, each with exactly the signature
// of the operation it names and initialised to it. Callers read the reference at every call
// (api::Fn.NewFS(path, {})), so a test can point a slot at another function of the same
// signature without touching the caller. Besides the table, this header re-exports the chunker's
// default sizes, four error values (the very objects of their components, so identity tests
// hold through either name), the folder listing of a backup point, and the types whose methods
// the service calls directly on what the entry points return.
//
// The table is filled before main runs and nothing in the system changes it afterwards; once
// threads run it is only read, without a lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "engine/internal/cdc/cdc.h"
#include "engine/internal/chunkindex/chunkindex.h"
#include "engine/internal/cryptobox/cryptobox.h"
#include "engine/internal/exclude/skip.h"
#include "engine/internal/fanout/fanout.h"
#include "engine/internal/filebackup/backup.h"
#include "engine/internal/filebackup/options.h"
#include "engine/internal/keyring/keyring.h"
#include "engine/internal/layout/keys.h"
#include "engine/internal/layout/manifest.h"
#include "engine/internal/layout/repo.h"
#include "engine/internal/layout/writer.h"
#include "engine/internal/mailsync/detect.h"
#include "engine/internal/mailsync/mailsync.h"
#include "engine/internal/previndex/previndex.h"
#include "engine/internal/redact/redact.h"
#include "engine/internal/remote/remote.h"
#include "engine/internal/restore/browse.h"
#include "engine/internal/restore/overwrites.h"
#include "engine/internal/restore/restore.h"
#include "engine/internal/s3lock/keep.h"
#include "engine/internal/s3lock/s3lock.h"
#include "engine/internal/scrub/kept.h"
#include "engine/internal/scrub/scrub.h"
#include "engine/internal/store/fs.h"
#include "engine/internal/store/s3.h"
#include "engine/internal/store/store.h"
#include "engine/internal/store/syncer.h"
#include "engine/internal/store/throttled.h"

namespace vel::api {

// The objects the entry points take and return, and whose methods the service calls directly:
// Close, Count and Rebuild of the chunk index; Report and MultiStore of the fan-out sink;
// Healthy of a scrub report; Close of a previous-point index and of a bridge-backed store;
// Unlock and ChangePassphrase of the key file; FileCount of a manifest; SetDefaultRetention,
// Config, Probe, Buckets and CreateLockedBucket of the bucket administration; every Store
// operation through its interface, and Sync of a store that batches its durability.
using cryptobox::Box;
using cryptobox::BoxPtr;
using cryptobox::MachineKeys;
using store::AsSyncer;
using store::FS;
using store::FSOptions;
using store::FSPtr;
using store::IDFromKey;
using store::ObjectInfo;
using store::S3;
using store::S3Ptr;
// Where an S3 destination lies and how to sign in to it, for NewS3 and NewS3Lock.
using S3Settings = s3client::Settings;
using store::RecoveredObject;
using store::Store;
using store::StorePtr;
using store::Syncer;
using store::Throttled;
using store::VersionReader;
using ChunkIndex = chunkindex::Index;
using ChunkIndexEntry = chunkindex::Entry;
using RemoteStore = remote::Store;
using RemoteOptions = remote::Options;
using exclude::SkipEntry;
using exclude::SkipSummary;
using fanout::Dest;
using fanout::DestReport;
using fanout::Policy;
using fanout::PrevAll;
using fanout::PrevWithout;
using fanout::Sink;
using filebackup::BackupResult;
using filebackup::CheckpointInfo;
using filebackup::Options;
using filebackup::Progress;
using filebackup::ProgressFn;
using filebackup::RunStats;
using layout::FileEntry;
using layout::LatestResult;
using layout::Manifest;
using layout::ShardWriter;
using PrevIndex = previndex::Index;
using restore::kDamaged;
using restore::kUnreachable;
using restore::NotRestored;
using restore::RestoreOptions;
using restore::RestoreProgress;
using restore::RestoreResult;
using KeyFile = keyring::File;
using KeyFileCreated = keyring::Created;
using KeyFileOptions = keyring::Options;
using mailsync::Account;
using mailsync::Source;
using mailsync::SyncReport;
using s3lock::Admin;
using s3lock::AdminPtr;
using s3lock::CheckPrefix;
using s3lock::PointVersions;
using s3lock::ProbeReport;
using s3lock::StoredKey;
using ScrubOptions = scrub::Options;
using ScrubReport = scrub::Report;
using ScrubResult = scrub::RunResult;
using ScrubProblem = scrub::Problem;

// One reference per engine entry point, in this fixed order.
struct Table {
  // 1. The sealing box from the two machine keys.
  std::function<Result<BoxPtr>(ByteView data_key, ByteView id_key)> NewBox = &cryptobox::Box::New;
  // 2. The two machine keys from the master key and the machine identity.
  std::function<Result<MachineKeys>(ByteView master, std::string_view machine_id)> DeriveMachineKeys =
      &cryptobox::DeriveMachineKeys;
  // 3. The folder store.
  std::function<Result<FSPtr>(const std::string& root, FSOptions opts)> NewFS = &store::NewFS;
  // 4. The chunk index.
  std::function<Result<std::unique_ptr<ChunkIndex>>(const std::string& path)> OpenChunkIndex = &chunkindex::Index::Open;
  // 5. The bridge-backed store.
  std::function<Result<std::unique_ptr<RemoteStore>>(RemoteOptions opts, const Context& ctx)> NewRemote = &remote::New;
  // 6. The S3 store.
  std::function<Result<S3Ptr>(const Context& ctx, const S3Settings& settings)> NewS3 = &store::NewS3;
  // 7. The counts of a point's skipped paths.
  std::function<SkipSummary(const std::vector<SkipEntry>& skips)> SummarizeSkips = &filebackup::SummarizeSkips;
  // 8. One backup run.
  std::function<Result<BackupResult>(const Context& ctx, StorePtr st, BoxPtr box, const std::string& root, Time start,
                                     const Options& opts)>
      Backup = &filebackup::Backup;
  // 9. A backup point, or one folder of it, written into an output folder.
  std::function<Error(const Context& ctx, StorePtr st, BoxPtr box, const Manifest& m, const std::string& out,
                      const RestoreOptions& opts)>
      RestoreWith = &restore::RestoreWith;
  // 10. The shard writer of a new point.
  std::function<std::unique_ptr<ShardWriter>(StorePtr store, BoxPtr box, std::string_view machine_id,
                                             int64_t created_at_unix)>
      NewShardWriter = &layout::NewShardWriter;
  // 11. The interrupted run of an identity, if its run spool can be resumed.
  std::function<std::optional<CheckpointInfo>(const std::string& work_dir, std::string_view root,
                                              std::string_view chunk_prefix, int shard_width)>
      Checkpoint = &filebackup::Checkpoint;
  // 12. The previous-point index of a destination's point, as a run's walk compares with it.
  std::function<Result<std::unique_ptr<PrevIndex>>(const Context& ctx, StorePtr st, BoxPtr box,
                                                   const std::string& manifest_key, const Manifest& m,
                                                   const std::string& work_dir)>
      BuildPrevIndex = &previndex::Open;
  // 13. The fan-out sink over a job's destinations.
  std::function<Result<std::shared_ptr<Sink>>(BoxPtr box, Policy policy, std::vector<Dest> dests)> NewFanout =
      &fanout::Sink::New;
  // 14. The chunk prefix of a machine.
  std::function<std::string(std::string_view machine_id)> ChunkPrefix = &layout::ChunkPrefix;
  // 15. The manifest keys of a machine, oldest first.
  std::function<Result<std::vector<std::string>>(const Context& ctx, Store& st, std::string_view machine_id)>
      ListManifests = &layout::ListManifests;
  // 16. One manifest, read and opened.
  std::function<Result<Manifest>(const Context& ctx, Store& st, const Box& box, const std::string& key)> LoadManifest =
      &layout::LoadManifest;
  // 17. A manifest sealed and stored; its key.
  std::function<Result<std::string>(const Context& ctx, Store& st, const Box& box, std::string_view machine_id,
                                    const Manifest& m)>
      SaveManifest = &layout::SaveManifest;
  // 18. The newest point of a machine.
  std::function<Result<LatestResult>(const Context& ctx, Store& st, const Box& box, std::string_view machine_id)>
      LatestManifest = &layout::LatestManifest;
  // 19. A new key file with a new master key.
  std::function<Result<KeyFileCreated>(const std::string& path, std::string_view machine_id,
                                       std::string_view passphrase, const KeyFileOptions& opts)>
      CreateKeyring = &keyring::Create;
  // 20. The key file, read.
  std::function<Result<KeyFile>(const std::string& path)> LoadKeyring = &keyring::Load;
  // 21. The master key into the operating system's keychain.
  std::function<Error(const std::string& path, const KeyFile& file, ByteView master, const KeyFileOptions& opts)>
      StoreInOSKeychain = &keyring::StoreInOSKeychain;
  // 22. The master key from the operating system's keychain.
  std::function<Result<Bytes>(const std::string& path, const KeyFile& file, const KeyFileOptions& opts)>
      UnlockWithOSKeychain = &keyring::UnlockWithOSKeychain;
  // 23. The new mail of one IMAP account into the mail tree.
  std::function<Error(const Context& ctx, const std::string& mail_dir, const Logger& log, const Account& account,
                      SyncReport& report)>
      SyncMail = &mailsync::Sync;
  // 24. The desktop mail stores of a user's profile.
  std::function<std::vector<Source>(const std::string& home, std::string_view os)> DetectMailSources =
      &mailsync::DetectSources;
  // 25. The Object Lock administration of one bucket.
  std::function<Result<AdminPtr>(const Context& ctx, const S3Settings& settings)> NewS3Lock = &s3lock::New;
  // 26. A sampled verification of one point on one store.
  std::function<ScrubResult(const Context& ctx, StorePtr st, BoxPtr box, const Manifest& m, const ScrubOptions& opts)>
      Scrub = &scrub::Run;
};

// The table every caller goes through.
extern Table Fn;

// Points one slot of Fn at `with` for the object's lifetime, then puts the previous reference
// back. For tests only, and only before any thread that may call through the table starts
// (and after every such thread has ended): the table is read without a lock.
//   api::Override fake(&api::Table::ChunkPrefix, [](std::string_view) { return std::string("x/"); });
template <class Sig>
class Override {
 public:
  using Slot = std::function<Sig> Table::*;
  Override(Slot slot, std::type_identity_t<std::function<Sig>> with) : slot_(slot), saved_(std::move(Fn.*slot)) {
    Fn.*slot_ = std::move(with);
  }
  ~Override() { Fn.*slot_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Slot slot_;
  std::function<Sig> saved_;
};

// The entries directly inside one folder of a backup point, for choosing what to restore.
using restore::BrowseEntry;
using restore::FileBrowseList;
// What a restore would replace in its output folder, asked before it starts; a plain helper.
using restore::FindOverwrites;
using restore::Overwrites;

// The creation second of a new point that no other point of the machine takes; a plain helper
// of the backup run's own, not one of the replaceable entry points.
using layout::ReservePointTime;
// The creation second that a manifest key names (-1 for any other key); a plain helper too.
using layout::LooksLikeId;
using layout::ManifestTime;

// Keeping a point's chunks locked on a bucket with Object Lock as long as its manifest: plain
// helpers of the job runner's, after the point is saved.
using s3lock::ExtendPointLocks;
using s3lock::KeepReport;
using s3lock::KeepTarget;
using s3lock::ObjectLock;
using s3lock::PointChunkIDs;

// A bridge connection string as messages may show it, the same form the bridge program shows;
// a plain helper too.
using redact::RedactaRemote;
using redact::RedactURLUser;
using RedactReplacer = redact::Replacer;

// The key file as destinations keep it (the recovery wrap alone), read back from its text, and
// a new computer's key file made from it; plain helpers, as is the passphrase's length check.
using keyring::CheckPassphrase;
using keyring::CopyState;
using keyring::CreateFromRecoveryCopy;
using keyring::ParseRecoveryCopy;
using keyring::ReadCopy;
using keyring::RecoveryCopy;
using keyring::RefuseExisting;
inline Result<KeyFile> ParseKeyFile(std::string_view text) { return keyring::Parse(text); }

// The check of every point kept on a job's destinations, beside the sample of the new one: a
// plain helper of the job runner's.
using scrub::CheckHeld;
using scrub::Damage;
using scrub::Held;
using scrub::HeldReport;
using scrub::InSlice;
using scrub::kChunkSlices;
using scrub::MendChunks;

// The folders at the top of a store's key space (a destination's machines); a plain helper.
using store::TopFolders;
// An object read and opened, from an earlier version where its current one does not open (on a
// store that keeps versions); a plain helper.
using store::GetOpened;

// The chunker's default sizes: 1, 4 and 8 MiB.
inline constexpr cdc::Params kDefaultParams = cdc::kDefaultParams;

// The engine's error values themselves (references, so err.Is(api::kErrNotFound) and
// err.Is(store::kErrNotFound) are the same test).
inline const Error& kErrNotFound = store::kErrNotFound;
inline const Error& kErrVersionsUnlisted = store::kErrVersionsUnlisted;
inline const Error& kErrIncomplete = restore::kErrIncomplete;
inline const Error& kErrNoKeychain = keyring::kErrNoKeychain;
inline const Error& kErrNoKeyring = keyring::kErrNoKeyring;
inline const Error& kErrWrongPassphrase = keyring::kErrWrongPassphrase;
// An S3 bucket that has no Object Lock configuration to read.
inline const Error& kErrNoObjectLockConfig = s3client::kErrNoObjectLockConfig;

}  // namespace vel::api
