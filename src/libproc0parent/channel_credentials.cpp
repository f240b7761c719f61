#include "libproc0parent/channel_credentials.hpp"

#include <zmq.hpp>

#include "libkwsproto/channel_words.hpp"
#include "libproc0parent/zap_authenticator.hpp"

namespace korvel {
namespace {

// Compares without an early exit; only the length shows.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

// Reasons of channels that went away without taking theirs are not kept for ever.
constexpr std::size_t kMaxRefusals = 256;

}  // namespace

ChannelCredentials::ChannelCredentials(std::string password)
    : password_(std::move(password)), context_(std::make_unique<zmq::context_t>()) {
    zap_ = std::make_unique<ZapAuthenticator>(*context_, *this);
}

ChannelCredentials::~ChannelCredentials() {
    zap_.reset();
    context_.reset();
}

bool ChannelCredentials::admit(std::string_view user, std::string_view password) const {
    bool right = same_secret(password, password_) && user == CHANNEL_USER;
    return right && !cleared_.load();
}

void ChannelCredentials::note_refusal(const std::string& domain, std::string reason) const {
    std::lock_guard lk(refusals_mu_);
    if (refusals_.size() >= kMaxRefusals && !refusals_.contains(domain)) refusals_.erase(refusals_.begin());
    refusals_[domain] = std::move(reason);
}

std::string ChannelCredentials::take_refusal(const std::string& domain) const {
    std::lock_guard lk(refusals_mu_);
    auto it = refusals_.find(domain);
    if (it == refusals_.end()) return {};
    std::string r = std::move(it->second);
    refusals_.erase(it);
    return r;
}

}  // namespace korvel
