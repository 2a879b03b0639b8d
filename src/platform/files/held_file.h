#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/caller.h"
#include "common/context.h"
#include "common/error.h"

namespace halvorn::platform {

// The outcome of an Authenticode check of a file.
struct SignatureCheck {
  enum class Verdict { kTrusted, kNotSigned, kBadSignature, kUntrustedRoot };
  Verdict verdict = Verdict::kNotSigned;
  std::string signer;  // kTrusted: the signer certificate's subject common name
  std::string detail;  // otherwise, when known: what the verifier reported
  // kTrusted: the SHA-256 thumbprints (Sha256Hex of the DER) of the verified chain, the signer's
  // certificate first and the trusted root last.
  std::vector<std::string> chain;
  // kTrusted: whether the signer's certificate may sign code: its extended key usage lists code
  // signing, or it has none.
  bool code_signing = false;
};

// Bounds of what the helper copies for a tool. A package may be large, but must leave room on
// the volume; any other file a caller names (certificates, profiles) is small.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{4} << 30;
inline constexpr uint64_t kPackageSpareBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxToolFileBytes = uint64_t{16} << 20;

// Whether `err` refuses a file as too large to copy (PinForTool, CopyForTool).
bool IsTooLarge(const Error& err);

struct ToolCopy;

// A file a caller named, opened once and held, so that what happens to it later happens to the
// file that was opened and not to whatever the path names by then (a caller may swap a parent
// folder for a link while a tool runs).
class HeldFile {
 public:
  // Opens the file `path` (a Windows drive path; on POSIX mapped into the machine prefix). A link
  // at the name is not followed and counts as not found (IsNotFound): on Windows a name-surrogate
  // reparse point (symbolic link, junction and the like); other reparse points (cloud
  // placeholders, deduplicated or compressed files) are files and are opened normally. A file on
  // a remote volume (Windows: a mapped share or WebDAV folder) counts as not found too: its
  // server could serve one reader other bytes than another. Anything but a regular file is
  // refused. While held, others may read the file but not write it (Windows: sharing read and
  // delete only; POSIX cannot lock others out, which is why tools get copies).
  static Result<HeldFile> Open(const std::string& path);

  // Open with the access rights of `caller` (the call's caller, as the gate put it into the call
  // context): a file that caller may not read counts as not found, so that a caller cannot have
  // the helper read what only the helper may read, nor learn that it exists. Root and
  // administrators are not restricted. POSIX: the calling thread's file-system ids and groups
  // become the caller's for the open only. Windows: the calling thread impersonates a copy of the
  // caller's process token for the open only; a caller whose process has ended or is another
  // user's by now finds nothing, and so does every open that fails while impersonating, except
  // for a file in use or one that is not a regular file. The file remembers its caller for Remove.
  static Result<HeldFile> OpenAsCaller(const std::string& path, const Caller& caller);

  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile();

  // Deletes the held file through its handle, never by resolving the path again, and only with
  // the right of the caller it was opened for (OpenAsCaller) to delete it: a caller may not have
  // the helper delete a file the caller could not. A read-only file is deleted too. Windows: the
  // held handle is reopened for DELETE while acting as the caller and the file removed by
  // FileDispositionInfoEx (POSIX semantics, ignore read-only). POSIX: unlinked relative to the
  // parent folder opened together with the file, with the caller's file-system ids, and only
  // while that name still leads to the held file.
  MaybeError Remove();

  // The held bytes, read from offset 0 through the held handle: at most `max_bytes`, and a longer
  // file is an error naming the limit (no more than the limit and one byte is ever read).
  Result<std::string> ReadAll(size_t max_bytes) const;

  // Makes the held bytes, as they are now, the ones a tool reads when handed the answered path
  // (a Windows path): a private copy in C:\ProgramData\halvorn-pm\packages (a folder only the
  // helper may read or write), which this object holds from then on instead of the caller's file
  // and deletes when it ends. What VerifySignature checks is then what the tool gets. A package
  // over kMaxPackageBytes, or one that would leave less than kPackageSpareBytes free on the
  // folder's volume, is refused before anything is copied (IsTooLarge); no more than the bound is
  // ever read. Messages keep naming the path the file was opened by.
  Result<std::string> PinForTool();

  // A private copy of the held bytes for a tool that reads the file by name (PowerShell, netsh):
  // in C:\ProgramData\halvorn-pm\copies, under a random name, at most kMaxToolFileBytes
  // (IsTooLarge beyond, nothing more read). The copy is deleted when the answered object ends;
  // with `wipe` (key material) it is overwritten first. This file stays held.
  Result<ToolCopy> CopyForTool(bool wipe) const;

  // An empty private copy standing in for `path`, a name the caller may open that is no regular
  // file (a folder, say): the tool gets something only the helper can change and reports on it
  // as it would on any file it cannot use.
  static Result<ToolCopy> EmptyCopyForTool(const std::string& path);

  // The Authenticode signature of the held file: the signature must verify over the file's bytes
  // and its chain end in a root the machine trusts (Windows: WinVerifyTrust and the Authenticode
  // chain policy through the held handle, fetching missing intermediates and revocation data
  // within a bounded time; POSIX: osslsigncode against the PEM roots in
  // $HALVORN_PREFIX/trust/roots.pem, nothing fetched). Call after PinForTool. An error means the
  // check itself could not be made.
  Result<SignatureCheck> VerifySignature(const Context& ctx) const;

  struct Handle;  // the platform's open file

 private:
  HeldFile(std::string path, std::unique_ptr<Handle> h);
  std::string path_;
  std::unique_ptr<Handle> h_;
};

// A tool's private copy of a caller's file, deleted (after overwriting, when asked) as this ends.
struct ToolCopy {
  HeldFile file;     // the copy, held; its messages name the caller's path
  std::string path;  // the copy's Windows path, to hand to the tool

  // `text` (a tool's output) naming the caller's path wherever it named the copy's.
  std::string Unmask(std::string text, const std::string& caller_path) const;
};

}  // namespace halvorn::platform
