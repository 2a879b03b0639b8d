/*
 * Swaps named Windows tools in the Wine prefix for copies of fake_tool.exe while an object lives:
 * the constructor moves each real file aside and copies the fake in, the destructor reverses that.
 * Every path is derived from the tool's name, so the name list is the only state.
 */
#include "system_fakes.h"

#include <filesystem>

#include "wine_process.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

bool IsPowerShell(const std::string& tool) {
  return tool == "powershell.exe";
}

fs::path LinuxPathOf(const std::string& tool) {
  fs::path dir = WinBuildDir() + "/wineprefix/drive_c/windows/system32";
  if (IsPowerShell(tool)) dir /= "WindowsPowerShell/v1.0";
  return dir / tool;
}

fs::path Kept(const fs::path& p) {
  return p.string() + ".halvorn-kept";
}

}  // namespace

SystemFolderFakes::SystemFolderFakes(const std::vector<std::string>& tools) : tools_(tools) {
  for (const auto& t : tools_) {
    const fs::path at = LinuxPathOf(t);
    fs::create_directories(at.parent_path());
    // Left over from an interrupted run: Wine's file is the kept one.
    if (!fs::exists(Kept(at)) && fs::exists(at)) fs::rename(at, Kept(at));
    fs::copy_file(WinBuildDir() + "/fake_tool.exe", at, fs::copy_options::overwrite_existing);
  }
}

SystemFolderFakes::~SystemFolderFakes() {
  for (const auto& t : tools_) {
    const fs::path at = LinuxPathOf(t);
    std::error_code ec;
    // Removed even when no file was kept, so a tool the prefix lacked leaves no fake behind.
    fs::remove(at, ec);
    if (fs::exists(Kept(at))) fs::rename(Kept(at), at, ec);
  }
}

std::string SystemFolderFakes::DllOverrides() const {
  std::string names;
  // For netsh.exe and powershell.exe the result is "mscoree,mshtml=;netsh.exe,powershell.exe=n".
  for (const auto& t : tools_) names += (names.empty() ? "" : ",") + t;
  return "mscoree,mshtml=;" + names + "=n";
}

std::string SystemFolderFakes::WinPathOf(const std::string& tool) {
  return std::string("C:\\windows\\system32\\") +
         (IsPowerShell(tool) ? "WindowsPowerShell\\v1.0\\" : "") + tool;
}

}  // namespace halvorn::testing
