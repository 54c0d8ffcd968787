/*
 * Builds error values and answers questions about them by walking their chain of causes. The
 * factory functions fill a fresh Impl and hand it over as a shared pointer to const, so copies
 * share one node and the node's address is the error's identity. Lookups follow the cause links
 * from the outermost error inwards. A null pointer means no error and ends the walk.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vel {
namespace {

ErrKind KindOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return ErrKind::kNotFound;
    case EACCES:
    case EPERM: return ErrKind::kPermission;
    case EEXIST:
    case ENOTEMPTY: return ErrKind::kExists;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK: return ErrKind::kBusy;
    case ECANCELED: return ErrKind::kCancelled;
    case ENOSPC:
    case EDQUOT: return ErrKind::kNoSpace;
    default: return ErrKind::kOther;
  }
}

// strerror's text with a lower-case first letter, as error chains read better that way.
std::string ReasonOfErrno(int e) {
  char buf[256];
  // The GNU form returns the text's address, which need not be buf, so the result is read through
  // s.
  const char* s = strerror_r(e, buf, sizeof buf);
  std::string out(s);
  // Two leading capitals are taken for an acronym and kept; "No such file" becomes "no such file".
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

// text() and cause() return references, so the empty case needs objects that outlive the call.
const std::string kEmpty;
const Error kNoError;

}  // namespace

Error Error::New(std::string text, ErrKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = kind;
  impl->has_kind = true;
  return Error(std::move(impl));
}

Error Error::Wrap(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause);
  return Error(std::move(impl));
}

Error Error::Wrap(std::string text, Error cause, ErrKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = kind;
  impl->has_kind = true;
  impl->cause = std::move(cause);
  return Error(std::move(impl));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::string(op);
  if (!path.empty()) {
    impl->text += ' ';
    impl->text += path;
  }
  impl->text += ": ";
  impl->text += ReasonOfErrno(errnum);
  impl->kind = KindOfErrno(errnum);
  impl->has_kind = true;
  impl->sys_errno = errnum;
  return Error(std::move(impl));
}

const std::string& Error::text() const { return impl_ ? impl_->text : kEmpty; }

ErrKind Error::kind() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p->has_kind) return p->kind;
  }
  return ErrKind::kOther;
}

int Error::sys_errno() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p->sys_errno != 0) return p->sys_errno;
  }
  return 0;
}

const Error& Error::cause() const { return impl_ ? impl_->cause : kNoError; }

bool Error::Is(const Error& target) const {
  // An empty target has no node to find, so it matches only an empty error.
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

bool Error::Is(ErrKind k) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    // Looks past an overriding kind: kCorrupt wrapped around kNotFound matches both, though kind()
    // gives kCorrupt.
    if (p->has_kind && p->kind == k) return true;
  }
  return false;
}

}  // namespace vel
