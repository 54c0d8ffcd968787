#include "engine/internal/mailsync/mailsync.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "engine/internal/imap/client.h"
#include "engine/internal/imap/mailbox_name.h"
#include "platform/durablefs.h"
#include "platform/files.h"

namespace vel::mailsync {
namespace {

constexpr std::string_view kMiddleDot = "\xC2\xB7";  // U+00B7
constexpr const char* kStateFile = ".state.json";

struct FolderState {
  uint32_t uid_validity = 0;
  uint32_t last_uid = 0;
};

// The first 8 hexadecimal digits of the SHA-256 of `name`.
std::string ShortHash(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(ByteView(digest, 4));
}

// `parent` joined with one name, which must not reach anywhere but a child of `parent`.
Result<std::string> Child(const std::string& parent, std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Error::New(fmt::format("mailsync: {} no es un nombre de carpeta seguro", Quote(name)), ErrKind::kInvalid);
  }
  return platform::JoinPath(parent, name);
}

// The saved state of a folder; a missing or undecodable file is the zero state.
FolderState ReadState(const std::string& path) {
  FolderState st;
  Result<std::string> text = platform::ReadFile(path);
  if (!text.ok()) return st;
  Result<json::Value> v = json::Parse(*text);
  if (!v.ok() || !v->is_object()) return st;
  FolderState decoded;
  if (json::Get(*v, "uidValidity", decoded.uid_validity) || json::Get(*v, "lastUid", decoded.last_uid)) return st;
  return decoded;
}

// Writes the bodies of a UID FETCH answer into a UIDVALIDITY folder, one file per new message,
// keeping the folder's state just behind what is on disk.
class MessageWriter : public imap::FetchHandler, public imap::ByteSink {
 public:
  MessageWriter(platform::FileSystem& fs, std::string dir, std::string state_path, FolderState state,
                SyncReport& report)
      : fs_(fs),
        dir_(std::move(dir)),
        state_path_(std::move(state_path)),
        floor_(state.last_uid),
        state_(state),
        report_(report) {}

  const FolderState& state() const { return state_; }

  Result<imap::ByteSink*> BeginBody(std::optional<uint32_t> uid, uint64_t) override {
    file_.reset();
    // When the UID comes first, a message that will not be written is not even stored.
    if (uid && (!IsNew(*uid) || platform::Exists(EmlPath(*uid)))) return nullptr;
    std::string tmp = uid ? EmlPath(*uid) + ".tmp" : platform::JoinPath(dir_, ".incoming.eml.tmp");
    VEL_ASSIGN_OR_RETURN(platform::FileWriter w, platform::FileWriter::Create(fs_, tmp));
    file_.emplace(std::move(w));
    return static_cast<imap::ByteSink*>(this);
  }

  Error Write(ByteView data) override { return file_->Write(data); }

  Error EndMessage(std::optional<uint32_t> uid) override {
    std::optional<platform::FileWriter> file = std::move(file_);
    file_.reset();
    if (!uid || !IsNew(*uid)) {
      ++report_.Known;
      return {};
    }
    if (!file) {
      ++report_.Known;  // its file exists already
    } else if (Error e = file->CommitNew(EmlPath(*uid))) {
      if (!e.Is(ErrKind::kExists)) return e;
      ++report_.Known;
    } else {
      ++report_.Fetched;
      report_.Bytes += static_cast<int64_t>(file->size());
    }
    // Messages may come in any UID order: the state keeps the highest one on disk.
    if (*uid <= state_.last_uid) return {};
    state_.last_uid = *uid;
    return WriteState(state_path_, state_.uid_validity, state_.last_uid, fs_);
  }

 private:
  // New means above the last UID saved before this fetch began, whatever came since.
  bool IsNew(uint32_t uid) const { return uid > floor_; }
  std::string EmlPath(uint32_t uid) const { return platform::JoinPath(dir_, fmt::format("{}.eml", uid)); }

