#include "libkorvel/worker_pools.hpp"

#include "libcommon/uuid.hpp"
#include "libconfig/korvel_config.hpp"
#include "libproc0parent/channel_credentials.hpp"
#include "libproc0pool/pool_executor.hpp"

namespace korvel {

WorkerPools::WorkerPools(KorvelConfig& config)
    : config_(config), credentials_(std::make_shared<ChannelCredentials>(uuid4())) {}

WorkerPools::~WorkerPools() = default;

void WorkerPools::start(const Logger& log) {
    ConfigPtr cfg = config_.get();
    for (const auto& w : *cfg->kws_workers) {
        const auto& entry = w.value().as_object();
        if (!entry.at("enabled").as_bool()) continue;
        std::string lang(w.key());
        pools_.emplace_back(lang, std::make_unique<PoolExecutor>(credentials_, config_, lang,
                                                                 entry.at("pool_size").as_int64(), log));
    }
}

PoolExecutor* WorkerPools::pool(std::string_view lang) const {
    for (const auto& [name, p] : pools_)
        if (name == lang) return p.get();
    return nullptr;
}

void WorkerPools::clear_credentials() { credentials_->clear(); }

void WorkerPools::shutdown() {
    for (auto& [lang, p] : pools_) p->shutdown();
}

}  // namespace korvel
