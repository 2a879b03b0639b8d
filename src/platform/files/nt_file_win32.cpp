/*
 * Wraps the ntdll file calls so that callers work from an open handle and get Win32 error codes.
 * Nt() looks the functions up once, and the wrappers check the pointer they need before calling
 * it. OpenRelative is the base for opening: EntryAttributes uses it to get a listing handle. The
 * other functions query or change a file that is already open, and ClearReadOnly does so through
 * SetInformation.
 */
#include "platform/files/nt_file_win32.h"

#include <winternl.h>

#include "platform/win32/unique_handle_win32.h"

namespace halvorn::platform::win32 {
namespace {

using CreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                      PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using QueryDirectoryFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID,
                                          ULONG, FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                          BOOLEAN);
using SetInformationFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                          FILE_INFORMATION_CLASS);
using StatusToErrorFn = ULONG(NTAPI*)(NTSTATUS);
using QueryVolumeFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                       FS_INFORMATION_CLASS);

// ntdll is in every process; looked up at run time because the MinGW import library of ntdll is
// not linked into the helper.
struct Ntdll {
  // A pointer stays null when its export is not found; check it before use.
  CreateFileFn create = nullptr;
  QueryDirectoryFn query_directory = nullptr;
  SetInformationFn set_information = nullptr;
  StatusToErrorFn status_to_error = nullptr;
  QueryVolumeFn query_volume = nullptr;
};

template <class Fn>
Fn Lookup(HMODULE m, const char* name) {
  // The step through void* avoids the compiler's warning about casting between unlike function
  // types.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
}

const Ntdll& Nt() {
  // A function-local static is initialised once, even when several threads arrive together, and is
  // read-only afterwards.
  static const Ntdll nt = [] {
    Ntdll n;
    const HMODULE m = ::GetModuleHandleW(L"ntdll.dll");
    if (m == nullptr) return n;
    n.create = Lookup<CreateFileFn>(m, "NtCreateFile");
    n.query_directory = Lookup<QueryDirectoryFn>(m, "NtQueryDirectoryFile");
    n.set_information = Lookup<SetInformationFn>(m, "NtSetInformationFile");
    n.status_to_error = Lookup<StatusToErrorFn>(m, "RtlNtStatusToDosError");
    n.query_volume = Lookup<QueryVolumeFn>(m, "NtQueryVolumeInformationFile");
    return n;
  }();
  return nt;
}

// Without the translating function the exact cause is lost, but the result is still a failure code
// and not ERROR_SUCCESS.
DWORD ToError(NTSTATUS status) {
  return Nt().status_to_error != nullptr ? Nt().status_to_error(status) : ERROR_GEN_FAILURE;
}

// A counted string over `name`; NT names are at most 32767 characters.
UNICODE_STRING Counted(std::wstring_view name) {
  // Length counts bytes in a USHORT: 32767 characters give 65534, which fits, while 32768 would
  // wrap to 0. OpenRelative checks this limit before calling. The text is not copied, so `name`
  // must outlive the result.
  UNICODE_STRING s{};
  s.Buffer = const_cast<PWSTR>(name.data());
  s.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  s.MaximumLength = s.Length;
  return s;
}

}  // namespace

// An empty name makes the call reopen `root` itself, with new access and sharing. That is how
// DeleteThrough gets DELETE access to a file without resolving its path again.
Result<UniqueHandle> OpenRelative(const RelativeOpen& o, const std::string& op, bool* created) {
  if (Nt().create == nullptr) return WinError(op, ERROR_PROC_NOT_FOUND);
  if (o.name.size() > 32767) return WinError(op, ERROR_FILENAME_EXCED_RANGE);
  UNICODE_STRING name = Counted(o.name);
  OBJECT_ATTRIBUTES attrs{};
  // Case-insensitive as the Win32 functions are: "programdata" must find ProgramData, not make
  // a second folder beside it.
  InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE, o.root, o.sd);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE access, so the two are added together and
  // callers may leave both out.
  const NTSTATUS status =
      Nt().create(&h, o.access | SYNCHRONIZE, &attrs, &io, nullptr, FILE_ATTRIBUTE_NORMAL, o.share,
                  o.disposition, o.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // Negative values are warnings and errors; success and informational statuses are zero or above.
  if (status < 0) return WinError(op, ToError(status));
  // With FILE_OPEN_IF the status alone does not tell a new file from an existing one; Information
  // does. On failure `created` is left untouched.
  if (created != nullptr) *created = io.Information == FILE_CREATED;
  return UniqueHandle(h);
}