  platform::FileSystem& fs_;
  std::string dir_;
  std::string state_path_;
  const uint32_t floor_;
  FolderState state_;
  SyncReport& report_;
  std::optional<platform::FileWriter> file_;
};

// A mailbox as the server names it (modified UTF-7) and as people read it (UTF-8).
struct Mailbox {
  std::string wire;     // what LIST gave and EXAMINE sends
  std::string shown;    // the tree, the log and error texts
  bool decoded = true;  // false: the wire name was not modified UTF-7, and is shown as it is
};

// A file name cannot hold NUL, CR or LF (TreeName refuses them): a wire name that decodes to
// such a text is kept as it is, so one odd mailbox does not end the account's download.
bool Nameable(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

Mailbox Listed(std::string wire) {
  std::optional<std::string> text = imap::DecodeMailboxName(wire);
  if (text && !Nameable(*text)) text.reset();
  return Mailbox{wire, text.value_or(wire), text.has_value()};
}

// A configured name is UTF-8 text; one already spelt in modified UTF-7 (as the tree showed such
// names before they were decoded) is taken as the wire name it is.
Mailbox Configured(const std::string& name) {
  if (std::optional<std::string> text = imap::DecodeMailboxName(name); text && *text != name) {
    return Mailbox{name, *text, true};
  }
  if (std::optional<std::string> wire = imap::EncodeMailboxName(name)) return Mailbox{*wire, name, true};
  return Mailbox{name, name, false};
}

// The mailbox's folder in the tree. A wire name that did not decode may equal another
// mailbox's decoded text, so its folder always carries the hash of its wire bytes too.
Result<std::string> TreeFolder(const Mailbox& m) {
  VEL_ASSIGN_OR_RETURN(std::string name, TreeName(m.shown));
  if (!m.decoded) name += "~" + ShortHash(m.wire);
  return name;
}

// Before names were decoded, a mailbox's folder was named after its wire name. Such a folder
// moves to the new name, state and messages with it, so the mailbox is not downloaded again;
// never onto an existing folder, nor away from a mailbox that now owns that name.
void AdoptWireNamedFolder(platform::FileSystem& fs, const Mailbox& m, const std::string& account_dir,
                          const std::string& folder_dir, const std::set<std::string>& owned, const Logger& log) {
  Result<std::string> old_name = TreeName(m.wire);
  if (!old_name.ok() || owned.count(*old_name) != 0) return;
  Result<std::string> old_dir = Child(account_dir, *old_name);
  if (!old_dir.ok() || *old_dir == folder_dir || platform::Exists(folder_dir) || !platform::Exists(*old_dir)) return;
  if (Error e = fs.Rename(*old_dir, folder_dir)) {
    Logf(log, "mailsync: {}: no se pudo renombrar la carpeta {}: {}", m.shown, *old_name, e);
    return;
  }
  Logf(log, "mailsync: {}: la carpeta {} pasa a llamarse como el buzón", m.shown, *old_name);
}

Error SyncFolder(imap::Client& c, platform::FileSystem& fs, const Mailbox& folder, const std::string& account_dir,
                 const std::set<std::string>& owned, SyncReport& report, const Logger& log) {
  VEL_ASSIGN_OR_RETURN(std::string dir_name, TreeFolder(folder));
  VEL_ASSIGN_OR_RETURN(std::string folder_dir, Child(account_dir, dir_name));
  Result<imap::MailboxStatus> opened = c.Examine(folder.wire);
  if (!opened.ok()) {
    // Only a refusal by the server makes a folder unselectable; a broken connection is a failure.
    if (!opened.error().Is(imap::kErrRefused)) return opened.error();
    ++report.Unselected;
    Logf(log, "mailsync: {} no seleccionable ({})", folder.shown, opened.error());
    return {};
  }
  AdoptWireNamedFolder(fs, folder, account_dir, folder_dir, owned, log);
  std::string state_path = platform::JoinPath(folder_dir, kStateFile);
  FolderState state = ReadState(state_path);
  if (state.uid_validity != 0 && state.uid_validity != opened->uid_validity) {
    Logf(log, "mailsync: {} cambió UIDVALIDITY {}→{}: resync completo", folder.shown, state.uid_validity,
         opened->uid_validity);
    ++report.Resynced;
    state = FolderState{};
  }
  state.uid_validity = opened->uid_validity;
  VEL_ASSIGN_OR_RETURN(std::string uid_dir, Child(folder_dir, std::to_string(state.uid_validity)));
  VEL_TRY(platform::MkdirAll(uid_dir, platform::kPrivateDirMode));
  // With the highest possible UID saved, nothing newer can exist (and last + 1 would wrap).
  if (opened->exists == 0 || state.last_uid == UINT32_MAX) {
    return WriteState(state_path, state.uid_validity, state.last_uid, fs);
  }
  MessageWriter writer(fs, uid_dir, state_path, state, report);
  VEL_TRY(c.FetchBodiesFrom(state.last_uid + 1, writer));
  return WriteState(state_path, writer.state().uid_validity, writer.state().last_uid, fs);
}

// Sends LOGOUT on every way out once logged in.
struct LogoutOnExit {
  imap::Client& client;
  ~LogoutOnExit() { client.Logout(); }
};

using json::Field;
using json::IfEmpty;

constexpr auto kAccountFields =
    json::Fields(Field("name", &Account::Name), Field("host", &Account::Host), Field("username", &Account::Username),
                 Field("password", &Account::Password), Field("tls", &Account::TLS),
                 Field("insecureSkipVerify", &Account::InsecureSkipVerify, IfEmpty::kOmit),
                 Field("folders", &Account::Folders, IfEmpty::kOmit));

constexpr auto kSyncReportFields =
    json::Fields(Field("folders", &SyncReport::Folders), Field("fetched", &SyncReport::Fetched),
                 Field("known", &SyncReport::Known), Field("bytes", &SyncReport::Bytes),
                 Field("resynced", &SyncReport::Resynced), Field("unselected", &SyncReport::Unselected));

}  // namespace

json::Value ToJson(const Account& a) { return kAccountFields.Write(a); }

Error FromJson(const json::Value& v, Account& a) { return kAccountFields.Get(v, a); }

json::Value ToJson(const SyncReport& r) { return kSyncReportFields.Write(r); }

std::string SafeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '/' || c == '\\' || c == ':') {
      out += kMiddleDot;
    } else if (c == '.' && i + 1 < name.size() && name[i + 1] == '.') {
      out += kMiddleDot;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> TreeName(std::string_view name) {
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Error::New(fmt::format("mailsync: nombre no válido {}", Quote(name)), ErrKind::kInvalid);
  }
  std::string out = SafeName(name);
  if (out.empty() || out == ".") out = std::string(kMiddleDot);
  if (out != name) out += "~" + ShortHash(name);
  return out;
}

