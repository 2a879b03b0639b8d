#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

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

// A file a caller named, opened once and held, so that what happens to it later happens to the
// file that was opened and not to whatever the path names by then (a caller may swap a parent
// folder for a link while a tool runs).
class HeldFile {
 public:
  // Opens the file `path` (a Windows drive path; on POSIX mapped into the machine prefix). A link
  // (Windows: a reparse point) at the name is not followed and counts as not found (IsNotFound);
  // anything but a regular file is refused. While held, others may read the file but not write
  // it (Windows: sharing read and delete only; POSIX cannot lock others out, see Remove).
  static Result<HeldFile> Open(const std::string& path);

  // Open with the access rights of the caller of the connection a call arrived on (`peer`, the
  // call's peer text as gRPC gives it): a file that caller may not read counts as not found, so
  // that a caller cannot have the helper read what only the helper may read, nor learn that it
  // exists. Root and administrators are not restricted, nor is a call whose caller is unknown
  // (CallerOf: one no listener of ours accepted, or a Windows TCP peer the system's table names no
  // owner for). POSIX: the calling thread's file-system ids and groups become the caller's for the
  // open only. Windows: the calling thread impersonates a copy of the caller's process token for
  // the open only; a caller whose process has ended or whose id now names another user's process
  // finds nothing, and so does every open that fails while impersonating, except for a file in use
  // or one that is not a regular file.
  static Result<HeldFile> OpenAsCaller(const std::string& path, const std::string& peer);

  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile();

  // Deletes the held file through its handle, never by resolving the path again; a read-only
  // file is deleted too. Windows: the held handle is reopened for DELETE and the file removed by
  // FileDispositionInfoEx (POSIX semantics, ignore read-only). POSIX: unlinked relative to the
  // parent folder opened together with the file, and only while that name still leads to the
  // held file.
  MaybeError Remove();

  // The held bytes, read from offset 0 through the held handle: at most `max_bytes`, and a longer
  // file is an error naming the limit (no more than the limit and one byte is ever read).
  Result<std::string> ReadAll(size_t max_bytes) const;

  // Makes the held bytes the ones a tool reads when handed the answered path (a Windows path),
  // so that what VerifySignature checks is what the tool gets.
  //  - Windows: the held file itself, named by its handle's final path ("C:\…" where that form
  //    is unambiguous, else "\\?\…"); from now on deletion is refused too, until this ends.
  //  - POSIX, where nothing keeps others from writing a file they own: a private copy of the
  //    held bytes in C:\ProgramData\halvorn-pm\packages (a folder only the helper writes),
  //    which this object holds from then on; the copy is deleted when this object ends.
  // Messages keep naming the path the file was opened by.
  Result<std::string> PinForTool();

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

}  // namespace halvorn::platform
