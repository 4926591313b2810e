// The secret that proves a business request came from this process's own gateway.
//
// The business endpoint trusts the user record a request carries, so only a caller that knows the
// secret may reach it. The secret is `bs.secret`, or, when that is unset, a random one made once
// per process (gateway and business side are the same process, so both see it).
#pragma once

#include <string>
#include <string_view>

namespace qznn::wire {

inline constexpr std::string_view kGatewaySecretHeader = "X-Gateway-Secret";

// The secret in force now: `bs.secret` when set, else the process's random secret.
std::string GatewaySecret();

}  // namespace qznn::wire
