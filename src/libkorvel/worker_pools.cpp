#include "libkorvel/worker_pools.hpp"

#include <zmq.hpp>

#include "libcommon/uuid.hpp"
#include "libconfig/korvel_config.hpp"
#include "libproc0parent/zap_authenticator.hpp"
#include "libproc0pool/pool_executor.hpp"

namespace korvel {

struct WorkerPools::Channels {
    zmq::context_t context;
    ZapAuthenticator authenticator;
    explicit Channels(const std::string& password) : authenticator(context, password) {}
};

WorkerPools::WorkerPools(KorvelConfig& config)
    : config_(config), channel_password_(uuid4()), channels_(std::make_unique<Channels>(channel_password_)) {}

WorkerPools::~WorkerPools() {
    // The pools go before the context they use.
    pools_.clear();
}

void WorkerPools::start(const Logger& log) {
    ConfigPtr cfg = config_.get();
    for (const auto& w : *cfg->kws_workers) {
        const auto& entry = w.value().as_object();
        if (!entry.at("enabled").as_bool()) continue;
        std::string lang(w.key());
        pools_.emplace_back(
            lang, std::make_unique<PoolExecutor>(channels_->context, channel_password_, config_, lang,
                                                 entry.at("pool_size").as_int64(), log));
    }
}

PoolExecutor* WorkerPools::pool(std::string_view lang) const {
    for (const auto& [name, p] : pools_)
        if (name == lang) return p.get();
    return nullptr;
}

void WorkerPools::clear_credentials() { channels_->authenticator.clear_credentials(); }

void WorkerPools::shutdown() {
    for (auto& [lang, p] : pools_) p->shutdown();
}

void WorkerPools::stop_authenticator() { channels_->authenticator.stop(); }

zmq::context_t& WorkerPools::context() { return channels_->context; }

}  // namespace korvel
