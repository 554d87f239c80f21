// Accounts and access masks as Windows writes them, for the tables of the pure access-list
// decisions.
#pragma once

#include <cstdint>
#include <string>

#include "platform/temp_folder.h"

namespace tarnwick::test::windows {

inline const std::wstring AGENT = L"S-1-5-21-1-2-3-1001";
inline const std::wstring OTHER = L"S-1-5-21-1-2-3-1002";
inline const std::wstring SYSTEM = L"S-1-5-18";
inline const std::wstring ADMINISTRATORS = L"S-1-5-32-544";
inline const std::wstring USERS = L"S-1-5-32-545";
inline const std::wstring AUTHENTICATED_USERS = L"S-1-5-11";
inline const std::wstring CREATOR_OWNER = L"S-1-3-0";
inline const std::wstring TRUSTED_INSTALLER(platform::TRUSTED_INSTALLER_SID);

inline constexpr std::uint32_t FULL = 0x001F01FF;
inline constexpr std::uint32_t READ_EXECUTE = 0x001200A9;
inline constexpr std::uint32_t MODIFY = 0x001301BF;
inline constexpr std::uint32_t ADD_FILE = 0x00000002;
inline constexpr std::uint32_t ADD_FOLDER = 0x00000004;
inline constexpr std::uint32_t WRITE_EXTENDED = 0x00000010;
inline constexpr std::uint32_t DELETE_CHILD = 0x00000040;
inline constexpr std::uint32_t WRITE_ATTRIBUTES = 0x00000100;
inline constexpr std::uint32_t WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;

}  // namespace tarnwick::test::windows
