// Reading back the access of a file or directory on Windows, through the system's own call
// rather than the code under test. Windows only.
#pragma once

#include <aclapi.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "platform/win32_files.h"

namespace qmh::testing {

// The SID of the process token's user, read here apart from the host's code.
inline std::vector<unsigned char> token_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  platform::UniqueHandle owned(token);
  unsigned char info[512];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, info, sizeof info, &size));
  PSID sid = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
  std::vector<unsigned char> out(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

inline std::vector<unsigned char> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

// Whether the tests run under Wine, which exports its version from ntdll.
inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine (8.0, as the tests run it) keeps no DACL: it turns the one a file is made or set with
// into the Unix mode, and reads back one made from that mode: the local system, the owner
// and (for the mode's "other" bits) Everyone, never protected, no inheritance. A DACL set on
// an existing file takes away the other users' write bits only. So under Wine the tests can
// read back whom a file is open to (`others_mask`), not the DACL the host gave it.

// A file's DACL as GetNamedSecurityInfoW reads it back.
struct ReadBackAccess {
  bool read = false;
  bool owner_alone = false;  // platform::grants_owner_alone for the token's user
  bool is_protected = false;
  DWORD ace_count = 0;
  DWORD first_mask = 0;  // of the first ACE
  // What the allowing ACEs for anyone but the user and the local system grant.
  DWORD others_mask = 0;
};

inline ReadBackAccess access_of(const std::filesystem::path& path) {
  ReadBackAccess out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return out;
  out.read = true;
  std::vector<unsigned char> user = token_user();
  out.owner_alone = platform::grants_owner_alone(dacl, user.data());
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision))
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  ACL_SIZE_INFORMATION info{};
  if (dacl && ::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation))
    out.ace_count = info.AceCount;
  void* ace = nullptr;
  if (out.ace_count > 0 && ::GetAce(dacl, 0, &ace))
    out.first_mask = static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask;
  std::vector<unsigned char> system = well_known_sid(WinLocalSystemSid);
  for (DWORD i = 0; i < out.ace_count; ++i) {
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (::EqualSid(sid, user.data()) || ::EqualSid(sid, system.data())) continue;
    out.others_mask |= allowed->Mask;
  }
  ::LocalFree(sd);
  return out;
}

// One ACE: allows (or denies) `mask` to `sid`.
struct Grant {
  std::vector<unsigned char> sid;
  DWORD mask;
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
};

// An ACL of the grants, in order.
inline std::vector<unsigned char> acl_of(const std::vector<Grant>& grants) {
  std::vector<unsigned char> acl(1024);
  EXPECT_TRUE(::InitializeAcl(reinterpret_cast<PACL>(acl.data()), static_cast<DWORD>(acl.size()),
                              ACL_REVISION));
  for (const Grant& g : grants) {
    auto* a = reinterpret_cast<PACL>(acl.data());
    PSID sid = const_cast<unsigned char*>(g.sid.data());
    if (g.type == ACCESS_ALLOWED_ACE_TYPE)
      EXPECT_TRUE(::AddAccessAllowedAceEx(a, ACL_REVISION, g.flags, g.mask, sid));
    else
      EXPECT_TRUE(::AddAccessDeniedAceEx(a, ACL_REVISION, g.flags, g.mask, sid));
  }
  return acl;
}

// Gives the file a protected DACL of the grants (nothing inherited from its directory), or a
// null one (everyone may do everything).
inline void set_dacl(const std::filesystem::path& path, const std::vector<Grant>& grants,
                     bool null_dacl = false) {
  std::vector<unsigned char> acl = acl_of(grants);
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr,
                                    null_dacl ? nullptr : reinterpret_cast<PACL>(acl.data()),
                                    nullptr),
            static_cast<DWORD>(ERROR_SUCCESS))
      << path;
}

}  // namespace qmh::testing