Error WriteState(const std::string& path, uint32_t uid_validity, uint32_t last_uid, platform::FileSystem& fs) {
  json::Value v = json::Value::object();
  v["uidValidity"] = uid_validity;
  v["lastUid"] = last_uid;
  return platform::WriteFileAtomic(fs, path, AsBytes(json::Encode(v)), platform::kPrivateFileMode);
}

Error Sync(const Context& ctx, const std::string& mail_dir, const Logger& log, const Account& account,
           SyncReport& report) {
  return SyncWithin(ctx, mail_dir, log, account, report, SyncOptions{});
}

Error SyncWithin(const Context& ctx, const std::string& mail_dir, const Logger& log, const Account& account,
                 SyncReport& report, const SyncOptions& opts) {
  report = SyncReport{};
  if (account.Name.empty() || account.Host.empty()) return Error::New("mailsync: la cuenta necesita name y host");
  VEL_ASSIGN_OR_RETURN(std::string account_name, TreeName(account.Name));
  VEL_ASSIGN_OR_RETURN(std::string account_dir, Child(mail_dir, account_name));
  if (account.TLS && account.InsecureSkipVerify) {
    Logf(log, "mailsync: aviso: la cuenta {} no comprueba el certificado del servidor {} (insecureSkipVerify)",
         account.Name, account.Host);
  }

  imap::DialOptions dial;
  dial.tls = account.TLS;
  dial.insecure_skip_verify = account.InsecureSkipVerify;
  dial.connect_timeout = opts.connect;
  dial.stall_timeout = opts.stall;
  dial.answer = opts.answer;
  Result<std::unique_ptr<imap::Client>> dialed = imap::Client::Dial(ctx, account.Host, dial);
  if (!dialed.ok()) return Wrap(dialed.error(), "mailsync: conectando a {}", account.Host);
  imap::Client& client = **dialed;
  if (Error e = client.Login(account.Username, account.Password)) {
    return Wrap(e, "mailsync: login de {}", account.Username);
  }
  LogoutOnExit logout{client};

  std::vector<Mailbox> folders;
  if (account.Folders.empty()) {
    VEL_ASSIGN_OR_RETURN(std::vector<std::string> listed, client.List());
    for (std::string& wire : listed) folders.push_back(Listed(std::move(wire)));
    std::sort(folders.begin(), folders.end(),
              [](const Mailbox& a, const Mailbox& b) { return std::tie(a.shown, a.wire) < std::tie(b.shown, b.wire); });
  } else {
    for (const std::string& name : account.Folders) folders.push_back(Configured(name));
  }
  std::set<std::string> owned;  // the tree folders of this run's mailboxes
  for (const Mailbox& m : folders) {
    if (Result<std::string> t = TreeFolder(m); t.ok()) owned.insert(*t);
  }
  for (const Mailbox& folder : folders) {
    VEL_TRY(ctx.Err());
    if (Error e = SyncFolder(client, platform::OrReal(opts.fs), folder, account_dir, owned, report, log)) {
      return Wrap(e, "mailsync: carpeta {}", Quote(folder.shown));
    }
    ++report.Folders;
  }
  return {};
}

}  // namespace vel::mailsync
