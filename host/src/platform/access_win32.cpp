// Owner-only access: the Windows form of the POSIX modes 0700 and 0600 that the host gives
// its state directory and its identity files.
#include "platform/win32_files.h"

namespace qmh::platform {
namespace {

// What the owner of a private file needs from it.
constexpr DWORD kReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;

// The SID of the process token's user, copied.
bool read_token_user(std::vector<unsigned char>& sid) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The sizing call above fails on purpose with no buffer and only reports the needed size. A size
  // still 0 means the token could not be queried.
  if (size == 0) return false;
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return false;
  // The SID points into `info`, which is freed on return, so it is copied into the caller's vector
  // below.
  PSID user = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  if (!::IsValidSid(user)) return false;
  sid.resize(::GetLengthSid(user));
  return ::CopySid(static_cast<DWORD>(sid.size()), sid.data(), user) != 0;
}

}  // namespace

// Builds a one-entry DACL granting the token's user full access, marked inheritable by files and
// subdirectories when `directory` is set. Returns null if any step fails.
std::unique_ptr<OwnerOnlyAccess> owner_only_access(bool directory) {
  auto access = std::make_unique<OwnerOnlyAccess>();
  if (!read_token_user(access->user)) return nullptr;
  // The size is the ACL header plus one ACE, whose SidStart placeholder DWORD is replaced by the
  // whole SID. With an 8-byte ACL, a 12-byte ACE and a 28-byte SID this gives 8 + 12 - 4 + 28 =
  // 44.
  const DWORD acl_size = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) -
                                            sizeof(DWORD) + access->user.size());
  access->acl.resize(acl_size);
  const DWORD inherit = directory ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  // SE_DACL_PROTECTED stops the parent's inheritable entries from being merged in, so only this
  // one entry applies.
  if (!::InitializeAcl(access->dacl(), acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(access->dacl(), ACL_REVISION, inherit, FILE_ALL_ACCESS,
                               access->user_sid()) ||
      !::InitializeSecurityDescriptor(&access->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&access->descriptor, TRUE, access->dacl(), FALSE) ||
      !::SetSecurityDescriptorControl(&access->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return nullptr;
  access->attributes.nLength = sizeof access->attributes;
  // `attributes` points at `descriptor` inside the same object, so the object must stay alive and
  // in place while `attributes` is used.
  access->attributes.lpSecurityDescriptor = &access->descriptor;
  access->attributes.bInheritHandle = FALSE;
  return access;
}

// True only when every entry that applies to the object itself allows access to `user`, and at
// least one grants read and write or GENERIC_ALL. A null DACL grants everyone and so fails.
bool grants_owner_alone(const ACL* dacl, PSID user) {
  if (dacl == nullptr) return false;
  ACL_SIZE_INFORMATION info{};
  if (!::GetAclInformation(const_cast<ACL*>(dacl), &info, sizeof info, AclSizeInformation))
    return false;
  bool reads_writes = false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(const_cast<ACL*>(dacl), i, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to children only
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // a denial or anything else
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (!::EqualSid(sid, user)) return false;
    if ((ace->Mask & kReadWrite) == kReadWrite || (ace->Mask & GENERIC_ALL) != 0)
      reads_writes = true;
  }
  // An empty DACL grants nobody, the owner included, and therefore gives false.
  return reads_writes;
}

}  // namespace qmh::platform
