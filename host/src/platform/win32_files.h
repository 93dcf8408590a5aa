// What the Windows side of the file seam needs beyond <windows.h>: the path that a Win32 file
// call gets, and the owner-only access that the host's private files and directories are
// made with. Windows only; declared apart so that tests can examine them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace qmh::platform {

// Whether Windows takes a last path component named `file_name` for a device rather than a
// file: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9 (also with a
// superscript 1, 2 or 3 as the digit), in any case, with spaces or an extension after them
// ("con.txt", "nul.x.y", "aux ").
bool is_device_name(std::wstring_view file_name);

// The form of `path` that the Win32 file calls get. A path whose last component is a device
// name becomes the absolute `\\?\` form, which Windows takes literally, so that the name is an
// ordinary file in its directory and nothing opens a device; any other path is left as it is.
std::wstring literal_path(const std::filesystem::path& path);

// A security descriptor with a protected DACL of one ACE: every access for the user of the
// process token, and for nobody else. For a directory the ACE is inherited by the files and
// directories made inside it. Fixed in memory: the attributes point into it.
struct OwnerOnlyAccess {
  std::vector<unsigned char> user;  // the user's SID
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};

  PSID user_sid() { return user.data(); }
  PACL dacl() { return reinterpret_cast<PACL>(acl.data()); }
};

// None when the process token's user cannot be read (GetLastError() tells why).
std::unique_ptr<OwnerOnlyAccess> owner_only_access(bool directory);

// Whether `dacl` is an owner-only one in effect: it is not null (a null DACL grants everyone
// everything), every ACE that applies to the object itself allows access to `user` (none
// allows anyone else, none denies), and one of them allows reading and writing.
bool grants_owner_alone(const ACL* dacl, PSID user);

}  // namespace qmh::platform
