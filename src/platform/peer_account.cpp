// The platform-neutral pieces of the peer account check: the address form socket tables are
// compared in, which listeners a connection reaches, and the Windows owner decision as a
// function of plain facts.
#include "platform/peer_account.h"

namespace tarnwick::platform {

std::array<unsigned char, 16> ipv6_form(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

bool listener_reaches(const std::array<unsigned char, 16>& bound,
                      const boost::asio::ip::address& target) {
    namespace ip = boost::asio::ip;
    static const std::array<unsigned char, 16> any_v6{};
    static const auto any_v4 = ipv6_form(ip::address_v4::any());
    return bound == ipv6_form(target) || bound == any_v6 || (target.is_v4() && bound == any_v4);
}

bool windows_peer_is_owner(const WindowsPeerFacts& facts) {
    if (facts.peer_is_local_system) return true;
    if (!facts.peer_user_sid.empty() && facts.peer_user_sid == facts.agent_user_sid) return true;
    const auto admins = facts.peer_administrators_attributes;
    return admins && (*admins & (TOKEN_GROUP_ENABLED | TOKEN_GROUP_USE_FOR_DENY_ONLY)) != 0;
}

}  // namespace tarnwick::platform