// Lists the folder with the name as the mask and takes the attributes from the single entry
// returned. The mask is a pattern, so a name holding wildcards could match another entry.
Result<DWORD> EntryAttributes(HANDLE root, std::wstring_view name, const std::string& op) {
  if (Nt().query_directory == nullptr) return WinError(op, ERROR_PROC_NOT_FOUND);
  // A listing handle of its own (the folder itself, reopened): a handle keeps the name mask of
  // its first listing.
  RelativeOpen o;
  o.root = root;
  o.access = FILE_LIST_DIRECTORY;
  o.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  o.disposition = FILE_OPEN;
  o.options = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;
  auto dir = OpenRelative(o, op);
  if (!dir.ok()) return dir.error();
  // FILE_DIRECTORY_INFORMATION: offsets, six times and sizes, then the attributes.
  struct Entry {
    // The layout must match what the system writes: two ULONGs (8 bytes) and six 8-byte values
    // (48) put `attributes` at offset 56. The name is not read, but needs room, or the call would
    // report an overflow.
    ULONG next;
    ULONG index;
    LARGE_INTEGER times_and_sizes[6];
    ULONG attributes;
    ULONG name_length;
    WCHAR name[MAX_PATH];
  } entry{};
  UNICODE_STRING mask = Counted(name);
  IO_STATUS_BLOCK io{};
  // The first TRUE asks for one entry, the second starts the scan from the beginning. A name that
  // is not there comes back as a failed status, not as an empty result.
  const NTSTATUS status =
      Nt().query_directory(dir.value().get(), nullptr, nullptr, nullptr, &io, &entry, sizeof entry,
                           FileDirectoryInformation, TRUE, &mask, TRUE);
  if (status < 0) return WinError(op, ToError(status));
  return static_cast<DWORD>(entry.attributes);
}

Result<DWORD> HandleAttributes(HANDLE h, const std::string& op) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return LastError(op);
  }
  return info.FileAttributes;
}

Result<FILE_ATTRIBUTE_TAG_INFO> HandleAttributeTag(HANDLE h, const std::string& op) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    return LastError(op);
  }
  return info;
}

// The tag counts only when the attribute is set. The test reads the tag's name-surrogate bit,
// which symbolic links and junctions carry, so no list of tags is needed.
bool IsLinkReparse(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

Result<ULONG> VolumeCharacteristics(HANDLE h, const std::string& op) {
  if (Nt().query_volume == nullptr) return WinError(op, ERROR_PROC_NOT_FOUND);
  FILE_FS_DEVICE_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = Nt().query_volume(h, &io, &info, sizeof info, FileFsDeviceInformation);
  if (status < 0) return WinError(op, ToError(status));
  return info.Characteristics;
}

bool IsRemoteVolume(ULONG characteristics) {
  constexpr ULONG kRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE (ntddk.h)
  // Characteristics are a set of flags, so the one bit is tested rather than the whole value
  // compared.
  return (characteristics & kRemoteDevice) != 0;
}

// Returns the bare code instead of a MaybeError so that a caller can choose a fallback first:
// DeleteThrough hands it to IsUnsupportedInformation before it builds an error.
DWORD SetInformation(HANDLE h, void* info, ULONG size, int info_class) {
  if (Nt().set_information == nullptr) return ERROR_PROC_NOT_FOUND;
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      Nt().set_information(h, &io, info, size, static_cast<FILE_INFORMATION_CLASS>(info_class));
  return status < 0 ? ToError(status) : ERROR_SUCCESS;
}

MaybeError ClearReadOnly(HANDLE h, DWORD attrs, const std::string& op) {
  if ((attrs & FILE_ATTRIBUTE_READONLY) == 0) return std::nullopt;
  FILE_BASIC_INFORMATION info{};  // zero times: left as they are
  const DWORD rest = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // Zero attributes would mean "leave unchanged", like the zero times, and the read-only flag
  // would stay. So 0x21 (read-only, archive) becomes 0x20, but 0x01 alone becomes
  // FILE_ATTRIBUTE_NORMAL.
  info.FileAttributes = rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL;
  const DWORD err = SetInformation(h, &info, sizeof info, FileBasicInformation);
  if (err != ERROR_SUCCESS) return WinError(op, err);
  return std::nullopt;
}

// Access denied and sharing violations are left out on purpose: they are real refusals, and
// DeleteThrough must report them rather than try the older class.
bool IsUnsupportedInformation(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_NOT_SUPPORTED || code == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace halvorn::platform::win32
