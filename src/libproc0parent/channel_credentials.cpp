#include "libproc0parent/channel_credentials.hpp"

#include "libkwschannel/zmtp.hpp"

namespace korvel {
namespace {

// Compares without an early exit; only the length shows.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

}  // namespace

bool ChannelCredentials::admit(std::string_view user, std::string_view password) const {
    bool right = same_secret(password, password_) && user == CHANNEL_USER;
    return right && !cleared_.load();
}

}  // namespace korvel
